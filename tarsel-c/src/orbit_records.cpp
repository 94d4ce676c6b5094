/*
 * Converts orbits between the C records and the engine's batches, in both directions. On the way
 * in, each entry point settles the identifiers by its own rules and passes the rows to one shared
 * builder, which collects columns and makes the engine batch only after every row has passed. On
 * the way out, rows are written into zeroed C arrays that a guard frees on any failure and that
 * otherwise belong to the caller until release_orbit_batch. Records carry angles in degrees and
 * the engine works in radians, so both directions convert the state and the wide cross-covariance.
 */
#include "orbit_records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "boundary.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"
#include "wide_records.hpp"

namespace tarsel::capi {

using trelline::EngineError;
using trelline::text::format;

// Only the upper bound is tested here: 3000000 is refused at once, while 2999999 and everything
// below go to the engine's own lookup, which may still know no such id.
std::optional<trelline::Origin> origin_from_naif(std::int32_t id) {
  // The engine knows asteroid ids up to the int32 limit; the C records
  // promise 2000001..2999999, and an id past that is a caller's mistake
  // rather than a large asteroid number.
  if (id > 2999999) return std::nullopt;
  return trelline::Origin::from_naif_id(id);
}

trelline::Result<trelline::Coordinates, EngineError> state_from_c(const TarselState& state) {
  trelline::Coordinates c;
  if (auto e = state_from_c(state, c)) return trelline::err(std::move(*e));
  return c;
}

// All three codes are checked before `c` is written, so a refused state leaves it as it was.
// Elements are copied in the record's own units, and the non-gravitational cross block is not
// read: add_row handles both.
std::optional<EngineError> state_from_c(const TarselState& state, trelline::Coordinates& c) {
  const auto frame = trelline::frame_from_code(state.frame);
  if (!frame) return EngineError::invalid_argument(format("unknown frame code: {}", state.frame));
  const auto origin = origin_from_naif(state.origin);
  if (!origin) return EngineError::invalid_argument(format("unknown NAIF ID: {}", state.origin));
  const auto rep = trelline::representation_from_code(state.representation);
  if (!rep) {
    return EngineError::invalid_argument(format("unknown representation code: {}", state.representation));
  }
  c.representation = *rep;
  c.t = trelline::Epoch::from_mjd_tdb(state.epoch_mjd_tdb);
  c.origin = *origin;
  for (int i = 0; i < 6; ++i) c.elements[i] = state.elements[i];
  c.frame = *frame;
  if (state.has_covariance != 0) {
    trelline::Matrix6 p{};
    // The record's matrix is flat and row-major, so entry (1, 2) is covariance[6 * 1 + 2], the
    // ninth number.
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) p[i][j] = state.covariance[6 * i + j];
    c.covariance = p;
  } else {
    // `c` may come in with values from an earlier use, so the absent covariance has to be cleared,
    // not just skipped. The same holds for the extended block below.
    c.covariance.reset();
  }
  c.extended_covariance.reset();
  return std::nullopt;
}

trelline::Result<TarselState, EngineError> state_to_c(const trelline::Coordinates& coords) {
  TarselState out;
  if (auto e = state_to_c(coords, out)) return trelline::err(std::move(*e));
  return out;
}

// An observatory origin is refused before `out` is touched. Angles are written as they come, so a
// caller that needs degrees converts first, as orbit_batch_to_c does.
std::optional<EngineError> state_to_c(const trelline::Coordinates& coords, TarselState& out) {
  if (coords.origin.is_observatory()) {
    return EngineError::invalid_argument(
        format("origin {} has no NAIF ID and cannot be marshaled into a CoordinateState; MPC site codes are "
               "resolved through Observer, not through the SPK chain",
               "MPC observatory " + coords.origin.observatory_code_text()));
  }
  // Zeroing gives has_covariance and has_non_grav_cross their "absent" value. This function never
  // sets the latter; orbit_batch_to_c fills that block itself.
  std::memset(&out, 0, sizeof out);
  out.epoch_mjd_tdb = coords.t.mjd_tdb();
  for (int i = 0; i < 6; ++i) out.elements[i] = coords.elements[i];
  if (coords.covariance) {
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) out.covariance[6 * i + j] = (*coords.covariance)[i][j];
    out.has_covariance = 1;
  }
  // The enum values are written out as the record's codes, so renumbering either enum would change
  // what C callers read.
  out.representation = static_cast<std::int32_t>(coords.representation);
  out.frame = static_cast<std::int32_t>(coords.frame);
  out.origin = coords.origin.naif_id();
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view rest) { return trelline::text::decode_utf8_lossy(rest); }

