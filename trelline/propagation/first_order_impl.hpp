// The body of the first-order pipeline, included by its per-width
// translation units only (see first_order.hpp).
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "trelline/events/close_approach.hpp"
#include "trelline/events/impacts/linear.hpp"
#include "trelline/events/surface_entries.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/propagation/diagnostics_scan.hpp"
#include "trelline/propagation/first_order.hpp"
#include "trelline/propagation/first_order_rows.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/propagation/wide_columns.hpp"

namespace trelline {

namespace first_order_detail {

// Appends `from` to `to` with one reservation.
template <class V>
void append_all(std::vector<V>& to, std::vector<V>&& from) {
  to.reserve(to.size() + from.size());
  // Moving the elements leaves `from` at its old length with moved-from contents, so a caller must
  // not read it afterwards.
  for (V& v : from) to.push_back(std::move(v));
}

// What one leg needs besides its epochs.
template <int N>
struct Leg {
  using J = quennic::Jet1<N>;
  // References only: everything named here must outlive both legs, and what the first leg adds to
  // the store, the cached states and the counters is there when the second one starts.
  const PipelineInputs& in;
  const FirstOrderCovariance<N>& cov;
  PropagationContext& context;
  const PropagationConfig& config;
  const IntegratorConfig& integration;
  const DriverOptions& options;
  DenseSegmentStore<J>& store;
  std::vector<IntegrationState<J>>& cached;
  OrbitAccumulators& out;
  // Where the stop condition's view of the event and close-approach lists
  // ends; both legs feed one condition.
  std::size_t& seen_events;
  std::size_t& seen_approaches;
};

// The outputs of one epoch from the current state: row, wide border,
// sensitivity row.
template <int N>
void record_epoch(Leg<N>& leg, const IntegrationState<quennic::Jet1<N>>& state) {
  using J = quennic::Jet1<N>;
  OrbitPropagation& record = leg.out.record;
  const CartesianCoordinatesT<J> jet = labelled_state(state, leg.config.frame, leg.context);
  const FirstOrderRow<N> row = first_order_rows<N>(jet, leg.cov.joint);

  StateRow out;
  out.orbit_id = leg.in.orbit_id;
  // Recentring is given the plain values only; the covariance and the Jacobian below stay those of
  // the jet as it was before.
  out.coordinates = recenter_output_state(row.state, leg.context);
  // Read before `out` is moved into the results, because the sensitivity row still needs the
  // epoch.
  const double epoch = out.mjd_tdb();
  const bool has_cov = leg.cov.has_covariance;
  if (has_cov) {
    out.covariance = row.covariance;
    if (leg.cov.layout.marsden_slot) {
      out.extended_covariance =
          propagated_extended_covariance<N>(row.jacobian, leg.cov.joint, *leg.cov.layout.marsden_slot);
    }
  }
  record.results.push_back(std::move(out));
  std::optional<Boxed<WideCrossCovariance>> border;
  if (has_cov) {
    if (auto w = propagated_wide_cross_covariance<N>(row.jacobian, leg.cov.joint, leg.cov.layout)) {
      border = Boxed<WideCrossCovariance>(std::move(*w));
    }
  }
  // Pushed even when empty, so that entry i of the borders belongs to row i of the results.
  record.wide_borders.push_back(std::move(border));
  // With six columns the Jacobian equals the state transition matrix, so the matrix alone is
  // passed on.
  if constexpr (N == 6) {
    record.sensitivity.push_linear(epoch, row.stm);
  } else {
    // Padded to 17 columns whatever N is, with N passed along to tell real columns from padding:
    // for N = 9, columns 9 to 16 stay zero.
    std::array<std::array<double, 17>, 6> wide{};
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < N; ++k) wide[i][k] = row.jacobian[i][k];
    }
    record.sensitivity.push_first_order_wide(epoch, row.stm, wide, static_cast<unsigned>(N));
  }
}

