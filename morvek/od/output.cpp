/*
 * Distributes the solved covariance matrix of a fit over the records of an orbit's first row,
 * re-expresses a Cartesian result in Keplerian or cometary elements, and computes the epoch to
 * report at. The conversion maps the covariances together with the state, builds a fresh one-row
 * orbit and then uses the same distribution step, so the matrix handed to that step must already
 * be in the representation of the row. The solved record drives it all: its first six rows and
 * columns are the state, and its slots say where each parameter sits. Broken layouts throw
 * FatalError, while unsuitable input to the conversion or the epoch choice comes back as an
 * OdError. The epoch calculation shares no state with the rest.
 */
#include "morvek/od/output.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/errors.hpp"

namespace morvek {

namespace {

using trelline::ParamColumn;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN is "not zero": an undefined covariance is reported, not hidden.
bool not_zero(double v) { return !(v == 0.0); }

// Exact comparison, without a tolerance: one tiny or NaN element is enough to keep a whole column.
bool all_zero(const trelline::Vector6& v) {
  for (double x : v) {
    if (not_zero(x)) return false;
  }
  return true;
}

// Tests the slot against the record's own width and against the array bound, since the slots are
// used directly as matrix indices. A slot equal to the width already fails: with width 9 the last
// valid slot is 8.
void check_slot(std::size_t slot, std::size_t dimension, const char* what) {
  if (slot >= dimension || slot >= kMaxSolvedWidth) {
    throw trelline::FatalError(std::string("solved covariance ") + what + " slot " + std::to_string(slot) +
                               " outside its width " + std::to_string(dimension));
  }
}

// One parameter column of the wide cross covariance with its solved slot.
struct SlottedColumn {
  ParamColumn column;
  std::size_t slot = 0;
};

// Ignores the axis, so the x and z columns of one group match, as does a column with itself.
bool same_thrust_group(const ParamColumn& a, const ParamColumn& b) {
  return a.kind == ParamColumn::Kind::Thrust && b.kind == ParamColumn::Kind::Thrust && a.index == b.index;
}

// Gathers the solved parameter columns with their slots, checks every slot, and then copies
// covariances in three rounds: state against solved, solved against solved, and, with a considered
// record, everything that involves a considered column. Terms that have a home in another record
// are skipped so that they are not stored twice. Relies on the caller having bounded the number of
// thrust groups.
trelline::WideCrossCovariance build_wide_cross(const SolvedCovariance& s, const ConsideredParameters* considered) {
  const Matrix17& c = s.covariance;
  std::vector<SlottedColumn> cols;
  if (s.dt_slot) cols.push_back({ParamColumn::dt(), *s.dt_slot});
  if (s.amrat_slot) cols.push_back({ParamColumn::amrat(), *s.amrat_slot});
  for (std::size_t k = 0; k < s.thrust_groups; ++k) {
    for (std::uint8_t axis = 0; axis < 3; ++axis) {
      // k counts solved groups, while thrust_group_index gives the group's number in the orbit. If
      // only group 2 is solved, k is 0 and the column is labelled with group 2.
      cols.push_back({ParamColumn::thrust(s.thrust_group_index[k], axis), s.thrust_slots[k][axis]});
    }
  }
  if (s.marsden_slot) {
    for (std::size_t i = 0; i < 3; ++i) cols.push_back({ParamColumn::marsden(i), *s.marsden_slot + i});
  }
  // Must precede all the reads below, which index both the solved matrix and the rows of the
  // considered cross covariance with these slots.
  for (const SlottedColumn& col : cols) check_slot(col.slot, s.dimension, "parameter");

  trelline::WideCrossCovariance wide;
  const auto is_marsden = [](const ParamColumn& p) { return p.kind == ParamColumn::Kind::Marsden; };
  // The Marsden state covariances live in the extended covariance.
  for (const SlottedColumn& col : cols) {
    if (is_marsden(col.column)) continue;
    trelline::Vector6 v{};
    for (std::size_t r = 0; r < 6; ++r) v[r] = c[r][col.slot];
    // Exact zeros are not stored, so a fit without correlations leaves the object empty and the
    // caller can store no wide cross covariance at all.
    if (!all_zero(v)) wide.set_state_param(col.column, v);
  }
  // Pairs within the Marsden group or within one thrust group live in the
  // non-gravitational covariance and the correction covariances.
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Starting at i + 1 visits each unordered pair once. With DT in slot 6 and AMRAT in slot 7,
    // the single element c[6][7] becomes the pair.
    for (std::size_t j = i + 1; j < cols.size(); ++j) {
      const ParamColumn &a = cols[i].column, &b = cols[j].column;
      if ((is_marsden(a) && is_marsden(b)) || same_thrust_group(a, b)) continue;
      const double v = c[cols[i].slot][cols[j].slot];
      if (not_zero(v)) wide.set_param_pair(a, b, v);
    }
  }
  if (considered != nullptr) {
    const auto& x = considered->cross;
    // Columns are packed from the front: the first empty entry ends the list, and anything after a
    // gap would not be read.
    for (std::size_t j = 0; j < kMaxParamColumns && considered->columns[j]; ++j) {
      const ParamColumn col = *considered->columns[j];
      if (is_marsden(col)) continue;
      trelline::Vector6 v{};
      for (std::size_t r = 0; r < 6; ++r) v[r] = x[r][j];
      if (!all_zero(v)) wide.set_state_param(col, v);
      for (const SlottedColumn& solved : cols) {
        if (same_thrust_group(solved.column, col)) continue;
        // Rows of the considered cross covariance follow the solved columns, so the solved slot is
        // the row and j the considered column. The first six rows, read above, are the state.
        const double w = x[solved.slot][j];
        if (not_zero(w)) wide.set_param_pair(solved.column, col, w);
      }
      for (std::size_t k = j + 1; k < kMaxParamColumns && considered->columns[k]; ++k) {
        const ParamColumn other = *considered->columns[k];
        if (is_marsden(other) || same_thrust_group(col, other)) continue;
        // Two considered parameters were not estimated, so their mutual covariance comes from the
        // prior and not from the solved matrix.
        const double w = considered->prior[j][k];
        if (not_zero(w)) wide.set_param_pair(col, other, w);
      }
    }
  }
  return wide;
}

// The 6x3 block of the state against A1..A3 from a considered record that
// lists all three, in the order it lists them.
std::optional<std::array<std::array<double, 3>, 6>> considered_marsden_cross(const ConsideredParameters& considered) {
  // Maps each parameter index to the column that holds it, so the block comes out in index order
  // whatever the listing order. Columns listing indices 2, 0, 1 give at = {1, 2, 0}.
  std::array<std::optional<std::size_t>, 3> at;
  for (std::size_t j = 0; j < kMaxParamColumns && considered.columns[j]; ++j) {
    const ParamColumn& col = *considered.columns[j];
    if (col.kind == ParamColumn::Kind::Marsden && col.index < 3) at[col.index] = j;
  }
  // A partial set gives no block, and the caller then falls back on the solved Marsden slot if
  // there is one.
  if (!at[0] || !at[1] || !at[2]) return std::nullopt;
  std::array<std::array<double, 3>, 6> block{};
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t i = 0; i < 3; ++i) block[r][i] = considered.cross[r][*at[i]];
  }
  return block;
}

}  // namespace

