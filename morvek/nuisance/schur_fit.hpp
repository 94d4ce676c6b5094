// The least-squares solve of an orbit fit that estimates station biases
// beside the orbit.
//
// Every iteration generates the trial orbit's optical ephemeris once, builds
// the full block normal equations (orbit columns, nuisance columns, their
// cross terms), eliminates the nuisance blocks by Schur complement, takes a
// damped step for the N orbit parameters only and recovers the biases by
// back-substitution. The biases are never iterated: the nuisance vector of
// an iteration is the whole bias estimate for that iteration's orbit, and
// only the residuals reported at the end are corrected by it.
//
// Every step is taken; the damping only follows the cost's trend, and the
// solve stops when the step's quadratic form in the reduced normal matrix
// falls strictly below the configuration's `convergence_tol`. The outcome
// pairs the final x (that last step included) with the evaluation, cost and
// covariance computed before the step.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "morvek/nuisance/models.hpp"
#include "morvek/od/covariance.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/lm_outcome.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "trelline/result.hpp"

namespace morvek {

// `inputs`, `config`, `optical_count` (one per entry of inputs.observers),
// `prior` (null: none; its information matrix is added unchanged, centred on
// the start state; its considered blocks feed the consider term) and `radar`
// as the solver received them; `models` the station-bias models, read only.
// The outcome's carried state holds the last generation's per-observation
// cache (a trelline::EphemerisCache behind the opaque pointer) with the trial
// state it was made for.
//
// Errors: a fit with radar measurements (EphemerisGeneration, not yet
// supported); trial-orbit, system-compatibility and generation failures as
// their text classifies them; SolverContractViolation when the partials do
// not cover the solved or considered columns; NoValidObservations when no
// observation has partials; SingularNormalMatrix for a model without prior,
// a singular station block, a failed damped solve or an uninvertible final
// normal matrix (always the case when `max_iterations` is 0).
template <int N>
trelline::Result<LmOutcome<N>, OdError> schur_nuisance_fit(FitProblemInputs inputs, const ODConfig& config,
                                                           std::size_t optical_count,
                                                           const ConsiderPriorTerms<N>* prior,
                                                           std::span<const std::unique_ptr<NuisanceModel>> models,
                                                           const RadarInputs& radar);

#define MORVEK_DECLARE_SCHUR_FIT(N)                                                                              \
  extern template trelline::Result<LmOutcome<N>, OdError> schur_nuisance_fit<N>(                                 \
      FitProblemInputs, const ODConfig&, std::size_t, const ConsiderPriorTerms<N>*,                              \
      std::span<const std::unique_ptr<NuisanceModel>>, const RadarInputs&);
MORVEK_FIT_WIDTHS(MORVEK_DECLARE_SCHUR_FIT)
#undef MORVEK_DECLARE_SCHUR_FIT

}  // namespace morvek