// Integrates from target to target in the given order, each step starting where the last one
// ended. Each call begins again from the orbit's start state, so a leg does not depend on where
// the other one finished. Results reach the record as they are made, which is why a failure at one
// target leaves the rows of the earlier targets in place.
template <int N>
Result<Unit, PropagationError> run_leg(Leg<N>& leg, const std::vector<double>& targets, bool backward) {
  using J = quennic::Jet1<N>;
  const PipelineInputs& in = leg.in;
  OrbitPropagation& record = leg.out.record;
  IntegrationRun<J> run = leg.integration.template for_orbit<J>({in.start.x, in.start.y, in.start.z},
                                                                {in.start.vx, in.start.vy, in.start.vz});
  run.set_labels(in.orbit_id, in.object_id);
  run.setup(leg.context, run_setup_config(leg.config, leg.integration));
  // Partial k of component k is 1; the solved parameters enter through the
  // force model's seeded columns.
  const Vec3<J> r0{J::variable(in.start.x, 0), J::variable(in.start.y, 1), J::variable(in.start.z, 2)};
  const Vec3<J> v0{J::variable(in.start.vx, 3), J::variable(in.start.vy, 4), J::variable(in.start.vz, 5)};
  // Evaluated before any target is tried, so a start state that fails here ends the leg before it
  // has written a row.
  auto first = evaluate_force_model<J>(in.start.t, r0, v0, leg.context);
  if (!first.ok()) return err(PropagationError::integration(in.orbit_id, first.error()));
  IntegrationState<J> state = first.value();

  LinearImpactPass<N> pass;
  pass.request = CloseApproachRequest{leg.config.events.body_filter_naif, in.orbit_id, in.object_id};
  pass.impacts = leg.cov.has_covariance;
  pass.joint_covariance = leg.cov.joint;
  pass.state_covariance = leg.cov.state_covariance;
  // The closest approaches of one driver call, or of the crossings still
  // open at the end, to records.
  const auto take = [&](std::vector<events::DetectedCloseApproach<J>>&& approaches) {
    LinearImpactOutput ip = compute_ip_jet1<N>(pass, leg.config, std::move(approaches), record.keyholes);
    append_all(record.close_approaches, std::move(ip.close_approaches));
    append_all(record.possible_impacts, std::move(ip.impacts));
    append_all(record.events, std::move(ip.keyhole_events));
  };
  // Surface crossings whose minimum inside the body is still to come.
  std::vector<events::DetectedEvent<J>> open_crossings;
  for (const double& t : targets) {
    // A backward epoch at the current one still goes to the integrator,
    // which returns the state at once.
    const bool coincident = !backward && std::fabs(t - state.t) < kTargetCoincidence;
    if (!coincident) {
      auto step = integrate_adaptive(run, state, leg.context, leg.options, t);
      if (!step.ok()) return err(PropagationError::from_integration_failure(in.orbit_id, std::move(step).error()));
      IntegrationOutput<J>& o = step.value();
      // The events must become records before fill_capture_jacobi_sigma runs below, because that
      // function searches record.events for the entries to complete.
      step_records_to_output(o.events, record.events);
      std::vector<events::DetectedCloseApproach<J>> approaches;
      approaches.reserve(o.close_approaches.size());
      for (events::DetectedEvent<J>& e : o.close_approaches) {
        // Entries that carry no close approach are passed over, so `approaches` can be shorter
        // than the list it was reserved for.
        if (e.close_approach) approaches.push_back(std::move(*e.close_approach));
      }
      // The last argument compares addresses, not values: with targets 10, 20, 20 the middle entry
      // is not mistaken for the last. This works only while `t` is a reference into `targets`; a
      // loop variable by value would never match. The call also has to come before take, which
      // consumes the approaches.
      events::attach_surface_entries(o.events, approaches, open_crossings, &t == &targets.back());
      take(std::move(approaches));
      fill_capture_jacobi_sigma<N>(leg.cov.has_covariance, leg.cov.state_covariance, o.events, record.events,
                                   leg.context);
      if (o.segments) {
        for (DenseSegment<J>& s : *o.segments) {
          // Both are read before the segment is moved into the store, since a moved-from segment
          // may no longer hold them.
          const double start = s.t_start(), h = s.step();
          retain_dense_segment(leg.store, std::move(s), start, h);
        }
      }
      if (o.states) append_all(leg.cached, std::move(*o.states));
      state = o.state;
    }
    record_epoch(leg, state);

    // Checked after the row is written, so the epoch that triggers the stop keeps its row and the
    // later targets of this leg get none. A coincident target ran no step and so added no events
    // or approaches to look at. A stop is not an error: the leg still returns success.
    if (!coincident && leg.out.stop &&
        observe_and_check_stop(*leg.out.stop, record, leg.seen_events, leg.seen_approaches, backward)) {
      break;
    }
  }
  // Also reached after an early stop, so crossings left open by the break still yield their
  // minima; a failed step returns before this point.
  if (!open_crossings.empty()) take(events::open_crossing_minima(open_crossings));
  return Unit{};
}

