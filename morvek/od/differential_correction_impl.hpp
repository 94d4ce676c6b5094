// The fit of one solved width; included only by the per-width units.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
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
#include "morvek/od/rejection_loop.hpp"
#include "morvek/od/residuals.hpp"
#include "morvek/weighting.hpp"
#include "trelline/propagation/propagate.hpp"

namespace morvek::dc_detail {

// What the fit carries from one solve to the next.
template <int N>
struct WorkingState {
  // State, covariance and increments are the start values of the next solve, so each write-back
  // moves the point from which the fit continues.
  trelline::CartesianCoordinates state;
  trelline::Matrix6 covariance{};
  ParameterIncrements increments;
  std::optional<CarriedState> carried;  // the last solve's, for the next one
  std::optional<LmOutcome<N>> outcome;
  std::vector<std::size_t> indices;
};

// Everything a solve reads that does not change between solves.
struct SolveScope {
  // The members are references into the caller's locals, so a scope must not outlive the fit that
  // built it.
  const FitEntry& entry;
  const std::vector<Matrix2>& weights;  // one per observation
  const std::vector<double>& epochs;    // TDB, one per observation
  const NuisanceModels& models;
  // The fit's own copy of the layout, with the bracketing flags set, and not the one inside the
  // entry.
  const ParamLayout& layout;
};

// Gathers the rows of the active observations and solves from the working state without changing
// it; the caller decides whether to write the outcome back. Rows are pushed in the order of
// `active`, so row k of the problem is observation active[k], and later steps rely on that
// pairing.
template <int N>
trelline::Result<LmOutcome<N>, OdError> solve_on(const SolveScope& s, const WorkingState<N>& w,
                                                 std::span<const std::size_t> active) {
  const trelline::Orbits& orbits = s.entry.orbits;
  FitProblemInputs in;
  in.orbit_id = orbits.orbit_id(0);
  in.start = w.state;
  in.start_covariance = w.covariance;
  in.observers.reserve(active.size());
  in.observed_ra.reserve(active.size());
  in.observed_dec.reserve(active.size());
  in.weights.reserve(active.size());
  for (std::size_t i : active) {
    in.observers.push_back(s.entry.observers[i]);
    in.observed_ra.push_back(s.entry.observations[i].ra());
    in.observed_dec.push_back(s.entry.observations[i].dec());
    in.weights.push_back(s.weights[i]);
  }
  in.data = s.entry.context.ephemeris();
  in.non_grav = orbits.non_grav_params(0);
  in.srp = orbits.srp_params(0);
  in.thrust = orbits.thrust_params(0);
  // Increments and carried state let the solve continue from the previous one. After a change of
  // epoch the carried state has to be empty, which the caller takes care of.
  in.initial_increments = w.increments;
  in.carried_state = w.carried;
  in.layout = s.layout;
  // Without station-bias blocks the plain solver runs; otherwise the nuisance models go along to
  // the Schur variant. Both receive the same inputs and return the same outcome type.
  if (s.models.empty()) return solve_lm<N>(std::move(in), s.entry.config, active.size(), nullptr, s.entry.radar);
  return schur_nuisance_fit<N>(std::move(in), s.entry.config, active.size(), nullptr,
                               std::span<const std::unique_ptr<NuisanceModel>>(s.models), s.entry.radar);
}

// The radar part of an outcome's cost: no prior enters an ordinary fit, so
// the cost less the optical chi-squares.
template <int N>
double radar_chi2_of(const LmOutcome<N>& o, std::size_t radar_count) {
  // Returning early gives an exact zero instead of the rounding residue of the subtraction below.
  if (radar_count == 0) return 0.0;
  double optical = 0.0;
  for (double c : o.chi2_values)
    if (std::isfinite(c)) optical += c;
  // The clamp catches a difference that rounding has pushed just below zero. A cost of 12.5 with
  // optical terms summing to 10 leaves 2.5 for radar.
  return std::max(o.cost - optical, 0.0);
}

// The fit's rejection operations: solves from the working state, write-back
// into it, re-evaluation by the residual computation.
template <int N>
struct FitOperations {
  const SolveScope& scope;
  const ResidualScope& residuals;
  // Refers to the working state of the fit itself, so a write-back changes where the next solve
  // starts, both inside the rejection passes and after them.
  WorkingState<N>& working;

