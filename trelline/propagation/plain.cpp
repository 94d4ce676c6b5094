/*
 * Propagates one orbit in plain doubles and turns the requested epochs into rows. Both legs work
 * through one Leg of references, so rows, events, dense segments and the stop condition's scan
 * positions accumulate in the same places. Within a leg the state is carried from target to
 * target, and a step's records are appended before the stop check reads them. The stored segments
 * become a trajectory only after both legs have succeeded.
 */
#include "trelline/propagation/plain.hpp"

#include <cmath>
#include <span>

#include "trelline/events/close_approach.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"

namespace trelline {

namespace {

// What one leg needs besides its epochs.
struct Leg {
  const PipelineInputs& in;
  PropagationContext& context;
  const PropagationConfig& config;
  const IntegratorConfig& integration;
  const DriverOptions& options;
  DenseSegmentStore<double>& store;
  OrbitAccumulators& out;
  // Where the stop condition's view of the event and close-approach lists
  // ends; both legs feed one condition.
  std::size_t& seen_events;
  std::size_t& seen_approaches;
};

Result<Unit, PropagationError> run_leg(Leg& leg, const std::vector<double>& targets, bool backward) {
  const PipelineInputs& in = leg.in;
  OrbitPropagation& record = leg.out.record;
  IntegrationRun<double> run =
      leg.integration.for_orbit<double>({in.start.x, in.start.y, in.start.z}, {in.start.vx, in.start.vy, in.start.vz});
  run.set_labels(in.orbit_id, in.object_id);
  run.setup(leg.context, run_setup_config(leg.config, leg.integration));
  // Each leg starts again from in.start, so the backward leg does not depend on where the forward
  // one ended.
  auto first = evaluate_force_model<double>(in.start.t, {in.start.x, in.start.y, in.start.z},
                                            {in.start.vx, in.start.vy, in.start.vz}, leg.context);
  if (!first.ok()) return err(PropagationError::integration(in.orbit_id, first.error()));
  IntegrationState<double> state = first.value();

  const CloseApproachRequest request{leg.config.events.body_filter_naif, in.orbit_id, in.object_id};
  for (double t : targets) {
    // Near MJD 53040 neighbouring doubles lie about 7e-12 apart, so this tolerance amounts to
    // equality there. A target equal to state.t, such as the start epoch, gets its row from the
    // state already held.
    if (!(std::fabs(t - state.t) < kTargetCoincidence)) {
      auto step = integrate_adaptive(run, state, leg.context, leg.options, t);
      if (!step.ok()) return err(PropagationError::from_integration_failure(in.orbit_id, std::move(step).error()));
      IntegrationOutput<double>& o = step.value();
      step_records_to_output(o.events, record.events);
      std::vector<events::DetectedCloseApproach<double>> approaches;
      approaches.reserve(o.close_approaches.size());
      for (events::DetectedEvent<double>& e : o.close_approaches) {
        if (e.close_approach) approaches.push_back(std::move(*e.close_approach));
      }
      for (CloseApproachRecord& row : collect_close_approaches(request, std::move(approaches))) {
        record.close_approaches.push_back(std::move(row));
      }
      if (o.segments) {
        for (DenseSegment<double>& s : *o.segments) {
          // Both values are read before the call because s is moved in the same argument list,
          // whose evaluation order is not fixed.
          const double start = s.t_start(), h = s.step();
          retain_dense_segment(leg.store, std::move(s), start, h);
        }
      }
      // The state outlives this block, while o refers into step, which ends with it.
      state = o.state;
    }
    const CartesianCoordinates c = labelled_state(state, leg.config.frame, leg.context);
    StateRow row;
    row.orbit_id = in.orbit_id;
    row.coordinates = recenter_output_state(c, leg.context);
    // The epoch is taken before the row is moved away.
    const double epoch = row.mjd_tdb();
    record.results.push_back(std::move(row));
    record.sensitivity.push_placeholder(epoch);

    if (leg.out.stop &&
        observe_and_check_stop(*leg.out.stop, record, leg.seen_events, leg.seen_approaches, backward)) {
      // The row of the stopping epoch is already stored: with targets 10, 20, 30 and a stop seen
      // at 20, the leg leaves rows for 10 and 20 only.
      break;
    }
  }
  return Unit{};
}

}  // namespace

Result<Unit, PropagationError> run_plain_pipeline(const PipelineInputs& in, PropagationContext& context,
                                                  const PropagationConfig& config, OrbitAccumulators& out) {
  const IntegratorConfig integration = config.integration.with_replacements();
  DriverOptions options = run_limits(integration);
  // Encounter sampling reads the trajectory, and the ephemeris and radar
  // generators read it for every orbit, dense output or not.
  options.keep_segments = integration.dense_output || integration.cache_integrator_steps ||
                         config.events.dense_output || config.internal_trajectory;
  DenseSegmentStore<double> store(integration.max_dense_steps);
  // Starting at the lists' current ends keeps records already in the accumulators from reaching
  // the stop condition.
  std::size_t seen_events = out.record.events.size();
  std::size_t seen_approaches = out.record.close_approaches.size();
  Leg leg{in, context, config, integration, options, store, out, seen_events, seen_approaches};

  auto legs = run_both_legs(in, out, [&leg](const std::vector<double>& t, bool backward) {
    return run_leg(leg, t, backward);
  });
  // After a failure, whatever the legs appended stays in out, but no trajectory is set.
  if (!legs.ok()) return legs;

  // The store stays empty when no target needed a step, for example when the start epoch is the
  // only one; the record's trajectory is then left as it was.
  if (options.keep_segments && !store.segments.empty()) {
    OrbitTrajectory trajectory;
    trajectory.plain = DenseTrajectory<double>::from_segments(std::move(store));
    out.record.trajectory = std::move(trajectory);
  }
  return Unit{};
}

}  // namespace trelline