namespace {

using trelline::Coordinates;
using trelline::NonGravParams;
using trelline::Orbits;
using trelline::PhotometricParams;
using trelline::SRPForceParams;
using trelline::ThrustParams;
using trelline::WideCrossCovariance;

// Which entry point is converting. It decides how errors are worded and whether photometry is
// read, so a new form needs a choice in both row_message and add_row.
enum class Form : std::uint8_t { Writer, Determination, Impact, Ephemeris, Propagation };

// The steps whose messages a form may name differently.
enum class Step : std::uint8_t { State, Assembly, Photometry, Thrust, RadiationPressure };

// Batch forms name the row, as in "orbit 2: ...". The determination form takes a single orbit, so
// it drops the index and puts a prefix on the first two steps only; the messages of the other
// steps pass through unchanged.
std::string row_message(Form form, std::size_t i, Step step, std::string message) {
  if (form != Form::Determination) return format("orbit {}: {}", i, message);
  switch (step) {
    case Step::State: return "orbit conversion: " + message;
    case Step::Assembly: return "orbit push: " + message;
    default: return message;
  }
}

// The Marsden block of a row, absent when nothing in it is set. All five g(r)
// constants exactly 0 mean the inverse-square law, the zero-initialised
// record's natural reading.
std::optional<NonGravParams> non_grav_from_c(const TarselOrbit& row) {
  const bool dt = std::isfinite(row.non_grav_dt);
  // A variance of 0, the zeroed record's value, counts as not given, as does a negative or
  // non-finite one.
  const bool dt_variance = std::isfinite(row.non_grav_dt_variance) && row.non_grav_dt_variance > 0.0;
  // A covariance alone keeps the block, even with A1 to A3 all at 0, so the uncertainty of
  // parameters whose values are zero is not lost.
  if (!dt && !dt_variance && row.a1 == 0.0 && row.a2 == 0.0 && row.a3 == 0.0 && row.has_non_grav_cov == 0) {
    return std::nullopt;
  }
  NonGravParams p;
  p.a1 = row.a1;
  p.a2 = row.a2;
  p.a3 = row.a3;
  // With these values g(r) = r^-2, so g(2) = 0.25. The substitution needs all five at 0: a row
  // that sets only ng_alpha keeps its other zeros as given, and m is then 0, not 2.
  if (row.ng_alpha == 0.0 && row.ng_r0 == 0.0 && row.ng_m == 0.0 && row.ng_n == 0.0 && row.ng_k == 0.0) {
    p.alpha = 1.0;
    p.r0 = 1.0;
    p.m = 2.0;
    p.n = 0.0;
    p.k = 0.0;
  } else {
    p.alpha = row.ng_alpha;
    p.r0 = row.ng_r0;
    p.m = row.ng_m;
    p.n = row.ng_n;
    p.k = row.ng_k;
  }
  if (dt) p.dt = row.non_grav_dt;
  if (dt_variance) p.dt_variance = row.non_grav_dt_variance;
  if (row.has_non_grav_cov != 0) {
    trelline::Matrix3 c;
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t q = 0; q < 3; ++q) c[r][q] = row.non_grav_cov[3 * r + q];
    p.covariance = c;
  }
  return p;
}

// In the order of the covariance's rows and columns, so an index pair from the checks below can be
// named in the message.
constexpr const char* kPhotLabels[3] = {"H", "slope1", "slope2"};

