// The damped Gauss-Newton (Levenberg-Marquardt) solve of one orbit fit.
//
// The loop talks to its problem through four operations (stage_evaluation,
// assemble, on_step_accepted, clear_staged_evaluation) and a few readings of
// its state, so it is written once as a template over the problem: the fit
// problem of each solved width in production, closed-form problems in the
// tests. What a problem type must offer:
//   stage_evaluation(x, EvaluationMode)   -> Result<Unit, ProblemError>
//   staged()                              -> const optional<S>&, S with
//                                            observation_cost, truncation_bound
//   assemble(optional<Prior<N>>, x)       -> Result<Assembly<N>, ProblemError>
//   on_step_accepted(x), clear_staged_evaluation()
//   last_assembly_served()                -> bool
//   committed_evaluation()                -> const optional<OpticalEvaluationSet<N>>&
//   take_committed_evaluation()           -> optional<OpticalEvaluationSet<N>>
//   parameters_at(x)                      -> ParameterIncrements
//   carried_state()                       -> const optional<CarriedState>&
//
// Damping: mu scales D'^2 (see damped_step.hpp), starts at tau, follows
// Nielsen's rule on acceptance, mu *= max(1/3, 1 - (2 rho - 1)^3) with rho
// the gain ratio, and grows by nu = 2, 4, 8 ... on each rejection.
// Each trial is costed cheaply first (a served evaluation may answer from
// the linear observable cache, with its truncation bound added) and
// assembled in full only when it promises a real decrease. A stopping
// decision taken on a served assembly is tested again on a fresh exact one;
// the solve never returns a served assembly.
#pragma once

#include <cstdint>
#include <cstddef>
#include <span>

#include "morvek/od/covariance.hpp"
#include "morvek/od/damped_step.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/lm_outcome.hpp"
#include "morvek/od/solver_error.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The configuration checks a solve runs first: tau, gtol, ftol,
// convergence_tol, the outward gates, the retired span-grouping knob and the
// linear-cache policy, in that order; the first failure is returned.
trelline::Result<trelline::Unit, OdError> validate_solver_config(const ODConfig& config);

// What a solve needs beside its problem and configuration.
template <int N>
struct LmSetup {
  trelline::CartesianCoordinates start;  // the state x[0..6] displaces (au, au/day)
  std::size_t optical_count = 0;
  std::size_t radar_count = 0;
  // The refine path's prior: its information matrix over the solved columns
  // (zero mean, symmetrised before use) and the blocks the consider step
  // reads. Null for an ordinary fit.
  const ConsiderPriorTerms<N>* prior = nullptr;
};

// What may happen to a damped step between its solve and the step clamp.
enum class StepHookOutcome : std::uint8_t {
  Plain = 0,    // the trial goes on with the step as solved
  Applied = 1,  // the trial goes on with the hook's corrected step
  Vetoed = 2,   // the trial is rejected without being costed
};

template <int N>
struct StepHookResult {
  StepHookOutcome outcome = StepHookOutcome::Plain;
  quennic::Vector<N> step{};  // the corrected step; Applied only
};

// What the hook sees of one trial.
template <int N>
struct StepHookInputs {
  const quennic::Vector<N>& x;              // the current point
  const quennic::Vector<N>& step;           // the damped step v
  const quennic::Matrix<N>& factor;         // L with L L^T = D'^-1 M D'^-1 + mu I
  const quennic::Vector<N>& scale;          // D
  const quennic::Vector<N>& floored_scale;  // D'
  double d_max;
  double mu;
  double nu;
  std::uint64_t iteration;       // 1-based
  const Assembly<N>& assembly;   // the current one; its first row_count square-root rows are the whitened rows
};

// The hook of every width but 6: the step stays as solved.
struct PlainStep {
  template <class Problem, int N>
  trelline::Result<StepHookResult<N>, SolverError> operator()(Problem&, const StepHookInputs<N>&) const {
    return StepHookResult<N>{};
  }
};

// The solve on an already built problem: configuration and option checks,
// the prior's checks, the iterations and the end of the solve. Only the
// width-6 loop calls `hook` (a callable (Problem&, const StepHookInputs<6>&)
// -> Result<StepHookResult<6>, SolverError>); the other widths ignore it.
template <int N, class Problem, class Hook = PlainStep>
trelline::Result<LmOutcome<N>, OdError> solve_lm_problem(Problem& problem, const ODConfig& config,
                                                         const LmSetup<N>& setup, Hook&& hook = Hook{});

// The solve of one fit: the configuration checks, the fit problem built
// from `inputs` (its errors returned as they are) holding a copy of
// `radar`, then the loop above: at width 6 with the geodesic acceleration
// (geodesic_step.hpp), at the other widths with the plain step. A fit with station-bias
// nuisance blocks is dispatched by the caller before this.
template <int N>
trelline::Result<LmOutcome<N>, OdError> solve_lm(FitProblemInputs inputs, const ODConfig& config,
                                                 std::size_t optical_count, const ConsiderPriorTerms<N>* prior,
                                                 const RadarInputs& radar);

#define MORVEK_DECLARE_SOLVE_LM(N)                                                                            \
  extern template trelline::Result<LmOutcome<N>, OdError> solve_lm<N>(FitProblemInputs, const ODConfig&,      \
                                                                      std::size_t, const ConsiderPriorTerms<N>*, \
                                                                      const RadarInputs&);
MORVEK_FIT_WIDTHS(MORVEK_DECLARE_SOLVE_LM)
#undef MORVEK_DECLARE_SOLVE_LM

namespace lm_detail {

// The public error of a failed assembly that is to become the current one:
// at the start (iteration 0) or at a refresh (iteration k).
OdError assembly_error(const ProblemError& error, std::uint64_t iteration, bool initial);

// The trial clamp: the position part of `step` is shortened to
// 0.5 max(|r0 + x[0..3]|, 1e-5) au when longer, then the velocity part to
// 0.5 max(|v0 + x[3..6]|, 1e-6) au/day. True when any entry changed.
bool clamp_state_step(std::span<double, 6> step, std::span<const double, 6> x,
                      const trelline::CartesianCoordinates& start);

}  // namespace lm_detail

}  // namespace morvek
