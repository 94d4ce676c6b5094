#include "trelline/events/detectors/origin_switch_zone.hpp"
#include "quennic/directional_jet_types.hpp"

#include <algorithm>
#include <cmath>

namespace trelline::events::detectors::origin_switch_zone {

namespace {
namespace TARSEL_UNITY_ID {
// The squared distance: the comparison needs only GM / d^2, and the
// three-argument hypot's rescaling costs several divisions at every step
// end for every body. Distances of the solar system are far from the
// squares' overflow and underflow.
double squared_distance_to(const std::array<double, 3>& object, const std::array<double, 6>& body) {
  const double dx = object[0] - body[0], dy = object[1] - body[1], dz = object[2] - body[2];
  return dx * dx + dy * dy + dz * dz;
}
}  // namespace TARSEL_UNITY_ID
}  // namespace

template <class T>
void OriginSwitchZone<T>::evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) {
  OriginSwitchZoneState& s = state_as<OriginSwitchZoneState>(state);
  const double t = context.t;
  const auto body_state = context.bodies.state(body_.origin, t);
  if (!body_state) return;
  const auto body_gm = context.bodies.gm(body_.origin);
  if (!body_gm) return;
  // The comparison centre: the current origin when it is another body,
  // else the parent, with the barycentre compared as the Sun.
  Origin centre = parent_;
  if (context.origin != Origin::ssb() && context.origin != body_.origin) {
    centre = context.origin;
  } else if (centre == Origin::ssb()) {
    centre = Origin::sun();
  }
  const auto centre_state = context.bodies.state(centre, t);
  if (!centre_state) return;
  const auto centre_gm = context.bodies.gm(centre);
  if (!centre_gm) return;

  const IntegrationState<T>& now = *context.current_state;
  const std::array<double, 3> r{quennic::value(now.position[0]), quennic::value(now.position[1]),
                                quennic::value(now.position[2])};
  const double d2_s = TARSEL_UNITY_ID::squared_distance_to(r, *body_state);
  const double d2_p = TARSEL_UNITY_ID::squared_distance_to(r, *centre_state);
  if (!std::isfinite(d2_s) || d2_s == 0.0 || !std::isfinite(d2_p) || d2_p == 0.0) return;
  const double a_s = *body_gm / d2_s;
  const double a_p = *centre_gm / d2_p;
  if (a_s > kDominanceCut * a_p) return;
  if (!s.inside && a_s > (1.0 + hysteresis_) * a_p) {
    s.inside = true;
    out.request_switch(body_.origin);
    return;
  }
  if (s.inside && a_s < std::max(1.0 - hysteresis_, kLeaveFactorFloor) * a_p) {
    s.inside = false;
    out.request_switch(parent_);
  }
}

#define TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE(T) template class OriginSwitchZone<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE)
#undef TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE

}  // namespace trelline::events::detectors::origin_switch_zone
