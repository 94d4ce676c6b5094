/*
 * Compares one body's distance and radial rate at a step end with what the previous evaluation
 * stored, and turns the differences into zone events and periapsis records. The zone test comes
 * first because the minimum test depends on the flag it updates, and the stored values are
 * replaced last because both the bisection and the record still need the old ones. A factory hands
 * the detector out through its base interface.
 */
#include "trelline/events/detectors/close_approach_zone.hpp"
#include "quennic/directional_jet_types.hpp"

#include <algorithm>
#include <cmath>

#include "trelline/events/close_approach.hpp"
#include "trelline/text/format.hpp"

namespace trelline::events::detectors::close_approach_zone {

namespace {

// Both kind and body must match, so a capture by the Moon does not silence a zone event of the
// Earth. Without an outcome list the answer is false and the zone event is reported.
template <class T>
bool capture_started(const std::vector<DetectorOutcome<T>>* outcomes, const Origin& body) {
  if (outcomes == nullptr) return false;
  for (const DetectorOutcome<T>& o : *outcomes) {
    for (const DetectedEvent<T>& e : o.events) {
      if (e.kind == EventKind::CaptureStart && e.body == body) return true;
    }
  }
  return false;
}

// The km distance of the relative position and the recorded distance agree;
// both come from one trial point, so only a non-finite value breaks it.
void check_consistency(const TrialPoint& p, const Origin& body) {
  const double distance_km = p.distance * kAuKilometres;
  const double position_km = detail::norm3(p.relative_position) * kAuKilometres;
  // The test is written as a negated <= so that NaN, for which every comparison is false, also
  // throws. The tolerance is relative above 1 km and a fixed 1e-10 km below it: at 1,000,000 km it
  // allows 1e-4 km.
  if (!(std::fabs(position_km - distance_km) <= 1e-10 * std::max(distance_km, 1.0))) {
    throw FatalError(text::format(
        "KCA detector field-consistency invariant violated: ||r_rel|| · KM_PER_AU = {} but distance_km = {} "
        "(body = {}, t_ca = {})",
        position_km, distance_km, body, p.t));
  }
}

}  // namespace

template <class T>
void CloseApproachZone<T>::evaluate_into(const EventContext<T>& context, DetectorState& state,
                                         DetectorOutcome<T>& out) {
  CloseApproachZoneState<T>& s = state_as<CloseApproachZoneState<T>>(state);
  const auto body = context.bodies.state(body_.origin, context.t);
  // Returning before any write keeps the inside flag and the stored values for the next
  // evaluation.
  if (!body) return;
  const IntegrationState<T>& current = *context.current_state;
  const detail::RelativeState now = detail::relative_to(current, *body);
  const auto remember = [&] {
    s.previous_state = current;
    s.previous_rate = now.rate;
    s.previous_distance = now.distance;
  };
  if (!s.initialised) {
    remember();
    s.initialised = true;
    return;
  }

  std::optional<EventKind> zone_event;
  // The comparison is strict, so a distance of exactly zone_radius counts as outside.
  const bool within = now.distance < body_.zone_radius;
  // A capture of this body earlier in the step stands for a zone event; it
  // only matters when the object crossed the boundary, so the outcomes are
  // searched only then.
  if (within != s.inside && capture_started(context.step_outcomes, body_.origin)) {
    // The flag changes without an event, for an exit as well as an entry; otherwise the next step
    // would report this crossing late.
    s.inside = within;
  } else if (within && !s.inside) {
    s.inside = true;
    zone_event = EventKind::CloseApproachStart;
  } else if (!within && s.inside) {
    s.inside = false;
    zone_event = EventKind::CloseApproachEnd;
  }

  std::optional<TrialPoint> minimum;
  // The flag already describes this step's end. With radius 1.5, offset 0.5 and unit speed along
  // x, a step from x = -2 to 1 ends at distance 1.118 with rates -2 and 1, so its minimum counts;
  // one ending at x = 2 lies at 2.06 and gives none.
  if (s.inside && detail::passes_minimum(context.direction, s.previous_rate, now.rate)) {
    minimum = bisect_periapsis(*context.segment, &context.bodies, &body_.origin, s.previous_rate, now.rate);
  }

  if (zone_event) {
    DetectedEvent<T> e;
    e.kind = *zone_event;
    e.t = context.t;
    e.body_name = body_.name;
    e.body = body_.origin;
    e.distance_au = now.distance;
    out.add_event(std::move(e));
  }
  if (minimum) {
    check_consistency(*minimum, body_.origin);
    DetectedCloseApproach<T> ca;
    if (body_.has_radius) ca.body_radius = body_.radius;
    ca.body_name = body_.name;
    ca.body = body_.origin;
    ca.body_gm = body_.gm;
    ca.t_ca = minimum->t;
    ca.distance_au = minimum->distance;
    ca.relative_speed = detail::norm3(minimum->relative_velocity);
    ca.relative_position = minimum->relative_position;
    ca.relative_velocity = minimum->relative_velocity;
    // Dereferencing is valid because the first evaluation fills previous_state before it sets
    // initialised.
    const IntegrationState<T>& start = *s.previous_state;
    const double span = context.t - context.t_previous;
    // Signed differences make the fraction work in both directions: from 100 back to 96 with the
    // minimum at 99 it is -1 / -4 = 0.25, so the start is nearer. A tie goes to the end, and a
    // zero span skips the division.
    const bool nearer_end = span == 0.0 || (minimum->t - context.t_previous) / span >= 0.5;
    ca.nearest_state = nearer_end ? current : start;
    ca.other_state = nearer_end ? start : current;
    DetectedEvent<T> e;
    e.kind = EventKind::Periapsis;
    e.t = ca.t_ca;
    e.body_name = body_.name;
    e.body = body_.origin;
    e.distance_au = ca.distance_au;
    e.relative_position = ca.relative_position;
    e.relative_velocity = ca.relative_velocity;
    e.relative_speed = ca.relative_speed;
    // The move comes after the last read of ca, since the event repeats several of its fields.
    e.close_approach = std::move(ca);
    out.add_event(std::move(e));
  }
  remember();
}

#define TRELLINE_INSTANTIATE_CLOSE_APPROACH_ZONE(T) \
  template struct CloseApproachZoneState<T>;        \
  template class CloseApproachZone<T>;
// The template bodies exist only in this source, so a number type in neither list would fail to
// link.
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_CLOSE_APPROACH_ZONE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_CLOSE_APPROACH_ZONE)
#undef TRELLINE_INSTANTIATE_CLOSE_APPROACH_ZONE

}  // namespace trelline::events::detectors::close_approach_zone

namespace trelline::events {

template <class T>
std::unique_ptr<EventDetector<T>> make_close_approach_zone(BodyDescriptor body) {
  return std::make_unique<detectors::close_approach_zone::CloseApproachZone<T>>(std::move(body));
}

#define TRELLINE_INSTANTIATE_MAKE_CLOSE_APPROACH_ZONE(T) \
  template std::unique_ptr<EventDetector<T>> make_close_approach_zone<T>(BodyDescriptor);
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_MAKE_CLOSE_APPROACH_ZONE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_MAKE_CLOSE_APPROACH_ZONE)
#undef TRELLINE_INSTANTIATE_MAKE_CLOSE_APPROACH_ZONE

}  // namespace trelline::events