// Works on copies of the row's records and replaces the orbit only in the last statement, so a
// FatalError on the way leaves the caller's orbit as it was. The coordinates keep their
// representation; nothing is converted here.
void to_output_representation(trelline::Orbits& orbit, const std::optional<SolvedCovariance>& solved,
                              const ConsideredParameters* considered) {
  if (!solved || orbit.size() == 0) return;
  const SolvedCovariance& s = *solved;
  const Matrix17& c = s.covariance;
  // The state block needs six columns, and the upper bound keeps every later index inside the
  // fixed-size matrix.
  if (s.dimension < 6 || s.dimension > kMaxSolvedWidth) {
    throw trelline::FatalError("solved covariance of width " + std::to_string(s.dimension));
  }

  std::optional<trelline::NonGravParams> non_grav = orbit.non_grav_params(0);
  std::optional<trelline::ThrustParams> thrust = orbit.thrust_params(0);
  std::optional<trelline::SRPForceParams> srp = orbit.srp_params(0);
  trelline::Coordinates coords = orbit.coordinates(0);

  if (s.marsden_slot && non_grav) {
    const std::size_t m = *s.marsden_slot;
    // The group takes three consecutive slots, so checking the last one covers them all. With m =
    // 6 the block is rows 6 to 8 and the width must be at least 9.
    check_slot(m + 2, s.dimension, "Marsden");
    trelline::Matrix3 block{};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t k = 0; k < 3; ++k) block[i][k] = c[m + i][m + k];
    }
    // Only a solved group replaces this covariance. Otherwise the one already on the orbit stays,
    // and it is what the extended covariance below is paired with.
    non_grav->covariance = block;
  }
  if (s.dt_slot && non_grav) {
    check_slot(*s.dt_slot, s.dimension, "DT");
    non_grav->dt_variance = c[*s.dt_slot][*s.dt_slot];
  }
  // Tested even when the orbit has no thrust record, because build_wide_cross later loops over the
  // same count.
  if (s.thrust_groups > 3) throw trelline::FatalError("more than three solved thrust groups");
  if (s.thrust_groups > 0 && thrust) {
    for (std::size_t k = 0; k < s.thrust_groups; ++k) {
      const std::size_t g = s.thrust_group_index[k];
      // A group without a declared block has no place to go.
      if (g >= thrust->correction_covariances.size()) continue;
      trelline::Matrix3 block{};
      for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
          check_slot(s.thrust_slots[k][i], s.dimension, "thrust");
          block[i][j] = c[s.thrust_slots[k][i]][s.thrust_slots[k][j]];
        }
      }
      thrust->correction_covariances[g] = block;
    }
  }
  if (s.amrat_slot && srp) {
    check_slot(*s.amrat_slot, s.dimension, "AMRAT");
    srp->amrat_variance = c[*s.amrat_slot][*s.amrat_slot];
  }

  trelline::Matrix6 state{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) state[i][k] = c[i][k];
  }
  coords.covariance = state;

  // The old cross terms belong to the covariance just replaced, so they are dropped even when no
  // new ones follow.
  coords.extended_covariance.reset();
  if (non_grav && non_grav->covariance) {
    std::optional<std::array<std::array<double, 3>, 6>> cross;
    // A complete considered block takes precedence over the solved slot.
    if (considered != nullptr) cross = considered_marsden_cross(*considered);
    if (!cross && s.marsden_slot) {
      std::array<std::array<double, 3>, 6> block{};
      for (std::size_t r = 0; r < 6; ++r) {
        // The slot was checked above: reaching this line means both the slot and the
        // non-gravitational record are present.
        for (std::size_t i = 0; i < 3; ++i) block[r][i] = c[r][*s.marsden_slot + i];
      }
      cross = block;
    }
    bool any = false;
    if (cross) {
      for (const auto& row : *cross) {
        for (double v : row) any = any || not_zero(v);
      }
    }
    // With an all-zero cross block the extended covariance stays absent. A NaN counts as a value
    // and is kept.
    if (any) coords.extended_covariance = trelline::ExtendedCovariance{*cross, *non_grav->covariance};
  }

  trelline::WideCrossCovariance wide = build_wide_cross(s, considered);

  std::vector<trelline::Coordinates> all = orbit.coordinates();
  all[0] = std::move(coords);
  std::vector<std::optional<std::string>> object_ids;
  // Identifiers are passed for all rows, since the orbit is rebuilt whole and not just in row 0.
  for (std::size_t i = 0; i < orbit.size(); ++i) object_ids.push_back(orbit.object_id(i));
  auto rebuilt = trelline::Orbits::from_cartesian_states(orbit.orbit_ids(), std::move(object_ids), std::move(all));
  if (!rebuilt.ok()) {
    // Same lengths and the same representation as before: cannot happen.
    throw trelline::FatalError("replacing a coordinate with one of the same representation preserves the schema: " +
                               rebuilt.error().to_string());
  }
  trelline::Orbits out = std::move(rebuilt).value();
  // The rebuild takes only identifiers and coordinates, so every other record has to be set again
  // here. A record type added to the orbit needs its own line, or it is lost. Row 0 gets the
  // updated copies, the other rows their old values.
  for (std::size_t i = 0; i < orbit.size(); ++i) {
    out.set_non_grav_params(i, i == 0 ? non_grav : orbit.non_grav_params(i));
    out.set_photometry(i, orbit.photometry(i));
    out.set_thrust_params(i, i == 0 ? thrust : orbit.thrust_params(i));
    out.set_srp_params(i, i == 0 ? srp : orbit.srp_params(i));
    if (i == 0) {
      out.set_wide_cross(0, wide.empty() ? std::nullopt : std::optional(std::move(wide)));
    } else {
      out.set_wide_cross(i, orbit.wide_cross(i));
    }
  }
  orbit = std::move(out);
}

