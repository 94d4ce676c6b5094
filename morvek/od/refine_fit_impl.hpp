// The refine fit of one solved width; included only by the per-width units.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvek/nuisance/models.hpp"
#include "morvek/nuisance/schur_fit.hpp"
#include "morvek/od/acceptability.hpp"
#include "morvek/od/covariance.hpp"
#include "morvek/od/differential_correction.hpp"
#include "morvek/od/fitted_orbit.hpp"
#include "morvek/od/lm_solver.hpp"
#include "morvek/od/output.hpp"
#include "morvek/od/refine_fit.hpp"
#include "morvek/od/refine_prior.hpp"
#include "morvek/od/rejection_loop.hpp"
#include "morvek/od/residuals.hpp"
#include "morvek/weighting.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

// Broken caller contracts throw, while problems of the data or the solve come back as an OdError.
// The prior enters twice: as terms that pull on the solve, and as information added to the data's
// normal matrix for the posterior. Everything up to the verdict works on the Cartesian state at
// the input epoch; the requested representation is applied at the very end.
template <int N>
trelline::Result<ODResult, OdError> refine_fit(const trelline::Orbits& orbits,
                                               std::span<const FitObservation> observations,
                                               std::span<const trelline::Observer> observers,
                                               const trelline::Context& context, const ODConfig& config,
                                               const WeightingConfig& weighting, const RadarInputs& radar) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (observations.size() != observers.size())
    throw trelline::FatalError("refine_fit: one observer per observation is required");
  const std::size_t n = observations.size();

  // 1. The orbit.
  if (orbits.size() != 1 || orbits.representation() != trelline::Representation::Cartesian ||
      !orbits.coordinates(0).covariance)
    throw trelline::FatalError("refine_fit: the orbit must be one Cartesian orbit with a covariance");
  const std::string orbit_id = orbits.orbit_id(0);
  const trelline::Coordinates& c0 = orbits.coordinates(0);

  // 2. and 3. The layout and its bracketing flags.
  auto built_layout = ParamLayout::for_solve(config.solve_for, orbits);
  if (!built_layout.ok()) return trelline::err(std::move(built_layout).error());
  ParamLayout layout = std::move(built_layout).value();
  // The layout is rebuilt from the configuration and orbit, so it must agree with the N the caller
  // chose. Solving the three Marsden parameters beside the state gives 6 + 3 = 9, and calling the
  // width 6 instance for that request throws.
  if (layout.width != static_cast<std::size_t>(N))
    throw trelline::FatalError("refine_fit: the layout's width is not the width of this instance");
  // Kept in observation order, because arc_spans later pairs these epochs with the residual rows
  // by position.
  std::vector<double> epochs;
  epochs.reserve(n);
  for (const auto& o : observations) epochs.push_back(o.epoch.mjd_tdb());
  if (auto b = check_maneuver_bracketing(layout, orbits, epochs, config.allow_unbracketed_maneuvers); !b.ok())
    return trelline::err(std::move(b).error());
  // A view into layout, cut to the groups in use, so layout must stay alive and unmoved until the
  // fitted orbit is built.
  const std::span<const std::size_t> groups_index(layout.thrust_group_index.data(), layout.thrust_groups);

  // 4. The prior.
  auto assembled = assemble_refine_prior(orbits, orbit_id, layout);
  if (!assembled.ok()) return trelline::err(std::move(assembled).error());
  const RefinePrior prior = std::move(assembled).value();
  const ConsiderPriorTerms<N> terms = prior.consider_terms<N>();

  // 5. Station-bias models and weights.
  const NuisanceModels models = build_nuisance_blocks(config.fit_station_biases, observations);
  const ObservationWeights ow = compute_weights(weighting, observations);
  std::vector<Matrix2> weights;
  weights.reserve(n);
  for (const auto& m : ow.weights) weights.push_back(Matrix2{m[0], m[1], m[2], m[3]});

  // 6. and 7. The one solve, from the orbit itself with the prior.
  FitProblemInputs in;
  in.orbit_id = orbit_id;
  in.start = trelline::cartesian_state(c0);
  in.start_covariance = *c0.covariance;
  in.observers.assign(observers.begin(), observers.end());
  in.observed_ra.reserve(n);
  in.observed_dec.reserve(n);
  for (const FitObservation& o : observations) {
    in.observed_ra.push_back(o.ra());
    in.observed_dec.push_back(o.dec());
  }
  // Weights and layout are copied rather than moved, since the influence step needs the weights
  // again and most later steps read the layout.
  in.weights = weights;
  in.data = context.ephemeris();
  in.non_grav = orbits.non_grav_params(0);
  in.srp = orbits.srp_params(0);
  in.thrust = orbits.thrust_params(0);
  in.layout = layout;
  auto solved_fit = models.empty()
                        ? solve_lm<N>(std::move(in), config, n, &terms, radar)
                        : schur_nuisance_fit<N>(std::move(in), config, n, &terms,
                                                std::span<const std::unique_ptr<NuisanceModel>>(models), radar);
  // Running out of iterations is not an error at this point: such a solve passes through with
  // converged false, and the verdict reports it. What follows refers into solved_fit, which
  // therefore must not be moved from.
  if (!solved_fit.ok()) return trelline::err(std::move(solved_fit).error());
  const LmOutcome<N>& sol = solved_fit.value();

  // 8. The fitted orbit at the input epoch.
  const trelline::Vector6 s{sol.fitted_state.x,  sol.fitted_state.y,  sol.fitted_state.z,
                            sol.fitted_state.vx, sol.fitted_state.vy, sol.fitted_state.vz};
  trelline::Orbits fitted = fitted_orbit(orbits, orbit_id, c0.t, s, sol.state_covariance,
                                         fitted_increments(sol.solved_parameters), groups_index);
  // Checked only when the ratio was solved for; a fixed one passes through as given. The negated
  // test also catches NaN, which a plain amrat <= 0 would let through. A fit started at 1e-4 and
  // driven to -0.01 is refused with that value.
  if (layout.amrat_slot && orbits.srp_params(0)) {
    const double amrat = fitted.srp_params(0)->area_to_mass;
    if (!(std::isfinite(amrat) && amrat > 0.0)) return trelline::err(OdError::amrat_not_physical(amrat));
  }

  // 9. The posterior: data plus prior information, then the consider term.
  ConsideredCovariance<N> posterior;
  if (models.empty()) {
    // Information adds, so a prior with four times the data's variance gives 1 + 1/4 = 1.25 of the
    // data's information and 0.8 of its variance. Without the added terms the covariance would
    // describe the data alone.
    SolvedMatrix<N> a = symmetrize_normal_matrix<N>(sol.committed_evaluation.weighted_normal);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) a[i][j] += terms.information[i][j];
    const std::optional<SolvedMatrix<N>> p = invert_normal_matrix<N>(a);
    if (!p) return trelline::err(OdError::singular_normal_matrix());
    ConsideredBlock<N> cross{};
    for (int i = 0; i < N; ++i) cross[i] = sol.committed_evaluation.consider_cross[i];
    posterior = consider_covariance<N>(*p, cross, &terms);
  } else {
    // The station-bias solver was given the same prior terms and its covariance already holds
    // them; adding them again would count the prior twice.
    posterior = sol.covariance;
  }

  // 10. The covariance record and the state block.
  SolvedMatrix<N> p_sym{};
  // Averaging each mirrored pair makes the matrix exactly symmetric: 2.0 and 4.0 both become 3.0.
  // The record and the state block are both cut from this one matrix so that they agree.
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) p_sym[i][j] = (posterior.covariance[i][j] + posterior.covariance[j][i]) * 0.5;
  std::optional<SolvedCovariance> record = assemble_solved_covariance<N>(layout, p_sym);
  trelline::Matrix6 state_cov{};
  {
    // The state fills the first six columns of every layout, with the other solved parameters from
    // column 6 on, so the leading block is the state's covariance.
    quennic::Matrix<6> s6{};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) s6[i][j] = p_sym[i][j];
    s6 = symmetrize_6x6(s6);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) state_cov[i][j] = s6[i][j];
  }

  // 12. The covariances written into the orbit, the considered ones beside.
  ConsideredParameters considered;
  considered.columns = layout.considered;
  for (int i = 0; i < N; ++i) considered.cross[i] = posterior.cross[i];
  considered.prior = prior.considered_covariance;
  to_output_representation(fitted, record, &considered);
  std::optional<std::vector<std::optional<trelline::Matrix3>>> thrust_cov;
  // Read after to_output_representation, which writes the covariances into the orbit. The list has
  // one place per correction of the orbit, and only groups in the layout are filled: with three
  // corrections and only index 1 in the layout, it holds none, a matrix, none.
  if (const auto& tp = fitted.thrust_params(0)) {
    std::vector<std::optional<trelline::Matrix3>> list(tp->dv_corrections.size());
    for (std::size_t g = 0; g < layout.thrust_groups; ++g) {
      const std::size_t at = layout.thrust_group_index[g];
      if (at < list.size() && at < tp->correction_covariances.size()) list[at] = tp->correction_covariances[at];
    }
    thrust_cov = std::move(list);
  }

  // 13. One decision per residual entry: no rejection verdict, only the
  // loss of a Jacobian.
  const auto& entries = sol.committed_evaluation.entries;
  // Rows and observations are matched purely by index from here on, so a differing count would
  // pair residuals with the wrong observations or read past the end.
  if (entries.size() != n)
    return trelline::err(OdError::solver_contract_violation(
        "orbit " + orbit_id + ": the solve returned " + std::to_string(entries.size()) + " residual row(s) for " +
        std::to_string(n) + " observation(s)"));
  std::vector<RejectionDecision> decisions(n);
  // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  std::unique_ptr<bool[]> selected(new bool[n]);
  for (std::size_t i = 0; i < n; ++i) {
    RejectionDecision& d = decisions[i];
    // NaN marks that no rejection test was run. A kept row therefore also carries the reason
    // not_evaluated, although its residual exists and counts in the statistics.
    d.criterion = kNaN;
    d.threshold = kNaN;
    d.accepted = entries[i].flag;
    d.reason = ExclusionReason(entries[i].flag ? ExclusionReason::Kind::not_evaluated
                                               : ExclusionReason::Kind::missing_jacobian);
    selected[i] = entries[i].flag;
  }

  // 14. Influence over the state columns; none when it cannot be formed.
  std::vector<ObservationInfluence> influence;
  // A failure here leaves the list empty and does not fail the fit.
  if (auto inf = rejection_detail::influence_of<N>(sol, weights)) influence = std::move(*inf);

  // 15. Rows, statistics, tables.
  std::vector<ObservationResidual> rows = build_residual_records(
      observations, entries, decisions, influence, std::span<const bool>(selected.get(), n), ow.provenance);
  const FitStatistics statistics = FitStatistics::from_residuals(rows, N);
  WeightingSummary tables = assemble_result_tables(rows, weighting, config.debiasing_table.get());

  // 16. The verdict.
  const ArcSpans spans = arc_spans(epochs, rows);
  const trelline::GmTable& gm = *context.ephemeris().gm;
  // Needs the Cartesian covariance and state, and spans taken from the rows before they are moved
  // into the result.
  FitAcceptability verdict = assess_fit_acceptability(sol.converged, statistics, state_cov, sol.fitted_state, config,
                                                      spans.arc_days, spans.selected_arc_days, spans.trailing_gap_days, gm);

  // 11. and 17. The result.
  ODResult result(std::move(fitted));
  result.covariance = state_cov;
  result.solved_covariance = std::move(record);
  result.residuals = std::move(rows);
  result.statistics = statistics;
  result.acceptability = verdict;
  result.tables = std::move(tables);
  result.solve_for_used = layout.solve_for_used();
  result.solve_for = config.solve_for;
  result.force_model_used = config.force_model;
  // Increments are reported only for parameters with a slot. A considered DT has none, so dt_delta
  // stays empty even though its uncertainty widened the posterior.
  if (layout.marsden_slot) result.non_grav_delta = sol.solved_parameters.marsden;
  if (layout.dt_slot) result.dt_delta = sol.solved_parameters.dt;
  if (layout.amrat_slot) result.amrat_delta = sol.solved_parameters.amrat;
  if (layout.thrust_groups > 0) {
    result.thrust_delta_m_per_s = thrust_groups_to_vec(sol.solved_parameters.thrust, layout.thrust_groups);
    result.dv_frame = fit_settings(config).propagation.frame;
  }
  result.thrust_correction_covariances = std::move(thrust_cov);
  result.solver = SolverReport{sol.stop, sol.stalled_from, sol.iterations, sol.last_update_norm, sol.gn_step_qnorm};
  if (!models.empty()) result.station_biases = sol.station_biases;
  result.rejection_passes = 0;
  result.num_oppositions_fit = 1;
  result.notes = prior.dropped_cross_terms;

  // 18. The requested representation.
  return reconstruct_in_representation(std::move(result), config.output_representation, gm);
}

}  // namespace morvek

// Names are fully qualified because the macro is used outside the namespace. Each width declared
// extern in refine_fit.hpp needs one unit that expands this, or linking fails.
#define MORVEK_INSTANTIATE_REFINE_FIT(N)                                                                         \
  template trelline::Result<morvek::ODResult, morvek::OdError> morvek::refine_fit<N>(                            \
      const trelline::Orbits&, std::span<const morvek::FitObservation>, std::span<const trelline::Observer>,     \
      const trelline::Context&, const morvek::ODConfig&, const morvek::WeightingConfig&, const morvek::RadarInputs&);
