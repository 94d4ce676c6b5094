/*
 * Builds batches of orbits, edits and copies their per-orbit records, keeps cross covariances
 * sorted by key, and renders states, parameter columns and errors as text. The batch constructors
 * all funnel into from_coordinates, which checks lengths and representations before it moves the
 * inputs into columns and sizes the record columns to match. From then on an index that passes
 * check_index is valid in every column. The covariance setters keep their vectors sorted because
 * their own binary searches depend on it, and the two mapping methods change only covariance
 * values in a copy, so that order survives them. Inconsistent input comes back as an error Result,
 * while a bad index or a broken contract throws.
 */
#include "trelline/orbits.hpp"

#include <algorithm>
#include <stdexcept>

#include "trelline/fatal.hpp"
#include "trelline/large_buffer.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

CartesianCoordinates cartesian_state(const Coordinates& c) {
  if (c.representation != Representation::Cartesian) {
    // Elements of another representation would be read as x..vz and yield plausible but
    // meaningless numbers, so nothing is converted here.
    throw FatalError("cartesian_state: the coordinates are not Cartesian");
  }
  // The record has no covariance members, so both covariances of c are left behind.
  CartesianCoordinates s;
  s.t = c.t;
  s.x = c.elements[0], s.y = c.elements[1], s.z = c.elements[2];
  s.vx = c.elements[3], s.vy = c.elements[4], s.vz = c.elements[5];
  s.frame = c.frame;
  s.origin = c.origin;
  return s;
}

std::string debug_string(const Epoch& e, bool alternate) {
  return text::DebugStruct("Epoch", alternate).field("mjd", e.mjd).raw("scale", time_scale_name(e.scale)).finish();
}

std::string debug_string(const CartesianCoordinates& c, bool alternate) {
  // The epoch is rendered first and inserted as finished text, with the same alternate flag as the
  // enclosing form.
  return text::DebugStruct("CartesianCoordinates", alternate)
      .raw("t", debug_string(c.t, alternate))
      .field("x", c.x)
      .field("y", c.y)
      .field("z", c.z)
      .field("vx", c.vx)
      .field("vy", c.vy)
      .field("vz", c.vz)
      .raw("frame", frame_name(c.frame))
      .raw("origin", c.origin.diagnostic_name(alternate))
      .raw("_units", "trelline::coordinates::units::AU")
      .finish();
}

std::string display(const ParamColumn& c) {
  switch (c.kind) {
    // The stored index counts from zero while the names count from one: index 0 prints as A1.
    case ParamColumn::Kind::Marsden: return text::format("A{}", c.index + 1);
    case ParamColumn::Kind::DT: return "DT";
    case ParamColumn::Kind::AMRAT: return "AMRAT";
    case ParamColumn::Kind::Thrust: {
      // The axis is a plain byte that ParamColumn::thrust does not check, so an axis of 3 in
      // segment 4 prints as "thrust[4].?".
      const char* axis = c.axis == 0 ? "x" : c.axis == 1 ? "y" : c.axis == 2 ? "z" : "?";
      return text::format("thrust[{}].{}", c.index, axis);
    }
  }
  // Each enumerator returns above; this covers a kind holding some other value.
  return "?";
}

void WideCrossCovariance::set_state_param(ParamColumn column, const Vector6& cov) {
  // Finds the first entry not less than the column, which is either its own entry or the place
  // where it belongs. With A1 and thrust[0].x stored, AMRAT lands between them.
  auto it = std::lower_bound(state_param_.begin(), state_param_.end(), column,
                             [](const StateParam& e, const ParamColumn& c) { return e.column < c; });
  if (it != state_param_.end() && it->column == column) {
    it->cov = cov;
  } else {
    state_param_.insert(it, StateParam{column, cov});
  }
}

