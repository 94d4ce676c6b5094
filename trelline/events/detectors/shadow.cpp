/*
 * Computes how much of the solar disk a body covers as seen from the object, and turns changes
 * between zero and non-zero cover into events. evaluate_into builds the vectors from the object to
 * the Sun and to the body, passes them to shadow_fraction, and compares the result with the
 * fraction that ShadowState kept from the last evaluation that ran to its end.
 */
#include "trelline/events/detectors/shadow.hpp"
#include "quennic/directional_jet_types.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trelline::events::detectors::shadow {

double shadow_fraction(const std::array<double, 3>& s, const std::array<double, 3>& b, double radius) {
  const double ls = detail::norm3(s);
  const double lb = detail::norm3(b);
  if (ls < kDegenerateLength || lb < kDegenerateLength) return 0.0;
  // The cap at 1 keeps asin defined when the object is within the radius; the disk then has
  // angular radius pi/2.
  const double as = std::asin(std::min(kSolarRadiusAu / ls, 1.0));
  const double ab = std::asin(std::min(radius / lb, 1.0));
  const double c = std::clamp((s[0] * b[0] + s[1] * b[1] + s[2] * b[2]) / (ls * lb), -1.0, 1.0);
  const double theta = std::acos(c);
  if (theta >= as + ab) return 0.0;
  // Also takes theta = 0, so the divisions by theta below are never reached with it. With as = 3,
  // ab = 1 and theta = 1, the limit is 2 and the result 1/9.
  if (theta <= std::fabs(ab - as)) {
    if (as <= ab) return 1.0;
    const double k = ab / as;
    return k * k;
  }
  const double cos_a = std::clamp((as * as + theta * theta - ab * ab) / (2.0 * theta * as), -1.0, 1.0);
  const double cos_b = std::clamp((theta * theta + ab * ab - as * as) / (2.0 * theta * ab), -1.0, 1.0);
  const double angle_a = std::acos(cos_a);
  const double angle_b = std::acos(cos_b);
  const double p = 0.5 * (as + ab + theta);
  const double h = p * (p - as) * (p - ab) * (p - theta);
  const double disk = std::numbers::pi * as * as;
  if (!(disk > 0.0)) return 0.0;
  // Rounding near tangency can push h to zero or below, where sqrt could give NaN. For as = ab =
  // theta = 1, h is 0.1875 and the lens 1.228, about 0.39 of the disk.
  const double lens = as * as * angle_a + ab * ab * angle_b - (h > 0.0 ? 2.0 * std::sqrt(h) : 0.0);
  return std::clamp(lens / disk, 0.0, 1.0);
}

namespace {
// 2 when the solar disk is fully covered, else 1.
std::uint8_t illumination_of(double fraction) { return fraction >= 1.0 ? 2 : 1; }
}  // namespace

template <class T>
void Shadow<T>::evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) {
  ShadowState& st = state_as<ShadowState>(state);
  if (body_.origin == Origin::sun() || !body_.has_radius) return;
  // The zone test needs only the body; the Sun is asked for inside it.
  const auto body = context.bodies.state(body_.origin, context.t);
  if (!body) return;
  const detail::RelativeState d = detail::relative_to(*context.current_state, *body);
  if (d.distance >= body_.zone_radius) return;
  const auto sun = context.bodies.state(Origin::sun(), context.t);
  if (!sun) return;

  std::array<double, 3> s, b;
  for (int k = 0; k < 3; ++k) {
    const double object = quennic::value(context.current_state->position[k]);
    s[k] = (*sun)[k] - object;
    b[k] = -d.position[k];
  }
  // A body on the far side of the object from the Sun casts nothing on it.
  const double facing = s[0] * b[0] + s[1] * b[1] + s[2] * b[2];
  const double f = facing > 0.0 ? shadow_fraction(s, b, body_.radius) : 0.0;

  // The first completed evaluation only records, so an object that starts in shadow reports no
  // entry.
  if (st.initialised) {
    std::optional<EventKind> kind;
    double reported = f;
    if (st.previous_fraction == 0.0 && f > 0.0) {
      kind = EventKind::ShadowEntry;
    } else if (st.previous_fraction > 0.0 && f == 0.0) {
      kind = EventKind::ShadowExit;
      // The new fraction is 0 here, so the exit carries the last non-zero one: 1 to 0 reports 1
      // and illumination 2.
      reported = st.previous_fraction;
    }
    if (kind) {
      DetectedEvent<T> e;
      e.kind = *kind;
      e.t = context.t;
      e.body_name = body_.name;
      e.body = body_.origin;
      e.shadow_fraction = reported;
      e.illumination = illumination_of(reported);
      out.add_event(std::move(e));
    }
  }
  // Early returns skip this: a fraction of 0.4 kept on leaving the zone gives its exit at the next
  // completed evaluation that finds 0.
  st.previous_fraction = f;
  st.initialised = true;
}

#define TRELLINE_INSTANTIATE_SHADOW(T) template class Shadow<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_SHADOW)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_SHADOW)
#undef TRELLINE_INSTANTIATE_SHADOW

}  // namespace trelline::events::detectors::shadow

namespace trelline::events {

template <class T>
std::unique_ptr<EventDetector<T>> make_shadow(BodyDescriptor body) {
  return std::make_unique<detectors::shadow::Shadow<T>>(std::move(body));
}

#define TRELLINE_INSTANTIATE_MAKE_SHADOW(T) \
  template std::unique_ptr<EventDetector<T>> make_shadow<T>(BodyDescriptor);
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_MAKE_SHADOW)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_MAKE_SHADOW)
#undef TRELLINE_INSTANTIATE_MAKE_SHADOW

}  // namespace trelline::events