// Chooses the mapping by which covariance the result carries: the 9x9 first, then a solved record
// wider than the state, then the 6x6 alone. The fields of the result are overwritten only at the
// end, after the last check that can fail.
trelline::Result<ODResult, OdError> reconstruct_in_representation(ODResult result,
                                                                  trelline::Representation representation,
                                                                  const trelline::GmTable& gm) {
  using trelline::Representation;
  // Returns before any check, so a Cartesian request succeeds even for an empty orbit.
  if (representation == Representation::Cartesian) return result;
  if (representation != Representation::Keplerian && representation != Representation::Cometary) {
    return trelline::err(OdError::unsupported_output_representation(representation));
  }
  if (result.orbit.size() == 0) return trelline::err(OdError::not_single_orbit());
  // A reference into result.orbit, as is `input` further down: neither may be used once that
  // member is replaced.
  const trelline::Coordinates& row = result.orbit.coordinates(0);
  if (row.representation != Representation::Cartesian) return trelline::err(OdError::not_cartesian());

  // Takes the covariance from the result and not from the row. The extended covariance is left
  // out, since its cross terms travel in the matrices mapped below.
  trelline::Coordinates cartesian{Representation::Cartesian, row.t, row.origin, row.elements, row.frame,
                                  result.covariance, std::nullopt};

  trelline::Coordinates converted;
  std::optional<quennic::Matrix<9>> mapped_9x9;
  std::optional<SolvedCovariance> mapped_solved;
  const auto degenerate = [&](const trelline::CoordinateError& e) {
    return trelline::err(OdError::degenerate_representation(representation, e));
  };

  if (result.covariance_9x9) {
    // The 9x9 through blockdiag(J, I3): state block and state-A1..A3 rows
    // mapped, the A1..A3 block kept.
    Matrix17 embedded{};
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t k = 0; k < 9; ++k) embedded[i][k] = (*result.covariance_9x9)[i][k];
    }
    auto t = trelline::transform_orbit_coordinates_with_params(cartesian, representation, row.frame, row.origin, gm,
                                                               embedded);
    if (!t.ok()) return degenerate(t.error());
    converted = std::move(t.value().first);
    quennic::Matrix<9> m{};
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t k = 0; k < 9; ++k) m[i][k] = t.value().second[i][k];
    }
    mapped_9x9 = m;
    if (result.solved_covariance) {
      // Keeps the slots and width of the record and replaces only the numbers, so both covariances
      // of the result agree after the mapping.
      SolvedCovariance s = *result.solved_covariance;
      s.covariance = Matrix17{};
      for (std::size_t i = 0; i < 9; ++i) {
        for (std::size_t k = 0; k < 9; ++k) s.covariance[i][k] = m[i][k];
      }
      mapped_solved = s;
    }
  } else if (result.solved_covariance && result.solved_covariance->dimension != 6) {
    const SolvedCovariance& s = *result.solved_covariance;
    // Width 6 goes to the last branch, so this rejects 0 to 5 and anything above the maximum
    // before the matrix is used.
    if (s.dimension < 7 || s.dimension > kMaxSolvedWidth) {
      return trelline::err(OdError::unsupported_solved_width(s.dimension));
    }
    auto t = trelline::transform_orbit_coordinates_with_params(cartesian, representation, row.frame, row.origin, gm,
                                                               s.covariance);
    if (!t.ok()) return degenerate(t.error());
    converted = std::move(t.value().first);
    // The parameters themselves are not transformed, only the state is, so the copied slots still
    // point at the right columns.
    mapped_solved = s;
    mapped_solved->covariance = t.value().second;
  } else {
    // A state-only fit: its record is the 6x6 alone, mapped with the state.
    auto t = trelline::transform_orbit_coordinates(cartesian, representation, row.frame, row.origin, gm);
    if (!t.ok()) return degenerate(t.error());
    converted = std::move(t).value();
    if (result.solved_covariance) {
      if (!converted.covariance) {
        throw trelline::FatalError("transform preserves covariance when input carries it");
      }
      SolvedCovariance s = *result.solved_covariance;
      s.covariance = Matrix17{};
      for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t k = 0; k < 6; ++k) s.covariance[i][k] = (*converted.covariance)[i][k];
      }
      mapped_solved = s;
    }
  }

  const std::size_t source = 0;
  const trelline::Orbits& input = result.orbit;
  // The converted coordinates need a new orbit, which starts without the other records; they are
  // copied one by one below.
  auto rebuilt = trelline::Orbits::from_cartesian_states({input.orbit_id(source)}, {std::nullopt}, {converted});
  if (!rebuilt.ok()) {
    throw trelline::FatalError("single-orbit reconstruction never fails schema validation: " +
                               rebuilt.error().to_string());
  }
  trelline::Orbits orbit = std::move(rebuilt).value();
  orbit.set_object_id(0, input.object_id(source));
  orbit.set_non_grav_params(0, input.non_grav_params(source));
  orbit.set_photometry(0, input.photometry(source));
  orbit.set_thrust_params(0, input.thrust_params(source));
  orbit.set_srp_params(0, input.srp_params(source));

  if (mapped_solved) {
    // Runs after the non-gravitational, thrust and radiation-pressure records are set, because it
    // updates variances only in records that exist.
    to_output_representation(orbit, mapped_solved);
  } else if (mapped_9x9 && orbit.non_grav_params(0)) {
    // Without a solved record, one is made up from the 9x9 layout: state in 0 to 5, A1..A3 from
    // slot 6. This lets the same routine write the Marsden and extended covariances.
    SolvedCovariance s;
    s.marsden_slot = 6;
    s.dimension = 9;
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t k = 0; k < 9; ++k) s.covariance[i][k] = (*mapped_9x9)[i][k];
    }
    to_output_representation(orbit, s);
  }

  if (!converted.covariance) throw trelline::FatalError("transform preserves covariance when input carries it");
  result.covariance = *converted.covariance;
  result.orbit = std::move(orbit);
  result.covariance_9x9 = mapped_9x9;
  result.solved_covariance = mapped_solved;
  result.covariance_representation = representation;
  return result;
}