void WideCrossCovariance::set_param_pair(ParamColumn a, ParamColumn b, double cov) {
  // Makes (x, y) and (y, x) address one entry: (thrust[0].y, A1) is stored as (A1, thrust[0].y). A
  // column paired with itself is left as it is.
  if (b < a) std::swap(a, b);
  const auto key = std::make_pair(a, b);
  // Pairs compare by first column, then by second, so (DT, thrust[0].y) precedes (DT,
  // thrust[1].x).
  auto it = std::lower_bound(param_pair_.begin(), param_pair_.end(), key,
                             [](const ParamPair& e, const std::pair<ParamColumn, ParamColumn>& k) {
                               return std::make_pair(e.a, e.b) < k;
                             });
  if (it != param_pair_.end() && it->a == a && it->b == b) {
    it->cov = cov;
  } else {
    param_pair_.insert(it, ParamPair{a, b, cov});
  }
}

WideCrossCovariance WideCrossCovariance::scale_state_columns(std::initializer_list<int> indices, double factor) const {
  Vector6 s;
  s.fill(1.0);
  std::size_t used = 0;
  for (int k : indices) {
    // Counts list positions, repeats included, so {3, 3, 3, 3, 0, 1} scales component 3 alone.
    // Stopping before the range check leaves a fifth index unexamined.
    if (used++ == 4) break;
    if (k < 0 || k > 5) {
      throw FatalError(text::format("scale_state_columns: state component {} is outside 0..5", k));
    }
    // Assigning rather than multiplying is what scales a repeated component once: {2, 2, 3} with
    // factor 4 gives multipliers 1, 1, 4, 4, 1, 1.
    s[static_cast<std::size_t>(k)] = factor;
  }
  WideCrossCovariance out = *this;
  for (StateParam& e : out.state_param_) {
    for (std::size_t i = 0; i < 6; ++i) e.cov[i] *= s[i];
  }
  return out;
}

WideCrossCovariance WideCrossCovariance::transform_state_rows(const Matrix6& jacobian) const {
  WideCrossCovariance out = *this;
  for (StateParam& e : out.state_param_) {
    // Every output row reads all six old components, so the result is gathered apart and stored
    // only when complete. Writing into e.cov directly would feed already mapped rows into later
    // ones.
    Vector6 v;
    for (std::size_t r = 0; r < 6; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < 6; ++c) sum += jacobian[r][c] * e.cov[c];
      v[r] = sum;
    }
    e.cov = v;
  }
  return out;
}

std::string OrbitsError::to_string() const {
  switch (kind_) {
    case Kind::MixedRepresentation:
      return text::format("mixed representations: expected {}, got {}", expected_, got_);
    case Kind::LengthMismatch: return text::format("length mismatch: {} orbit IDs but {} coordinates", ids_, coords_);
    case Kind::Empty: return "empty orbits collection";
  }
  return "?";
}

std::string OrbitsError::debug_string() const {
  switch (kind_) {
    case Kind::MixedRepresentation:
      return text::DebugStruct("MixedRepresentation")
          .raw("expected", representation_name(expected_))
          .raw("got", representation_name(got_))
          .finish();
    case Kind::LengthMismatch:
      return text::DebugStruct("LengthMismatch")
          .field("ids", static_cast<std::uint64_t>(ids_))
          .field("coords", static_cast<std::uint64_t>(coords_))
          .finish();
    case Kind::Empty: return "Empty";
  }
  return "?";
}

Result<Orbits, OrbitsError> Orbits::create(std::vector<std::string> orbit_ids, std::vector<Coordinates> coords) {
  // Must precede the emptiness check: two identifiers with no coordinates is a length mismatch,
  // not an empty collection.
  if (orbit_ids.size() != coords.size()) return err(OrbitsError::length_mismatch(orbit_ids.size(), coords.size()));
  if (coords.empty()) return err(OrbitsError::empty());
  return from_coordinates(std::move(orbit_ids), std::move(coords));
}

