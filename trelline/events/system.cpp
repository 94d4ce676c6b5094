/*
 * Turns an event kind into its fixed text name, and gives the body radius that lies under a given
 * direction. Both functions are stateless, so calls may come in any order.
 */
#include "trelline/events/system.hpp"

namespace trelline::events {

std::string_view event_kind_name(EventKind k) {
  switch (k) {
    case EventKind::CloseApproachStart: return "close_approach_start";
    case EventKind::CloseApproachEnd: return "close_approach_end";
    case EventKind::Periapsis: return "periapsis";
    case EventKind::AtmosphericEntry: return "atmospheric_entry";
    case EventKind::AtmosphericExit: return "atmospheric_exit";
    case EventKind::Impact: return "impact";
    case EventKind::PossibleImpact: return "possible_impact";
    case EventKind::SensitivityExceeded: return "sensitivity_exceeded";
    case EventKind::LyapunovExceeded: return "lyapunov_exceeded";
    case EventKind::NonlinearityExceeded: return "nonlinearity_exceeded";
    case EventKind::Keyhole: return "keyhole";
    case EventKind::Bifurcation: return "bifurcation";
    case EventKind::CovarianceRegimeChange: return "covariance_regime_change";
    case EventKind::CaptureStart: return "capture_start";
    case EventKind::CaptureEnd: return "capture_end";
    case EventKind::ShadowEntry: return "shadow_entry";
    case EventKind::ShadowExit: return "shadow_exit";
    case EventKind::LagrangeZoneEntry: return "lagrange_point_entry";
    case EventKind::LagrangeZoneExit: return "lagrange_point_exit";
    case EventKind::EphemerisOverlap: return "ephemeris_overlap";
    case EventKind::CentralPeriapse: return "central_periapse";
  }
  // Reached only by a value cast from outside the enumerators, since each case above returns.
  throw FatalError("event_kind_name: a kind outside the enumeration");
}

double effective_radius(const BodyDescriptor& body, const std::array<double, 3>& p, Frame frame) {
  // One missing radius is enough for the fallback; past this line both optionals are safe to
  // dereference.
  if (!body.equatorial_radius || !body.polar_radius) return body.radius;
  const double a = *body.equatorial_radius;
  const double c = *body.polar_radius;
  double x = p[0], y = p[1], z = p[2];
  if (frame == Frame::EclipticJ2000) {
    // Ecliptic to equatorial axes: a turn about x by the J2000 obliquity.
    const double ce = 0.9174820620691818, se = 0.39777715593191365;
    // Both results need the old y and z, hence the temporaries. The ecliptic pole (0, 0, 1)
    // becomes about (0, -0.398, 0.917).
    const double y_eq = y * ce - z * se;
    const double z_eq = y * se + z * ce;
    y = y_eq;
    z = z_eq;
  }
  const double rho = std::sqrt(x * x + y * y + z * z);
  // A zero vector has no direction, and the divisions below would give NaN.
  if (rho < 1e-30) return a;
  const double u = x / rho, v = y / rho, w = z / rho;
  // Only direction counts: w = 0 gives a, w = ±1 gives c, and anything between lies between them.
  return 1.0 / std::sqrt((u * u + v * v) / (a * a) + (w * w) / (c * c));
}

}  // namespace trelline::events
