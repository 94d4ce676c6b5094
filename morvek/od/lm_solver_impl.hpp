// The body of the damped least-squares loop; included by the translation
// units that instantiate it for a problem type.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "morvek/od/geodesic_step.hpp"
#include "morvek/od/lm_solver.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

// Starts at zero displacement, then repeatedly tests for convergence and tries damped steps,
// raising the damping after each refused trial until one lowers the cost or a budget runs out. The
// point x, its assembly a, the damping scale d with d_max, and the served flag describe one state
// and change together, on acceptance or in a refresh. An assembly that may rest on the linear
// cache can steer the search, but a stop is settled on an exact one. The closing part derives the
// covariance, decides whether a stalled fit is still deliverable, and fills the outcome. solve_lm
// wraps this by building the fit problem and choosing the step hook for the width.
template <int N, class Problem, class Hook>
trelline::Result<LmOutcome<N>, OdError> solve_lm_problem(Problem& problem, const ODConfig& config,
                                                         const LmSetup<N>& setup, Hook&& hook) {
  using Vec = quennic::Vector<N>;
  using Mat = quennic::Matrix<N>;
  const auto fail = [](SolverError e) { return trelline::err(OdError::from_solver_error(std::move(e))); };

  // --- checks -------------------------------------------------------------
  if (auto valid = validate_solver_config(config); !valid.ok()) return trelline::err(std::move(valid).error());
  const LmOptions opt = LmOptions::from_config(config);
  if (const auto defect = opt.check()) return fail(SolverError::invalid_config(*defect));

  // Both stay empty without a prior; the assemblies, trial costs and consider step are then passed
  // an empty optional or a null pointer.
  std::optional<Prior<N>> prior;
  std::optional<ConsiderPriorTerms<N>> consider;
  if (setup.prior != nullptr) {
    const Mat& p = setup.prior->information;
    // Row i is scanned in full before its diagonal is tested, so the sign test sees a finite
    // number. A zero diagonal passes.
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) {
        if (!std::isfinite(p[i][j])) {
          return fail(SolverError::invalid_prior(PriorDefect::non_finite_covariance_inv(i, j)));
        }
      }
      if (p[i][i] < 0.0) return fail(SolverError::invalid_prior(PriorDefect::negative_diagonal(i, p[i][i])));
    }
    prior.emplace();
    prior->information = symmetrize_normal_matrix<N>(p);
    consider = *setup.prior;
    // Replaces the raw matrix that came with the copy, so the consider step uses the same
    // symmetrised information as the assemblies.
    consider->information = prior->information;
  }

  // --- start --------------------------------------------------------------
  Vec x{};
  Assembly<N> a;
  {
    auto first = problem.assemble(prior, x);
    if (!first.ok()) return trelline::err(lm_detail::assembly_error(first.error(), 0, true));
    a = std::move(first).value();
  }
  // Whether the current assembly was built from a served evaluation; the
  // problem's own flag also follows the trial assemblies that were refused.
  bool served = problem.last_assembly_served();
  Vec d{};
  double d_max = update_damping_scale<N>(d, a.normal);
  // Must precede the block below, which divides by the floored scale built from d_max.
  if (d_max == 0.0) return fail(SolverError::zero_damping_diagonal(0));
  problem.on_step_accepted(x);
  double mu = 0.0;
  {
    const Vec dp = floored_scale<N>(d, d_max);
    double largest = 0.0;
    // Each diagonal is measured in the damping's own units, so tau is relative to the problem's
    // scaling. With a.normal[i][i] = 4 and dp[i] = 2 the ratio is 1; if that is the largest, tau =
    // 1e-3 gives mu = 1e-3.
    for (int i = 0; i < N; ++i) largest = std::max(largest, a.normal[i][i] / (dp[i] * dp[i]));
    mu = opt.tau * largest;
  }

  double nu = 2.0;
  // The damping at the start of the iteration, kept so that growth caused by trials against a
  // served assembly can be undone after a refresh.
  double mu_start = mu;
  std::uint32_t invalid = 0;
  std::optional<AcceptedStep> accepted;
  std::optional<OdError> last_source;
  // An exhaustion reason met on a served assembly. While it is set, served is also true, so the
  // next pass, or the end of the solve, refreshes before acting on it.
  std::optional<StopReason> pending;
  bool any_accepted = false;
  double last_update_norm = 0.0;
  StopReason stop(StopReason::Kind::MaxIterations);
  bool converged = false;
  std::uint64_t k = 0;

  // Re-assembly at the current point; an error ends the solve.
  const auto refresh = [&](std::uint64_t iteration) -> std::optional<OdError> {
    auto r = problem.assemble(prior, x);
    if (!r.ok()) return lm_detail::assembly_error(r.error(), iteration, false);
    // A refresh has to deliver an exact assembly. If the problem still answers from its cache, the
    // solve ends with an error instead of testing convergence on it.
    if (problem.last_assembly_served()) {
      return OdError::from_solver_error(SolverError::inexact_assembly_persisted(iteration));
    }
    const double m = update_damping_scale<N>(d, r.value().normal);
    if (m == 0.0) return OdError::from_solver_error(SolverError::zero_damping_diagonal(iteration));
    // d_max, a and served are replaced after the last check has passed; every failure above
    // returns an error that ends the solve.
    d_max = m;
    problem.on_step_accepted(x);
    a = std::move(r).value();
    served = false;
    return std::nullopt;
  };

  // --- iterations ---------------------------------------------------------
  for (k = 1; k <= opt.max_iterations; ++k) {
    // Skipped after a held-back exhaustion, so mu_start still holds the damping from before that
    // iteration's rejections.
    if (!pending) {
      nu = 2.0;
      invalid = 0;
      mu_start = mu;
    }
    // 1-2. Convergence, confirmed on an exact assembly.
    std::optional<StopReason> code = lm_step<N>(opt, x, a, d, d_max, accepted);
    if (code && !served) {
      stop = *code;
      converged = true;
      break;
    }
    if (served && (code || pending)) {
      if (auto e = refresh(k)) return trelline::err(std::move(*e));
      // No accepted step is passed, because its recorded costs were measured on the assembly that
      // the refresh has just replaced.
      code = lm_step<N>(opt, x, a, d, d_max, std::nullopt);
      if (code) {
        stop = *code;
        converged = true;
        pending.reset();
        break;
      }
      accepted.reset();
      // The refresh did not confirm convergence, so the exhausted iteration is tried again with
      // the exact assembly and its original damping. The raised mu reflected rejections against
      // the served one.
      if (std::exchange(pending, std::nullopt)) {
        mu = mu_start;
        nu = 2.0;
      }
    }

    // 3. Inner trials.
    if (!a.square_root) return fail(SolverError::square_root_system_unavailable(k));
    std::optional<StopReason> exhausted;
    bool took_step = false;
    for (std::uint32_t t = 0;;) {
      // These views point into a. Acceptance overwrites a and then leaves the trial loop, so they
      // are not read afterwards; keep that order.
      const SquareRootSystem<N>& root = *a.square_root;
      const std::span<const Vec> rows(root.rows);
      const std::span<const double> rhs(root.rhs);
      // a. The damped step; a singular rotated system rejects the trial.
      if (const auto damped = square_root_damped_step<N>(rows, rhs, d, d_max, mu)) {
        const Vec& v = damped->step;
        // v is kept beside the working step because the predicted reduction may need the
        // uncorrected step after the hook has changed it.
        Vec step = v;
        bool corrected = false;
        bool vetoed = false;
        if constexpr (N == 6) {
          const Vec dp = floored_scale<N>(d, d_max);
          auto h = hook(problem, StepHookInputs<N>{x, v, damped->factor, d, dp, d_max, mu, nu, k, a});
          if (!h.ok()) return fail(std::move(h).error());
          if (h.value().outcome == StepHookOutcome::Applied) {
            step = h.value().step;
            corrected = true;
          } else if (h.value().outcome == StepHookOutcome::Vetoed) {
            vetoed = true;
          }
        }
        if (!vetoed) {
          // b. Clamp.
          const bool clamped = lm_detail::clamp_state_step(std::span<double, 6>(step.data(), 6),
                                                           std::span<const double, 6>(x.data(), 6), setup.start);
          // c. Predicted reduction; a corrected step that the clamp left
          // alone is predicted by its uncorrected part.
          const double predicted = linearized_cost_reduction<N>(corrected && !clamped ? v : step, rows, rhs);
          // d. Cost the trial.
          Vec xt;
          for (int i = 0; i < N; ++i) xt[i] = x[i] + step[i];
          bool bad = false;
          bool insufficient = false;
          auto staged = problem.stage_evaluation(xt, EvaluationMode::Trial);
          if (!staged.ok()) {
            // Remembered so that a run of invalid trials can report its latest underlying error.
            // An accepted or merely insufficient trial clears it.
            if (const OdError* e = staged.error().od_error()) last_source = *e;
            bad = true;
          } else {
            const auto& s = problem.staged();
            if (!s) throw trelline::FatalError("stage_evaluation succeeded");
            // Adding the truncation bound makes a cached evaluation look worse by its possible
            // error, so it has to promise a decrease beyond that error. The prior's cost is added
            // to compare like with like against a.total_cost.
            const double cost_t = s->observation_cost + s->truncation_bound + prior_cost<N>(prior, xt);
            if (!std::isfinite(cost_t)) {
              // The test on predicted also protects the later division by it. With a current cost
              // of 100, predicted = 10 and min_relative_decrease = 1e-3, the trial must cost less
              // than 99.99 to earn a full assembly.
              bad = true;
            } else if (predicted > 0.0 && a.total_cost - cost_t > opt.min_relative_decrease * predicted) {
              auto full = problem.assemble(prior, xt);
              if (!full.ok()) {
                const ProblemError& pe = full.error();
                // Empty residuals and mismatched dimensions end the solve at once; other assembly
                // failures count as an invalid trial and are retried with more damping.
                if (pe.kind() == ProblemError::Kind::EmptyResiduals) return fail(SolverError::empty_residuals(k));
                if (pe.kind() == ProblemError::Kind::DimensionMismatch) {
                  return fail(SolverError::dimension_mismatch(k, pe.residuals(), pe.jacobian()));
                }
                if (const OdError* e = pe.od_error()) last_source = *e;
                bad = true;
              } else if (full.value().total_cost < a.total_cost) {
                // f. Accept.
                const double rho = (a.total_cost - cost_t) / predicted;
                const double g = 2.0 * rho - 1.0;
                const double factor = std::max(1.0 / 3.0, 1.0 - g * g * g);
                last_source.reset();
                problem.on_step_accepted(xt);
                mu = std::min(opt.mu_max, mu * factor);
                // This norm and the accepted-step record read the old assembly, so both must be
                // taken before a is overwritten below.
                last_update_norm = quadratic_form<N>(step, a.normal);
                accepted = AcceptedStep{a.total_cost, predicted, a.total_cost - full.value().total_cost, clamped};
                any_accepted = true;
                x = xt;
                a = std::move(full).value();
                served = problem.last_assembly_served();
                d_max = update_damping_scale<N>(d, a.normal);
                took_step = true;
                break;
              } else {
                // The full assembly did not confirm the decrease that the cheap evaluation
                // promised. A NaN total cost also ends up here.
                bad = true;
              }
            } else {
              insufficient = true;
            }
          }
          // A finite trial that gains too little breaks the run of consecutive invalid ones, so
          // the count starts again.
          if (insufficient) {
            last_source.reset();
            invalid = 0;
            problem.clear_staged_evaluation();
          }
          if (bad) {
            // e. Invalid trial.
            if (++invalid >= opt.max_consecutive_invalid) {
              return fail(SolverError::persistent_invalid_trials(k, invalid, std::move(last_source),
                                                                 std::vector<double>(x.begin(), x.end()),
                                                                 a.total_cost));
            }
            problem.clear_staged_evaluation();
          }
        }
      }
      // g. Reject.
      mu = std::max(mu, 1e-12) * nu;
      nu *= 2.0;
      if (mu > opt.mu_max) {
        exhausted = StopReason::damping_exhausted(mu);
        break;
      }
      // t counts every rejection of this iteration, including vetoed trials and singular systems.
      if (++t == opt.max_inner_trials) {
        exhausted = StopReason::inner_trials_exhausted(t);
        break;
      }
    }

    if (took_step) {
      if (k == opt.max_iterations) break;  // MaxIterations; no test at the new point
      continue;
    }
    // 4. An exhausted iteration: final on an exact assembly, held back on a
    // served one until the assembly is refreshed.
    if (!served) {
      stop = *exhausted;
      break;
    }
    pending = *exhausted;
    stop = StopReason(StopReason::Kind::MaxIterations);
    if (k == opt.max_iterations) break;
  }
  // A pass at k == max_iterations always leaves the loop itself, so this acts when the body never
  // ran: with max_iterations = 0, k is 1 here and becomes 0.
  if (k > opt.max_iterations) k = opt.max_iterations;

  // --- end of the solve ---------------------------------------------------
  // 1. Never finish on a served assembly.
  if (served) {
    if (auto e = refresh(k)) return trelline::err(std::move(*e));
  }
  // The last allowed iteration ran out on a served assembly, which has been refreshed just above.
  // Convergence at the exact assembly takes precedence; otherwise the held-back reason is
  // reported.
  if (pending) {
    if (const auto code = lm_step<N>(opt, x, a, d, d_max, std::nullopt)) {
      stop = *code;
      converged = true;
    } else {
      stop = *pending;
    }
  }

  // 2. The undamped step at the final point.
  std::optional<double> gn_qnorm;
  // Zero damping gives the plain Gauss-Newton step. If the factorisation or the solve fails,
  // gn_qnorm stays empty, which also rules out a stalled delivery.
  if (const auto l = factor_damped_system<N>(a.normal, d, d_max, 0.0)) {
    if (const auto h = solve_damped_system<N>(*l, a.b, d, d_max)) gn_qnorm = quadratic_form<N>(*h, a.normal);
  }

  // 3. Covariance in the damping's scaled coordinates.
  std::optional<Mat> covariance;
  {
    const Vec dp = floored_scale<N>(d, d_max);
    Mat scaled;
    for (int i = 0; i < N; ++i) {
      // Inverting the scaled matrix and dividing by the same scales again yields the inverse of
      // the normal matrix itself. In one dimension, normal = 4 and dp = 2 scale to 1, whose
      // inverse 1 divided by 4 gives 0.25.
      for (int j = 0; j < N; ++j) scaled[i][j] = a.normal[i][j] / (dp[i] * dp[j]);
    }
    if (const auto inv = quennic::inverse<N>(scaled)) {
      Mat c;
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) c[i][j] = (*inv)[i][j] / (dp[i] * dp[j]);
      }
      c = symmetrize_normal_matrix<N>(c);
      bool finite = true;
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) finite = finite && std::isfinite(c[i][j]);
      }
      // A result with a non-finite entry is dropped, which leaves the second attempt below to try.
      if (finite) covariance = c;
    }
  }

  // 4.
  if (served) {
    throw trelline::FatalError(
        "the LM solve returned on a served assembly — the delivered state would be the frozen linearization's "
        "optimum, not the fit's");
  }

  // 5.
  const ParameterIncrements parameters = problem.parameters_at(x);

  // 6. Second attempt: the final normal matrix (already holding the prior
  // information) inverted with its own diagonal scaling.
  if (!covariance) {
    if (!problem.committed_evaluation()) return trelline::err(OdError::singular_normal_matrix());
    covariance = invert_normal_matrix<N>(symmetrize_normal_matrix<N>(a.normal));
    if (!covariance) return trelline::err(OdError::singular_normal_matrix());
  }

  // 7. Considered parameters.
  ConsideredBlock<N> cross{};
  // Must run before the committed evaluation is taken out of the problem below. Without one, the
  // cross block stays zero.
  if (const auto& committed = problem.committed_evaluation()) {
    for (int i = 0; i < N; ++i) {
      for (std::size_t c = 0; c < kMaxParamColumns; ++c) cross[i][c] = committed->consider_cross[i][c];
    }
  }
  const ConsideredCovariance<N> full_covariance =
      consider_covariance<N>(*covariance, cross, consider ? &*consider : nullptr);

  // 8.
  std::optional<OpticalEvaluationSet<N>> committed = problem.take_committed_evaluation();
  if (!committed) return trelline::err(OdError::no_valid_observations());

  // 9. Stalled delivery: a fit whose damping or trial budget ran out at a
  // point where the undamped step is negligible and the residuals are as
  // good as an accepted fit's is delivered.
  StallStatistics stall;
  std::optional<StopReason> stalled_from;
  if (!converged) {
    // The counts are signed so that a small fit goes negative instead of wrapping: two optical
    // observations at width 6 give 2 * 2 - 6 = -2, which becomes 0. Dividing by that 0 gives a
    // non-finite ratio, which the tests below turn away.
    const auto floor0 = [](long long v) { return static_cast<double>(v > 0 ? v : 0); };
    const long long n_opt = static_cast<long long>(setup.optical_count);
    const long long n_radar = static_cast<long long>(setup.radar_count);
    const double dof_total = floor0(2 * n_opt + n_radar - N);
    const double dof_opt = floor0(2 * n_opt - N);
    double chi2_opt = 0.0;
    for (const double c : committed->chi2_values) {
      if (std::isfinite(c)) chi2_opt += c;
    }
    const double acceptability = config.acceptability.reduced_chi2;
    const double escalation = config.auto_escalation.reduced_chi2;
    // Takes the stricter of the two limits, so a stalled fit has to satisfy both.
    stall.threshold = escalation < acceptability ? escalation : acceptability;
    stall.reduced_chi2 = a.total_cost / dof_total;
    stall.optical_reduced_chi2 = chi2_opt / dof_opt;
    const bool exhaustion =
        stop.kind() == StopReason::Kind::DampingExhausted || stop.kind() == StopReason::Kind::InnerTrialsExhausted;
    // Every condition must hold, and the optical part is judged separately, so good radar
    // residuals cannot hide a poor optical fit. At width 6 the minimum of nine observations leaves
    // 2 * 9 - 6 = 12 optical degrees of freedom.
    if (n_opt >= 9 && exhaustion && gn_qnorm && std::isfinite(*gn_qnorm) && *gn_qnorm <= 0.01 &&
        std::isfinite(stall.reduced_chi2) && stall.reduced_chi2 <= stall.threshold &&
        std::isfinite(stall.optical_reduced_chi2) && stall.optical_reduced_chi2 <= stall.threshold) {
      // Saved before stop is overwritten, so the outcome still tells which budget ran out.
      stalled_from = stop;
      stop = StopReason(StopReason::Kind::StalledDelivered);
      converged = true;
    }
  }

  // 10.
  LmOutcome<N> out;
  out.gn_step_qnorm = gn_qnorm;
  out.final_damping = mu;
  out.stop = stop;
  out.stalled_from = stalled_from;
  out.qtol = opt.qtol;
  out.stall = stall;
  out.iterations = k;
  out.x = x;
  out.fitted_state = state_plus_increment<N>(setup.start, x);
  out.solved_parameters = parameters;
  out.covariance = full_covariance;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) out.state_covariance[i][j] = full_covariance.covariance[i][j];
  }
  // Copied before the next line moves the whole evaluation away.
  out.chi2_values = committed->chi2_values;
  out.committed_evaluation = std::move(*committed);
  out.cost = a.total_cost;
  out.normal_matrix = a.normal;
  // With no accepted step there is no update to measure: a converged solve reports zero, any other
  // reports infinity so that it cannot pass for a small update.
  if (any_accepted) {
    out.last_update_norm = last_update_norm;
  } else {
    out.last_update_norm = converged ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (const auto& carried = problem.carried_state()) {
    out.carried_state = *carried;
  } else {
    out.carried_state = CarriedState{out.fitted_state, nullptr};
  }
  out.converged = converged;
  return out;
}

