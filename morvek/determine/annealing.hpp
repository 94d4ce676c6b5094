// Radar weight annealing: the fit run as a continuation over the radar
// weights. Stages with every radar sigma inflated by S > 1 (S shrinking
// geometrically) each start from the orbit the previous stage fitted; the
// last stage fits with the true sigmas and is the only result delivered, so
// its covariance comes from its own normal equations.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// Refuses an s0 that is not finite and >= 1, then a factor outside (0, 1),
// as InvalidSolverConfig.
trelline::Result<trelline::Unit, OdError> validate_annealing_policy(const RadarAnnealingPolicy& policy);

// The inflation factors of a valid policy: s0, s0*factor, ... (each the
// previous one times factor) while above 1, then exactly 1.0; just 1.0 when
// s0 is 1.
std::vector<double> annealing_schedule(const RadarAnnealingPolicy& policy);

// One stage's fit: seed, configuration and radar inputs of the stage.
using AnnealingStageFit = std::function<trelline::Result<ODResult, OdError>(
    const trelline::Orbits& seed, const ODConfig& config, const RadarInputs& radar)>;

// The continuation with `fit` as each stage's fit. Inflated stages fit with
// a Cartesian output and no photometric fit on a copy of `radar` whose sigmas
// are scaled; the last stage uses `config` and `radar` as given. The first
// failing stage ends the call with its error.
trelline::Result<ODResult, OdError> anneal_radar_weights_with(const AnnealingStageFit& fit,
                                                              const trelline::Orbits& seed, const RadarInputs& radar,
                                                              const ODConfig& config,
                                                              const RadarAnnealingPolicy& policy);

// The continuation with differential_correction (no arc windows) as each
// stage's fit.
trelline::Result<ODResult, OdError> anneal_radar_weights(const trelline::Orbits& seed,
                                                         std::span<const FitObservation> observations,
                                                         std::span<const trelline::Observer> observers,
                                                         const RadarInputs& radar, const trelline::Context& context,
                                                         const ODConfig& config, const RadarAnnealingPolicy& policy);

}  // namespace morvek
