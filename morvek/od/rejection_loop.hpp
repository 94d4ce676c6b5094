// The fit's outlier-rejection passes: solve on the accepted observations,
// measure each one's influence, re-evaluate the rejected ones at the new
// solution, let the configured rule reject or readmit, and repeat until the
// accepted set settles or the pass limit is reached. Also the score of a
// candidate orbit on a subset of observations, which grades the absorption
// of a new opposition group.
//
// The loop is written once over its operations (the solve, the write-back
// into the fit's working state, the re-evaluation of rejected observations
// and the radar chi-square of an outcome), so that it runs over the real fit
// and over closed-form problems alike. What an operations type must offer:
//   solve(span<const size_t> active)              -> Result<LmOutcome<N>, OdError>
//       (a solve on the active observations, in that order, plus all radar
//        measurements, from the working state)
//   write_back(const LmOutcome<N>&, span<const size_t> active)
//       (the outcome and the index list it was solved on become the working state)
//   reevaluate(const LmOutcome<N>&, span<const size_t> rejected)
//                                                  -> Result<vector<double>, OdError>
//       (the chi-square of each listed observation at the solution; a shorter
//        list leaves the rest without one)
//   radar_chi2(const LmOutcome<N>&)                -> double
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/influence.hpp"
#include "morvek/od/fitted_orbit.hpp"
#include "morvek/od/lm_outcome.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "morvek/rejection.hpp"
#include "morvek/stop_reason.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// An earlier solve handed to the loop so that its first pass need not repeat
// it: the outcome, the 2 x 2 weights of the observations it used and their
// indices, in the order solved. Used only when the indices equal the first
// pass's active list exactly.
template <int N>
struct ReusableSolve {
  LmOutcome<N> outcome;
  std::vector<Matrix2> weights;
  std::vector<std::size_t> indices;
};

template <int N>
struct RejectionOutcome {
  LmOutcome<N> solution;                 // the last pass's solve
  std::vector<std::size_t> active;       // what `solution` was computed on, candidate order
  std::vector<ObservationInfluence> influence;  // aligned with `active`
  std::vector<RejectionDecision> decisions;     // empty when rejection is off
  // The observation of each decision: the active list (adaptive, and
  // rejection off) or the whole candidate list (cmc2003).
  std::vector<std::size_t> decision_indices;
  // Observation index -> the decision that last rejected it. A readmission
  // by re-evaluation leaves the entry; a later accepting decision removes it.
  std::map<std::size_t, RejectionDecision> rejection_details;
  // 0 with rejection off, else the number of passes run. When the pass limit
  // ends the loop, the mask already holds the last pass's decisions while
  // `solution` and `active` are the set before them.
  std::uint64_t passes = 0;
};

// The grade of a candidate orbit on a set of observations.
struct SubsetScore {
  double median_chi2 = 0.0;
  double reduced_chi2 = 0.0;
  std::uint64_t non_finite = 0;  // observations whose chi-square was not finite
  bool operator==(const SubsetScore&) const = default;
};

// The score of per-observation chi-squares for a fit of `width` solved
// parameters: median (the upper middle for an even count) and sum over
// max(2m - width, 1) of the m finite values; both +infinity when none is.
SubsetScore subset_score_from_chi2(std::span<const double> chi2, std::size_t width);

// What re-evaluating observations at a solution reads: the starting orbit
// (for its frame, origin and force-model records), the fit's observations
// with their observers, and the context and configuration of the fit.
struct ResidualScope {
  const trelline::Orbits& initial;
  const std::string& orbit_id;
  std::span<const FitObservation> observations;
  std::span<const trelline::Observer> observers;  // one per observation
  const trelline::Context& context;
  const ODConfig& config;
  std::span<const std::size_t> thrust_groups;  // declared correction of each solved group
};

// The solved increments of an outcome in the form the fitted orbit takes.
FittedIncrements fitted_increments(const ParameterIncrements& p);

// The chi-square of each listed observation (in list order) against the
// orbit at `state` with `covariance` and `increments`; the residual
// computation's error unchanged.
trelline::Result<std::vector<double>, OdError> chi2_at(const ResidualScope& scope,
                                                       const trelline::CartesianCoordinates& state,
                                                       const trelline::Matrix6& covariance,
                                                       const FittedIncrements& increments,
                                                       std::span<const std::size_t> indices);

// The re-evaluation the fit's rejection passes use: the chi-square of each
// rejected observation against the orbit of `solution`.
template <int N>
trelline::Result<std::vector<double>, OdError> reevaluate_at_solution(const ResidualScope& scope,
                                                                      const LmOutcome<N>& solution,
                                                                      std::span<const std::size_t> rejected) {
  return chi2_at(scope, solution.fitted_state, solution.state_covariance,
                 fitted_increments(solution.solved_parameters), rejected);
}

