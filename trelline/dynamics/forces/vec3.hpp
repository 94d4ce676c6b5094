// Three-vector operations the force terms share, written once over the number
// type (doubles or jets) of the object's state.
#pragma once

#include <array>
#include <cmath>

#include "quennic/jets.hpp"

namespace trelline {

template <class T>
inline T jet_vec3_dot(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
inline std::array<T, 3> jet_vec3_cross(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class T>
inline T jet_vec3_norm_squared(const std::array<T, 3>& a) {
  return jet_vec3_dot(a, a);
}

// -mu r / |r|^3 (au/day^2 for mu in au^3/day^2 and r in au), with the factor
// formed as -mu / (|r|^2 |r|).
template <class T>
inline std::array<T, 3> point_mass_acceleration_jet(const std::array<T, 3>& r, double mu) {
  using std::sqrt;
  const T r2 = jet_vec3_norm_squared(r);
  const T f = -mu / (r2 * sqrt(r2));
  return {f * r[0], f * r[1], f * r[2]};
}

// The point-mass acceleration's value and its Jacobian d a / d r (1/day^2):
// with f = -mu / |r|^3, d a_k / d r_j = f (delta_kj - 3 r_k r_j / |r|^2).
// The value is formed with the same double operations, in the same order, as
// the generic form above over any number type.
struct PointMassJacobian {
  std::array<double, 3> a;
  std::array<std::array<double, 3>, 3> jac;
};

inline PointMassJacobian point_mass_jacobian(const std::array<double, 3>& r, double mu) {
  const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  const double f = -mu / (r2 * std::sqrt(r2));
  const double s = -3.0 * f / r2;
  PointMassJacobian out;
  for (int k = 0; k < 3; ++k) {
    out.a[k] = f * r[k];
    for (int j = 0; j < 3; ++j) out.jac[k][j] = s * r[k] * r[j] + (k == j ? f : 0.0);
  }
  return out;
}

// The partials of `out` = J x (the partials of r), first-order jets.
template <int N>
inline void apply_jacobian(std::array<quennic::Jet1<N>, 3>& out, const std::array<std::array<double, 3>, 3>& jac,
                           const std::array<quennic::Jet1<N>, 3>& r) {
  constexpr int g = quennic::Jet1<N>::grad_offset;
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < N; ++i) {
      out[k].c[g + i] = jac[k][0] * r[0].c[g + i] + jac[k][1] * r[1].c[g + i] + jac[k][2] * r[2].c[g + i];
    }
  }
}

// First-order jets: the value in double arithmetic, bit for bit that of the
// generic form, and the partials by the chain rule through the 3x3 Jacobian,
// which costs a fraction of running every operation on N partials.
template <int N>
inline std::array<quennic::Jet1<N>, 3> point_mass_acceleration_jet(const std::array<quennic::Jet1<N>, 3>& r,
                                                                   double mu) {
  using J = quennic::Jet1<N>;
  const PointMassJacobian pm = point_mass_jacobian({r[0].c[0], r[1].c[0], r[2].c[0]}, mu);
  std::array<J, 3> out{J(pm.a[0]), J(pm.a[1]), J(pm.a[2])};
  apply_jacobian(out, pm.jac, r);
  return out;
}

// The one-direction second-order jet (value, first and second derivative
// along one direction): the value with the generic form's double operations,
// the derivatives from f = -mu / |r|^3 written out along the curve r(t) with
// r' = e, r'' = g:
//   f' = -3 f (r.e) / r^2,
//   f'' = -3 (f' (r.e) + f (e.e + r.g)) / r^2 + 6 f (r.e)^2 / r^4,
//   a = f r,  a' = f' r + f e,  a'' = f'' r + 2 f' e + f g,
// one square root and one division instead of the jet quotient's three.
inline std::array<quennic::Jet2<1>, 3> point_mass_acceleration_jet(const std::array<quennic::Jet2<1>, 3>& r,
                                                                   double mu) {
  using J = quennic::Jet2<1>;
  const double x[3] = {r[0].c[0], r[1].c[0], r[2].c[0]};
  const double e[3] = {r[0].c[1], r[1].c[1], r[2].c[1]};
  const double g[3] = {r[0].c[2], r[1].c[2], r[2].c[2]};
  const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  const double f = -mu / (r2 * std::sqrt(r2));
  const double re = x[0] * e[0] + x[1] * e[1] + x[2] * e[2];
  const double ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  const double rg = x[0] * g[0] + x[1] * g[1] + x[2] * g[2];
  const double inv_r2 = 1.0 / r2;
  const double f1 = -3.0 * f * re * inv_r2;
  const double f2 = -3.0 * (f1 * re + f * (ee + rg)) * inv_r2 + 6.0 * f * re * re * inv_r2 * inv_r2;
  std::array<J, 3> out;
  for (int k = 0; k < 3; ++k) {
    out[k].c[0] = f * x[k];
    out[k].c[1] = f1 * x[k] + f * e[k];
    out[k].c[2] = f2 * x[k] + 2.0 * f1 * e[k] + f * g[k];
  }
  return out;
}

// mu / |d| for the one-direction second-order jet, with the generic form's
// value (mu / sqrt(d.d)) and, along the curve (d' = e, d'' = g),
//   phi' = -phi (d.e) / d^2,
//   phi'' = -(phi' (d.e) + phi (e.e + d.g)) / d^2 + 2 phi (d.e)^2 / d^4.
inline quennic::Jet2<1> inverse_distance_jet(const std::array<quennic::Jet2<1>, 3>& d, double mu) {
  const double x[3] = {d[0].c[0], d[1].c[0], d[2].c[0]};
  const double e[3] = {d[0].c[1], d[1].c[1], d[2].c[1]};
  const double g[3] = {d[0].c[2], d[1].c[2], d[2].c[2]};
  const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  const double phi = mu / std::sqrt(r2);
  const double re = x[0] * e[0] + x[1] * e[1] + x[2] * e[2];
  const double ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  const double rg = x[0] * g[0] + x[1] * g[1] + x[2] * g[2];
  const double inv_r2 = 1.0 / r2;
  const double p1 = -phi * re * inv_r2;
  quennic::Jet2<1> out;
  out.c[0] = phi;
  out.c[1] = p1;
  out.c[2] = -(p1 * re + phi * (ee + rg)) * inv_r2 + 2.0 * phi * re * re * inv_r2 * inv_r2;
  return out;
}

}  // namespace trelline