  trelline::Result<LmOutcome<N>, OdError> solve(std::span<const std::size_t> active) {
    return solve_on<N>(scope, working, active);
  }
  // Replaces the whole working state in one go. State, increments and carried state belong to the
  // same solve and must not be mixed with those of another.
  void write_back(const LmOutcome<N>& o, std::span<const std::size_t> active) {
    working.state = o.fitted_state;
    working.covariance = o.state_covariance;
    working.increments = o.solved_parameters;
    working.carried = o.carried_state;
    working.outcome = o;
    working.indices.assign(active.begin(), active.end());
  }
  trelline::Result<std::vector<double>, OdError> reevaluate(const LmOutcome<N>& o,
                                                            std::span<const std::size_t> rejected) {
    return reevaluate_at_solution<N>(residuals, o, rejected);
  }
  double radar_chi2(const LmOutcome<N>& o) const { return radar_chi2_of(o, scope.entry.radar.size()); }
};

// Builds the record for a row that is left out for a structural reason and not by a score.
// Criterion and threshold are NaN because no value was compared with a limit.
inline RejectionDecision exclusion(ExclusionReason::Kind kind) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  RejectionDecision d;
  d.reason = ExclusionReason(kind);
  d.criterion = kNaN;
  d.threshold = kNaN;
  d.accepted = false;
  return d;
}

// Tells which failures of an outward step mean that the added group does not fit, so the group can
// be dropped and the previous solution kept. Any other kind ends the whole fit, and so does a new
// kind until it is listed here.
inline bool is_reconcilable_failure(const OdError& e) {
  using K = OdError::Kind;
  switch (e.kind()) {
    case K::EphemerisGeneration:
    case K::SingularNormalMatrix:
    case K::NoValidObservations:
    case K::NotConverged:
    case K::NonFiniteTrialCosts:
    case K::NonFiniteEvaluation:
    case K::PropagationOutOfCoverage:
      return true;
    default:
      return false;
  }
}

// The fitted orbit of a working state.
template <int N>
trelline::Orbits orbit_of(const FitEntry& e, const WorkingState<N>& w, std::span<const std::size_t> groups) {
  return fitted_orbit(e.orbits, e.orbits.orbit_id(0), w.state, w.covariance, fitted_increments(w.increments), groups);
}

