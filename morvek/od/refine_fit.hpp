// Sharpening one known orbit with new optical observations: the orbit's
// covariance and declared force-parameter uncertainties act as a Gaussian
// prior centred on it, the solve runs once (no rejection passes, no
// opposition groups, no retries), the result stays at the orbit's epoch, and
// a solve that met no convergence criterion is reported, not refused.
//
// Observations the fit cannot use (radar, occultations, stations without an
// observer) are set aside during preparation and come back as unevaluated
// rows among the fitted ones, sorted by epoch.
#pragma once

#include <span>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/observations/observation.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od/param_layout.hpp"
#include "morvek/od/prepare_fit_inputs.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The refine fit of the single Cartesian orbit of `orbits` (with a 6 x 6
// covariance) at solved width N. `observations` are all optical, with one
// observer each; `weighting` is the weighting block in force; `radar` is
// handed to the solver as it is. The orbit's form and the counts are the
// caller's contract (trelline::FatalError when broken).
template <int N>
trelline::Result<ODResult, OdError> refine_fit(const trelline::Orbits& orbits,
                                               std::span<const FitObservation> observations,
                                               std::span<const trelline::Observer> observers,
                                               const trelline::Context& context, const ODConfig& config,
                                               const WeightingConfig& weighting, const RadarInputs& radar);

#define MORVEK_DECLARE_REFINE_FIT(N)                                                                              \
  extern template trelline::Result<ODResult, OdError> refine_fit<N>(                                              \
      const trelline::Orbits&, std::span<const FitObservation>, std::span<const trelline::Observer>,              \
      const trelline::Context&, const ODConfig&, const WeightingConfig&, const RadarInputs&);
MORVEK_FIT_WIDTHS(MORVEK_DECLARE_REFINE_FIT)
#undef MORVEK_DECLARE_REFINE_FIT

// The whole refine of one orbit against raw observation records: the
// context's shared fit system, the preparation, the orbit checks
// (NotSingleOrbit, NotCartesian, NoCovarianceOnOrbit in that order), the
// refine fit of the layout's width, the photometric fit, and the rows set
// aside appended with the statistics recomputed over every row.
trelline::Result<ODResult, OdError> refine_orbit(const trelline::Orbits& orbits,
                                                 std::span<const Observation> observations,
                                                 const trelline::Context& context, const ODConfig& config);

}  // namespace morvek
