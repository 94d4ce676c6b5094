// The definitions of driver.hpp, for the translation units that instantiate
// them.
#pragma once

#include <chrono>
#include <cmath>

#include "trelline/integrators/driver.hpp"
#include "trelline/integrators/dop853_impl.hpp"
#include "trelline/integrators/gauss_radau_15_impl.hpp"

namespace trelline {

template <class T, class F>
  requires ForceModel<F, T>
Result<Unit, IntegrationError> switch_origin(IntegrationState<T>& state, F& model, Integrator<T>& integrator,
                                             const Origin& new_origin) {
  const auto b = model.body_state_relative_to_origin(new_origin, state.t);
  if (!b) return err(IntegrationError::missing_body_state(new_origin.naif_id(), state.t));
  Vec3<T> position = state.position;
  Vec3<T> velocity = state.velocity;
  for (int k = 0; k < 3; ++k) {
    position[k] -= (*b)[k];
    velocity[k] -= (*b)[k + 3];
  }
  // The acceleration about the new origin needs the model's origin moved
  // first; nothing is committed until it succeeded, so a failed switch
  // leaves the run as after its last accepted step.
  const Origin old_origin = model.origin();
  model.set_origin(new_origin);
  auto a = model.template acceleration<T>(position, velocity, state.t);
  if (!a.ok()) {
    model.set_origin(old_origin);
    return err(IntegrationError::force_model(std::move(a).error()));
  }
  state.position = position;
  state.velocity = velocity;
  state.acceleration = a.value();
  integrator.clear_history();
  return Unit{};
}

namespace driver_detail {
// Seconds since `start` on the monotonic clock, 0 should it read earlier.
inline double elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0.0;
  return std::chrono::duration<double>(now - start).count();
}

// The signed step from t that the driver takes for a proposed step s in
// the direction d (+1 or -1): the longest one not longer than s whose end
// t + step is a double, or the distance to the next double past t in that
// direction when s is shorter than that. With |s| <= |t|, as for any step
// from an MJD epoch, the difference of the rounded end and t is exact
// (Fast2Sum), so t + step is that end.
inline double step_to_representable_end(double t, double s, double d) {
  const double end = t + s;
  double step = end - t;
  if (std::fabs(step) > std::fabs(s)) step = std::nextafter(end, t) - t;
  if (step == 0.0) step = std::nextafter(t, d * HUGE_VAL) - t;
  return step;
}
}  // namespace driver_detail

template <class T, class F>
  requires ForceModel<F, T>