// The score of the orbit at `state` on the observations `subset`; an empty
// subset scores +infinity without an evaluation.
trelline::Result<SubsetScore, OdError> score_subset(const trelline::CartesianCoordinates& state,
                                                    const trelline::Matrix6& covariance,
                                                    const FittedIncrements& increments, const ResidualScope& scope,
                                                    std::span<const std::size_t> subset, std::size_t width);

// The record of a fit that ended without a deliverable outcome, for n
// optical and n_radar radar observations: reduced chi-squares over degrees
// of freedom floored at 1; the radar one only with radar observations.
template <int N>
StalledFit stalled_fit_record(const LmOutcome<N>& outcome, std::size_t n_optical, std::size_t n_radar,
                              double radar_chi2) {
  const auto floor1 = [](std::int64_t dof) { return static_cast<double>(std::max<std::int64_t>(dof, 1)); };
  const auto n = static_cast<std::int64_t>(n_optical);
  const auto nr = static_cast<std::int64_t>(n_radar);
  double optical = 0.0;
  for (double c : outcome.chi2_values)
    if (std::isfinite(c)) optical += c;
  StalledFit s;
  s.state = outcome.fitted_state;
  s.state_cov = outcome.state_covariance;
  s.reduced_chi2 = outcome.cost / floor1(2 * n + nr - N);
  s.optical_reduced_chi2 = optical / floor1(2 * n - N);
  if (n_radar > 0) s.radar_reduced_chi2 = radar_chi2 / static_cast<double>(n_radar);
  return s;
}

// The error of a solve without a deliverable outcome.
template <int N>
OdError not_converged_error(const LmOutcome<N>& outcome, std::size_t n_optical, std::size_t n_radar,
                            double radar_chi2) {
  return OdError::not_converged(outcome.iterations, outcome.last_update_norm, outcome.stop, outcome.gn_step_qnorm,
                                stalled_fit_record(outcome, n_optical, n_radar, radar_chi2));
}

namespace rejection_detail {

// H (the state block of the two Jacobian rows) and the residual pair of
// every active observation, and the 6 x 6 information sum H^T W H.
template <int N>
std::optional<std::vector<ObservationInfluence>> influence_of(const LmOutcome<N>& solution,
                                                              std::span<const Matrix2> weights) {
  const OpticalEvaluationSet<N>& e = solution.committed_evaluation;
  const std::size_t n = weights.size();
  if (e.raw_rows.size() != n || e.residual_pairs.size() != n)
    throw trelline::FatalError("rejection pass: the solve's evaluation must hold one row pair per active observation");
  std::vector<Mat2x6> partials(n);
  std::vector<Vec2> residuals(n);
  Mat6 normal{};
  Mat6 one{};
  for (std::size_t i = 0; i < n; ++i) {
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 6; ++c) partials[i][r * 6 + c] = e.raw_rows[i][r][c];
    residuals[i] = {e.residual_pairs[i][0], e.residual_pairs[i][1]};
    information_matrix_2x6(partials[i], weights[i], one);
    for (int k = 0; k < 36; ++k) normal[k] += one[k];
  }
  return compute_influence(partials, weights, residuals, normal);
}

}  // namespace rejection_detail

