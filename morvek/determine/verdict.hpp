// The finishing steps of a determination on its fit result: the joint
// covariance of the state and A1..A3 written into the output orbit, and the
// verdict on whether the linear covariance holds over the observed span.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "morvek/fit_observation.hpp"
#include "morvek/od/fit_verdict.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od_config.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// Writes the result's 9 x 9 covariance of (state, A1, A2, A3) into the first
// orbit of `orbit` when there is one and that orbit has non-gravitational
// parameters; otherwise leaves it alone.
void apply_extended_covariance(trelline::Orbits& orbit, const ODResult& result);

// 6 for a state-only fit, else the width of the solved layout.
std::uint64_t solved_width(const ODResult& result);

// The encounter verdict from the events of a propagation of the fitted orbit
// `orbit_id` over [t_min, t_max] (MJD TDB, both ends counted): the nearest
// close approach (first on ties), else the earliest nonlinearity crossing
// (first on ties); absent when neither occurs.
std::optional<EncounterIntervenes> encounter_from_events(std::span<const trelline::EventRecord> events,
                                                         std::string_view orbit_id, double t_min, double t_max,
                                                         std::uint64_t width);

// The verdict of a fit without encounter: trusted at width 6 or less,
// weakly determined above.
FitVerdict verdict_without_encounter(std::uint64_t width);

// Judges the finished fit over the span of its observations and its output
// epoch: the fitted orbit is propagated to both ends of the span, and an
// encounter reported inside it, or an end of the span inside a body's
// close-approach zone, makes the verdict an intervening encounter; otherwise
// the solved width decides. Without observations, an output orbit, a force
// model or a successful propagation the verdict is left as it was.
void assess_fit_verdict(ODResult& result, std::span<const FitObservation> observations,
                        const trelline::EphemerisData& data, const ODConfig& config);

}  // namespace morvek