Result<IntegrationOutput<T>, IntegrationError> integrate_adaptive(IntegrationRun<T>& run,
                                                                  const IntegrationState<T>& start, F& model,
                                                                  const DriverOptions& options, double t_target) {
  if (!run.central_periapse_attached) {
    run.registry.attach_central_periapse(model, 0, events::integration_frame(model));
    run.central_periapse_attached = true;
  }
  const std::string orbit_id = run.orbit_id;
  const std::optional<std::string> object_id = run.object_id;
  IntegrationOutput<T> out;
  out.state = start;
  if (options.record_states) out.states.emplace().push_back(start);
  if (options.keep_segments) out.segments.emplace();
  const auto clock_start = std::chrono::steady_clock::now();

  IntegrationState<T>& state = out.state;
  Integrator<T>& integrator = run.integrator;
  const double d = t_target > state.t ? 1.0 : -1.0;
  double h = std::fabs(integrator.first_step());
  // One outcome per detector, made once per call; each step resets and
  // refills them, so their event storage outlives the steps.
  std::vector<events::DetectorOutcome<T>> outcomes(run.registry.size());
  // Every step end's detectors share one memo of body states, opened anew
  // at each step end.
  events::BodyStateMemo memo;
  events::BodyQueries bodies = events::BodyQueries::of(model);
  bodies.memo = &memo;
  IntegrationState<T> previous;
  std::optional<DenseSegment<T>> gr15_step_segment;
  bool hit = false;  // an "impact" event has been recorded

  while ((t_target - state.t) * d > 1e-15) {
    if (options.wall_time_limit_s) {
      const double elapsed = driver_detail::elapsed_since(clock_start);
      if (elapsed > *options.wall_time_limit_s) {
        return err(
            IntegrationError::wall_time_exceeded(elapsed, *options.wall_time_limit_s, out.steps, state.t, t_target));
      }
    }
    if (out.steps >= integrator.max_steps()) {
      return err(IntegrationError::max_steps_exceeded(out.steps, state.t, t_target));
    }
    const std::optional<double> boundary = model.next_switching_boundary(state.t, d >= 0.0 ? 1 : -1);
    const std::array<double, 3> r{quennic::value(state.position[0]), quennic::value(state.position[1]),
                                  quennic::value(state.position[2])};
    const double tau = model.encounter_timescale(r, state.t).value_or(0.0);

    double s = d * h;
    if (std::fabs(t_target - state.t) < std::fabs(s)) s = t_target - state.t;
    if (boundary && *boundary > 0.0 && *boundary < std::fabs(s)) s = d * *boundary;
    const double asked = s;
    s = driver_detail::step_to_representable_end(state.t, s, d);
    // A step lengthened to one spacing of the clock is the shortest there
    // is: the floor rises to it so that the controller keeps it.
    const double floor = std::fabs(s) > std::fabs(asked) ? std::fmax(tau, std::fabs(s)) : tau;

    auto step = integrator.step_adaptive(state, model, s, floor);
    if (!step.ok()) return err(std::move(step).error());
    StepOutcome<T>& outcome = step.value();
    if (!outcome.accepted()) {
      h = outcome.dt_retry;
      continue;
    }
    h = outcome.dt_next;

    // The step's segment: the DOP853 record's own, or the GR15 one built
    // from its history (inline, no allocation).
    const DenseSegment<T>* segment = nullptr;
    if (Gr15Integrator<T>* g = integrator.gr15()) {
      gr15_step_segment = gr15_segment(*g);
      if (gr15_step_segment) segment = &*gr15_step_segment;
    } else if (Dop853Integrator<T>* k = integrator.dop853()) {
      if (k->last_dense) segment = &*k->last_dense;
    }
    if (segment == nullptr) throw FatalError("step_adaptive accepted; last_dense must be Some");

    if (options.keep_segments) {
      if (options.max_collected_segments && out.segments->size() >= *options.max_collected_segments) {
        return err(IntegrationError::max_steps_exceeded(out.segments->size(), state.t, t_target));
      }
      out.segments->push_back(*segment);
      const Origin& o = model.origin();
      out.segments->back().set_central_body(o == Origin::ssb() ? std::nullopt : std::optional<Origin>(o));
    }

    previous = state;
    state = outcome.state;

    if (!run.registry.empty()) {
      events::EventContext<T> ctx;
      ctx.origin = model.origin();
      ctx.previous_state = &previous;
      ctx.current_state = &state;
      ctx.segment = segment;
      ctx.bodies = bodies;
      ctx.step_outcomes = &outcomes;
      ctx.t_previous = previous.t;
      ctx.t = state.t;
      ctx.direction = d;
      ctx.encounter_timescale = tau;
      run.registry.evaluate_step_end(ctx, outcomes);
      for (events::DetectorOutcome<T>& o : outcomes) {
        using Kind = typename events::DetectorOutcome<T>::Kind;
        if (o.kind == Kind::Event || o.kind == Kind::Events) {
          for (auto& e : o.events) {
            hit = hit || e.kind == events::EventKind::Impact;
            record_event(std::move(e), orbit_id, object_id, out.events, out.close_approaches);
          }
        } else if (o.kind == Kind::SwitchOrigin) {
          trace_origin_switch(model.origin(), o.new_origin, state.t);
          auto switched = switch_origin(state, model, integrator, o.new_origin);
          if (!switched.ok()) return err(std::move(switched).error());
        }
      }
    }
    if (options.record_states) out.states->push_back(state);
    ++out.steps;
    if (hit && options.stop_at_impact) break;
  }
  out.evaluations = integrator.evaluations();
  return out;
}

}  // namespace trelline
