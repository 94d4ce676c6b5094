// Template definitions of the element conversions; included only by the
// translation units that instantiate them.
#pragma once

#include <cmath>
#include <numbers>
#include <type_traits>

#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/coordinates/spherical_jet.hpp"

namespace trelline {

namespace elements_detail {

using quennic::value;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// An angle in [0, 2 pi) from atan2: adding 2 pi leaves the partials alone.
template <class T>
T wrap_positive(T angle) {
  if (value(angle) < 0.0) angle += kTwoPi;
  return angle;
}

// A cosine argument clamped to [-1, 1]; a clamped value becomes a constant.
template <class T>
T clamp_unit(const T& c) {
  if (value(c) > 1.0) return T(1.0);
  if (value(c) < -1.0) return T(-1.0);
  return c;
}

template <class T>
struct KeplerianWithAnomaly {
  KeplerianCoordinatesT<T> elements;
  T true_anomaly;  // or argument of latitude / true longitude on circular orbits
  T h;             // |r x v|
};

template <class T>
KeplerianWithAnomaly<T> to_keplerian(const CartesianCoordinatesT<T>& c, double mu) {
  using quennic::ln;
  using std::acos;
  using std::atan2;
  using std::cos;
  using std::sin;
  using std::sinh;
  using std::sqrt;

  const T r = sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
  const T v2 = c.vx * c.vx + c.vy * c.vy + c.vz * c.vz;
  const T hx = c.y * c.vz - c.z * c.vy;
  const T hy = c.z * c.vx - c.x * c.vz;
  const T hz = c.x * c.vy - c.y * c.vx;
  const T nx = -hy;
  const T ny = hx;
  const T rv = c.x * c.vx + c.y * c.vy + c.z * c.vz;
  const T k = v2 - mu / r;
  const T ex = (k * c.x - rv * c.vx) / mu;
  const T ey = (k * c.y - rv * c.vy) / mu;
  const T ez = (k * c.z - rv * c.vz) / mu;
  const T e = sqrt(ex * ex + ey * ey + ez * ez);
  const T n = sqrt(nx * nx + ny * ny);
  const T h = sqrt(hx * hx + hy * hy + hz * hz);

  const T i = acos(hz / h);  // no clamp: a rectilinear state gives NaN

  const bool has_node = value(n) > 1e-30;
  const bool eccentric = value(e) > 1e-15;

  const T node = has_node ? wrap_positive<T>(atan2(ny, nx)) : T(0.0);

  T argp(0.0);
  if (has_node && eccentric) {
    argp = acos(clamp_unit<T>((nx * ex + ny * ey) / (n * e)));
    if (value(ez) < 0.0) argp = kTwoPi - argp;
  } else if (eccentric) {
    // Equatorial: the longitude of periapsis, measured in the direction of
    // motion (clockwise seen from +z when the orbit is retrograde, i = pi).
    argp = wrap_positive<T>(value(hz) < 0.0 ? atan2(-ey, ex) : atan2(ey, ex));
  }

  T nu(0.0);
  if (eccentric) {
    const T cos_nu = (c.x * ex + c.y * ey + c.z * ez) / (e * r);
    const T sin_nu = h * rv / (e * r * mu);
    nu = wrap_positive<T>(atan2(sin_nu, cos_nu));
  } else if (has_node) {
    // Circular inclined: the argument of latitude.
    nu = acos(clamp_unit<T>((nx * c.x + ny * c.y) / (n * r)));
    if (value(c.z) < 0.0) nu = kTwoPi - nu;
  } else {
    // Circular equatorial: the true longitude, in the direction of motion.
    nu = wrap_positive<T>(value(hz) < 0.0 ? atan2(-c.y, c.x) : atan2(c.y, c.x));
  }

  T m;
  if (value(e) < 1.0) {
    const T big_e = 2.0 * atan2(sqrt(1.0 - e) * sin(nu * 0.5), sqrt(1.0 + e) * cos(nu * 0.5));
    m = big_e - e * sin(big_e);
  } else {
    const T half = nu * 0.5;
    const T big_n = sqrt((e - 1.0) / (e + 1.0)) * (sin(half) / cos(half));
    const T big_f = ln((1.0 + big_n) / (1.0 - big_n));
    m = e * sinh(big_f) - big_f;
  }

  const T a = -mu / (2.0 * (v2 * 0.5 - mu / r));

  KeplerianWithAnomaly<T> out{{}, nu, h};
  out.elements.t = c.t;
  out.elements.a = a;
  out.elements.e = e;
  out.elements.i = i;
  out.elements.node = node;
  out.elements.arg_periapsis = argp;
  out.elements.mean_anomaly = m;
  out.elements.frame = c.frame;
  out.elements.origin = c.origin;
  return out;
}

}  // namespace elements_detail

template <class T>
KeplerianCoordinatesT<T> cartesian_to_keplerian(const CartesianCoordinatesT<T>& c, double mu) {
  return elements_detail::to_keplerian<T>(c, mu).elements;
}

template <class T>
CometaryCoordinatesT<T> keplerian_to_cometary(const KeplerianCoordinatesT<T>& k, double mu) {
  using quennic::value;
  using std::sqrt;
  const double av = value(k.a);
  // |a| with the sign taken as +1, -1, or 0 at a = 0.
  const double sign = av > 0.0 ? 1.0 : (av < 0.0 ? -1.0 : 0.0);
  const T abs_a = std::isnan(av) ? k.a : k.a * sign;
  const T q = av > 0.0 ? (1.0 - k.e) * k.a : (k.e - 1.0) * abs_a;
  const T n = sqrt(mu / (abs_a * abs_a * abs_a));
  const T tp = k.t.mjd_tdb() - k.mean_anomaly / n;
  CometaryCoordinatesT<T> out;
  out.t = k.t;
  out.q = q;
  out.e = k.e;
  out.i = k.i;
  out.node = k.node;
  out.arg_periapsis = k.arg_periapsis;
  out.tp = tp;
  out.frame = k.frame;
  out.origin = k.origin;
  return out;
}

namespace elements_detail {

// Below this distance of e from 1 the (a, M) route to (q, tp) loses more
// than a few ulps: a = -mu / (2 E) cancels ~1/|1 - e| of the vis-viva terms,
// and M = E - e sin E (or e sinh F - F) cancels as much near periapsis.
constexpr double kNearParabolicBand = 0.25;

// atan(sqrt(y)) / sqrt(y) for y > 0, atanh(sqrt(-y)) / sqrt(-y) for y < 0,
// one function through y = 0 (where it is 1). Near 0 the series
// sum (-y)^k / (2k + 1) keeps the jets' partials free of 1/sqrt(y); at
// |y| < 0.01 its twelfth term is below 1e-24.
template <class T>
T arctan_ratio(const T& y) {
  using quennic::ln;
  using std::atan2;
  using std::sqrt;
  const double yv = value(y);
  if (std::fabs(yv) < 0.01) {
    T s(1.0 / 23.0);
    for (int k = 10; k >= 0; --k) s = 1.0 / (2.0 * k + 1.0) - y * s;
    return s;
  }
  if (yv > 0.0) {
    const T root = sqrt(y);
    return atan2(root, T(1.0)) / root;
  }
  const T root = sqrt(-y);
  return 0.5 * ln((1.0 + root) / (1.0 - root)) / root;
}

}  // namespace elements_detail

template <class T>
CometaryCoordinatesT<T> cartesian_to_cometary(const CartesianCoordinatesT<T>& c, double mu) {
  using quennic::value;
  using std::cos;
  using std::sin;
  using std::sqrt;
  const auto kw = elements_detail::to_keplerian<T>(c, mu);
  const double ev = value(kw.elements.e);
  const double hv = value(kw.h);
  if (!(std::fabs(ev - 1.0) < elements_detail::kNearParabolicBand) || !std::isfinite(hv) || hv == 0.0) {
    return keplerian_to_cometary<T>(kw.elements, mu);
  }
  // Near e = 1 neither a nor M is usable, but the conic is: q = h^2 / (mu (1 + e))
  // holds for every e, and the time since periapsis comes from the universal
  // anomaly chi measured from periapsis, where r0 = q and r0 . v0 = 0:
  //   sqrt(mu) (t - tp) = q chi + e chi^3 c3(z),  z = alpha chi^2,  alpha = (1 - e) / q,
  //   chi = 2 sqrt(q / (1 + e)) D G(y),  D = tan(nu / 2),  y = (1 - e) / (1 + e) D^2,
  // with G = arctan_ratio (chi = sqrt(a) E on an ellipse, sqrt(-a) F on a
  // hyperbola), so z = 4 y G^2. At e = 1 exactly this is Barker's equation.
  const T& e = kw.elements.e;
  const T q = kw.h * kw.h / (mu * (1.0 + e));
  const T half = kw.true_anomaly * 0.5;
  const T d = sin(half) / cos(half);
  const T y = (1.0 - e) / (1.0 + e) * d * d;
  const T g = elements_detail::arctan_ratio<T>(y);
  const T chi = 2.0 * sqrt(q / (1.0 + e)) * d * g;
  const T z = 4.0 * y * g * g;
  const T c3 = stumpff<T>(z).c3;
  T since = (q * chi + e * chi * chi * chi * c3) / std::sqrt(mu);
  if (ev < 1.0 && value(since) < 0.0) {
    // On an ellipse tp is the periapsis before t, as t - M/n gives it.
    const T a = q / (1.0 - e);
    since += (2.0 * std::numbers::pi) * sqrt(a * a * a / mu);
  }
  CometaryCoordinatesT<T> out;
  out.t = c.t;
  out.q = q;
  out.e = e;
  out.i = kw.elements.i;
  out.node = kw.elements.node;
  out.arg_periapsis = kw.elements.arg_periapsis;
  out.tp = c.t.mjd_tdb() - since;
  out.frame = c.frame;
  out.origin = c.origin;
  return out;
}

template <class T>
SphericalCoordinatesT<T> cartesian_to_spherical(const CartesianCoordinatesT<T>& c) {
  if constexpr (elements_detail::IsJet1<T>::value) return elements_detail::spherical_with_partials(c);
  using quennic::value;
  using std::asin;
  using std::atan2;
  using std::sqrt;
  const T rho2 = c.x * c.x + c.y * c.y + c.z * c.z;
  const T rho = sqrt(rho2);
  const T lon = elements_detail::wrap_positive<T>(atan2(c.y, c.x));
  const bool off_origin = !(value(rho2) == 0.0);
  T lat(0.0), rho_dot(0.0), lon_dot(0.0), lat_dot(0.0);
  if (off_origin) {
    lat = asin(c.z / rho);
    rho_dot = (c.x * c.vx + c.y * c.vy + c.z * c.vz) / rho;
  }
  if (!(value(c.x) == 0.0) || !(value(c.y) == 0.0)) {
    const T rxy2 = c.x * c.x + c.y * c.y;
    lon_dot = (c.x * c.vy - c.y * c.vx) / rxy2;
    if (off_origin) lat_dot = (c.vz - c.z * rho_dot / rho) / sqrt(rxy2);
  }
  SphericalCoordinatesT<T> out;
  out.t = c.t;
  out.rho = rho;
  out.lon = lon;
  out.lat = lat;
  out.rho_dot = rho_dot;
  out.lon_dot = lon_dot;
  out.lat_dot = lat_dot;
  out.frame = c.frame;
  out.origin = c.origin;
  return out;
}

template <class T>
Result<CartesianCoordinatesT<T>, CoordinateError> rotate_jet_state_frame(const CartesianCoordinatesT<T>& c,
                                                                         Frame target) {
  CartesianCoordinatesT<T> out = c;
  out.frame = target;
  if (c.frame == target) return out;
  constexpr double co = kCosObliquity;
  constexpr double si = kSinObliquity;
  if (c.frame == Frame::EclipticJ2000 && target == Frame::ICRF) {
    out.y = co * c.y - si * c.z;
    out.z = co * c.z + si * c.y;
    out.vy = co * c.vy - si * c.vz;
    out.vz = co * c.vz + si * c.vy;
    return out;
  }
  if (c.frame == Frame::ICRF && target == Frame::EclipticJ2000) {
    out.y = co * c.y + si * c.z;
    out.z = co * c.z - si * c.y;
    out.vy = co * c.vy + si * c.vz;
    out.vz = co * c.vz - si * c.vy;
    return out;
  }
  return err(CoordinateError::unsupported_frame_rotation(c.frame, target));
}

template <class T>
std::array<T, 3> perifocal_to_inertial(const std::array<T, 3>& v, const T& node, const T& inc, const T& argp) {
  using std::cos;
  using std::sin;
  const T co = cos(node), so = sin(node);
  const T ci = cos(inc), si = sin(inc);
  const T cw = cos(argp), sw = sin(argp);
  const T r11 = co * cw - so * sw * ci;
  const T r12 = -(co * sw) - so * cw * ci;
  const T r13 = so * si;
  const T r21 = so * cw + co * sw * ci;
  const T r22 = -(so * sw) + co * cw * ci;
  const T r23 = -(co * si);
  const T r31 = sw * si;
  const T r32 = cw * si;
  const T r33 = ci;
  return {r11 * v[0] + r12 * v[1] + r13 * v[2], r21 * v[0] + r22 * v[1] + r23 * v[2],
          r31 * v[0] + r32 * v[1] + r33 * v[2]};
}

namespace elements_detail {

// The state at the record's epoch from the periapsis distance, the
// orientation angles and the time since periapsis.
template <class T>
Result<CartesianCoordinatesT<T>, KeplerError> from_periapsis(const Epoch& t, Frame frame, const Origin& origin,
                                                             const T& q, const T& e, const T& inc, const T& node,
                                                             const T& argp, const T& since_periapsis, double mu) {
  using std::sqrt;
  const T vp = sqrt((1.0 + e) * mu / q);
  const std::array<T, 3> r = perifocal_to_inertial<T>({q, T(0.0), T(0.0)}, node, inc, argp);
  const std::array<T, 3> v = perifocal_to_inertial<T>({T(0.0), vp, T(0.0)}, node, inc, argp);
  CartesianCoordinatesT<T> peri;
  peri.t = Epoch::from_mjd_tdb(0.0);
  peri.x = r[0];
  peri.y = r[1];
  peri.z = r[2];
  peri.vx = v[0];
  peri.vy = v[1];
  peri.vz = v[2];
  peri.frame = frame;
  peri.origin = origin;
  // On an ellipse, whole periods are taken off the span first (the state is
  // periodic, so this changes neither the value nor the partials): M just
  // below 2 pi is a short step back, not a step of almost one period forward.
  T span = since_periapsis;
  if (quennic::value(e) < 1.0) {
    const T a = q / (1.0 - e);
    const T period = (2.0 * std::numbers::pi) * sqrt(a * a * a / mu);
    const double turns = std::nearbyint(quennic::value(span) / quennic::value(period));
    if (std::isfinite(turns) && turns != 0.0) span = span - turns * period;
  }
  auto moved = propagate_two_body_generic<T>(peri, span, mu);
  if (!moved.ok()) return moved;
  moved->t = t;  // the propagation's own epoch is a placeholder
  return moved;
}

}  // namespace elements_detail

template <class T>
Result<CartesianCoordinatesT<T>, KeplerError> keplerian_to_cartesian(const KeplerianCoordinatesT<T>& k, double mu) {
  using quennic::value;
  using std::sqrt;
  const double av = value(k.a);
  const double sign = av > 0.0 ? 1.0 : (av < 0.0 ? -1.0 : 0.0);
  const T abs_a = std::isnan(av) ? k.a : k.a * sign;
  const T q = av > 0.0 ? k.a * (1.0 - k.e) : abs_a * (k.e - 1.0);
  const T n = sqrt(mu / (abs_a * abs_a * abs_a));
  return elements_detail::from_periapsis<T>(k.t, k.frame, k.origin, q, k.e, k.i, k.node, k.arg_periapsis,
                                            k.mean_anomaly / n, mu);
}

template <class T>
Result<CartesianCoordinatesT<T>, KeplerError> cometary_to_cartesian(const CometaryCoordinatesT<T>& c, double mu) {
  return elements_detail::from_periapsis<T>(c.t, c.frame, c.origin, c.q, c.e, c.i, c.node, c.arg_periapsis,
                                            c.t.mjd_tdb() - c.tp, mu);
}

template <class T>
CartesianCoordinatesT<T> spherical_to_cartesian(const SphericalCoordinatesT<T>& s) {
  using std::cos;
  using std::sin;
  const T cb = cos(s.lat), sb = sin(s.lat);
  const T cl = cos(s.lon), sl = sin(s.lon);
  CartesianCoordinatesT<T> out;
  out.t = s.t;
  out.x = s.rho * cb * cl;
  out.y = s.rho * cb * sl;
  out.z = s.rho * sb;
  out.vx = s.rho_dot * cb * cl - s.rho * s.lat_dot * sb * cl - s.rho * s.lon_dot * cb * sl;
  out.vy = s.rho_dot * cb * sl - s.rho * s.lat_dot * sb * sl + s.rho * s.lon_dot * cb * cl;
  out.vz = s.rho_dot * sb + s.rho * s.lat_dot * cb;
  out.frame = s.frame;
  out.origin = s.origin;
  return out;
}

}  // namespace trelline

