// The geodesic acceleration of the state-only fit: a damped step v is
// corrected by half the acceleration a, the solution of the same damped
// system (same factor, damping and scale) whose right-hand side is
// -sum_k r_vv[k] J_k, r_vv the second derivatives of the whitened residual
// rows along v. The correction is refused (the trial rejected uncosted) when
// it is large against the step: 0.75 ||v||_D < ||a||_D.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvek/od/lm_solver.hpp"

namespace morvek {

// The largest admitted ratio ||a||_D / ||v||_D.
inline constexpr double kAccelerationLimit = 0.75;

// The decision of one trial from its second-derivative vector: Plain
// without one (or when the second solve fails), Applied with v + a/2, or
// Vetoed. `skipped` marks the optical observations the whitening left out
// (both Jacobian rows zero): their two values are dropped from r_vv first,
// since the assembly has no rows for them. A length that still differs from
// the assembly's Jacobian rows fails the solve with DimensionMismatch.
// Writes the probe line when QUENNIC_ACCEL_PROBE is set.
trelline::Result<StepHookResult<6>, SolverError> geodesic_acceleration_step(const StepHookInputs<6>& in,
                                                                           std::optional<std::vector<double>> r_vv,
                                                                           const std::vector<bool>& skipped);

// "      ACCEL it={k} mu={:.3e} v={:.4e} a={:.4e} ratio={:.3} verdict={APPLY|VETO}"
std::string acceleration_probe_line(std::uint64_t iteration, double mu, double v_norm, double a_norm, double ratio,
                                    bool apply);

// Whether QUENNIC_ACCEL_PROBE is present with a UTF-8 value (empty counts);
// read at every call.
bool acceleration_probe_enabled();

// The hook of the width-6 fit: the second derivatives from one directional
// propagation of the fit problem, then the decision above.
struct GeodesicStep {
  trelline::Result<StepHookResult<6>, SolverError> operator()(FitProblem<6>& problem,
                                                              const StepHookInputs<6>& in) const;
};

}  // namespace morvek