// The photometric model of a row, absent when H is 0 or not finite or the
// model code is unknown (its covariance is then ignored too). A covariance
// must be finite and symmetric: a NaN would read downstream as "no
// uncertainty", and the orbit files keep only the lower triangle.
trelline::Result<std::optional<PhotometricParams>, std::string> photometry_from_c(const TarselOrbit& row) {
  if (row.phot_h == 0.0 || !std::isfinite(row.phot_h)) return std::optional<PhotometricParams>();
  PhotometricParams p;
  switch (row.phot_system) {
    case TARSEL_PHOT_HG: p.model = PhotometricParams::Model::HG; break;
    // The only model that takes the second slope. For the other two g2 stays unset and phot_slope2
    // is ignored.
    case TARSEL_PHOT_HG1G2:
      p.model = PhotometricParams::Model::HG1G2;
      p.g2 = row.phot_slope2;
      break;
    case TARSEL_PHOT_HG12: p.model = PhotometricParams::Model::HG12; break;
    default: return std::optional<PhotometricParams>();
  }
  p.h = row.phot_h;
  p.g1 = row.phot_slope1;
  if (row.has_phot_covariance != 0) {
    const double* c = row.phot_covariance;
    // The finite test runs over all nine entries before the symmetry test. A NaN fails every
    // comparison, so in the other order it would be reported as an asymmetry, which is the wrong
    // message.
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t q = 0; q < 3; ++q) {
        const double v = c[3 * r + q];
        if (std::isfinite(v)) continue;
        return trelline::err(format(
            "photometric covariance entry [{}][{}] ({}-{}) is {}, not a finite number. A non-finite entry "
            "contracts to a NaN sigma_V, which reads downstream as 'no photometric uncertainty was supplied' — "
            "supply the real variance, or set has_phot_covariance = 0.",
            r, q, kPhotLabels[r], kPhotLabels[q], v));
      }
    }
    // The three entries above the diagonal, each compared with its mirror: the pair {1, 2}
    // compares c[5] with c[7].
    constexpr std::size_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& [r, q] : kPairs) {
      const double a = c[3 * r + q];
      const double b = c[3 * q + r];
      // Relative agreement to 1e-12 absorbs the rounding of a matrix that was
      // computed symmetric, not a term entered on one side only.
      if (std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b))) continue;
      return trelline::err(format(
          "photometric covariance is not symmetric: [{}][{}] = {} ({}-{}) but [{1}][{0}] = {5}. It is a "
          "covariance over (H, slope1, slope2), and the orbit file formats store only its lower triangle, so an "
          "asymmetric matrix cannot round-trip — mirror the term you meant onto both sides.",
          r, q, a, kPhotLabels[r], kPhotLabels[q], b));
    }
    trelline::Matrix3 m;
    // The matrix is copied as given, not averaged with its transpose, so differences within the
    // tolerance survive.
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t q = 0; q < 3; ++q) m[r][q] = c[3 * r + q];
    p.covariance = m;
  }
  return std::optional<PhotometricParams>(p);
}

// The radiation-pressure slot of a row. With has_srp = 0 every field must be
// at its zero-initialised (or NaN-variance) value, so that a row whose flag
// was forgotten is refused rather than propagated without the force.
trelline::Result<std::optional<SRPForceParams>, std::string> srp_from_c(const TarselOrbit& row) {
  const double variance = row.srp_amrat_variance;
  if (row.has_srp == 0) {
    // NaN is accepted for the variance because srp_to_c writes it for an orbit without the slot,
    // and such a row must be readable again.
    if (row.srp_amrat == 0.0 && row.srp_cr == 0.0 && (variance == 0.0 || !std::isfinite(variance))) {
      return std::optional<SRPForceParams>();
    }
    return trelline::err(std::string(
        "has_srp = 0 but SRP fields (srp_amrat / srp_cr / srp_amrat_variance) are set — set has_srp = 1 to apply "
        "the SRP slot, or clear the fields"));
  }
  // Both tests sit inside the negation, so NaN and infinity are refused along with zero and
  // negative numbers.
  if (!(std::isfinite(row.srp_amrat) && row.srp_amrat > 0.0)) {
    return trelline::err(
        format("srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got {}", row.srp_amrat));
  }
  if (!(std::isfinite(row.srp_cr) && row.srp_cr > 0.0)) {
    return trelline::err(format("srp_cr must be finite and > 0 (radiation-pressure coefficient); got {}", row.srp_cr));
  }
  SRPForceParams p;
  p.area_to_mass = row.srp_amrat;
  p.reflectivity = row.srp_cr;
  // A NaN or infinite variance means no prior. A variance of 0 passes both inner tests without
  // being stored and ends the same way; only a negative one is an error.
  if (std::isfinite(variance)) {
    if (variance < 0.0) {
      return trelline::err(
          format("srp_amrat_variance must be > 0 when set (AMRAT prior variance, (m^2/kg)^2); got {} — use NaN or "
                 "0.0 (the zero-init default) for no prior",
                 variance));
    }
    if (variance > 0.0) p.amrat_variance = variance;
  }
  return std::optional<SRPForceParams>(p);
}

