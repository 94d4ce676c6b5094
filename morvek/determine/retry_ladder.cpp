/*
 * Runs one determination up to twice from the same inputs, changing only the origin used for the
 * initial orbit: the Sun first, then the Earth. The first outcome is returned at once when it
 * succeeded and its fit stands alone, so the second run is paid for only in doubtful cases.
 * Otherwise the two outcomes are weighed by success, Earth-bound flag and, last, by chi-square
 * over the observations they share. The decision functions see only fits and flags; the ladder
 * function owns both outcomes and moves out the chosen one.
 */
#include "morvek/determine/retry_ladder.hpp"

#include "morvek/determine/earth_bound.hpp"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace morvek {

bool heliocentric_fit_stands(const ODResult& fit, bool earth_bound) {
  if (earth_bound) return false;
  for (const ObservationResidual& row : fit.residuals) {
    if (row.rejection && row.rejection->reason.kind == ExclusionReason::Kind::outside_arc) return false;
  }
  // Written so that a NaN RMS passes.
  return !(fit.acceptability.rms_value_arcsec > kLadderRmsCeilingArcsec);
}

bool second_rows_better(std::span<const ObservationResidual> a, std::span<const ObservationResidual> b) {
  // The keys are views into the id strings of `a`, so the map is valid only while those rows stay
  // in place.
  std::unordered_map<std::string_view, double> chi2_a;
  for (const ObservationResidual& row : a) chi2_a[row.obs_id] = row.chi2;
  double sum_a = 0.0, sum_b = 0.0;
  std::size_t bad_a = 0, bad_b = 0;
  for (const ObservationResidual& row : b) {
    const auto it = chi2_a.find(row.obs_id);
    if (it == chi2_a.end()) continue;
    // Non-finite values are counted apart, because a single NaN in a sum would make the final
    // comparison false whatever the other rows say.
    if (std::isfinite(it->second)) {
      sum_a += it->second;
    } else {
      ++bad_a;
    }
    if (std::isfinite(row.chi2)) {
      sum_b += row.chi2;
    } else {
      ++bad_b;
    }
  }
  return bad_b < bad_a || (bad_b == bad_a && sum_b < sum_a);
}

LadderChoice choose_ladder_outcome(const ODResult* a, bool a_earth_bound, const ODResult* b, bool b_earth_bound) {
  if (a == nullptr) {
    // Without a heliocentric fit there is nothing to compare with, so the geocentric one must be
    // Earth-bound to be kept.
    return b != nullptr && b_earth_bound ? LadderChoice::Geocentric : LadderChoice::Heliocentric;
  }
  if (b == nullptr) return LadderChoice::Heliocentric;
  // A bound heliocentric orbit yields to an acceptable geocentric fit.
  if (a_earth_bound && b->acceptability.fit_acceptable) return LadderChoice::Geocentric;
  return second_rows_better(a->residuals, b->residuals) ? LadderChoice::Geocentric : LadderChoice::Heliocentric;
}

DetermineOutcome retry_ladder(std::span<const Observation> observations, std::span<const RadarRecord> radar,
                              const trelline::Orbits* initial_orbit, const trelline::Context& context,
                              const ODConfig& config) {
  const trelline::EphemerisData& data = context.ephemeris();
  auto earth_bound = [&](const DetermineOutcome& o) {
    // The size check comes before `coordinates(0)`; a failed outcome or an empty orbit batch
    // counts as not bound.
    return o.ok() && o.value().fit.orbit.size() > 0 &&
           is_earth_bound(o.value().fit.orbit.coordinates(0), *data.spk, *data.gm);
  };

  ODConfig heliocentric = config;
  heliocentric.iod.origin = trelline::Origin::sun();
  DetermineOutcome a = determine_object_cartesian(observations, radar, initial_orbit, context, heliocentric);
  const bool a_bound = earth_bound(a);
  if (a && heliocentric_fit_stands(a.value().fit, a_bound)) return a;

  ODConfig geocentric = config;
  geocentric.iod.origin = trelline::Origin::earth();
  DetermineOutcome b = determine_object_cartesian(observations, radar, initial_orbit, context, geocentric);
  const LadderChoice choice =
      choose_ladder_outcome(a ? &a.value().fit : nullptr, a_bound, b ? &b.value().fit : nullptr, earth_bound(b));
  // Both operands are moved explicitly: a conditional expression gets no implicit move on return
  // and would copy the outcome.
  return choice == LadderChoice::Geocentric ? std::move(b) : std::move(a);
}

}  // namespace morvek
