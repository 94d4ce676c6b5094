/*
 * Decides whether a damped step gets a second-order correction. The hook obtains the residual
 * curvature along the step and marks the observations whose Jacobian rows are zero; the decision
 * function then aligns the curvature with the assembly's rows, solves the damped system again and
 * compares the two scaled norms. Missing curvature or a failed solve falls back to the default
 * result, a row-count mismatch is an error, and an oversized correction is a veto.
 */
#include "morvek/od/geodesic_step.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "morvek/od/directional.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace morvek {

namespace {

// sqrt(sum (d_i x_i)^2), scaled by the largest term so that a tiny nonzero
// vector does not underflow to zero (nor a huge one overflow); NaN and
// infinity come through.
double scaled_norm(const quennic::Vector<6>& x, const quennic::Vector<6>& d) {
  // `fmax` ignores a NaN beside a number, so NaN terms reach the result through the sums below. An
  // infinite term must skip the scaled branch, where infinity over infinity would turn it into
  // NaN.
  double largest = 0.0;
  for (int i = 0; i < 6; ++i) largest = std::fmax(largest, std::fabs(d[i] * x[i]));
  double s = 0.0;
  if (largest > 0.0 && std::isfinite(largest)) {
    for (int i = 0; i < 6; ++i) s += (d[i] * x[i] / largest) * (d[i] * x[i] / largest);
    return largest * std::sqrt(s);
  }
  for (int i = 0; i < 6; ++i) s += (d[i] * x[i]) * (d[i] * x[i]);
  return std::sqrt(s);
}

}  // namespace

bool acceleration_probe_enabled() {
  const char* value = std::getenv("QUENNIC_ACCEL_PROBE");
  // Only the encoding is tested, so a value of "0" also switches the probe on.
  return value != nullptr && !trelline::text::check_utf8(value);
}

std::string acceleration_probe_line(std::uint64_t iteration, double mu, double v_norm, double a_norm, double ratio,
                                    bool apply) {
  return trelline::text::format("      ACCEL it={} mu={:.3e} v={:.4e} a={:.4e} ratio={:.3} verdict={}", iteration, mu,
                                v_norm, a_norm, ratio, apply ? "APPLY" : "VETO");
}

trelline::Result<StepHookResult<6>, SolverError> geodesic_acceleration_step(const StepHookInputs<6>& in,
                                                                           std::optional<std::vector<double>> r_vv,
                                                                           const std::vector<bool>& skipped) {
  using Vec = quennic::Vector<6>;
  if (!r_vv) return StepHookResult<6>{};
  // An optical observation without Jacobian rows keeps its two values in
  // r_vv, which covers every observation; the assembly has no rows for it.
  std::vector<double>& r = *r_vv;
  // Compacts in place: `kept` never passes the index being read, so no unread value is
  // overwritten. With 7 values and skip flags {no, yes, no}, entries 0, 1, 4, 5 and then the
  // trailing 6 remain, 5 in all. If the flags need more pairs than exist, nothing is dropped and
  // the length check below decides.
  if (2 * skipped.size() <= r.size()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < skipped.size(); ++i) {
      if (skipped[i]) continue;
      r[kept++] = r[2 * i];
      r[kept++] = r[2 * i + 1];
    }
    for (std::size_t k = 2 * skipped.size(); k < r.size(); ++k) r[kept++] = r[k];
    r.resize(kept);
  }
  const std::size_t n = in.assembly.row_count;
  if (r.size() != n) return trelline::err(SolverError::dimension_mismatch(in.iteration, r.size(), n));

  Vec b{};
  // The square-root rows are dereferenced only when the assembly has rows.
  if (n > 0) {
    const auto& rows = in.assembly.square_root->rows;
    for (std::size_t k = 0; k < n; ++k) {
      for (int i = 0; i < 6; ++i) b[i] -= r[k] * rows[k][i];
    }
  }
  const auto a = solve_damped_system<6>(in.factor, b, in.scale, in.d_max);
  if (!a) return StepHookResult<6>{};

  const double v_norm = scaled_norm(in.step, in.scale);
  const double a_norm = scaled_norm(*a, in.scale);
  // The floor avoids division by zero for a zero step; the ratio is only printed and does not
  // affect the decision.
  const double ratio = a_norm / std::max(v_norm, 1e-300);
  // A NaN in either norm fails the comparison and vetoes.
  const bool apply = kAccelerationLimit * v_norm >= a_norm;
  if (acceleration_probe_enabled()) {
    const std::string line = acceleration_probe_line(in.iteration, in.mu, v_norm, a_norm, ratio, apply) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  StepHookResult<6> out;
  if (!apply) {
    out.outcome = StepHookOutcome::Vetoed;
    return out;
  }
  out.outcome = StepHookOutcome::Applied;
  for (int i = 0; i < 6; ++i) out.step[i] = in.step[i] + 0.5 * (*a)[i];
  return out;
}

trelline::Result<StepHookResult<6>, SolverError> GeodesicStep::operator()(FitProblem<6>& problem,
                                                                          const StepHookInputs<6>& in) const {
  std::optional<std::vector<double>> r_vv = directional_residual_curvature(problem, in.x, in.step);
  if (!r_vv) return StepHookResult<6>{};
  // The observations the current assembly's whitening skipped.
  std::vector<bool> skipped;
  if (const auto& committed = problem.committed_evaluation()) {
    for (const auto& rows : committed->raw_rows) {
      // One nonzero entry in either row keeps the observation; a NaN entry also counts as nonzero.
      // Without a committed evaluation the list stays empty and no values are dropped.
      bool zero = true;
      for (const auto& row : rows) {
        for (const double e : row) zero = zero && e == 0.0;
      }
      skipped.push_back(zero);
    }
  }
  return geodesic_acceleration_step(in, std::move(r_vv), skipped);
}

}  // namespace morvek