// The columns of a batch under construction; every successful row adds one
// entry to each.
class Assembly {
 public:
  explicit Assembly(std::size_t n) {
    ids_.reserve(n);
    coords_.reserve(n);
    object_ids_.reserve(n);
    wide_.reserve(n);
    non_grav_.reserve(n);
    photometry_.reserve(n);
    thrust_.reserve(n);
    srp_.reserve(n);
  }

  // Steps 2 to 8 of one row; the message of the first failing step, or
  // nothing.
  std::optional<std::string> add_row(const TarselOrbit& row, std::size_t i, Form form, std::string orbit_id,
                                     std::optional<std::string> object_id) {
    // The result is copied out of the Result because the later steps attach the extended block and
    // change the units.
    auto state = state_from_c(row.state);
    if (!state) return row_message(form, i, Step::State, state.error().message());
    Coordinates coords = std::move(state).value();

    // Attached before angles_to_radians below, so that the block is part of the coordinates when
    // their units change. It is 6 by 3 and row-major: row 4, column 2 is entry 14 of the flat
    // array.
    if (row.state.has_non_grav_cross != 0) {
      trelline::ExtendedCovariance x;
      for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t q = 0; q < 3; ++q) x.cross[r][q] = row.state.non_grav_cross[3 * r + q];
      // The parameter covariance is kept here as well as in the non-gravitational parameters.
      // non_grav_to_c falls back on this copy when the parameters carry none.
      if (row.has_non_grav_cov != 0) {
        for (std::size_t r = 0; r < 3; ++r)
          for (std::size_t q = 0; q < 3; ++q) x.params[r][q] = row.non_grav_cov[3 * r + q];
      }
      coords.extended_covariance = x;
    }
    auto wide = wide_cross_from_c(row);
    if (!wide) return row_message(form, i, Step::Assembly, std::move(wide).error());
    coords = trelline::angles_to_radians(coords);
    // The wide block is held apart from the coordinates, so it needs its own scaling. Only the
    // columns of angular elements change: a term of 180 against an angle in degrees becomes about
    // 3.1416.
    if (wide->has_value()) {
      **wide = (*wide)->scale_state_columns(trelline::angular_indices(coords.representation), trelline::kDegToRad);
    }
    // Every row is compared with the first accepted one, since a batch has a single
    // representation. Checking here, not at the creation of the batch, lets the message name the
    // row.
    if (!coords_.empty() && coords_.front().representation != coords.representation) {
      return row_message(
          form, i, Step::Assembly,
          trelline::OrbitsError::mixed_representation(coords_.front().representation, coords.representation)
              .to_string());
    }

    std::optional<NonGravParams> non_grav = non_grav_from_c(row);
    std::optional<PhotometricParams> photometry;
    // The other forms skip the photometric fields altogether, so a row with a malformed
    // photometric covariance is refused by these two forms and accepted by the rest.
    if (form == Form::Writer || form == Form::Ephemeris) {
      auto p = photometry_from_c(row);
      if (!p) return row_message(form, i, Step::Photometry, std::move(p).error());
      photometry = *p;
    }
    auto thrust = thrust_from_c(row);
    if (!thrust) return row_message(form, i, Step::Thrust, std::move(thrust).error());
    auto srp = srp_from_c(row);
    if (!srp) return row_message(form, i, Step::RadiationPressure, std::move(srp).error());