// The sensitivity and Lyapunov series over the cached step states (every
// stride-th, counted over both legs) and their threshold events; a series
// already present is replaced.
template <int N>
void scan_cached_states(const std::vector<IntegrationState<quennic::Jet1<N>>>& cached, const PipelineInputs& in,
                        const DiagnosticsConfig& config, OrbitPropagation& record) {
  // Must be at least 1: zero would divide by zero in the reservation and keep the loop from
  // advancing.
  const std::uint64_t stride = diagnostics_stride(config);
  std::vector<DiagnosticSample> series;
  series.reserve(cached.size() / stride + 1);
  // Ten cached states with a stride of 4 give samples 0, 4 and 8, which fits the 10 / 4 + 1 = 3
  // places reserved.
  for (std::size_t i = 0; i < cached.size(); i += stride) {
    const DiagnosticSample sample =
        first_order_diagnostic_sample(state_transition_matrix(cached[i]), cached[i].t, in.t0, config);
    record_diagnostic_sample(sample, config, in.orbit_id, in.object_id, series, record.events);
  }
  record.diagnostics = std::move(series);
}

}  // namespace first_order_detail

// Sets up what both legs share, runs them, then builds the diagnostics and the trajectory from
// what they collected. A failed leg returns before those last two stages, so neither is produced
// for that orbit.
template <int N>
Result<Unit, PropagationError> run_first_order_pipeline(const PipelineInputs& in, const FirstOrderCovariance<N>& cov,
                                                        PropagationContext& context, const PropagationConfig& config,
                                                        OrbitAccumulators& out) {
  using J = quennic::Jet1<N>;
  namespace fd = first_order_detail;
  // A named object, so the solved columns stay seeded until the function returns, on the error
  // path too; the legs and the trajectory construction both run within its lifetime.
  const SolvedColumnsScope columns(context, cov.layout);
  const IntegratorConfig integration = config.integration.with_replacements();
  DriverOptions options = run_limits(integration);
  options.record_states = in.diagnostic_series;
  // The ephemeris and radar generators read the trajectory of every orbit,
  // dense output or not.
  const bool dense = integration.dense_output || config.events.dense_output || config.internal_trajectory;
  options.keep_segments = dense;
  DenseSegmentStore<J> store(integration.max_dense_steps);
  std::vector<IntegrationState<J>> cached;
  out.record.wide_borders.reserve(out.record.wide_borders.size() + in.forward.size() + in.backward.size());
  // Both counters start at the present list sizes, so entries already in the record before this
  // run are not counted as new by the stop check.
  std::size_t seen_events = out.record.events.size();
  std::size_t seen_approaches = out.record.close_approaches.size();
  fd::Leg<N> leg{in, cov, context, config, integration, options, store, cached, out, seen_events, seen_approaches};

  auto legs = run_both_legs(in, out, [&leg](const std::vector<double>& t, bool backward) {
    return fd::run_leg(leg, t, backward);
  });
  if (!legs.ok()) return legs;

  // Waits for both legs because the stride counts through their cached states as one sequence.
  if (in.diagnostic_series && !cached.empty()) fd::scan_cached_states<N>(cached, in, config.diagnostics, out.record);

  if (dense && !store.segments.empty()) {
    DenseTrajectory<J> jets = DenseTrajectory<J>::from_segments(std::move(store));
    OrbitTrajectory trajectory;
    // The plain copy has to be made first, because `jets` is moved into the observable trajectory
    // below.
    trajectory.plain = jets.to_plain();
    if constexpr (N == 6) {
      trajectory.observable = make_observable_trajectory(std::move(jets), context, cov.joint);
    } else {
      // Undoes the narrowing done in run_block, as this overload is given a 17x17 joint: for N =
      // 9, rows and columns 9 to 16 stay zero.
      Matrix17 joint{};
      for (int i = 0; i < N; ++i) {
        for (int k = 0; k < N; ++k) joint[i][k] = cov.joint[i][k];
      }
      trajectory.observable = make_observable_trajectory<N>(std::move(jets), context, joint);
    }
    out.record.trajectory = std::move(trajectory);
  }
  return Unit{};
}

}  // namespace trelline
