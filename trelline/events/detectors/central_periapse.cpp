/*
 * Reports the closest approach to the origin of integration by watching the sign of r . v, which
 * is negative while the distance shrinks and positive while it grows. evaluate_into keeps the last
 * value in the detector state and, on the sign change that marks a minimum, passes both values to
 * bisect_periapsis to find the point within the step.
 */
#include "trelline/events/detectors/central_periapse.hpp"
#include "quennic/directional_jet_types.hpp"

namespace trelline::events::detectors::central_periapse {

template <class T>
void CentralPeriapse<T>::evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) {
  CentralPeriapseState& s = state_as<CentralPeriapseState>(state);
  const IntegrationState<T>& now = *context.current_state;
  double rate = 0.0;
  for (int k = 0; k < 3; ++k) rate += quennic::value(now.position[k]) * quennic::value(now.velocity[k]);
  // The first call has nothing to compare with, so it just records.
  if (!s.initialised) {
    s.previous_rate = rate;
    s.initialised = true;
    return;
  }
  // Running backward in time, the object is met outbound first, so the signs swap: forward, rates
  // of -0.2 then 0.1 mark a periapsis; backward, 0.1 then -0.2 do. The opposite change is an
  // apoapsis and is passed over. Zero sits with the positive side, so a rate of exactly 0 at a
  // step end is not counted in two steps.
  const bool periapsis = context.direction >= 0.0 ? (s.previous_rate < 0.0 && rate >= 0.0)
                                                  : (s.previous_rate >= 0.0 && rate < 0.0);
  if (!periapsis) {
    s.previous_rate = rate;
    return;
  }
  // Measured from the origin itself, so the search always yields a point.
  const TrialPoint p = *bisect_periapsis(*context.segment, nullptr, nullptr, s.previous_rate, rate);
  // Updated after the search, which still needs the rate from the start of the step.
  s.previous_rate = rate;
  DetectedEvent<T> e;
  e.kind = EventKind::CentralPeriapse;
  e.t = p.t;
  e.body = context.origin;
  e.distance_au = p.distance;
  out.add_event(std::move(e));
}

#define TRELLINE_INSTANTIATE_CENTRAL_PERIAPSE(T) template class CentralPeriapse<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_CENTRAL_PERIAPSE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_CENTRAL_PERIAPSE)
#undef TRELLINE_INSTANTIATE_CENTRAL_PERIAPSE

}  // namespace trelline::events::detectors::central_periapse

namespace trelline::events {

template <class T>
std::unique_ptr<EventDetector<T>> make_central_periapse() {
  return std::make_unique<detectors::central_periapse::CentralPeriapse<T>>();
}

#define TRELLINE_INSTANTIATE_MAKE_CENTRAL_PERIAPSE(T) \
  template std::unique_ptr<EventDetector<T>> make_central_periapse<T>();
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_MAKE_CENTRAL_PERIAPSE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_MAKE_CENTRAL_PERIAPSE)
#undef TRELLINE_INSTANTIATE_MAKE_CENTRAL_PERIAPSE

}  // namespace trelline::events