    // Nothing is appended until every step has passed. A refused row therefore leaves all columns
    // at the same length, and finish() can use one index for all of them.
    ids_.push_back(std::move(orbit_id));
    coords_.push_back(std::move(coords));
    object_ids_.push_back(std::move(object_id));
    wide_.push_back(std::move(*wide));
    non_grav_.push_back(std::move(non_grav));
    photometry_.push_back(std::move(photometry));
    thrust_.push_back(std::move(*thrust));
    srp_.push_back(*srp);
    return std::nullopt;
  }

  // The engine batch, or nothing when no row was added.
  trelline::Result<std::optional<Orbits>, std::string> finish() && {
    // ids_ grows with each accepted row, so empty means there were no rows. That is a valid result
    // and not an error.
    if (ids_.empty()) return std::optional<Orbits>();
    auto batch = Orbits::create(std::move(ids_), std::move(coords_));
    if (!batch) return trelline::err(batch.error().to_string());
    Orbits& o = *batch;
    // The batch keeps the order of the columns, so index i is the same row in each. The columns
    // are moved out, which is why finish() can be called only on an Assembly that is being given
    // up.
    for (std::size_t i = 0; i < o.size(); ++i) {
      o.set_object_id(i, std::move(object_ids_[i]));
      o.set_non_grav_params(i, std::move(non_grav_[i]));
      o.set_photometry(i, std::move(photometry_[i]));
      o.set_thrust_params(i, std::move(thrust_[i]));
      o.set_srp_params(i, srp_[i]);
      o.set_wide_cross(i, std::move(wide_[i]));
    }
    return std::optional<Orbits>(std::move(o));
  }

 private:
  std::vector<std::string> ids_;
  std::vector<Coordinates> coords_;
  std::vector<std::optional<std::string>> object_ids_;
  std::vector<std::optional<WideCrossCovariance>> wide_;
  std::vector<std::optional<NonGravParams>> non_grav_;
  std::vector<std::optional<PhotometricParams>> photometry_;
  std::vector<std::optional<ThrustParams>> thrust_;
  std::vector<std::optional<SRPForceParams>> srp_;
};

// The forms whose identifiers are generated from the row index.
trelline::Result<std::optional<Orbits>, std::string> orbits_with_generated_ids(const TarselOrbit* rows,
                                                                              std::size_t count, Form form) {
  // The first row that fails ends the conversion and the rows before it are dropped: callers get
  // the whole batch or a message. With a count of 0, `rows` is never read and may be null.
  Assembly assembly(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto e = assembly.add_row(rows[i], i, form, format("orbit_{}", i), std::nullopt)) {
      return trelline::err(std::move(*e));
    }
  }
  return std::move(assembly).finish();
}

}  // namespace

// The strictest entry point for identifiers: each orbit must bring its own id, and invalid UTF-8
// is refused, where the propagation form generates missing ids and decodes bad ones.
trelline::Result<std::optional<Orbits>, std::string> orbits_from_c_writer(const TarselOrbitBatch& batch) {
  const std::size_t n = batch.count;
  // Null arrays are accepted with a count of 0, which gives an empty optional.
  if (n > 0 && batch.orbits == nullptr) {
    return trelline::err(format("orbits: non-zero length ({}) with a null pointer", n));
  }
  if (n > 0 && batch.orbit_ids == nullptr) {
    return trelline::err(format("orbit_ids: non-zero length ({}) with a null pointer", n));
  }
  Assembly assembly(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* id = batch.orbit_ids[i];
    if (id == nullptr) return trelline::err(format("orbit {}: null orbit_id; every orbit of a batch needs one", i));
    if (std::string why = utf8_error(id); !why.empty()) {
      return trelline::err(format("invalid UTF-8 in orbit_id[{}]: {}", i, why));
    }
    std::optional<std::string> object_id;
    // Object ids are optional at two levels: the whole array may be null, or single entries in it.
    // Either way the orbit simply has no object id.
    if (batch.object_ids != nullptr && batch.object_ids[i] != nullptr) {
      if (std::string why = utf8_error(batch.object_ids[i]); !why.empty()) {
        return trelline::err(format("invalid UTF-8 in object_id[{}]: {}", i, why));
      }
      object_id = batch.object_ids[i];
    }
    if (auto e = assembly.add_row(batch.orbits[i], i, Form::Writer, id, std::move(object_id))) {
      return trelline::err(std::move(*e));
    }
  }
  return std::move(assembly).finish();
}

trelline::Result<Orbits, std::string> orbit_from_c_determination(const TarselOrbit& row, std::string orbit_id) {
  Assembly assembly(1);
  if (auto e = assembly.add_row(row, 0, Form::Determination, std::move(orbit_id), std::nullopt)) {
    return trelline::err(std::move(*e));
  }
  auto batch = std::move(assembly).finish();
  if (!batch) return trelline::err(std::move(batch).error());
  // One row was added without error, so the optional holds a batch. The first * opens the Result
  // and the second the optional.
  return std::move(**batch);
}

