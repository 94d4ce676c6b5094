/*
 * Tracks the sign of an object's two-body energy about one body and reports a capture start or end
 * when it changes between step ends inside the watched sphere. evaluate_into takes the sphere from
 * watch_radius, keeps the last energy in the detector state, and on a change fills an event from
 * the current step end. When the primary's state and GM are both available, it also attaches the
 * Jacobi constant from jacobi_constant and the L1 and L2 values from jacobi_constants_l1_l2. Both
 * rest on pair_orbit, so the three numbers share one mean motion and can be compared directly.
 */
#include "trelline/events/detectors/capture.hpp"
#include "quennic/directional_jet_types.hpp"

#include <cmath>
#include <cstdio>

#include "trelline/text/format.hpp"

namespace trelline::events::detectors::capture {

namespace {

using V3 = std::array<double, 3>;

V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Semi-major axis (au) and mean motion (rad/day) of the pair by vis-viva.
std::pair<double, double> pair_orbit(const JacobiBody& primary, const JacobiBody& secondary) {
  // Separation 1, relative speed 1 and total GM 1 give a = 1 / (2 - 1) = 1 and a mean motion of 1.
  // An unbound pair gives a negative a; the fabs below keeps the square root real.
  const double m = primary.gm + secondary.gm;
  V3 dr, dv;
  for (int k = 0; k < 3; ++k) {
    dr[k] = secondary.position[k] - primary.position[k];
    dv[k] = secondary.velocity[k] - primary.velocity[k];
  }
  const double a = 1.0 / (2.0 / detail::norm3(dr) - dot(dv, dv) / m);
  return {a, std::sqrt(m / std::fabs(a * a * a))};
}

// Newton on a quintic with coefficients c[0] g^5 + ... + c[5], from g0.
double newton_root(const std::array<double, 6>& c, double g) {
  for (int i = 0; i < 50; ++i) {
    double f = 0.0, df = 0.0;
    for (int k = 0; k < 6; ++k) {
      // Horner's scheme for value and derivative together. df must be updated first, because it
      // needs f as it stood before coefficient k was added.
      df = df * g + f;
      f = f * g + c[k];
    }
    const double step = f / df;
    g -= step;
    // Ends once the correction is negligible. After 50 rounds the latest estimate is returned even
    // if this test was never met.
    if (std::fabs(step) < 1e-14) break;
  }
  return g;
}

}  // namespace

JacobiConstant jacobi_constant(const V3& r, const V3& v, const JacobiBody& primary, const JacobiBody& secondary) {
  const double m = primary.gm + secondary.gm;
  V3 dr, dv, rho, u;
  for (int k = 0; k < 3; ++k) {
    dr[k] = secondary.position[k] - primary.position[k];
    dv[k] = secondary.velocity[k] - primary.velocity[k];
    // Position and velocity are taken about the pair's barycentre, so the inputs may use any
    // origin as long as object, primary and secondary share it.
    rho[k] = r[k] - (secondary.gm * secondary.position[k] + primary.gm * primary.position[k]) / m;
    u[k] = v[k] - (secondary.gm * secondary.velocity[k] + primary.gm * primary.velocity[k]) / m;
  }
  JacobiConstant j;
  j.mean_motion = pair_orbit(primary, secondary).second;
  const V3 h = cross(dr, dv);
  const double lh = detail::norm3(h);
  // Projects the angular momentum on the pair's orbit normal, so motion in the pair's own sense
  // counts as positive and retrograde motion as negative. Swapping dr and dv would flip the sign
  // of the 2 n L term.
  j.angular_momentum = dot(cross(rho, u), {h[0] / lh, h[1] / lh, h[2] / lh});
  j.distance_primary = std::hypot(r[0] - primary.position[0], r[1] - primary.position[1], r[2] - primary.position[2]);
  j.distance_secondary =
      std::hypot(r[0] - secondary.position[0], r[1] - secondary.position[1], r[2] - secondary.position[2]);
  j.constant = 2.0 * j.mean_motion * j.angular_momentum +
               2.0 * (primary.gm / j.distance_primary + secondary.gm / j.distance_secondary) - dot(u, u);
  return j;
}

std::pair<double, double> collinear_distances(double mu) {
  // One starting value serves both roots, since they lie on either side of it: for mu = 0.01215 it
  // is about 0.1594, while the roots are about 0.1509 for L1 and 0.1678 for L2.
  const double g0 = std::cbrt(mu / 3.0);
  const double g1 = newton_root({1.0, -(3.0 - mu), 3.0 - 2.0 * mu, -mu, 2.0 * mu, -mu}, g0);
  const double g2 = newton_root({1.0, 3.0 - mu, 3.0 - 2.0 * mu, -mu, -2.0 * mu, -mu}, g0);
  return {g1, g2};
}

std::pair<double, double> jacobi_constants_l1_l2(const JacobiBody& primary, const JacobiBody& secondary) {
  const double mu = secondary.gm / (primary.gm + secondary.gm);
  const auto [g1, g2] = collinear_distances(mu);
  const auto [a, n] = pair_orbit(primary, secondary);
  // Converts from units where separation and mean motion are 1 to au^2/day^2, the unit of
  // jacobi_constant.
  const double scale = n * n * a * a;
  // An object resting in the rotating frame has no velocity term, so position alone gives the
  // constant.
  const auto at = [&](double x) {
    return scale * (x * x + 2.0 * (1.0 - mu) / std::fabs(x + mu) + 2.0 * mu / std::fabs(x - (1.0 - mu)));
  };
  // L1 lies between the two bodies and L2 beyond the secondary, hence the opposite signs. For mu =
  // 0.01215 the points are x = 0.8369 and x = 1.1557.
  return {at(1.0 - mu - g1), at(1.0 - mu + g2)};
}

template <class T>
std::optional<double> Capture<T>::watch_radius() const {
  if (mode_ != 0 && mode_ != 1) return body_.zone_radius;
  if (!body_.has_hill_radius) return std::nullopt;
  // A Hill radius of 0.2 au gives 0.6 au in mode 0 and 0.06 au in mode 1.
  return (mode_ == 0 ? 3.0 : 0.3) * body_.hill_radius;
}

// A body that is never watched is quiet at every distance.
template <class T>
std::optional<QuietZone> Capture<T>::quiet_zone() const {
  return QuietZone{body_.origin, watch_radius().value_or(0.0)};
}

template <class T>
void Capture<T>::evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) {
  CaptureState& s = state_as<CaptureState>(state);
  const auto body = context.bodies.state(body_.origin, context.t);
  // Without a body state at this time the previous energy is kept, unlike on leaving the sphere,
  // where it is erased.
  if (!body) return;
  const std::optional<double> radius = watch_radius();
  if (!radius) {
    // NaN makes both sign tests below false, so the next step end inside the sphere can only
    // record its energy.
    s.previous_energy = std::numeric_limits<double>::quiet_NaN();
    s.quiet = true;
    return;
  }
  const detail::RelativeState d = detail::relative_to(*context.current_state, *body);
  if (d.distance >= *radius) {
    s.previous_energy = std::numeric_limits<double>::quiet_NaN();
    s.quiet = true;
    return;
  }
  s.quiet = false;
  const double speed = detail::norm3(d.velocity);
  const double energy = 0.5 * speed * speed - body_.gm / d.distance;
  const double previous = s.previous_energy;
  s.previous_energy = energy;
  const bool start = previous >= 0.0 && energy < 0.0;
  const bool end = previous < 0.0 && energy >= 0.0;
  if (!start && !end) return;

  DetectedEvent<T> e;
  e.kind = start ? EventKind::CaptureStart : EventKind::CaptureEnd;
  // The event is stamped with the step end at which the new sign is first seen; the crossing
  // inside the step is not searched for, so time, distance, energy and state all belong to that
  // same instant.
  e.t = context.t;
  e.body_name = body_.name;
  e.body = body_.origin;
  e.distance_au = d.distance;
  e.two_body_energy = energy;
  e.relative_speed = speed;
  e.object_state = *context.current_state;
  e.n_periapses = 0;

  const Origin primary_origin = body_.origin == Origin::moon() ? Origin::earth() : Origin::sun();
  // The diagnostics are optional: if the primary's state or GM is missing, jacobi stays unset and
  // the event is still added below.
  if (const auto primary_state = context.bodies.state(primary_origin, context.t)) {
    if (const auto primary_gm = context.bodies.gm(primary_origin)) {
      const JacobiBody primary{{(*primary_state)[0], (*primary_state)[1], (*primary_state)[2]},
                               {(*primary_state)[3], (*primary_state)[4], (*primary_state)[5]},
                               *primary_gm};
      const JacobiBody secondary{{(*body)[0], (*body)[1], (*body)[2]}, {(*body)[3], (*body)[4], (*body)[5]},
                                 body_.gm};
      std::array<double, 3> r, v;
      for (int k = 0; k < 3; ++k) {
        // The Jacobi arithmetic runs in plain doubles whatever T is, while object_state keeps the
        // full number type.
        r[k] = quennic::value(context.current_state->position[k]);
        v[k] = quennic::value(context.current_state->velocity[k]);
      }
      const auto [l1, l2] = jacobi_constants_l1_l2(primary, secondary);
      e.jacobi = std::array<double, 3>{jacobi_constant(r, v, primary, secondary).constant, l1, l2};
    } else if (!s.warned) {
      // The flag lives in the detector state, so the message appears once per state object rather
      // than at each capture event.
      s.warned = true;
      const std::string line = text::format(
          "[trelline::events::Capture] Jacobi-constant diagnostics unavailable: force model is missing μ for {} "
          "(primary of {}). Add it to enable C_J / C_J_L1 / C_J_L2 reporting on capture events.\n",
          primary_origin, body_.name);
      std::fputs(line.c_str(), stderr);
    }
  }
  out.add_event(std::move(e));
}

#define TRELLINE_INSTANTIATE_CAPTURE(T) template class Capture<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_CAPTURE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_CAPTURE)
#undef TRELLINE_INSTANTIATE_CAPTURE

}  // namespace trelline::events::detectors::capture

namespace trelline::events {

template <class T>
std::unique_ptr<EventDetector<T>> make_capture(BodyDescriptor body, std::uint8_t capture_radius_mode) {
  return std::make_unique<detectors::capture::Capture<T>>(std::move(body), capture_radius_mode);
}

#define TRELLINE_INSTANTIATE_MAKE_CAPTURE(T) \
  template std::unique_ptr<EventDetector<T>> make_capture<T>(BodyDescriptor, std::uint8_t);
QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_MAKE_CAPTURE)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_MAKE_CAPTURE)
#undef TRELLINE_INSTANTIATE_MAKE_CAPTURE

}  // namespace trelline::events
