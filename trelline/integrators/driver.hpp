// The integration driver: carries one run's state from its epoch to a target
// epoch in adaptive steps, each cut to the target and to the next thrust
// switching edge, hands every accepted step to the run's event detectors,
// records their events and moves the integration origin when a detector
// asks. Pipelines call it once per output epoch on the same run, so the
// stepper history, the detector states and the origin carry over.
//
// An origin switch re-expresses the state relative to the new origin,
// recomputes its acceleration there and clears the stepper history, so the
// next step starts like a run's first.
//
// NOTE: the clock of a run is the MJD TDB itself (about 5e4 days), whose
// doubles are 2^-37 days (0.6 us) apart, while a step carries the state by
// its full length. Were a step of any length taken, each step end t + dt
// would round by up to half that spacing and the clock would wander from
// the state it labels: over the few thousand steps of ten years about
// 1e-10 days, 0.1-0.4 m along a main-belt track, whatever the tolerance.
// So the driver takes the longest step no longer than the one asked for
// whose end t + dt is a double (step_to_representable_end): the step is
// shorter by less than the spacing, the end is exact and the state and its
// clock agree however many steps are summed. A step cut to the target
// epoch is the difference of two nearby doubles, exact already, so the
// target is hit exactly. Where the spacing exceeds the asked step, the
// step is one spacing long and the controller's floor rises to it, so
// such a step stands instead of being retried forever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelline/events/system.hpp"
#include "trelline/integrators/integrator.hpp"

namespace trelline {

struct DriverOptions {
  std::optional<double> wall_time_limit_s;  // of this call, seconds
  std::optional<std::uint64_t> max_collected_segments;
  bool record_states = false;  // keep the start state and every step's end state
  bool keep_segments = false;  // keep every accepted step's dense segment
  // End the call after the first step in which the object crossed a body's
  // surface (an "impact" event), short of the target: the state is that
  // step's end. What follows a hit is the point mass falling through the
  // body, which has no meaning and can take more steps than the run allows.
  bool stop_at_impact = false;
};

template <class T>
struct IntegrationOutput {
  IntegrationState<T> state;  // at the target epoch
  std::vector<events::DetectedEvent<T>> events;  // every kind but "periapsis", labelled
  std::vector<events::DetectedEvent<T>> close_approaches;  // "periapsis" records, labelled
  std::optional<std::vector<IntegrationState<T>>> states;
  // One per accepted step, each with the origin in force during the step.
  std::optional<std::vector<DenseSegment<T>>> segments;
  std::uint64_t steps = 0;        // accepted steps of this call
  std::uint64_t evaluations = 0;  // the integrator's counter over the whole run
};

// Stamps the labels into the event (and its close-approach record) and files
// it: close-approach records ("periapsis") in close_approaches, every other
// kind in events.
template <class T>
void record_event(events::DetectedEvent<T> event, const std::string& orbit_id,
                  const std::optional<std::string>& object_id, std::vector<events::DetectedEvent<T>>& events,
                  std::vector<events::DetectedEvent<T>>& close_approaches) {
  event.orbit_id = orbit_id;
  event.object_id = object_id;
  if (event.close_approach) {
    event.close_approach->orbit_id = orbit_id;
    event.close_approach->object_id = object_id;
  }
  if (event.kind == events::EventKind::Periapsis) {
    close_approaches.push_back(std::move(event));
  } else {
    events.push_back(std::move(event));
  }
}

// Prints "[switch_origin] t = {t, 6 decimals} MJD: {old} -> {new}" to
// standard error when SWITCH_TRACE is set and not empty (read at every
// call); the old origin reads "SSB" when it is the barycentre.
void trace_origin_switch(const Origin& old_origin, const Origin& new_origin, double t);

// Moves the integration origin of the state and the model to new_origin.
// Without the new origin's state the call fails with MissingBodyState; when
// the acceleration about the new origin fails, with ForceModel. Either way
// state, model origin and integrator are left as they were.
template <class T, class F>
  requires ForceModel<F, T>
Result<Unit, IntegrationError> switch_origin(IntegrationState<T>& state, F& model, Integrator<T>& integrator,
                                             const Origin& new_origin);

// From `state` (at the run's current epoch) to t_target; see the file
// comment.
template <class T, class F>
  requires ForceModel<F, T>
Result<IntegrationOutput<T>, IntegrationError> integrate_adaptive(IntegrationRun<T>& run,
                                                                  const IntegrationState<T>& state, F& model,
                                                                  const DriverOptions& options, double t_target);

#define TRELLINE_DECLARE_DRIVER(T)                                                                              \
  extern template Result<Unit, IntegrationError> switch_origin<T, PropagationContext>(                          \
      IntegrationState<T>&, PropagationContext&, Integrator<T>&, const Origin&);                                \
  extern template Result<IntegrationOutput<T>, IntegrationError> integrate_adaptive<T, PropagationContext>(     \
      IntegrationRun<T>&, const IntegrationState<T>&, PropagationContext&, const DriverOptions&, double);
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_DRIVER)
#undef TRELLINE_DECLARE_DRIVER

}  // namespace trelline