// The rejection passes over `candidates` (indices into the fit's
// observations, whose 2 x 2 weights are `weights`), reading and rewriting
// `mask` (one byte per observation, 1 accepted). `reusable` is consumed by
// the first pass whether it matches or not. `radar_count` radar
// measurements reach every solve unchanged and only enter the degrees of
// freedom of a non-convergence record. An index beyond the mask or the
// weights is the caller's fault (trelline::FatalError).
template <int N, class Ops>
trelline::Result<RejectionOutcome<N>, OdError> fit_with_rejection(Ops& ops, const RejectionConfig& rejection,
                                                                  std::span<const Matrix2> weights,
                                                                  std::size_t radar_count,
                                                                  std::span<const std::size_t> candidates,
                                                                  std::span<std::uint8_t> mask,
                                                                  std::optional<ReusableSolve<N>>& reusable) {
  using Kind = RejectionConfig::Kind;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t c : candidates)
    if (c >= mask.size() || c >= weights.size())
      throw trelline::FatalError("fit_with_rejection: a candidate index lies beyond the accepted mask or the weights");

  std::map<std::size_t, RejectionDecision> details;
  for (std::uint64_t p = 0;; ++p) {
    // 1. The active set, in candidate order.
    std::vector<std::size_t> active;
    for (std::size_t c : candidates)
      if (mask[c] == 1) active.push_back(c);
    if (active.size() < 3) return trelline::err(OdError::no_valid_observations());

    // 2. The solve, or the handed-in one when it was made on exactly this set.
    std::optional<ReusableSolve<N>> reuse = std::move(reusable);
    reusable.reset();
    LmOutcome<N> solution;
    std::vector<Matrix2> pass_weights;
    if (reuse && reuse->indices == active) {
      if (reuse->weights.size() != active.size())
        throw trelline::FatalError("fit_with_rejection: a reusable solve needs one weight per index");
      solution = std::move(reuse->outcome);
      pass_weights = std::move(reuse->weights);
    } else {
      reuse.reset();
      auto solved = ops.solve(std::span<const std::size_t>(active));
      if (!solved.ok()) return trelline::err(std::move(solved).error());
      solution = std::move(solved).value();
      ops.write_back(std::as_const(solution), std::span<const std::size_t>(active));
      if (!solution.converged)
        return trelline::err(not_converged_error(solution, active.size(), radar_count, ops.radar_chi2(solution)));
      pass_weights.reserve(active.size());
      for (std::size_t i : active) pass_weights.push_back(weights[i]);
    }

    // 3. Influence, computed whether or not anything is to be rejected.
    auto influence = rejection_detail::influence_of<N>(solution, pass_weights);
    if (!influence) return trelline::err(OdError::singular_normal_matrix());

    RejectionOutcome<N> out;
    if (rejection.kind == Kind::None) {
      out.solution = std::move(solution);
      out.decision_indices = active;
      out.active = std::move(active);
      out.influence = std::move(*influence);
      out.passes = 0;
      return out;
    }

    // 5. Previous mask; 6. the rejected candidates at the new solution.
    const std::vector<std::uint8_t> previous(mask.begin(), mask.end());
    std::vector<std::size_t> rejected;
    for (std::size_t c : candidates)
      if (mask[c] == 0) rejected.push_back(c);
    std::vector<double> rejected_chi2(rejected.size(), kNaN);
    if (!rejected.empty()) {
      auto chi2 = ops.reevaluate(std::as_const(solution), std::span<const std::size_t>(rejected));
      if (!chi2.ok()) return trelline::err(std::move(chi2).error());
      const std::vector<double>& v = chi2.value();
      for (std::size_t j = 0; j < std::min(v.size(), rejected.size()); ++j) rejected_chi2[j] = v[j];
    }
    // The chi-squares the solve reports for its active observations.
    std::vector<double> active_chi2(active.size(), kNaN);
    for (std::size_t i = 0; i < std::min(active.size(), solution.chi2_values.size()); ++i)
      active_chi2[i] = solution.chi2_values[i];

    // 7. Decisions.
    std::vector<RejectionDecision> decisions;
    std::vector<std::size_t> decision_indices;
    if (rejection.kind == Kind::Cmc2003) {
      std::vector<double> chi2(candidates.size(), kNaN);
      std::vector<bool> prev_rejected(candidates.size());
      std::size_t ia = 0, ir = 0;
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        const std::size_t c = candidates[k];
        prev_rejected[k] = previous[c] == 0;
        if (previous[c] == 1)
          chi2[k] = active_chi2[ia++];
        else if (previous[c] == 0)
          chi2[k] = rejected_chi2[ir++];
      }
      decisions = cmc2003_rejection(chi2, prev_rejected, rejection.chi2_rej, rejection.chi2_rec);
      for (std::size_t k = 0; k < candidates.size(); ++k) mask[candidates[k]] = decisions[k].accepted ? 1 : 0;
      decision_indices.assign(candidates.begin(), candidates.end());
    } else {
      // Readmission first: strictly below the base threshold (NaN never is).
      for (std::size_t j = 0; j < rejected.size(); ++j)
        if (rejected_chi2[j] < rejection.chi2_base) mask[rejected[j]] = 1;
      decisions = adaptive_rejection(active_chi2, *influence, rejection.chi2_base, rejection.lambda,
                                     rejection.max_threshold);
      for (std::size_t i = 0; i < decisions.size(); ++i)
        if (!decisions[i].accepted) mask[active[i]] = 0;
      decision_indices = active;
    }

    // 8. The details map follows the decisions.
    for (std::size_t k = 0; k < decisions.size(); ++k) {
      if (decisions[k].accepted)
        details.erase(decision_indices[k]);
      else
        details.insert_or_assign(decision_indices[k], decisions[k]);
    }

    // 9. and 10.: stop when the mask settles or the limit is reached.
    const bool settled = std::equal(mask.begin(), mask.end(), previous.begin(), previous.end());
    if (settled || p >= rejection.max_passes) {
      out.solution = std::move(solution);
      out.active = std::move(active);
      out.influence = std::move(*influence);
      out.decisions = std::move(decisions);
      out.decision_indices = std::move(decision_indices);
      out.rejection_details = std::move(details);
      out.passes = p + 1;
      return out;
    }
  }
}

}  // namespace morvek