// The fitted state and covariance carried to `t_out` (MJD TDB) in ICRF.
template <int N>
trelline::Result<std::pair<trelline::CartesianCoordinates, std::optional<trelline::Matrix6>>, OdError>
transfer_to_epoch(const FitEntry& e, const WorkingState<N>& w, std::span<const std::size_t> groups, double t_out) {
  const auto fail = [](const std::string& m) { return OdError::from_propagation_message("output epoch propagation: " + m); };
  trelline::Orbits orbit = orbit_of<N>(e, w, groups);
  const trelline::Frame fit_frame = fit_settings(e.config).propagation.frame;
  // The thrust corrections are expressed in the frame of the fit, while the propagation below runs
  // in ICRF. They have to be rotated first, or the burns would point in the wrong direction. Only
  // the ecliptic has a rotation here, so other frames are refused.
  if (fit_frame != trelline::Frame::ICRF && orbit.thrust_params(0)) {
    if (fit_frame != trelline::Frame::EclipticJ2000)
      return trelline::err(OdError::invalid_solver_config(
          "thrust Δv output-epoch transfer from integration frame " + trelline::display(fit_frame) +
          " to ICRF is not supported (only EclipticJ2000 and ICRF integration frames are handled)"));
    orbit.set_thrust_params(0, thrust_ecliptic_to_icrf(*orbit.thrust_params(0)));
  }
  constexpr double kDivisor = 1000.0;
  const trelline::EphemerisData& data = e.context.ephemeris();
  std::shared_ptr<const trelline::BuiltSystem> system;
  const auto& pre = e.config.prebuilt_system;
  // The prebuilt system is reused only if its data, force model, frame and encounter divisor all
  // match this propagation. A system prepared for an ecliptic fit fails the frame test, and a new
  // one is built.
  if (pre && pre->built_from(data) && pre->tier() == e.config.force_model && pre->frame() == trelline::Frame::ICRF &&
      pre->encounter_timescale_divisor() == kDivisor) {
    system = pre;
  } else {
    auto built = trelline::BuiltSystem::from_ephemeris(data, e.config.force_model, trelline::Frame::ICRF);
    if (!built.ok()) return trelline::err(fail(built.error().message()));
    // The divisor is set before the system becomes const and shared, and it equals the one given
    // to the integrator below.
    built.value().set_encounter_timescale_divisor(kDivisor);
    system = std::make_shared<const trelline::BuiltSystem>(std::move(built).value());
  }
  trelline::PropagationConfig p;
  p.frame = trelline::Frame::ICRF;
  p.force_model = e.config.force_model;
  p.excluded_perturbers = e.config.excluded_perturbers;
  p.integration.integrator = trelline::IntegratorMethod::GR15;
  p.integration.epsilon = e.config.epsilon;
  p.integration.encounter_timescale_divisor = kDivisor;
  p.integration.origin_switching_enabled = e.config.origin_switching_enabled;
  p.integration.origin_switching_hysteresis = e.config.origin_switching_hysteresis;
  p.integration.max_steps = 10'000'000;
  p.integration.max_dense_steps = 100'000;
  p.integration.cache_integrator_steps = false;
  p.num_threads = 1;
  auto run = trelline::propagate(*system, orbit, {trelline::Epoch::from_mjd_tdb(t_out)}, p);
  if (!run.ok()) return trelline::err(fail(run.error().message()));
  const trelline::StateBatch& states = run.value().states;
  if (states.empty()) return trelline::err(fail("no output row"));
  // The covariance may be absent from the output row; the caller then keeps the one it had.
  return std::pair{states.coordinates()[0], states.covariances()[0]};
}