// Most choices are answered straight from the arc, the state or the configured value. Only the
// perihelion choice leaves the switch, and it needs a heliocentric state.
trelline::Result<double, OdError> resolve_output_epoch(const OutputEpoch& choice,
                                                       const trelline::CartesianCoordinates& state,
                                                       std::span<const double> active_epochs,
                                                       const trelline::SPKSet* spk) {
  // fmin/fmax skip NaN operands; the seeds make an empty list NaN.
  double lo = kNaN, hi = kNaN;
  for (double t : active_epochs) {
    lo = std::fmin(lo, t);
    hi = std::fmax(hi, t);
  }
  // Half-way between the earliest and latest epoch, not the mean of all: epochs 10, 11 and 20 give
  // 15. Stays NaN when there are no usable epochs.
  const double mid = 0.5 * (lo + hi);
  switch (choice.kind) {
    case OutputEpoch::Kind::MidArc:
    case OutputEpoch::Kind::CovarianceGated:
      return mid;
    case OutputEpoch::Kind::IodEpoch:
      return state.t.mjd_tdb();
    case OutputEpoch::Kind::LastObservation:
      // With no usable epoch the answer is minus infinity, which compares as earlier than any real
      // date, where NaN would compare false.
      return std::isnan(hi) ? -std::numeric_limits<double>::infinity() : hi;
    case OutputEpoch::Kind::Explicit:
      return choice.mjd_tdb;
    case OutputEpoch::Kind::NearestPerihelion:
      break;
  }

  // A copy, so that the caller's state stays in its own origin.
  trelline::CartesianCoordinates helio = state;
  if (state.origin == trelline::Origin::ssb()) {
    if (spk == nullptr) {
      return trelline::err(OdError::ephemeris_generation("no planetary ephemeris to move the fitted state to the Sun"));
    }
    // The Sun's state is requested at the epoch and in the frame of the fitted state; otherwise
    // the subtraction below would mix axes or times.
    auto sun = trelline::relative_origin_state(*spk, trelline::Origin::sun(), trelline::Origin::ssb(), state.t,
                                               state.frame);
    if (!sun.ok()) return trelline::err(OdError::from_propagation_message(sun.error().to_string()));
    const trelline::CartesianCoordinates& s = sun.value();
    helio.x -= s.x;
    helio.y -= s.y;
    helio.z -= s.z;
    helio.vx -= s.vx;
    helio.vy -= s.vy;
    helio.vz -= s.vz;
    helio.origin = trelline::Origin::sun();
  }
  // Only the barycentre is converted, so a state about any other body ends here.
  if (helio.origin != trelline::Origin::sun()) {
    return trelline::err(OdError::perihelion_epoch_requires_heliocentric(helio.origin));
  }
  const trelline::KeplerianCoordinates k = trelline::cartesian_to_keplerian(helio, kPerihelionEpochMu);
  // Mean motion in radians per day. The absolute value is needed because a hyperbolic orbit has a
  // negative semi-major axis. For a = 1 au, n is about 0.0172 and the period below about 365.26
  // days.
  const double n = std::sqrt(kPerihelionEpochMu / std::pow(std::abs(k.a), 3));
  double tp = helio.t.mjd_tdb() - k.mean_anomaly / n;
  if (k.e < 1.0) {
    // Bound orbits: the passage nearest the middle of the fitted arc.
    const double period = 2.0 * std::numbers::pi / n;
    // Shifts by a whole number of periods. With a period of 1000 days, tp = 59000 and mid = 60700,
    // the quotient 1.7 rounds to 2 and gives 61000, 300 days from the middle; one period would
    // leave 700. Unbound orbits have a single passage and skip this.
    tp += std::round((mid - tp) / period) * period;
  }
  // Also catches a bound orbit without usable epochs, whose NaN middle has spread into tp.
  if (!std::isfinite(tp)) return trelline::err(OdError::perihelion_epoch_non_finite(k.e));
  return tp;
}

}  // namespace morvek
