/*
 * Compares the object's position at consecutive step ends with one body's surface and turns a
 * crossing into at most one impact event per step. evaluate_into forms the body-relative state at
 * the step end, passes it to locate with the one remembered from the previous end, then overwrites
 * that memory, so calls must follow the run's steps in order. locate brackets the crossing over
 * the whole step, or only up to a periapsis it bisects first. The factory hands the detector out
 * through its EventDetector base.
 */
#include "trelline/events/detectors/surface_impact.hpp"
#include "quennic/directional_jet_types.hpp"

#include <cmath>

namespace trelline::events::detectors::surface_impact {

template <class T>
std::optional<TrialPoint> SurfaceImpact<T>::locate(const EventContext<T>& context, const SurfaceImpactState& s,
                                                   const detail::RelativeState& now) const {
  // One axis alone does not make an ellipsoid; such a body falls back on its mean radius, and with
  // neither there is no surface to reach.
  const bool ellipsoid = body_.equatorial_radius && body_.polar_radius;
  if (!ellipsoid && !body_.has_radius) return std::nullopt;
  // effective_radius gives the mean radius of a body without an ellipsoid.
  const auto radius_at = [&](const std::array<double, 3>& p) { return effective_radius(body_, p, frame_); };
  const auto residual = [&](const std::array<double, 3>& p) {
    const double r = radius_at(p);
    return std::pair<double, double>{detail::norm3(p) - r, r};
  };
  const double r_previous = radius_at(s.previous_position);
  const double r_now = radius_at(now.position);
  const double g_start = s.previous_distance - r_previous;
  // A start on or below the surface yields nothing, so an object that stays inside is not reported
  // again on each later step. The negated test also stops on NaN.
  if (!(g_start > 0.0)) return std::nullopt;
  const DenseSegment<T>& segment = *context.segment;
  const BodyQueries* bodies = &context.bodies;
  if (now.distance <= r_now) {
    return find_crossing(segment, bodies, &body_.origin, g_start, now.distance - r_now, residual);
  }

  // Grazing: both ends above the surface, a minimum between them.
  if (!detail::passes_minimum(context.direction, s.previous_rate, now.rate)) return std::nullopt;
  const auto minimum = bisect_periapsis(segment, bodies, &body_.origin, s.previous_rate, now.rate);
  if (!minimum) return std::nullopt;
  const double r_minimum = radius_at(minimum->relative_position);
  if (!(minimum->distance < r_minimum)) return std::nullopt;
  const double h = segment.step();
  if (std::fabs(h) < kDegenerateLength) return std::nullopt;
  // Dividing by the signed step gives a fraction for backward runs too: a minimum 2 days into a
  // 4-day step gives 0.5 either way, and the search covers just that first half.
  const double theta = (minimum->t - segment.t_start()) / h;
  if (!(theta > 0.0 && theta <= 1.0)) return std::nullopt;
  return find_crossing(segment, bodies, &body_.origin, g_start, minimum->distance - r_minimum, residual, theta);
}

template <class T>
void SurfaceImpact<T>::evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) {
  SurfaceImpactState& s = state_as<SurfaceImpactState>(state);
  const auto body = context.bodies.state(body_.origin, context.t);
  // Returns before touching the state, so the next evaluation still compares against the last
  // recorded step end.
  if (!body) return;
  const detail::RelativeState now = detail::relative_to(*context.current_state, *body);
  if (now.distance >= body_.zone_radius) {
    s.previous_distance = std::numeric_limits<double>::quiet_NaN();
    s.previous_rate = 0.0;
    s.initialised = false;
    s.quiet = true;
    return;
  }
  s.quiet = false;
  std::optional<TrialPoint> root;
  // Must come before the assignments below, which overwrite the previous values locate reads.
  if (s.initialised && !std::isnan(s.previous_distance)) root = locate(context, s, now);
  s.previous_distance = now.distance;
  s.previous_rate = now.rate;
  s.previous_position = now.position;
  s.initialised = true;
  if (!root) return;
  DetectedEvent<T> e;
  e.kind = EventKind::Impact;
  e.t = root->t;
  e.body_name = body_.name;
  e.body = body_.origin;
  e.distance_au = root->distance;
  e.relative_position = root->relative_position;
  e.relative_velocity = root->relative_velocity;
  // The step start lies above the surface (the crossing and the grazing
  // cases both require it).
  if (const auto before = context.bodies.state(body_.origin, context.t_previous);
      before && context.previous_state != nullptr) {
    SurfaceEntry<T> entry{*context.previous_state, *before, body_.gm, std::nullopt};
    // A body known only by its ellipsoid leaves body_radius empty.
    if (body_.has_radius) entry.body_radius = body_.radius;
    e.entry = std::move(entry);
  }
  out.add_event(std::move(e));
}

#define TRELLINE_INSTANTIATE_SURFACE_IMPACT(T) template class SurfaceImpact<T>;
// The member definitions are visible only in this source, so a T outside these two lists would
// fail to link.
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_SURFACE_IMPACT)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_SURFACE_IMPACT)
#undef TRELLINE_INSTANTIATE_SURFACE_IMPACT

}  // namespace trelline::events::detectors::surface_impact

namespace trelline::events {

template <class T>
std::unique_ptr<EventDetector<T>> make_surface_impact(BodyDescriptor body, Frame frame) {
  return std::make_unique<detectors::surface_impact::SurfaceImpact<T>>(std::move(body), frame);
}

#define TRELLINE_INSTANTIATE_MAKE_SURFACE_IMPACT(T) \
  template std::unique_ptr<EventDetector<T>> make_surface_impact<T>(BodyDescriptor, Frame);
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_MAKE_SURFACE_IMPACT)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_MAKE_SURFACE_IMPACT)
#undef TRELLINE_INSTANTIATE_MAKE_SURFACE_IMPACT

}  // namespace trelline::events
