// The body of the second- and third-order pipelines, included only by the
// translation unit that instantiates them (see higher_order.hpp).
#pragma once

#include <cmath>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "trelline/events/surface_entries.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/propagation/bifurcation.hpp"
#include "trelline/propagation/diagnostics_scan.hpp"
#include "trelline/propagation/higher_order.hpp"
#include "trelline/propagation/higher_order_approaches.hpp"
#include "trelline/propagation/higher_order_output.hpp"
#include "trelline/propagation/wide_columns.hpp"

namespace trelline {

namespace higher_order_detail {

template <class J>
inline constexpr int kOrder = quennic::JetTraits<J>::order;
template <class J>
inline constexpr int kVariables = quennic::JetTraits<J>::n;
// The six-variable second-order run is the one with the extra products:
// the jet segments themselves, the kept step states and their diagnostics.
template <class J>
inline constexpr bool kKeepsJets = std::is_same_v<J, quennic::Jet2<6>>;
// The nine-variable second-order run has no fold and cusp check.
template <class J>
inline constexpr bool kChecksBifurcations = !std::is_same_v<J, quennic::Jet2<9>>;

template <class J>
using Reduced = typename FirstOrderOf<J>::type;

// What one leg needs besides its epochs.
template <class J>
struct Leg {
  static constexpr int N = kVariables<J>;
  const PipelineInputs& in;
  const HigherOrderCovariance<N>& cov;
  const HigherOrderImpactInputs<N>& impacts;
  PropagationContext& context;
  const PropagationConfig& config;
  const IntegratorConfig& integration;
  const DriverOptions& options;
  DenseSegmentStore<Reduced<J>>& reduced;
  // The jet segments themselves; used by the six-variable second-order run
  // only.
  DenseSegmentStore<J>& jets;
  TrajectorySamples& samples;
  HigherOrderOutput& output;  // one per call, on the heap
  OrbitAccumulators& out;
  std::size_t& seen_events;
  std::size_t& seen_approaches;
};

// The record of the current state: row, sensitivity row.
template <class J>
void record_epoch(Leg<J>& leg, const IntegrationState<J>& state) {
  OrbitPropagation& record = leg.out.record;
  const CartesianCoordinatesT<J> jet = labelled_state(state, leg.config.frame, leg.context);
  HigherOrderOutput& o = leg.output;
  if constexpr (std::is_same_v<J, quennic::Jet2<6>>) {
    second_order_output(o, jet, leg.cov.joint);
  }
#if QUENNIC_ALL_JET_TYPES
  if constexpr (std::is_same_v<J, quennic::Jet2<9>>) second_order_step_output(o, jet, leg.cov.joint);
  if constexpr (std::is_same_v<J, quennic::Jet3<6>>) third_order_output(o, jet, leg.cov.joint);
  if constexpr (std::is_same_v<J, quennic::Jet3<9>>) third_order_output_wide(o, jet, leg.cov.joint);
#endif

  StateRow row;
  row.orbit_id = leg.in.orbit_id;
  row.coordinates = recenter_output_state(o.state, leg.context);
  row.covariance = o.covariance;
  const double epoch = row.mjd_tdb();
  if constexpr (kVariables<J> == 9) {
    const std::array<double, 27> cross = state_param_cross_covariance(o.wide_jacobian, leg.cov.joint);
    ExtendedCovariance extended;
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 3; ++k) extended.cross[i][k] = cross[3 * i + k];
    }
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) extended.params[a][b] = cross[18 + 3 * a + b];
    }
    row.extended_covariance = extended;
  }
  record.results.push_back(std::move(row));

  SensitivityRows& chain = record.sensitivity;
  if constexpr (kOrder<J> == 2 && kVariables<J> == 6) {
    chain.push_second_order(epoch, o.stm, o.stt);
  } else if constexpr (kOrder<J> == 2) {
    chain.push_second_order_wide(epoch, o.stm, o.wide_jacobian, o.stt, o.wide_stt);
  } else if constexpr (kVariables<J> == 6) {
    chain.push_third_order(epoch, o.stm, o.stt, o.stt3);
  } else {
    chain.push_third_order_wide(epoch, o.stm, o.wide_jacobian, o.stt, o.wide_stt, o.stt3, o.wide_stt3);
  }
}

