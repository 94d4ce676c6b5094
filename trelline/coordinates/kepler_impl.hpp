// Template definitions of the two-body routines; included only by the
// translation units that instantiate them.
#pragma once

#include <algorithm>
#include <cmath>

#include "trelline/coordinates/kepler.hpp"

namespace trelline {

namespace kepler_detail {

// 1/n! for n = 0..17, exact quotients of exactly representable factorials.
constexpr double inv_factorial(int n) {
  double f = 1.0;
  for (int k = 2; k <= n; ++k) f *= k;
  return 1.0 / f;
}

// Horner form of sum_{j=0..6} (-z)^j / (k + 2j)!.
template <class T>
T stumpff_series(const T& z, int k) {
  T acc = T(inv_factorial(k + 12));
  for (int j = 5; j >= 0; --j) acc = inv_factorial(k + 2 * j) - z * acc;
  return acc;
}

}  // namespace kepler_detail

template <class T>
StumpffValues<T> stumpff(const T& z) {
  using quennic::value;
  using std::cos;
  using std::cosh;
  using std::sin;
  using std::sinh;
  using std::sqrt;
  const double zv = value(z);
  if (std::fabs(zv) < 0.1) {
    using kepler_detail::stumpff_series;
    return {stumpff_series(z, 0), stumpff_series(z, 1), stumpff_series(z, 2),
            stumpff_series(z, 3), stumpff_series(z, 4), stumpff_series(z, 5)};
  }
  T c0, c1;
  if (zv > 0.0) {
    const T s = sqrt(z);
    c0 = cos(s);
    c1 = sin(s) / s;
  } else if (zv < 0.0) {
    const T s = sqrt(-z);
    c0 = cosh(s);
    c1 = sinh(s) / s;
  } else {
    // NaN: the values at zero, without derivatives.
    return {T(1.0), T(1.0), T(0.5), T(1.0 / 6.0), T(1.0 / 24.0), T(1.0 / 120.0)};
  }
  const T c2 = (1.0 - c0) / z;
  const T c3 = (1.0 - c1) / z;
  const T c4 = (0.5 - c2) / z;
  const T c5 = (1.0 / 6.0 - c3) / z;
  return {c0, c1, c2, c3, c4, c5};
}

template <int N>
LagrangeCoefficients<N> kepler_fg_step_jet(const std::array<quennic::Jet1<N>, 3>& r0v,
                                           const std::array<quennic::Jet1<N>, 3>& v0v, const quennic::Jet1<N>& chi,
                                           const quennic::Jet1<N>& dt, double mu) {
  using J = quennic::Jet1<N>;
  const double sqrt_mu = std::sqrt(mu);
  const J r0 = sqrt(r0v[0] * r0v[0] + r0v[1] * r0v[1] + r0v[2] * r0v[2]);
  const J v2 = v0v[0] * v0v[0] + v0v[1] * v0v[1] + v0v[2] * v0v[2];
  const J alpha = 2.0 / r0 - v2 / mu;
  const J chi2 = chi * chi;
  const J chi3 = chi2 * chi;
  const StumpffValues<J> c = stumpff<J>(alpha * chi2);
  const J f = 1.0 - chi2 * c.c2 / r0;
  const J g = dt - chi3 * c.c3 / sqrt_mu;
  std::array<J, 3> rn;
  for (int k = 0; k < 3; ++k) rn[k] = f * r0v[k] + g * v0v[k];
  const J r = sqrt(rn[0] * rn[0] + rn[1] * rn[1] + rn[2] * rn[2]);
  const J f_dot = sqrt_mu / (r0 * r) * (alpha * chi3 * c.c3 - chi);
  const J g_dot = 1.0 - chi2 * c.c2 / r;
  return {f, g, f_dot, g_dot};
}

template <class T>
Result<CartesianCoordinatesT<T>, KeplerError> propagate_two_body_generic(const CartesianCoordinatesT<T>& state,
                                                                         const T& dt, double mu) {
  using quennic::value;
  using std::sqrt;
  const T r0 = sqrt(state.x * state.x + state.y * state.y + state.z * state.z);
  const T v2 = state.vx * state.vx + state.vy * state.vy + state.vz * state.vz;
  const T v0 = sqrt(v2);
  const T sigma = state.x * state.vx + state.y * state.vy + state.z * state.vz;

  // 1. Solve on the values.
  const auto solved = solve_universal_kepler(value(r0), value(v0), value(sigma), value(dt), mu);
  if (!solved.ok()) return err(solved.error());
  const double chi = solved->chi;
  const double r_s = solved->r;
  const double sqrt_mu = std::sqrt(mu);

  // 2-3. One Newton step in T from the solver's anomaly held constant: for
  // jets this gives chi its partials -dF/dp / r.
  const T alpha = 2.0 / r0 - v2 / mu;
  const T psi = alpha * (chi * chi);
  const StumpffValues<T> c = stumpff<T>(psi);
  const T residual = r0 * chi + (sigma / sqrt_mu) * (chi * chi) * c.c2 +
                     (1.0 - r0 * alpha) * (chi * chi * chi) * c.c3 - sqrt_mu * dt;
  const T chi1 = chi - residual / r_s;

  // 4-7. Lagrange coefficients at the refined anomaly.
  const T chi1_2 = chi1 * chi1;
  const T chi1_3 = chi1_2 * chi1;
  const StumpffValues<T> c1 = stumpff<T>(alpha * chi1_2);
  const T f = 1.0 - (chi1_2 / r0) * c1.c2;
  const T g = dt - chi1_3 * c1.c3 / sqrt_mu;
  const T x = f * state.x + g * state.vx;
  const T y = f * state.y + g * state.vy;
  const T z = f * state.z + g * state.vz;
  const T r_new = sqrt(x * x + y * y + z * z);
  const T g_dot = 1.0 - (chi1_2 / r_new) * c1.c2;
  const T f_dot = (sqrt_mu / (r0 * r_new)) * (alpha * chi1_3 * c1.c3 - chi1);

  // 8. The Lagrange invariant on the values.
  if (const auto violation = lagrange_invariant_violation(value(f), value(g), value(f_dot), value(g_dot))) {
    return err(KeplerError::lagrange_invariant_violated(*violation, solved->iterations));
  }

  // The energy on the values: a span through the centre of a radial orbit
  // passes the Lagrange test with a state far off the conic (a root of F
  // found where cosh overflows), but cannot keep the energy. 1e-9 of the
  // energy's terms: an accepted step keeps it to rounding (~1e-14).
  {
    const double r1 = std::sqrt(value(x) * value(x) + value(y) * value(y) + value(z) * value(z));
    const double vx1 = value(f_dot) * value(state.x) + value(g_dot) * value(state.vx);
    const double vy1 = value(f_dot) * value(state.y) + value(g_dot) * value(state.vy);
    const double vz1 = value(f_dot) * value(state.z) + value(g_dot) * value(state.vz);
    const double v1_2 = vx1 * vx1 + vy1 * vy1 + vz1 * vz1;
    const double e0 = 0.5 * value(v2) - mu / value(r0), e1 = 0.5 * v1_2 - mu / r1;
    const double scale = std::fmax(0.5 * value(v2) + mu / value(r0), 0.5 * v1_2 + mu / r1);
    const double change = std::fabs(e1 - e0) / scale;
    if (!(change <= 1e-9)) return err(KeplerError::energy_not_conserved(change, solved->iterations));
  }

  // 9-10.
  CartesianCoordinatesT<T> out;
  out.t = Epoch::from_mjd_tdb(state.t.mjd_tdb() + value(dt));
  out.x = x;
  out.y = y;
  out.z = z;
  out.vx = f_dot * state.x + g_dot * state.vx;
  out.vy = f_dot * state.y + g_dot * state.vy;
  out.vz = f_dot * state.z + g_dot * state.vz;
  out.frame = state.frame;
  out.origin = state.origin;
  return out;
}

}  // namespace trelline
