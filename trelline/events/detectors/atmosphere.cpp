/*
 * Turns two successive step ends into an atmosphere entry or exit by watching the sign of the
 * object's distance minus the height of the top. evaluate_into keeps the last distance and
 * position in the detector state, asks top_at for the top at both ends, and on a sign change has
 * find_crossing locate the instant within the step's segment. Calls must follow integration order
 * with the same state object, because each one compares against what the last one stored.
 */
#include "trelline/events/detectors/atmosphere.hpp"
#include "quennic/directional_jet_types.hpp"

#include <algorithm>
#include <cmath>

namespace trelline::events::detectors::atmosphere {

std::optional<double> flight_path_angle(const std::array<double, 3>& r, const std::array<double, 3>& v) {
  const double lr = detail::norm3(r);
  const double lv = detail::norm3(v);
  // A zero vector has no direction, and dividing by its length would give NaN.
  if (lr < kDegenerateLength || lv < kDegenerateLength) return std::nullopt;
  // Rounding can push the quotient just past 1 for parallel vectors, where asin returns NaN, hence
  // the clamp. For r = (1, 0, 0) and v = (-1, 0, 1) the quotient is -1/sqrt(2), so the angle is
  // -pi/4.
  return std::asin(std::clamp((r[0] * v[0] + r[1] * v[1] + r[2] * v[2]) / (lr * lv), -1.0, 1.0));
}

// Whether a value comes back depends on body_ alone, not on p. evaluate_into relies on this when
// it dereferences further results after checking one.
template <class T>
std::optional<double> Atmosphere<T>::top_at(const std::array<double, 3>& p) const {
  if (body_.equatorial_radius && body_.polar_radius) {
    // Only the Earth among the ellipsoids has an atmosphere.
    if (!body_.is_earth) return std::nullopt;
    return effective_radius(body_, p, frame_) + kAtmosphereHeightAu;
  }
  if (body_.is_earth) return body_.atmosphere_top;
  if (body_.has_radius) return body_.radius;
  return std::nullopt;
}

template <class T>
void Atmosphere<T>::evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) {
  AtmosphereState& s = state_as<AtmosphereState>(state);
  const auto body = context.bodies.state(body_.origin, context.t);
  if (!body) return;
  const detail::RelativeState now = detail::relative_to(*context.current_state, *body);
  if (now.distance >= body_.zone_radius) {
    s.previous_distance = std::numeric_limits<double>::quiet_NaN();
    s.initialised = false;
    s.quiet = true;
    return;
  }
  s.quiet = false;
  const bool compare = s.initialised && !std::isnan(s.previous_distance);
  const double previous_distance = s.previous_distance;
  const std::array<double, 3> previous_position = s.previous_position;
  // Stored ahead of the remaining returns, so the next step compares with this end even when
  // nothing is reported or no root is found.
  s.previous_distance = now.distance;
  s.previous_position = now.position;
  s.initialised = true;
  if (!compare) return;

  const auto top_now = top_at(now.position);
  if (!top_now) return;
  const double g_start = previous_distance - *top_at(previous_position);
  const double g_end = now.distance - *top_now;
  // Zero counts as inside in both tests, so touching the top is not reported twice: gaps of 2, 0,
  // -1 give one entry, on the first pair, and gaps of -1, 0, 2 give one exit, on the second.
  const bool entry = g_start > 0.0 && g_end <= 0.0;
  const bool exit = g_start <= 0.0 && g_end > 0.0;
  if (!entry && !exit) return;
  // Recomputes the top at the trial position, since above an ellipsoid it changes with direction
  // during the step.
  const auto residual = [&](const std::array<double, 3>& p) {
    const double top = *top_at(p);
    return std::pair<double, double>{detail::norm3(p) - top, top};
  };
  const auto root = find_crossing(*context.segment, &context.bodies, &body_.origin, g_start, g_end, residual);
  if (!root) return;
  DetectedEvent<T> e;
  e.kind = entry ? EventKind::AtmosphericEntry : EventKind::AtmosphericExit;
  e.t = root->t;
  e.body_name = body_.name;
  e.body = body_.origin;
  e.distance_au = root->distance;
  e.relative_position = root->relative_position;
  e.relative_velocity = root->relative_velocity;
  e.flight_path_angle = flight_path_angle(root->relative_position, root->relative_velocity);
  out.add_event(std::move(e));
}

#define TRELLINE_INSTANTIATE_ATMOSPHERE(T) template class Atmosphere<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_ATMOSPHERE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_ATMOSPHERE)
#undef TRELLINE_INSTANTIATE_ATMOSPHERE

}  // namespace trelline::events::detectors::atmosphere

namespace trelline::events {

template <class T>
std::unique_ptr<EventDetector<T>> make_atmosphere(BodyDescriptor body, Frame frame) {
  return std::make_unique<detectors::atmosphere::Atmosphere<T>>(std::move(body), frame);
}

#define TRELLINE_INSTANTIATE_MAKE_ATMOSPHERE(T) \
  template std::unique_ptr<EventDetector<T>> make_atmosphere<T>(BodyDescriptor, Frame);
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_MAKE_ATMOSPHERE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_MAKE_ATMOSPHERE)
#undef TRELLINE_INSTANTIATE_MAKE_ATMOSPHERE

}  // namespace trelline::events
