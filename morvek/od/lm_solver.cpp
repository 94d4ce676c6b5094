#include "morvek/od/lm_solver.hpp"

#include <algorithm>
#include <cmath>

#include "trelline/text/format.hpp"

namespace morvek {

namespace {

// Fixed text of the retired knob, quoted to whoever still sets it.
constexpr const char* kSpanGroupingRetired =
    "span-grouped Jacobian reuse amortized Jacobian extraction across a night on the composed STM-cache route's "
    "cache-update iterations. That route was deleted (bd tarsel-ns2o); the single observable pathway takes every "
    "Jacobian by automatic differentiation off the propagation it already ran, so there is no extraction to amortize "
    "and no cache-update iteration to key on. Leave it false.";

trelline::Result<trelline::Unit, OdError> refuse(const char* pattern, double value) {
  return trelline::err(OdError::invalid_solver_config(trelline::text::format(pattern, value)));
}

}  // namespace

trelline::Result<trelline::Unit, OdError> validate_solver_config(const ODConfig& c) {
  if (!(std::isfinite(c.tau) && c.tau > 0.0)) return refuse("tau must be finite and > 0 (got {})", c.tau);
  if (!(std::isfinite(c.gtol) && c.gtol >= 0.0)) return refuse("gtol must be finite and >= 0 (got {})", c.gtol);
  if (!(std::isfinite(c.ftol) && c.ftol >= 0.0)) return refuse("ftol must be finite and >= 0 (got {})", c.ftol);
  if (!(std::isfinite(c.convergence_tol) && c.convergence_tol >= 0.0)) {
    return refuse("convergence_tol must be finite and >= 0 (got {})", c.convergence_tol);
  }
  // +inf switches the gate off; -0.0 is refused with the negatives (its sign
  // bit is set), and so is a NaN, which no chi-square could be compared with.
  const double gate = c.outward_chi2_entrance_gate;
  if (std::signbit(gate) || std::isnan(gate)) {
    return refuse("outward_chi2_entrance_gate must be >= 0 or INFINITY (got {})", gate);
  }
  const double growth = c.outward_post_fit_chi2_growth;
  if (!(std::isfinite(growth) && growth >= 1.0)) {
    return refuse("outward_post_fit_chi2_growth must be finite and >= 1 (got {})", growth);
  }
  if (c.use_span_grouping) return trelline::err(OdError::retired_solver_knob("use_span_grouping", kSpanGroupingRetired));
  return c.linear_cache.validate();
}

namespace lm_detail {

OdError assembly_error(const ProblemError& error, std::uint64_t iteration, bool initial) {
  switch (error.kind()) {
    case ProblemError::Kind::Od:
      return OdError::from_solver_error(initial ? SolverError::initial_evaluation_failed(*error.od_error())
                                                : SolverError::model_refresh_failed(iteration, *error.od_error()));
    case ProblemError::Kind::InvalidEvaluation:
      return OdError::from_solver_error(SolverError::invalid_evaluation(iteration, error.defect()));
    case ProblemError::Kind::EmptyResiduals:
      return OdError::from_solver_error(SolverError::empty_residuals(iteration));
    case ProblemError::Kind::DimensionMismatch:
      return OdError::from_solver_error(
          SolverError::dimension_mismatch(iteration, error.residuals(), error.jacobian()));
    case ProblemError::Kind::InvalidSystem:
      break;
  }
  return OdError::solver_contract_violation(trelline::text::format("iteration {}: {}", iteration, error.to_string()));
}

namespace {

// Shortens v[0..3] to `limit` when it is longer; true when it did.
bool shorten(double* v, double limit) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(n > limit)) return false;
  const double f = limit / n;
  for (int i = 0; i < 3; ++i) v[i] *= f;
  return true;
}

}  // namespace

bool clamp_state_step(std::span<double, 6> step, std::span<const double, 6> x,
                      const trelline::CartesianCoordinates& start) {
  // Half the current distance (speed) bounds one step: a step that long
  // already leaves the region where the linearisation can be trusted, and
  // a longer one could carry the orbit through the origin.
  const double r = std::hypot(start.x + x[0], start.y + x[1], start.z + x[2]);
  const double v = std::hypot(start.vx + x[3], start.vy + x[4], start.vz + x[5]);
  const std::array<double, 6> before{step[0], step[1], step[2], step[3], step[4], step[5]};
  shorten(step.data(), 0.5 * std::max(r, 1e-5));
  shorten(step.data() + 3, 0.5 * std::max(v, 1e-6));
  for (int i = 0; i < 6; ++i) {
    if (step[i] != before[i]) return true;
  }
  return false;
}

}  // namespace lm_detail

}  // namespace morvek