// Identifiers are not read from the rows, and neither is photometry.
trelline::Result<std::optional<Orbits>, std::string> orbits_from_c_impact(const TarselOrbit* rows, std::size_t count) {
  return orbits_with_generated_ids(rows, count, Form::Impact);
}

// Differs from the impact form in reading photometry, so a malformed photometric covariance fails
// the batch here.
trelline::Result<std::optional<Orbits>, std::string> orbits_from_c_ephemeris(const TarselOrbit* rows,
                                                                            std::size_t count) {
  return orbits_with_generated_ids(rows, count, Form::Ephemeris);
}

// Returns the identifiers beside the engine batch. Both lists have one entry per input row in the
// same order, whether the row named itself or not.
trelline::Result<PropagationOrbits, std::string> orbits_from_c_propagation(const TarselOrbit* rows,
                                                                           std::size_t count) {
  PropagationOrbits out;
  out.orbit_ids.reserve(count);
  out.object_ids.reserve(count);
  Assembly assembly(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TarselOrbit& row = rows[i];
    // Bad UTF-8 is decoded with losses, not refused, so two different byte strings may end up as
    // the same id. A null id in row 3 becomes "orbit_3".
    std::string orbit_id = row.orbit_id != nullptr ? decode_utf8_lossy(row.orbit_id) : format("orbit_{}", i);
    out.orbit_ids.push_back(orbit_id);
    // The object id goes into this list only: add_row is given none, so the engine batch does not
    // carry it. A missing one is stored as an empty string to keep the lists aligned.
    out.object_ids.push_back(row.object_id != nullptr ? decode_utf8_lossy(row.object_id) : std::string());
    if (auto e = assembly.add_row(row, i, Form::Propagation, std::move(orbit_id), std::nullopt)) {
      return trelline::err(std::move(*e));
    }
  }
  auto batch = std::move(assembly).finish();
  if (!batch) return trelline::err(std::move(batch).error());
  // Stays an empty optional when count is 0, so a caller has to test it before use.
  out.orbits = std::move(*batch);
  return out;
}

// --- batch out ---------------------------------------------------------------

namespace {

// Marks a value as absent in fields where 0 could be read as a real number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The largest asteroid number whose NAIF id a record carries (2999999).
constexpr std::int32_t kMaxRecordAsteroidNumber = 999999;

// A malloc'ed copy of an identifier; one holding a NUL byte, which a C string
// cannot carry, becomes "". Null only when memory runs out.
char* identifier_to_c(std::string_view id) noexcept {
  return to_c_string(id.find('\0') == std::string_view::npos ? id : std::string_view(""));
}

// Releases a batch under construction unless it was handed over.
class BatchGuard {
 public:
  // Keeps a reference, not a copy, so it sees the pointers added while the batch is filled. The
  // batch must be declared before the guard so that it is still there when the destructor runs.
  explicit BatchGuard(TarselOrbitBatch& batch) : batch_(batch) {}
  // A copied guard would release the same arrays a second time.
  BatchGuard(const BatchGuard&) = delete;
  BatchGuard& operator=(const BatchGuard&) = delete;
  ~BatchGuard() {
    if (armed_) release_orbit_batch(batch_);
  }
  void hand_over() { armed_ = false; }

 private:
  TarselOrbitBatch& batch_;
  bool armed_ = true;
};

// Expects a zeroed row: whatever is not written here reads as 0 or "absent".
void non_grav_to_c(const Orbits& orbits, std::size_t i, TarselOrbit& row) {
  const auto& p = orbits.non_grav_params(i);
  const auto& extended = orbits.coordinates(i).extended_covariance;
  if (p) {
    row.a1 = p->a1;
    row.a2 = p->a2;
    row.a3 = p->a3;
    row.ng_alpha = p->alpha;
    row.ng_r0 = p->r0;
    row.ng_m = p->m;
    row.ng_n = p->n;
    row.ng_k = p->k;
    row.non_grav_dt = p->dt.value_or(kNaN);
    // NaN and not 0 for a missing variance, in line with non_grav_dt. non_grav_from_c takes any
    // non-finite value as not set.
    row.non_grav_dt_variance = p->dt_variance.value_or(kNaN);
  } else {
    row.non_grav_dt = kNaN;
    row.non_grav_dt_variance = kNaN;
  }
  // The parameters' own covariance, else the A1..A3 block kept beside the
  // state's cross block.
  const trelline::Matrix3* cov = (p && p->covariance) ? &*p->covariance : extended ? &extended->params : nullptr;
  // With neither source present the flag keeps its zero, and the matrix must not be read.
  if (cov != nullptr) {
    row.has_non_grav_cov = 1;
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t q = 0; q < 3; ++q) row.non_grav_cov[3 * r + q] = (*cov)[r][q];
  }
}