Result<Orbits, OrbitsError> Orbits::from_coordinates(std::vector<std::string> orbit_ids,
                                                     std::vector<Coordinates> coords) {
  if (orbit_ids.size() != coords.size()) return err(OrbitsError::length_mismatch(orbit_ids.size(), coords.size()));
  // Leaves before front(), which is undefined on an empty vector.
  if (coords.empty()) return Orbits{};
  const Representation rep = coords.front().representation;
  for (const auto& c : coords) {
    if (c.representation != rep) return err(OrbitsError::mixed_representation(rep, c.representation));
  }
  Orbits o;
  // Taken before the move below, after which the size of coords can no longer be relied on.
  const std::size_t n = coords.size();
  o.ids_ = std::move(orbit_ids);
  o.coords_ = std::move(coords);
  // Large batches (files read whole) would otherwise fault in every 4 KiB.
  sized(o.object_ids_, n);
  sized(o.non_grav_, n);
  sized(o.photometry_, n);
  sized(o.thrust_, n);
  sized(o.srp_, n);
  sized(o.wide_, n);
  return o;
}

Result<Orbits, OrbitsError> Orbits::from_cartesian_states(std::vector<std::string> orbit_ids,
                                                          std::vector<std::optional<std::string>> object_ids,
                                                          std::vector<Coordinates> coords) {
  if (orbit_ids.size() != coords.size()) return err(OrbitsError::length_mismatch(orbit_ids.size(), coords.size()));
  // Both length checks read sizes, so they have to run before orbit_ids is moved away.
  if (object_ids.size() != orbit_ids.size()) {
    return err(OrbitsError::length_mismatch(orbit_ids.size(), object_ids.size()));
  }
  auto batch = from_coordinates(std::move(orbit_ids), std::move(coords));
  if (!batch.ok()) return batch;
  Orbits o = std::move(batch).value();
  // Replaces the absent entries made by from_coordinates; the check above guarantees the same
  // length.
  o.object_ids_ = std::move(object_ids);
  return o;
}

Result<Orbits, OrbitsError> Orbits::from_cartesian_states_unnamed(std::vector<std::string> orbit_ids,
                                                                  std::vector<Coordinates> coords) {
  // Sized from orbit_ids before the move, so the object identifier check cannot fail and a
  // mismatch reported here concerns the records.
  std::vector<std::optional<std::string>> none(orbit_ids.size());
  return from_cartesian_states(std::move(orbit_ids), std::move(none), std::move(coords));
}

void Orbits::check_index(std::size_t i) const {
  if (i >= ids_.size()) {
    throw std::out_of_range(
        text::format("orbit index out of range: the len is {} but the index is {}", ids_.size(), i));
  }
}

void Orbits::set_object_id(std::size_t i, std::optional<std::string> id) {
  // The subscript below does no bounds check, so this must come first; the other setters follow
  // the same pattern. Passing an absent value clears the slot.
  check_index(i);
  object_ids_[i] = std::move(id);
}
void Orbits::set_non_grav_params(std::size_t i, std::optional<NonGravParams> p) {
  check_index(i);
  non_grav_[i] = std::move(p);
}
void Orbits::set_photometry(std::size_t i, std::optional<PhotometricParams> p) {
  check_index(i);
  photometry_[i] = std::move(p);
}
void Orbits::set_thrust_params(std::size_t i, std::optional<ThrustParams> p) {
  check_index(i);
  thrust_[i] = std::move(p);
}
void Orbits::set_srp_params(std::size_t i, std::optional<SRPForceParams> p) {
  check_index(i);
  srp_[i] = std::move(p);
}
void Orbits::set_wide_cross(std::size_t i, std::optional<WideCrossCovariance> w) {
  check_index(i);
  wide_[i] = std::move(w);
}

Orbit Orbits::orbit(std::size_t i) const {
  check_index(i);
  // The values bind to the members of Orbit by position, so this list must follow their
  // declaration order.
  return Orbit{ids_[i], object_ids_[i], coords_[i], non_grav_[i], photometry_[i], thrust_[i], srp_[i], wide_[i]};
}

}  // namespace trelline
