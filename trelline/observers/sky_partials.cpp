// The observables' first partials come from the shared spherical conversion
// on first-order jets; their second partials from the same formulas on
// second-order jets, with the two functions quennic gives no second-order
// form for (the square, kept separate so that x^2 has no cross term, and the
// two-argument arctangent) written out here.
#include "trelline/observers/sky_partials.hpp"

#include <cmath>
#include <numbers>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/observers/spherical.hpp"
#include "trelline/propagation/covariance_map.hpp"

namespace trelline {

namespace {

using Hj = quennic::Jet2<6>;

Matrix6 identity6() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

// E, ecliptic to equatorial: the rotation about x by the obliquity, the same
// 3x3 block on position and velocity. Transposed it goes back.
Matrix6 ecliptic_to_equatorial(bool transpose) {
  const double s = transpose ? -kSinObliquity : kSinObliquity;
  Matrix6 m{};
  for (int b = 0; b < 6; b += 3) {
    m[b][b] = 1.0;
    m[b + 1][b + 1] = kCosObliquity;
    m[b + 1][b + 2] = -s;
    m[b + 2][b + 1] = s;
    m[b + 2][b + 2] = kCosObliquity;
  }
  return m;
}

// a^2: value a^2, gradient 2a g, Hessian 2 g g^T + 2a H.
Hj square(const Hj& a) {
  Hj r{quennic::Uninitialized{}};
  const double v = a.c[0];
  r.c[0] = v * v;
  const double* g = a.c.data() + Hj::grad_offset;
  const double* h = a.c.data() + Hj::hessian_offset;
  double* rg = r.c.data() + Hj::grad_offset;
  double* rh = r.c.data() + Hj::hessian_offset;
  for (int i = 0; i < 6; ++i) rg[i] = 2.0 * v * g[i];
  int p = 0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j, ++p) rh[p] = 2.0 * g[i] * g[j] + 2.0 * v * h[p];
  }
  return r;
}

// The right ascension atan2(y, x), wrapped into [0, 2pi). With s = x^2 + y^2
// its partials are a_x = -y/s, a_y = x/s, a_xx = 2xy/s^2 = -a_yy and
// a_xy = (y^2 - x^2)/s^2, chained onto the jets of x and y. On the polar
// axis (s = 0) the derivatives are the IEEE results of those quotients.
Hj right_ascension(const Hj& y, const Hj& x) {
  Hj r{quennic::Uninitialized{}};
  const double xv = x.c[0], yv = y.c[0];
  double alpha = std::atan2(yv, xv);
  if (alpha < 0.0) alpha += 2.0 * std::numbers::pi;
  r.c[0] = alpha;
  const double s = xv * xv + yv * yv;
  const double ax = -yv / s, ay = xv / s;
  const double s2 = s * s;
  const double axx = 2.0 * xv * yv / s2, ayy = -axx, axy = (yv * yv - xv * xv) / s2;
  const double* xg = x.c.data() + Hj::grad_offset;
  const double* yg = y.c.data() + Hj::grad_offset;
  const double* xh = x.c.data() + Hj::hessian_offset;
  const double* yh = y.c.data() + Hj::hessian_offset;
  double* rg = r.c.data() + Hj::grad_offset;
  double* rh = r.c.data() + Hj::hessian_offset;
  for (int i = 0; i < 6; ++i) rg[i] = ax * xg[i] + ay * yg[i];
  int p = 0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j, ++p) {
      rh[p] = axx * xg[i] * xg[j] + axy * (xg[i] * yg[j] + yg[i] * xg[j]) + ayy * yg[i] * yg[j] + ax * xh[p] +
              ay * yh[p];
    }
  }
  return r;
}

}  // namespace