void photometry_to_c(const std::optional<PhotometricParams>& p, TarselOrbit& row) {
  // A NaN magnitude is what photometry_from_c takes for "no photometry", so an orbit without a
  // model is still without one after a round trip.
  if (!p) {
    row.phot_system = -1;
    row.phot_h = kNaN;
    return;
  }
  row.phot_system = static_cast<std::int32_t>(p->model);
  row.phot_h = p->h;
  row.phot_slope1 = p->g1;
  // Written as 0 for a model without a second slope. Nothing is lost on the way back, since only
  // HG1G2 reads this field.
  row.phot_slope2 = p->g2.value_or(0.0);
  if (p->covariance) {
    row.has_phot_covariance = 1;
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t q = 0; q < 3; ++q) row.phot_covariance[3 * r + q] = (*p->covariance)[r][q];
  }
}

void srp_to_c(const std::optional<SRPForceParams>& p, TarselOrbit& row) {
  // Set before the early return, so both an orbit without the slot and a slot without a prior show
  // NaN. srp_from_c accepts either.
  row.srp_amrat_variance = kNaN;
  if (!p) return;
  row.has_srp = 1;
  row.srp_amrat = p->area_to_mass;
  row.srp_cr = p->reflectivity;
  if (p->amrat_variance) row.srp_amrat_variance = *p->amrat_variance;
}

}  // namespace

