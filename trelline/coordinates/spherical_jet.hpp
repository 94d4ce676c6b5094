// Range, right ascension, declination and their rates of a Cartesian state
// whose components are first-order jets, with the partials written out: one
// square root, one arctangent and one arcsine on the values, then short
// loops over the partials, which generic jet arithmetic would spread over a
// dozen jet temporaries. The element conversion uses it for its jet
// instances; the observables of the fit use it over their own widths.
#pragma once

#include <cmath>
#include <numbers>
#include <type_traits>

#include "quennic/quennic.hpp"
#include "trelline/orbits.hpp"

namespace trelline {

namespace elements_detail {

inline constexpr double kTwoPiSpherical = 2.0 * std::numbers::pi;

template <class T>
struct IsJet1 : std::false_type {};
template <int N>
struct IsJet1<quennic::Jet<1, N>> : std::true_type {};

// Zero range and the polar axis are not guarded: the range and
// right-ascension partials divide by zero there.
template <int N>
SphericalCoordinatesT<quennic::Jet<1, N>> spherical_with_partials(const CartesianCoordinatesT<quennic::Jet<1, N>>& c) {
  using J = quennic::Jet<1, N>;
  constexpr int g = J::grad_offset;
  const double x = c.x.c[0], y = c.y.c[0], z = c.z.c[0];
  const double vx = c.vx.c[0], vy = c.vy.c[0], vz = c.vz.c[0];
  const double* dx = c.x.c.data() + g;
  const double* dy = c.y.c.data() + g;
  const double* dz = c.z.c.data() + g;
  const double* dvx = c.vx.c.data() + g;
  const double* dvy = c.vy.c.data() + g;
  const double* dvz = c.vz.c.data() + g;
  const double r2 = x * x + y * y + z * z;
  const double rho = std::sqrt(r2);
  const double s2 = x * x + y * y;

  SphericalCoordinatesT<J> out;
  out.t = c.t;
  out.frame = c.frame;
  out.origin = c.origin;
  J& r = out.rho;
  J& ra = out.lon;
  J& dec = out.lat;
  J& rr = out.rho_dot;
  J& rar = out.lon_dot;
  J& decr = out.lat_dot;
  double* drho = r.c.data() + g;
  r.c[0] = rho;
  const double half_inv_rho = 0.5 / rho;
  for (int i = 0; i < N; ++i) drho[i] = half_inv_rho * (2.0 * x * dx[i] + 2.0 * y * dy[i] + 2.0 * z * dz[i]);
  double alpha = std::atan2(y, x);
  if (alpha < 0.0) alpha += kTwoPiSpherical;
  ra.c[0] = alpha;
  double* dra = ra.c.data() + g;
  for (int i = 0; i < N; ++i) dra[i] = (x * dy[i] - y * dx[i]) / s2;

  const bool off_origin = !(r2 == 0.0);
  if (off_origin) {
    const double u = z / rho;
    dec.c[0] = std::asin(u);
    const double root = std::sqrt(1.0 - u * u);
    double* ddec = dec.c.data() + g;
    for (int i = 0; i < N; ++i) ddec[i] = ((dz[i] - u * drho[i]) / rho) / root;
    const double rdot = (x * vx + y * vy + z * vz) / rho;
    rr.c[0] = rdot;
    double* drr = rr.c.data() + g;
    for (int i = 0; i < N; ++i) {
      drr[i] = (dx[i] * vx + x * dvx[i] + dy[i] * vy + y * dvy[i] + dz[i] * vz + z * dvz[i] - rdot * drho[i]) / rho;
    }
  }
  if (!(x == 0.0) || !(y == 0.0)) {
    const double adot = (x * vy - y * vx) / s2;
    rar.c[0] = adot;
    double* drar = rar.c.data() + g;
    for (int i = 0; i < N; ++i) {
      drar[i] = (dx[i] * vy + x * dvy[i] - dy[i] * vx - y * dvx[i] - adot * (2.0 * x * dx[i] + 2.0 * y * dy[i])) / s2;
    }
    if (off_origin) {
      const double s = std::sqrt(s2);
      const double rdot = rr.c[0];
      const double w = z * rdot / rho;
      const double ddot = (vz - w) / s;
      decr.c[0] = ddot;
      const double* drr = rr.c.data() + g;
      double* ddecr = decr.c.data() + g;
      const double half_inv_s = 0.5 / s;
      for (int i = 0; i < N; ++i) {
        const double dw = (dz[i] * rdot + z * drr[i] - w * drho[i]) / rho;
        const double ds = half_inv_s * (2.0 * x * dx[i] + 2.0 * y * dy[i]);
        ddecr[i] = (dvz[i] - dw - ddot * ds) / s;
      }
    }
  }
  return out;
}

}  // namespace elements_detail

}  // namespace trelline
