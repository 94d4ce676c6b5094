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

double speed_of(const std::array<double, 6>& state) {
  return std::sqrt(state[3] * state[3] + state[4] * state[4] + state[5] * state[5]);
}

// The body's shell about the Sun from their states relative to the
// barycentre and mu = GM_body + GM_Sun (au^3/day^2): none when the Sun is
// not where kSunWander has it or the osculating orbit about the Sun is not
// an ellipse of eccentricity below kShellEccentricity.
void set_shell(FarWindow& w, const std::array<double, 6>& body, const std::array<double, 6>& sun, double mu) {
  const double sun_distance = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
  if (!(sun_distance < 0.75 * kSunWander) || !(mu > 0.0)) return;
  double p[3], v[3];
  for (int k = 0; k < 3; ++k) p[k] = body[k] - sun[k], v[k] = body[k + 3] - sun[k + 3];
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double energy = 0.5 * v2 - mu / r;
  if (!(energy < 0.0)) return;
  const double a = -mu / (2.0 * energy);
  const double rv = p[0] * v[0] + p[1] * v[1] + p[2] * v[2];
  double e2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double ek = ((v2 - mu / r) * p[k] - rv * v[k]) / mu;
    e2 += ek * ek;
  }
  if (!(e2 < kShellEccentricity * kShellEccentricity) || !std::isfinite(a)) return;
  const double e = std::sqrt(e2);
  const double inner = a * (1.0 - e) / kShellSlack - kShellPad;
  const double outer = a * (1.0 + e) * kShellSlack + kShellPad;
  // With rho the object's distance from the barycentre, d_S >= rho - W -
  // outer (or inner - rho - W) and d_P <= rho + W, W = kSunWander; the
  // zone stays out of reach while d_S > kFarMargin k d_P, that is while
  // rho exceeds (outer + W (1 + c)) / (1 - c), or stays under
  // (inner - W (1 + c)) / (1 + c), c = kFarMargin k.
  const double c = kFarMargin * w.edge_ratio;
  if (!(c < 1.0)) return;
  const double beyond = (outer + kSunWander * (1.0 + c)) / (1.0 - c);
  const double within = (inner - kSunWander * (1.0 + c)) / (1.0 + c);
  if (!std::isfinite(beyond) || !std::isfinite(within)) return;
  w.shell_beyond2 = beyond * beyond;
  if (within > 0.0) w.shell_within2 = within * within;
}
}  // namespace TARSEL_UNITY_ID
}  // namespace

template <class T>
void OriginSwitchZone<T>::evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) {
  OriginSwitchZoneState& s = state_as<OriginSwitchZoneState>(state);
  const double t = context.t;
  const IntegrationState<T>& now = *context.current_state;
  const std::array<double, 3> r{quennic::value(now.position[0]), quennic::value(now.position[1]),
                                quennic::value(now.position[2])};
  // By tag: the barycentre carries nothing else, and a full comparison of
  // origins at every step end of every zone is measurable.
  const bool barycentric = context.origin.tag() == Origin::Tag::SolarSystemBarycenter;
  if (s.far && !s.inside && barycentric && s.far->holds(t, r)) return;
  s.far.reset();
  const auto body_state = context.bodies.state(body_.origin, t);
  if (!body_state) return;
  const auto body_gm = context.bodies.gm(body_.origin);
  if (!body_gm) {
    if (context.bodies.fixed_gm) s.idle = true;
    return;
  }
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
    return;
  }
  if (!s.inside && barycentric) {
    const double k = std::sqrt(*body_gm / ((1.0 + hysteresis_) * *centre_gm));
    if (!std::isfinite(k)) return;
    FarWindow& w = s.far.emplace();
    w.t = t;
    w.position = r;
    w.body_distance = std::sqrt(d2_s);
    w.centre_distance = std::sqrt(d2_p);
    w.body_speed = 2.0 * TARSEL_UNITY_ID::speed_of(*body_state) + kFarSpeedFloor;
    w.centre_speed = 2.0 * TARSEL_UNITY_ID::speed_of(*centre_state) + kFarSpeedFloor;
    w.edge_ratio = k;
    if (centre == Origin::sun()) TARSEL_UNITY_ID::set_shell(w, *body_state, *centre_state, *body_gm + *centre_gm);
  }
}

#define TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE(T) template class OriginSwitchZone<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE)
#undef TRELLINE_INSTANTIATE_ORIGIN_SWITCH_ZONE

}  // namespace trelline::events::detectors::origin_switch_zone