// Explicit instantiation of every conversion for one number type; used by
// the instantiating translation units.
#define TRELLINE_INSTANTIATE_ELEMENTS(T)                                                                   \
  template KeplerianCoordinatesT<T> cartesian_to_keplerian<T>(const CartesianCoordinatesT<T>&, double);    \
  template CometaryCoordinatesT<T> keplerian_to_cometary<T>(const KeplerianCoordinatesT<T>&, double);      \
  template CometaryCoordinatesT<T> cartesian_to_cometary<T>(const CartesianCoordinatesT<T>&, double);      \
  template SphericalCoordinatesT<T> cartesian_to_spherical<T>(const CartesianCoordinatesT<T>&);           \
  template Result<CartesianCoordinatesT<T>, CoordinateError> rotate_jet_state_frame<T>(                  \
      const CartesianCoordinatesT<T>&, Frame);                                                           \
  template std::array<T, 3> perifocal_to_inertial<T>(const std::array<T, 3>&, const T&, const T&, const T&); \
  template Result<CartesianCoordinatesT<T>, KeplerError> keplerian_to_cartesian<T>(                      \
      const KeplerianCoordinatesT<T>&, double);                                                          \
  template Result<CartesianCoordinatesT<T>, KeplerError> cometary_to_cartesian<T>(                       \
      const CometaryCoordinatesT<T>&, double);                                                           \
  template CartesianCoordinatesT<T> spherical_to_cartesian<T>(const SphericalCoordinatesT<T>&);