FrameBlocks frame_blocks(Frame orbit, Frame integration) {
  FrameBlocks b{identity6(), identity6()};
  const bool ecliptic_integration = integration == Frame::EclipticJ2000;
  if (ecliptic_integration) b.to_icrf = ecliptic_to_equatorial(false);
  if (orbit == Frame::EclipticJ2000 && !ecliptic_integration) b.to_integration = ecliptic_to_equatorial(false);
  if (orbit == Frame::ICRF && ecliptic_integration) b.to_integration = ecliptic_to_equatorial(true);
  return b;
}

Matrix6 observable_state_jacobian(const CartesianCoordinates& topocentric) {
  using J = quennic::Jet1<6>;
  CartesianCoordinatesT<J> s;
  s.t = topocentric.t;
  s.frame = topocentric.frame;
  s.origin = topocentric.origin;
  s.x = J::variable(topocentric.x, 0);
  s.y = J::variable(topocentric.y, 1);
  s.z = J::variable(topocentric.z, 2);
  s.vx = J::variable(topocentric.vx, 3);
  s.vy = J::variable(topocentric.vy, 4);
  s.vz = J::variable(topocentric.vz, 5);
  const SphericalCoordinatesT<J> o = cartesian_to_spherical_jet<6>(s);
  const J* rows[6] = {&o.rho, &o.lon, &o.lat, &o.rho_dot, &o.lon_dot, &o.lat_dot};
  Matrix6 m{};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) m[r][c] = rows[r]->c[J::grad_offset + c];
  }
  return m;
}

SkyPartials sky_covariance_and_partials(Frame orbit, Frame integration, const CartesianCoordinates& topocentric,
                                        const Matrix6& stm, SkyCovarianceKind kind, const Matrix6& covariance) {
  const FrameBlocks blocks = frame_blocks(orbit, integration);
  const Matrix6 sky_by_integration = mat6_mul(observable_state_jacobian(topocentric), blocks.to_icrf);
  SkyPartials out;
  out.jacobian = mat6_mul(mat6_mul(sky_by_integration, stm), blocks.to_integration);
  switch (kind) {
    case SkyCovarianceKind::Initial:
      out.covariance = transform_covariance_6x6(out.jacobian, covariance);
      break;
    case SkyCovarianceKind::Mapped:
      out.covariance = transform_covariance_6x6(sky_by_integration, covariance);
      break;
    case SkyCovarianceKind::None:
      break;
  }
  return out;
}

Stt observable_hessians(const CartesianCoordinates& topocentric) {
  const Hj x = Hj::variable(topocentric.x, 0), y = Hj::variable(topocentric.y, 1), z = Hj::variable(topocentric.z, 2);
  const Hj vx = Hj::variable(topocentric.vx, 3), vy = Hj::variable(topocentric.vy, 4),
           vz = Hj::variable(topocentric.vz, 5);
  const Hj q2 = square(x) + square(y);
  const Hj rho2 = q2 + square(z);
  const Hj rho = sqrt(rho2);
  const Hj alpha = right_ascension(y, x);
  // The same zero cases as the values: at the origin the declination and
  // the rates have no direction to follow, on the polar axis the
  // right-ascension rate and the declination rate none either.
  Hj delta, rho_dot, alpha_dot, delta_dot;
  const bool off_origin = !(rho2.c[0] == 0.0);
  if (off_origin) {
    delta = asin(z / rho);
    rho_dot = (x * vx + y * vy + z * vz) / rho;
  }
  if (!(x.c[0] == 0.0) || !(y.c[0] == 0.0)) {
    alpha_dot = (x * vy - y * vx) / q2;
    if (off_origin) delta_dot = (vz - z * rho_dot / rho) / sqrt(q2);
  }
  const Hj* jets[6] = {&rho, &alpha, &delta, &rho_dot, &alpha_dot, &delta_dot};
  Stt h{};
  for (std::size_t o = 0; o < 6; ++o) {
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) {
        h[(o * 6 + i) * 6 + j] = jets[o]->c[Hj::hessian_offset + quennic::packed_index(i, j)];
      }
    }
  }
  return h;
}

}  // namespace trelline