template <int N>
trelline::Result<LmOutcome<N>, OdError> solve_lm(FitProblemInputs inputs, const ODConfig& config,
                                                 std::size_t optical_count, const ConsiderPriorTerms<N>* prior,
                                                 const RadarInputs& radar) {
  // The checks come before the problem is built; the loop repeats them at
  // no cost.
  if (auto valid = validate_solver_config(config); !valid.ok()) return trelline::err(std::move(valid).error());
  LmSetup<N> setup;
  // The start state has to be read here, before inputs is moved into the problem.
  setup.start = inputs.start;
  setup.optical_count = optical_count;
  setup.radar_count = radar.size();
  setup.prior = prior;
  auto created = FitProblem<N>::create(std::move(inputs), config);
  if (!created.ok()) return trelline::err(std::move(created).error());
  FitProblem<N> problem = std::move(created).value();
  problem.set_radar(radar.clone());
  // Chosen at compile time, because the geodesic hook is used at width 6 alone.
  if constexpr (N == 6) {
    return solve_lm_problem<N>(problem, config, setup, GeodesicStep{});
  } else {
    return solve_lm_problem<N>(problem, config, setup, PlainStep{});
  }
}

}  // namespace morvek

// Opens namespace morvek itself, so it has to be used at file scope, outside any namespace.
#define MORVEK_INSTANTIATE_SOLVE_LM(N)                                                                         \
  namespace morvek {                                                                                          \
  template trelline::Result<LmOutcome<N>, OdError> solve_lm<N>(FitProblemInputs, const ODConfig&, std::size_t, \
                                                               const ConsiderPriorTerms<N>*, const RadarInputs&); \
  }