// Fills the batch row by row. Every error return after the guard is created frees what was built
// so far, so the caller gets a complete batch or a message. The arrays of a returned batch are the
// caller's and go back through release_orbit_batch.
trelline::Result<TarselOrbitBatch, std::string> orbit_batch_to_c(const Orbits& orbits) {
  const std::size_t n = orbits.size();
  TarselOrbitBatch batch{};
  // Returning early keeps calloc from being asked for 0 bytes: it may answer with null, which the
  // check below would report as a failed allocation.
  if (n == 0) return batch;
  // Zeroed rows: every pointer starts null, so a partial batch releases
  // cleanly.
  batch.orbits = static_cast<TarselOrbit*>(std::calloc(n, sizeof(TarselOrbit)));
  batch.orbit_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
  batch.object_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
  // Set before the rows are filled because the release loops over this count. Rows not yet reached
  // are still zero, and freeing their null pointers does nothing.
  batch.count = n;
  BatchGuard guard(batch);
  // Tested after the guard exists, so if one allocation fails the others are freed.
  if (batch.orbits == nullptr || batch.orbit_ids == nullptr || batch.object_ids == nullptr) {
    return trelline::err(std::string("allocation failed for orbit batch"));
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (i >= orbits.coordinates().size()) {
      return trelline::err(format("orbit {}: index out of range reading the coordinate", i));
    }
    const Coordinates& radians = orbits.coordinates()[i];
    // An orbit file may name an asteroid by any 32-bit number; a record
    // holds the ids 2000001..2999999 only (2000000 + n would otherwise leave
    // that range, overflow or name a planet).
    if (radians.origin.is_asteroid() && !(radians.origin.signed_asteroid_number() >= 1 &&
                                          radians.origin.signed_asteroid_number() <= kMaxRecordAsteroidNumber)) {
      return trelline::err(
          format("orbit {}: asteroid number {} has no NAIF ID", i, radians.origin.signed_asteroid_number()));
    }
    // A UTC epoch read from a file may be no valid date (not finite, before
    // 1960): it is the orbit's fault, not a broken contract.
    if (radians.t.scale == trelline::TimeScale::UTC) {
      if (auto tdb = radians.t.to_tdb(); !tdb.ok()) {
        return trelline::err(format("orbit {}: {}", i, tdb.error().to_string()));
      }
    }
    const auto angular = trelline::angular_indices(radians.representation);
    std::optional<WideCrossCovariance> wide;
    // The inverse of the scaling in add_row: the block is held apart from the coordinates, so
    // angles_to_degrees on the next line does not reach it.
    if (orbits.wide_cross(i)) wide = orbits.wide_cross(i)->scale_state_columns(angular, trelline::kRadToDeg);
    const Coordinates degrees = trelline::angles_to_degrees(radians);
    auto state = state_to_c(degrees);
    if (!state) return trelline::err(format("orbit {}: {}", i, state.error().message()));

    TarselOrbit& row = batch.orbits[i];
    // Overwrites the whole state, so the cross block and its flag have to be written after this
    // line.
    row.state = *state;
    if (degrees.extended_covariance) {
      row.state.has_non_grav_cross = 1;
      const auto& cross = degrees.extended_covariance->cross;
      for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t q = 0; q < 3; ++q) row.state.non_grav_cross[3 * r + q] = cross[r][q];
    }
    non_grav_to_c(orbits, i, row);
    photometry_to_c(orbits.photometry(i), row);
    srp_to_c(orbits.srp_params(i), row);
    if (wide) {
      const auto arrays = wide_cross_to_c(*wide);
      if (!arrays) return trelline::err(format("orbit {}: allocation failed for the wide cross-covariance arrays", i));
      // From here the row owns both arrays, and the guard frees them through it if a later step
      // fails. Each count must be stored with its pointer, because the release looks at the count
      // to decide whether to free.
      row.state_param_cross = arrays->state_param_cross;
      row.n_state_param_cross = arrays->n_state_param_cross;
      row.param_pair_cross = arrays->param_pair_cross;
      row.n_param_pair_cross = arrays->n_param_pair_cross;
    }

    batch.orbit_ids[i] = identifier_to_c(orbits.orbit_id(i));
    if (batch.orbit_ids[i] == nullptr) return trelline::err(std::string("allocation failed for orbit batch"));
    // An orbit without an object id keeps the null pointer from calloc, which sets it apart from
    // one whose id is the empty string.
    if (const auto& object = orbits.object_id(i)) {
      batch.object_ids[i] = identifier_to_c(*object);
      if (batch.object_ids[i] == nullptr) return trelline::err(std::string("allocation failed for orbit batch"));
    }
  }
  // Has to come before the return. The guard's destructor runs on the way out and, still armed,
  // would free the arrays the caller is about to receive.
  guard.hand_over();
  return batch;
}

// The counterpart of finish(), which gives an empty optional for no rows: here that becomes a
// batch with null arrays and a count of 0.
trelline::Result<TarselOrbitBatch, std::string> orbit_batch_to_c(const std::optional<Orbits>& orbits) {
  if (!orbits) return TarselOrbitBatch{};
  return orbit_batch_to_c(*orbits);
}

// Accepts a batch in any state of completion, including null arrays, which is what lets the guard
// use it after a failed allocation. The pointers must come from the malloc family.
void release_orbit_batch(TarselOrbitBatch& batch) noexcept {
  if (batch.orbits != nullptr) {
    for (std::size_t i = 0; i < batch.count; ++i) {
      // An array of no entries is not the batch's to release.
      if (batch.orbits[i].n_state_param_cross != 0) std::free(batch.orbits[i].state_param_cross);
      if (batch.orbits[i].n_param_pair_cross != 0) std::free(batch.orbits[i].param_pair_cross);
    }
    // The rows go last, since their inner arrays can be reached only through them.
    std::free(batch.orbits);
  }
  for (char** ids : {batch.orbit_ids, batch.object_ids}) {
    if (ids == nullptr) continue;
    // Entries never filled are null, and std::free ignores null, so no test is needed for orbits
    // without an object id.
    for (std::size_t i = 0; i < batch.count; ++i) std::free(ids[i]);
    std::free(ids);
  }
  // Clearing the fields makes a second release of the same batch do nothing. A copy of the struct
  // made earlier still holds the old pointers and must not be released.
  batch.orbits = nullptr;
  batch.orbit_ids = nullptr;
  batch.object_ids = nullptr;
  batch.count = 0;
}

}  // namespace tarsel::capi