template <class J>
Result<Unit, PropagationError> run_leg(Leg<J>& leg, const std::vector<double>& targets, bool backward) {
  const PipelineInputs& in = leg.in;
  OrbitPropagation& record = leg.out.record;
  // The integrator of a jet run holds several hundred jets: on the heap,
  // built there directly (a new-expression takes the returned value without
  // a temporary, which make_unique's forwarding would put on this frame).
  std::unique_ptr<IntegrationRun<J>> run(new IntegrationRun<J>(leg.integration.template for_orbit<J>(
      {in.start.x, in.start.y, in.start.z}, {in.start.vx, in.start.vy, in.start.vz})));
  run->set_labels(in.orbit_id, in.object_id);
  RunSetupConfig setup = run_setup_config(leg.config, leg.integration);
  setup.event_detectors = true;  // the second-order approaches are read from the detectors in any case
  run->setup(leg.context, setup);
  // Partial k of component k is 1; A1..A3 (variables 6..8) enter through
  // the force model's seeded columns and start at zero.
  const Vec3<J> r0{J::variable(in.start.x, 0), J::variable(in.start.y, 1), J::variable(in.start.z, 2)};
  const Vec3<J> v0{J::variable(in.start.vx, 3), J::variable(in.start.vy, 4), J::variable(in.start.vz, 5)};
  auto first = evaluate_force_model<J>(in.start.t, r0, v0, leg.context);
  if (!first.ok()) return err(PropagationError::integration(in.orbit_id, first.error()));
  auto state = std::make_unique<IntegrationState<J>>(std::move(first).value());

  // The closest approaches of one driver call, or of the crossings still
  // open at the end, to records.
  const auto take = [&](std::vector<events::DetectedCloseApproach<J>>&& approaches) {
    if constexpr (kChecksBifurcations<J>) {
      bifurcation_diagnostics<J>(approaches, leg.impacts.request.bodies, in.orbit_id, in.object_id,
                                 leg.config.diagnostics.bifurcations, record.bifurcations, record.events);
    }
    record_close_approaches<J>(std::move(approaches), leg.impacts, leg.context, leg.config, record.close_approaches,
                               record.possible_impacts, record.mixtures);
  };
  // Surface crossings whose minimum inside the body is still to come.
  std::vector<events::DetectedEvent<J>> open_crossings;
  for (const double& t : targets) {
    // A backward epoch at the current one still goes to the integrator,
    // which returns the state at once.
    const bool coincident = !backward && std::fabs(t - state->t) < kTargetCoincidence;
    if (!coincident) {
      auto step = integrate_adaptive(*run, *state, leg.context, leg.options, t);
      if (!step.ok()) return err(PropagationError::from_integration_failure(in.orbit_id, std::move(step).error()));
      IntegrationOutput<J>& o = step.value();
      step_records_to_output(o.events, record.events);
      std::vector<events::DetectedCloseApproach<J>> approaches;
      approaches.reserve(o.close_approaches.size());
      for (events::DetectedEvent<J>& e : o.close_approaches) {
        if (e.close_approach) approaches.push_back(std::move(*e.close_approach));
      }
      o.close_approaches.clear();
      events::attach_surface_entries(o.events, approaches, open_crossings, &t == &targets.back());
      take(std::move(approaches));
      if (o.segments) {
        // Reduced as they arrive and released at once: a jet segment of a
        // higher order is many times the size of its reduction.
        for (DenseSegment<J>& s : *o.segments) {
          const double start = s.t_start(), h = s.step();
          retain_dense_segment(leg.reduced, s.to_first_order(), start, h);
          if constexpr (kKeepsJets<J>) {
            retain_dense_segment(leg.jets, std::move(s), start, h);
          } else {
            DenseSegment<J> released = std::move(s);
          }
        }
        o.segments.reset();
      }
      if constexpr (kKeepsJets<J>) {
        if (o.states) leg.samples.append(*o.states);
      }
      *state = std::move(o.state);
    }
    record_epoch(leg, *state);

    if (!coincident && leg.out.stop &&
        observe_and_check_stop(*leg.out.stop, record, leg.seen_events, leg.seen_approaches, backward)) {
      break;
    }
  }
  if (!open_crossings.empty()) take(events::open_crossing_minima(open_crossings));
  return Unit{};
}

}  // namespace higher_order_detail

template <class J>
Result<Unit, PropagationError> run_higher_order_pipeline(const PipelineInputs& in,
                                                         const HigherOrderCovariance<quennic::JetTraits<J>::n>& cov,
                                                         PropagationContext& context,
                                                         const PropagationConfig& config, OrbitAccumulators& out) {
  namespace hd = higher_order_detail;
  constexpr int N = hd::kVariables<J>;
  using R = hd::Reduced<J>;
  const SolvedColumnsScope columns(context, cov.layout);
  const IntegratorConfig integration = config.integration.with_replacements();
  DriverOptions options = run_limits(integration);
  options.record_states = hd::kKeepsJets<J> && in.diagnostic_series;
  // The ephemeris and radar generators read the trajectory of every orbit,
  // dense output or not.
  const bool dense = integration.dense_output || config.events.dense_output || config.internal_trajectory;
  options.keep_segments = dense;
  DenseSegmentStore<R> reduced(integration.max_dense_steps);
  DenseSegmentStore<J> jets(integration.max_dense_steps);
  TrajectorySamples samples;
  auto output = std::make_unique<HigherOrderOutput>();

  HigherOrderImpactInputs<N> impacts;
  impacts.request = CloseApproachRequest{config.events.body_filter_naif, in.orbit_id, in.object_id};
  impacts.joint = cov.joint;
  impacts.initial = in.start;
  impacts.state_covariance = cov.state_covariance;

  std::size_t seen_events = out.record.events.size();
  std::size_t seen_approaches = out.record.close_approaches.size();
  hd::Leg<J> leg{in,       cov,  impacts, context, config, integration, options, reduced, jets,
                 samples, *output, out,   seen_events, seen_approaches};

  auto legs = run_both_legs(in, out, [&leg](const std::vector<double>& t, bool backward) {
    return hd::run_leg(leg, t, backward);
  });
  if (!legs.ok()) return legs;

  if constexpr (hd::kKeepsJets<J>) {
    if (in.diagnostic_series && !samples.samples.empty()) {
      DiagnosticsScan scan = scan_trajectory_diagnostics(samples.samples, cov.state_covariance, in.orbit_id, in.t0,
                                                         in.object_id, config.diagnostics);
      out.record.diagnostics = std::move(scan.series);
      extend(out.record.events, std::move(scan.events));
    }
  }

  if (dense && !reduced.segments.empty()) {
    std::optional<DenseTrajectory<quennic::Jet2<6>>> second_order;
    if constexpr (hd::kKeepsJets<J>) {
      if (!jets.segments.empty()) second_order = DenseTrajectory<J>::from_segments(std::move(jets));
    }
    out.record.trajectory =
        OrbitTrajectory::from_first_order_segments<N>(std::move(reduced), cov.joint, std::move(second_order), context);
  }
  return Unit{};
}

}  // namespace trelline