// Runs the fit in numbered steps: a first solve, the move to the output epoch, a loop that takes
// in one opposition group at a time, and the assembly of the result. The loop keeps the last
// accepted outcome and can return to it, and the assembly reads that outcome instead of the
// working state. An error before the first accepted pass ends the fit.
template <int N>
trelline::Result<ODResult, OdError> fit_layout(const FitEntry& e) {
  const std::size_t n = e.observations.size();
  const trelline::Orbits& orbits = e.orbits;
  const std::string& orbit_id = orbits.orbit_id(0);
  const trelline::Coordinates& c0 = orbits.coordinates(0);

  // 1. Start values.
  WorkingState<N> w;
  w.state = trelline::cartesian_state(c0);
  w.covariance = *c0.covariance;

  // 2. Weights; 3. station-bias blocks.
  const ObservationWeights ow = compute_weights(e.weighting, e.observations);
  std::vector<Matrix2> weights;
  weights.reserve(n);
  // The four weight values are stored row by row, so m[1] and m[2] are the off-diagonal elements.
  for (const auto& m : ow.weights) weights.push_back(Matrix2{m[0], m[1], m[2], m[3]});
  const NuisanceModels models = build_nuisance_blocks(e.config.fit_station_biases, e.observations);

  // 4. and 5. The layout and its bracketing flags.
  ParamLayout layout = e.layout;
  std::vector<double> epochs;
  epochs.reserve(n);
  for (const auto& o : e.observations) epochs.push_back(o.epoch.mjd_tdb());
  if (auto b = check_maneuver_bracketing(layout, orbits, epochs, e.config.allow_unbracketed_maneuvers); !b.ok())
    return trelline::err(std::move(b).error());
  // 6. Considered parameters need the refine fit's prior.
  if (layout.considered_count() > 0) {
    std::string axes;
    for (std::size_t k = 0; k < layout.considered_count(); ++k) {
      if (k > 0) axes += ", ";
      axes += trelline::display(*layout.considered[k]);
    }
    // Refused only after the loop has collected the names, so the error lists all considered
    // parameters at once.
    return trelline::err(OdError::consider_prior_unavailable(std::move(axes)));
  }
  // A view into the local layout, limited to the groups actually solved. The layout has to stay
  // alive and in place while this is in use.
  const std::span<const std::size_t> groups_index(layout.thrust_group_index.data(), layout.thrust_groups);

  // 7. The starting set.
  std::vector<std::uint8_t> mask(n, 0);
  std::vector<std::size_t> active;
  // Only the first group takes part in the first solve; the others enter one by one in step 11.
  // Without groups, or with an empty list, every observation starts active.
  if (e.groups && !e.groups->empty()) {
    for (std::size_t i : (*e.groups)[0]) {
      if (i >= n) throw trelline::FatalError("differential_correction: an opposition group names a missing observation");
      // The mask doubles as a duplicate check, so a group {3, 1, 3} gives the active list {1, 3}
      // after sorting.
      if (mask[i] == 0) active.push_back(i);
      mask[i] = 1;
    }
    std::sort(active.begin(), active.end());
  } else {
    std::fill(mask.begin(), mask.end(), 1);
    for (std::size_t i = 0; i < n; ++i) active.push_back(i);
  }
  const std::size_t radar_count = e.radar.size();
  const SolveScope scope{e, weights, epochs, models, layout};
  const ResidualScope rscope{orbits, orbit_id, e.observations, e.observers, e.context, e.config, groups_index};

  // 8. First solve.
  auto first = solve_on<N>(scope, w, active);
  if (!first.ok()) return trelline::err(std::move(first).error());
  // A first solve that merely stopped is an error, since everything later builds on it.
  if (!first.value().converged)
    return trelline::err(not_converged_error(first.value(), active.size(), radar_count,
                                             radar_chi2_of(first.value(), radar_count)));
  {
    const LmOutcome<N>& o = first.value();
    w.state = o.fitted_state;
    w.covariance = o.state_covariance;
    w.increments = o.solved_parameters;
    w.carried = o.carried_state;
    w.indices = active;
    // The move comes last because `o` refers into `first`; the copies above must be taken before
    // it.
    w.outcome = std::move(first).value();
  }

  // 9. The output epoch.
  std::vector<double> active_epochs;
  // Only the active epochs go into the choice of output epoch, so groups not yet taken in do not
  // influence it.
  for (std::size_t i : active) active_epochs.push_back(epochs[i]);
  auto t_out = resolve_output_epoch(e.config.output_epoch, w.state, active_epochs, e.context.ephemeris().spk.get());
  if (!t_out.ok()) return trelline::err(std::move(t_out).error());

  // 10. The transfer to it.
  std::optional<ReusableSolve<N>> reusable;
  // Packs a finished solve with its active list and the matching weights for the first rejection
  // pass. The weights are in the order of `active`, one per solved row.
  const auto make_reusable = [&](const LmOutcome<N>& o) {
    ReusableSolve<N> r{o, {}, active};
    for (std::size_t i : active) r.weights.push_back(weights[i]);
    return r;
  };
  // The tolerance is in days, so 1e-10 is about 8.6 microseconds. Closer epochs count as equal,
  // and the first solve is used without a propagation.
  if (std::abs(t_out.value() - w.state.t.mjd_tdb()) <= 1e-10) {
    reusable = make_reusable(*w.outcome);
  } else {
    auto moved = transfer_to_epoch<N>(e, w, groups_index, t_out.value());
    if (!moved.ok()) return trelline::err(std::move(moved).error());
    w.state = moved.value().first;
    // Without a transferred covariance the one from the first solve stays in place.
    if (moved.value().second) w.covariance = *moved.value().second;
    w.carried.reset();  // made at the other epoch
    auto second = solve_on<N>(scope, w, active);
    if (!second.ok()) return trelline::err(std::move(second).error());
    const LmOutcome<N>& o = second.value();
    // A second solve that did not converge is still written back as the starting point, but it is
    // not offered for reuse, so the rejection pass receives no ready solution.
    if (o.converged) reusable = make_reusable(o);
    w.state = o.fitted_state;
    w.covariance = o.state_covariance;
    w.increments = o.solved_parameters;
    w.carried = o.carried_state;
    w.indices = active;
    w.outcome = std::move(second).value();
  }

  // 11. Rejection passes and outward expansion.
  std::vector<std::size_t> outside_arc;
  // The latest rejection decision per observation, keyed by observation index. It outlives the
  // single passes so that a row rejected in an early step can still be explained at the end.
  std::map<std::size_t, RejectionDecision> details;
  std::uint64_t rejection_passes = 0;
  // Counts the first group, which is already active. A fit without groups reports 1.
  std::uint64_t num_oppositions_fit = 1;
  const std::size_t group_count = e.groups ? e.groups->size() : 1;
  std::optional<RejectionOutcome<N>> accepted;
  // Saved at the previous accepted step.
  WorkingState<N> saved_w;
  std::vector<std::uint8_t> saved_mask;
  std::vector<std::size_t> saved_active;
  // The reference score of the accepted observations at the previous solution.
  double reference = 0.0;
  bool have_reference = false;
  bool ended_by_drop = false;
  // Pass k fits the set that includes group k, then accepts it or returns to the saved state, and
  // then adds group k + 1. A drop does not end the loop: if group 1 of three fails, group 2 is
  // tried together with group 0 alone.
  for (std::size_t k = 0;; ++k) {
    FitOperations<N> ops{scope, rscope, w};
    auto r = fit_with_rejection<N>(ops, e.config.rejection, weights, radar_count, active, mask, reusable);
    std::optional<OdError> source;
    bool reconciled = true;
    if (r.ok()) {
      rejection_passes += r.value().passes;
    } else {
      // At k = 0 there is no accepted solution to fall back on, so any error is final.
      if (k == 0 || !is_reconcilable_failure(r.error())) return trelline::err(std::move(r).error());
      source = std::move(r).error();
      reconciled = false;
    }
    if (reconciled && k >= 1) {
      // The observations kept at the last accepted step. The old and the new solution are both
      // scored on this same set, so the comparison shows what the added group did to the earlier
      // fit.
      const std::vector<std::size_t> p = filter_indices_by_mask(saved_active, saved_mask);
      const LmOutcome<N>& prev = accepted->solution;
      // Computed on first need and kept while groups are being dropped, because the accepted
      // solution has not changed. Accepting a step clears it.
      if (!have_reference) {
        auto ref = score_subset(prev.fitted_state, prev.state_covariance, fitted_increments(prev.solved_parameters),
                                rscope, p, N);
        if (!ref.ok()) return trelline::err(std::move(ref).error());
        // A reference with non-finite rows becomes 0, which the floor of 1 in the growth test then
        // replaces.
        reference = ref.value().non_finite > 0 ? 0.0 : ref.value().reduced_chi2;
        have_reference = true;
      }
      const LmOutcome<N>& now = r.value().solution;
      const FittedIncrements inc = fitted_increments(now.solved_parameters);
      auto q = score_subset(now.fitted_state, now.state_covariance, inc, rscope, p, N);
      // A failed or non-finite score becomes infinity, which exceeds any finite limit and leads to
      // a drop instead of an error.
      const double qv = (!q.ok() || q.value().non_finite > 0) ? std::numeric_limits<double>::infinity()
                                                               : q.value().reduced_chi2;
      // An infinite gate switches this test off. Otherwise the median chi-square of the new
      // group's surviving observations must not exceed the gate; the negated comparison also turns
      // away a NaN median.
      if (std::isfinite(e.config.outward_chi2_entrance_gate) && e.groups) {
        std::vector<std::size_t> kept;
        for (std::size_t i : (*e.groups)[k])
          if (mask[i] == 1) kept.push_back(i);
        auto gate = score_subset(now.fitted_state, now.state_covariance, inc, rscope, kept, N);
        if (!gate.ok() || gate.value().non_finite > 0 || !(gate.value().median_chi2 <= e.config.outward_chi2_entrance_gate))
          reconciled = false;
      }
      // The floor of 1 keeps a very good earlier fit from making the limit too strict. With a
      // growth factor of 1.5, a reference of 0.8 allows up to 1.5 and a reference of 2 allows up
      // to 3. Written as a negation so that NaN fails.
      if (reconciled && !(qv <= e.config.outward_post_fit_chi2_growth * std::max(reference, 1.0))) reconciled = false;
    }
    if (!reconciled) {
      if (!e.config.allow_arc_truncation) return trelline::err(OdError::arc_truncation_disabled(k, std::move(source)));
      // The groups are present here: pass 0 either returns or is accepted, and later passes exist
      // only with groups. The whole group is recorded, including observations its own pass had
      // rejected.
      for (std::size_t i : (*e.groups)[k]) outside_arc.push_back(i);
      // Working state, mask and active list go back together. Restoring only some of them would
      // leave start values and observation set from different steps.
      w = saved_w;
      mask = saved_mask;
      active = saved_active;
      if (num_oppositions_fit > 0) --num_oppositions_fit;
      ended_by_drop = true;
    } else {
      ended_by_drop = false;
      accepted = std::move(r).value();
      // An observation selected again loses its old decision before the new ones are merged in;
      // otherwise it would carry a stale reason.
      for (auto it = details.begin(); it != details.end();)
        it = mask[it->first] == 1 ? details.erase(it) : std::next(it);
      for (const auto& [i, d] : accepted->rejection_details) details.insert_or_assign(i, d);
      saved_w = w;
      saved_mask = mask;
      saved_active = active;
      have_reference = false;
    }
    // The reusable solve belongs to the first active set and would be wrong once another group is
    // added.
    reusable.reset();
    if (!(e.groups && k + 1 < group_count)) break;
    for (std::size_t i : (*e.groups)[k + 1]) {
      if (i >= n) throw trelline::FatalError("differential_correction: an opposition group names a missing observation");
      if (std::find(active.begin(), active.end(), i) == active.end()) active.push_back(i);
      mask[i] = 1;
    }
    // The list is put back in ascending order, because new indices were appended at the end.
    std::sort(active.begin(), active.end());
    ++num_oppositions_fit;
  }
  // Always filled at this point, since pass 0 either returned an error or was accepted.
  const RejectionOutcome<N>& final_fit = *accepted;
  const LmOutcome<N>& sol = final_fit.solution;
  WorkingState<N> fin;
  fin.state = sol.fitted_state;
  fin.covariance = sol.state_covariance;
  fin.increments = sol.solved_parameters;
  const std::vector<std::size_t>& final_active = final_fit.active;

  // 12. and 13. The fitted orbit and the area-to-mass check.
  trelline::Orbits fitted = orbit_of<N>(e, fin, groups_index);
  // Checked on the fitted orbit, where the increment is already applied. Zero is refused as well
  // as negative and non-finite values.
  if (layout.amrat_slot && orbits.srp_params(0)) {
    const double amrat = fitted.srp_params(0)->area_to_mass;
    if (!(std::isfinite(amrat) && amrat > 0.0)) return trelline::err(OdError::amrat_not_physical(amrat));
  }

  // 14. The covariance: the final assembly's normal matrix holds every
  // whitened row, radar included.
  std::optional<SolvedMatrix<N>> solved;
  // With station biases, or when the last step was a drop, the covariance stored in the solution
  // is used. Otherwise the final normal matrix is symmetrized and inverted. A drop followed by an
  // accepted group clears the flag, so only the last step counts.
  if (!models.empty() || ended_by_drop)
    solved = sol.covariance.covariance;
  else
    solved = invert_normal_matrix<N>(symmetrize_normal_matrix<N>(sol.normal_matrix));
  if (!solved) return trelline::err(OdError::singular_normal_matrix());
  trelline::Matrix6 state_cov{};
  {
    quennic::Matrix<6> s6{};
    // The first six parameters are the state, so its covariance is the upper left block. It is
    // symmetrized on its own before it is copied out.
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) s6[i][j] = (*solved)[i][j];
    s6 = symmetrize_6x6(s6);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) state_cov[i][j] = s6[i][j];
  }
  std::optional<SolvedCovariance> record = assemble_solved_covariance<N>(layout, *solved);

  // 15. The covariances written into the orbit.
  to_output_representation(fitted, record);
  std::optional<std::vector<std::optional<trelline::Matrix3>>> thrust_cov;
  if (const auto& tp = fitted.thrust_params(0)) {
    // One entry per correction of the orbit, filled only for solved groups. With three corrections
    // and only index 2 solved, the first two entries stay empty.
    std::vector<std::optional<trelline::Matrix3>> list(tp->dv_corrections.size());
    for (std::size_t g = 0; g < layout.thrust_groups; ++g) {
      const std::size_t at = layout.thrust_group_index[g];
      if (at < list.size() && at < tp->correction_covariances.size()) list[at] = tp->correction_covariances[at];
    }
    thrust_cov = std::move(list);
  }

  // 16. Residual rows of every observation.
  auto evaluated = compute_residuals(fitted, e.observations, e.observers, e.context, e.config);
  if (!evaluated.ok()) return trelline::err(std::move(evaluated).error());
  std::vector<ObservationResidual> rows = std::move(evaluated.value().residuals);

  // 17. The status of every observation.
  const std::set<std::size_t> outside(outside_arc.begin(), outside_arc.end());
  // Keeps the selection made by the residual computation, because the flag in the row is
  // overwritten below and later steps still need the original.
  std::vector<bool> computed_selected(n);
  for (std::size_t i = 0; i < n; ++i) {
    computed_selected[i] = rows[i].selected;
    if (outside.count(i) != 0) {
      rows[i].selected = false;
      rows[i].rejection = exclusion(ExclusionReason::Kind::outside_arc);
    } else {
      // A row counts as selected only if the rejection passes kept it and its residual computation
      // also accepted it.
      rows[i].selected = mask[i] == 1 && computed_selected[i];
    }
  }
  // The influence records follow the solved (active) list, while the
  // decisions of the cmc2003 rule cover every candidate: each observation
  // takes the influence of its own position in the active list.
  std::map<std::size_t, std::size_t> active_position;
  // Maps an observation to its place in the solved list. With final_active {2, 5, 9}, observation
  // 5 takes influence[1], whatever its place among the decisions.
  for (std::size_t k = 0; k < final_active.size(); ++k) active_position.emplace(final_active[k], k);
  for (std::size_t k = 0; k < final_fit.decision_indices.size(); ++k) {
    const std::size_t i = final_fit.decision_indices[k];
    if (outside.count(i) != 0) continue;
    if (auto at = active_position.find(i); at != active_position.end() && at->second < final_fit.influence.size())
      rows[i].influence = final_fit.influence[at->second];
    if (k >= final_fit.decisions.size()) continue;
    const RejectionDecision& d = final_fit.decisions[k];
    // An accepting decision is not written over a row that the residual computation left out,
    // since the row would then be unselected but carry a record that says accepted.
    if (!(d.accepted && !computed_selected[i])) rows[i].rejection = d;
  }
  const auto& entries = sol.committed_evaluation.entries;
  // Entry k is read as the row of final_active[k], so a different length makes the pairing
  // meaningless and the result is withheld.
  if (entries.size() != final_active.size())
    return trelline::err(OdError::solver_contract_violation(
        "orbit " + orbit_id + ": the accumulation carries " + std::to_string(entries.size()) +
        " residual row(s) for " + std::to_string(final_active.size()) +
        " fit index/indices — the missing-Jacobian overlay cannot be aligned, so no per-row selected flag is "
        "trustworthy and the result must not be published"));
  for (std::size_t k = 0; k < final_active.size(); ++k) {
    const std::size_t i = final_active[k];
    // Only rows with a computed residual inside the arc are marked; the others already have their
    // own reason for being left out.
    if (!entries[k].flag && outside.count(i) == 0 && computed_selected[i]) {
      rows[i].selected = false;
      rows[i].rejection = exclusion(ExclusionReason::Kind::missing_jacobian);
    }
  }
  // Gives the remaining unselected rows a reason. The last stored decision comes first; a row
  // without one that is also not in the final active list was never taken in.
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].selected || rows[i].rejection || outside.count(i) != 0) continue;
    if (auto it = details.find(i); it != details.end())
      rows[i].rejection = it->second;
    else if (std::find(final_active.begin(), final_active.end(), i) == final_active.end())
      rows[i].rejection = exclusion(ExclusionReason::Kind::never_absorbed);
  }

  // 18. Statistics and verdict.
  FitStatistics statistics = FitStatistics::from_residuals(rows, N);
  const ArcSpans spans = arc_spans(epochs, rows);
  const trelline::GmTable& gm = *e.context.ephemeris().gm;
  FitAcceptability verdict = assess_fit_acceptability(true, statistics, state_cov, sol.fitted_state, e.config,
                                                      spans.arc_days, spans.selected_arc_days, spans.trailing_gap_days, gm);

  // 19. The result.
  ODResult result(std::move(fitted));
  result.covariance = state_cov;
  result.solved_covariance = std::move(record);
  result.residuals = std::move(rows);
  result.statistics = statistics;
  result.acceptability = verdict;
  result.tables = std::move(evaluated.value().tables);
  result.solve_for_used = layout.solve_for_used();
  result.solve_for = e.config.solve_for;
  result.force_model_used = e.config.force_model;
  // Each increment is reported only if its parameter had a slot in the layout, so an empty field
  // means not solved and is distinct from a solved value of zero.
  if (layout.marsden_slot) result.non_grav_delta = sol.solved_parameters.marsden;
  if (layout.dt_slot) result.dt_delta = sol.solved_parameters.dt;
  if (layout.amrat_slot) result.amrat_delta = sol.solved_parameters.amrat;
  if (layout.thrust_groups > 0) {
    result.thrust_delta_m_per_s = thrust_groups_to_vec(sol.solved_parameters.thrust, layout.thrust_groups);
    // The thrust increments are reported in the frame of the fit, without the ICRF rotation used
    // for the transfer, so the frame is stored next to them.
    result.dv_frame = fit_settings(e.config).propagation.frame;
  }
  result.thrust_correction_covariances = std::move(thrust_cov);
  result.solver = SolverReport{sol.stop, sol.stalled_from, sol.iterations, sol.last_update_norm, sol.gn_step_qnorm};
  if (!models.empty()) result.station_biases = sol.station_biases;
  result.rejection_passes = rejection_passes;
  result.num_oppositions_fit = num_oppositions_fit;
  // The change of representation comes last, after the verdict has been formed from the state and
  // covariance of the fit.
  return reconstruct_in_representation(std::move(result), e.config.output_representation, gm);
}

}  // namespace morvek::dc_detail

// Expanded once per width, each in its own unit, to supply the definition that the extern
// declarations of the dispatching unit refer to. The names are fully qualified, so it belongs at
// global scope.
#define MORVEK_INSTANTIATE_FIT_LAYOUT(N) \
  template trelline::Result<morvek::ODResult, morvek::OdError> morvek::dc_detail::fit_layout<N>(const FitEntry&);
