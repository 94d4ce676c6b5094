// Template definitions of the acceleration terms; included only by the
// translation units that instantiate them.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

#include "trelline/coordinates/kepler.hpp"
#include "trelline/dynamics/forces/vec3.hpp"
#include "trelline/integrators/system/force_terms.hpp"
#include "trelline/messages.hpp"

namespace trelline {

namespace force_terms_detail {

template <class T>
Vec3<T> zero3() {
  return {T(0.0), T(0.0), T(0.0)};
}

// The values of a first-order jet vector.
template <class T>
Vector3 values_of(const Vec3<T>& x) {
  return {x[0].c[0], x[1].c[0], x[2].c[0]};
}

}  // namespace force_terms_detail

// --- post-Newtonian correction ----------------------------------------------------

namespace force_terms_detail {

// Carries a term's derivatives in r and v to the partials of first-order
// jets: out_c' = sum_j jr[c][j] r_j' + jv[c][j] v_j'; the values are left as
// they are.
template <class T>
void apply_term_jacobian(Vec3<T>& out, const TermJacobian& j, const Vec3<T>& r, const Vec3<T>& v) {
  constexpr int g = T::grad_offset;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < T::n; ++i) {
      out[c].c[g + i] = j.jr[c][0] * r[0].c[g + i] + j.jr[c][1] * r[1].c[g + i] + j.jr[c][2] * r[2].c[g + i] +
                        j.jv[c][0] * v[0].c[g + i] + j.jv[c][1] * v[1].c[g + i] + j.jv[c][2] * v[2].c[g + i];
    }
  }
}

// The post-Newtonian correction for first-order jets: the value and the
// derivatives in r and v in plain doubles, the partials by the chain rule.
template <class T>
Vec3<T> relativistic_acceleration_jet1(const Vec3<T>& r, const Vec3<T>& v, const RelativityRow* rows,
                                       std::size_t n, const RelativitySunField& sun_field) {
  if (n == 0) return zero3<T>();
  const TermJacobian j = relativistic_jacobian(values_of(r), values_of(v), rows, n, sun_field);
  Vec3<T> out{T(j.a[0]), T(j.a[1]), T(j.a[2])};
  apply_term_jacobian(out, j, r, v);
  return out;
}

template <class T>
Vec3<T> relativistic_acceleration_with_potential(const Vec3<T>& r, const Vec3<T>& v, const T& phi,
                                                 const RelativityRow* rows, const RelativitySunField& sun_field);

// Every operation in the number type: doubles and higher-order jets.
template <class T>
Vec3<T> relativistic_acceleration_generic(const Vec3<T>& r, const Vec3<T>& v, const RelativityRow* rows,
                                          std::size_t n, const RelativitySunField& sun_field) {
  using std::sqrt;
  if (n == 0) return zero3<T>();

  // Phi over every row, the Sun included.
  T phi(0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3<T> d{r[0] - rows[i].r[0], r[1] - rows[i].r[1], r[2] - rows[i].r[2]};
    if constexpr (std::is_same_v<T, quennic::Jet2<1>>) {
      phi += inverse_distance_jet(d, rows[i].mu);  // the fit's directional jet: one division, not three
    } else {
      phi += rows[i].mu / sqrt(jet_vec3_norm_squared(d));
    }
  }
  return relativistic_acceleration_with_potential(r, v, phi, rows, sun_field);
}

// The term from the potential Phi at the object (every row, the Sun
// included); the rest of the generic form.
template <class T>
Vec3<T> relativistic_acceleration_with_potential(const Vec3<T>& r, const Vec3<T>& v, const T& phi,
                                                 const RelativityRow* rows, const RelativitySunField& sun_field) {
  using std::sqrt;
  const RelativityRow& sun = rows[0];
  const double mu_s = sun.mu;
  const Vector3& rs = sun.r;
  const Vector3& vs = sun.v;
  const Vector3& a_s = sun_field.a_s;
  const double phi_s = sun_field.phi_s;

  const Vec3<T> h{r[0] - rs[0], r[1] - rs[1], r[2] - rs[2]};
  const T rho = sqrt(jet_vec3_norm_squared(h));
  const T gamma = mu_s / (rho * rho * rho);
  const T v_vs = v[0] * vs[0] + v[1] * vs[1] + v[2] * vs[2];
  const double vs2 = vs[0] * vs[0] + vs[1] * vs[1] + vs[2] * vs[2];
  const T v2 = jet_vec3_dot(v, v);
  const T h_vs = (h[0] * vs[0] + h[1] * vs[1] + h[2] * vs[2]) / rho;
  const T h_as = h[0] * a_s[0] + h[1] * a_s[1] + h[2] * a_s[2];

  const T a_coef = gamma * (-kInvC2x4 * v_vs + kInvC2x2 * vs2 + kInvC2 * v2 - kInvC2x4 * phi - kInvC2 * phi_s -
                            kInvC2x1_5 * (h_vs * h_vs) - kInvC2x0_5 * h_as);
  const Vec3<T> w{4.0 * v[0] - 3.0 * vs[0], 4.0 * v[1] - 3.0 * vs[1], 4.0 * v[2] - 3.0 * vs[2]};
  const T b_coef = gamma * kInvC2 * jet_vec3_dot(h, w);
  const T sun_term = kInvC2x3_5 * mu_s / rho;

  Vec3<T> out;
  for (int c = 0; c < 3; ++c) out[c] = sun_term * a_s[c] + b_coef * (v[c] - vs[c]) - a_coef * h[c];
  return out;
}

// Second-order jets over more variables than the term's six inputs y =
// (r, v): the term as a function of y alone in a six-variable second-order
// jet, carried to the jet's variables x by the chain rule,
//   da/dx_i = sum_l a_l dy_l/dx_i,
//   d2a/dx_i dx_j = sum_l a_l d2y_l/dx_i dx_j + sum_lm a_lm dy_l/dx_i dy_m/dx_j.
// The six-variable jet's products cost a fraction of the wide jet's, and its
// value runs the same double operations, so the value is that of the generic
// form bit for bit.
template <class T>
Vec3<T> relativistic_acceleration_chained(const Vec3<T>& r, const Vec3<T>& v, const RelativityRow* rows,
                                          std::size_t n, const RelativitySunField& sun_field) {
  using Y = quennic::Jet2<6>;
  constexpr int N = T::n;
  constexpr int g = T::grad_offset;
  constexpr int h = T::hessian_offset;
  Vec3<Y> ry, vy;
  for (int k = 0; k < 3; ++k) {
    ry[k] = Y::variable(r[k].c[0], k);
    vy[k] = Y::variable(v[k].c[0], 3 + k);
  }
  // Phi depends on the position alone: each row's mu/|d| with its closed-form
  // derivatives, -mu d/|d|^3 and mu (3 d d^T/|d|^5 - I/|d|^3), and its value
  // formed as the jet arithmetic forms it.
  Y phi(0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double d[3] = {ry[0].c[0] - rows[i].r[0], ry[1].c[0] - rows[i].r[1], ry[2].c[0] - rows[i].r[2]};
    const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double term = rows[i].mu / std::sqrt(d2);
    const double f = term / d2;
    phi.c[0] += term;
    int p = Y::hessian_offset;
    for (int a = 0; a < 3; ++a) {
      phi.c[Y::grad_offset + a] -= f * d[a];
      for (int b = 0; b <= a; ++b, ++p) phi.c[p] += f * (3.0 * d[a] * d[b] / d2 - (a == b ? 1.0 : 0.0));
    }
  }
  const Vec3<Y> ay = relativistic_acceleration_with_potential<Y>(ry, vy, phi, rows, sun_field);
  const T* y[6] = {&r[0], &r[1], &r[2], &v[0], &v[1], &v[2]};
  Vec3<T> out;
  for (int k = 0; k < 3; ++k) {
    const double* fg = ay[k].c.data() + Y::grad_offset;
    const double* fh = ay[k].c.data() + Y::hessian_offset;
    const auto f2 = [&](int l, int m) { return l >= m ? fh[l * (l + 1) / 2 + m] : fh[m * (m + 1) / 2 + l]; };
    T& o = out[k];
    o.c[0] = ay[k].c[0];
    // hy[l][j] = sum_m a_lm dy_m/dx_j
    double hy[6][N];
    for (int l = 0; l < 6; ++l) {
      for (int j = 0; j < N; ++j) {
        double sum = 0.0;
        for (int m = 0; m < 6; ++m) sum += f2(l, m) * y[m]->c[g + j];
        hy[l][j] = sum;
      }
    }
    for (int i = 0; i < N; ++i) {
      double sum = 0.0;
      for (int l = 0; l < 6; ++l) sum += fg[l] * y[l]->c[g + i];
      o.c[g + i] = sum;
    }
    int p = 0;
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j <= i; ++j, ++p) {
        double sum = 0.0;
        for (int l = 0; l < 6; ++l) sum += fg[l] * y[l]->c[h + p] + y[l]->c[g + i] * hy[l][j];
        o.c[h + p] = sum;
      }
    }
  }
  return out;
}

}  // namespace force_terms_detail

template <class T>
Vec3<T> relativistic_acceleration(const Vec3<T>& r, const Vec3<T>& v, const RelativityRow* rows, std::size_t n,
                                  const RelativitySunField& sun_field) {
  if constexpr (quennic::is_jet_v<T> && quennic::JetTraits<T>::order == 1) {
    return force_terms_detail::relativistic_acceleration_jet1(r, v, rows, n, sun_field);
  } else if constexpr (quennic::is_jet_v<T> && quennic::JetTraits<T>::order == 2 && quennic::JetTraits<T>::n > 6) {
    if (n == 0) return force_terms_detail::relativistic_acceleration_generic(r, v, rows, n, sun_field);
    return force_terms_detail::relativistic_acceleration_chained(r, v, rows, n, sun_field);
  } else {
    return force_terms_detail::relativistic_acceleration_generic(r, v, rows, n, sun_field);
  }
}

template <class T>
Vec3<T> relativistic_acceleration(const Vec3<T>& r, const Vec3<T>& v, const RelativityRow* rows, std::size_t n) {
  return relativistic_acceleration<T>(r, v, rows, n, relativity_sun_field(rows, n));
}

// --- time-delayed distance -------------------------------------------------------

template <class T>
Result<Vec3<T>, DelayedStateFailure> delayed_state_for_dt(const Vec3<T>& q, const Vec3<T>& u, const T& dt,
                                                          double mu) {
  using quennic::value;
  using std::sqrt;

  // 1. The anomaly on the values.
  const T s = sqrt(jet_vec3_norm_squared(q));
  const T sigma = jet_vec3_dot(q, u);
  const T u2 = jet_vec3_dot(u, u);
  const auto solved = solve_universal_kepler(value(s), std::sqrt(value(u2)), value(sigma), value(dt), mu);
  if (!solved.ok()) return err(DelayedStateFailure{solved.error().iterations(), solved.error().residual()});
  const std::uint32_t iterations = solved->iterations;
  const double sqrt_mu = std::sqrt(mu);

  // 2. One Newton step in T from the solved anomaly held constant: for jets
  // it gives chi its partials, -dF/dp / F'.
  const T alpha = 2.0 / s - u2 / mu;
  const double chi0 = solved->chi;
  const StumpffValues<T> c0 = stumpff<T>(alpha * (chi0 * chi0));
  const T residual = s * chi0 + (sigma / sqrt_mu) * (chi0 * chi0) * c0.c2 +
                     (1.0 - alpha * s) * (chi0 * chi0 * chi0) * c0.c3 - sqrt_mu * dt;
  T chi = chi0 - residual / solved->r;
  // NOTE: that step, from a constant anomaly and with a constant slope, gets
  // the first partials right but not the second and third (they lack the
  // terms in F_xx and F_xp). A Newton step in full jet arithmetic doubles the
  // number of correct orders, so one more such step makes orders up to three
  // exact; its change of the value is at the level of rounding.
  if constexpr (quennic::JetTraits<T>::order >= 2) {
    const T x2 = chi * chi;
    const T z = alpha * x2;
    const StumpffValues<T> cz = stumpff<T>(z);
    const T h = sigma / sqrt_mu;
    const T k = 1.0 - alpha * s;
    const T f_x = s * chi + h * x2 * cz.c2 + k * (x2 * chi) * cz.c3 - sqrt_mu * dt;
    const T slope = k * x2 * cz.c2 + h * chi * (1.0 - z * cz.c3) + s;
    chi = chi - f_x / slope;
  }

  // 3. Lagrange coefficients at the refined anomaly.
  const T chi2 = chi * chi;
  const T chi3 = chi2 * chi;
  const StumpffValues<T> c = stumpff<T>(alpha * chi2);
  const T f = 1.0 - chi2 * c.c2 / s;
  const T g = dt - chi3 * c.c3 / sqrt_mu;
  const Vec3<T> p{f * q[0] + g * u[0], f * q[1] + g * u[1], f * q[2] + g * u[2]};
  const T rho = sqrt(jet_vec3_norm_squared(p));
  const T f_dot = sqrt_mu / (s * rho) * (alpha * chi3 * c.c3 - chi);
  const T g_dot = 1.0 - chi2 * c.c2 / rho;

  // 4. The invariant f g' - f' g = 1 on the values. NOTE: written so that a
  // NaN anywhere fails the check instead of passing it.
  const double fg = value(f) * value(g_dot);
  const double gf = value(f_dot) * value(g);
  const double off = std::fabs(fg - gf - 1.0);
  const double scale = std::max(1.0, std::max(std::fabs(fg), std::fabs(gf)));
  if (!(off <= kDelayedStateTolerance * scale)) return err(DelayedStateFailure{iterations, off});
  return p;
}

// --- non-gravitational term ------------------------------------------------------

namespace force_terms_detail {
// Whether x carries no partials: always for a double.
template <class T>
bool is_constant(const T& x) {
  if constexpr (quennic::is_jet_v<T>) {
    for (std::size_t k = 1; k < x.c.size(); ++k) {
      if (x.c[k] != 0.0) return false;
    }
  }
  return true;
}

// x^-m. The inverse square, the exponent of nearly every orbit's g(r), by
// multiplication: pow costs several times as much at every force
// evaluation, and twice that for a jet (value and derivative).
template <class T>
T inverse_power(const T& x, double m) {
  using quennic::powf;
  if (m == 2.0) return 1.0 / (x * x);
  return powf(x, -m);
}

// Every operation in the number type: doubles and higher-order jets, and
// the reference the first-order form below is held to.
template <class T>
Vec3<T> nongrav_acceleration_generic(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                                     const NonGravParams& shape, const T& rho) {
  using quennic::powf;
  using quennic::value;
  using std::sqrt;

  const T r = sqrt(jet_vec3_norm_squared(r_h));
  const Vec3<T> hv = jet_vec3_cross(r_h, v_h);
  const T h = sqrt(jet_vec3_norm_squared(hv));
  if (value(r) < kVanishingLength || value(h) < kVanishingLength) return zero3<T>();
  const Vec3<T> rhat{r_h[0] / r, r_h[1] / r, r_h[2] / r};
  const Vec3<T> nhat{hv[0] / h, hv[1] / h, hv[2] / h};
  const Vec3<T> that = jet_vec3_cross(nhat, rhat);

  const T x = rho / shape.r0;
  T g = shape.alpha * inverse_power(x, shape.m);
  if (shape.k != 0.0) g = g * powf(1.0 + powf(x, shape.n), -shape.k);

  // A coefficient that is not solved for is a constant, most often zero (A1
  // and A3 of an orbit with A2 alone): its term is a plain multiple of the
  // direction, or nothing. The sum in the same order gives the same value
  // and partials as the full jet products.
  const Vec3<T>* const directions[3] = {&rhat, &that, &nhat};
  bool constant[3];
  for (int i = 0; i < 3; ++i) constant[i] = is_constant(a1_a3[i]);
  Vec3<T> out;
  for (int c = 0; c < 3; ++c) {
    std::optional<T> sum;
    for (int i = 0; i < 3; ++i) {
      const T& e = (*directions[i])[c];
      if (constant[i]) {
        const double a = value(a1_a3[i]);
        if (a == 0.0) continue;
        sum = sum ? T(*sum + a * e) : T(a * e);
      } else {
        sum = sum ? T(*sum + a1_a3[i] * e) : T(a1_a3[i] * e);
      }
    }
    out[c] = sum ? T(g * *sum) : T(g * T(0.0));
  }
  return out;
}

// Whether g is taken at the current distance |r_h| by the DT rules: no DT,
// or a DT of zero that is not solved for. NOTE: NaN != 0, so a NaN delay
// goes through the back-propagation (which cannot succeed) and falls back
// when DT is not solved for.
inline bool distance_is_current(std::optional<double> dt_days, std::optional<std::size_t> dt_column) {
  return !dt_days || (!dt_column && *dt_days == 0.0);
}

// Which coefficients carry partials (are solved for).
template <class T>
std::array<bool, 3> solved_coefficients(const Vec3<T>& a1_a3) {
  return {!is_constant(a1_a3[0]), !is_constant(a1_a3[1]), !is_constant(a1_a3[2])};
}

// Which coefficients the sums leave out: the constant zeros.
template <class T>
std::array<bool, 3> left_out_coefficients(const Vec3<T>& a1_a3, const std::array<bool, 3>& solved) {
  std::array<bool, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = !solved[i] && a1_a3[i].c[0] == 0.0;
  return out;
}

// rest_c' += g e_i[c] A_i' for every solved coefficient.
template <class T>
void add_coefficient_partials(Vec3<T>& rest, const NongravJacobian& nj, const Vec3<T>& a1_a3,
                              const std::array<bool, 3>& solved) {
  constexpr int go = T::grad_offset;
  for (int i = 0; i < 3; ++i) {
    if (!solved[i]) continue;
    for (int c = 0; c < 3; ++c) {
      const double ge = nj.g * nj.e[i][c];
      for (int k = 0; k < T::n; ++k) rest[c].c[go + k] += ge * a1_a3[i].c[go + k];
    }
  }
}

// The term for first-order jets: the value and the frame's derivatives in
// plain doubles (nongrav_jacobian), the partials by the chain rule through
// them, through rho (g'(rho) S rho') and through the solved-for
// coefficients (g e_i A_i').
template <class T>
Vec3<T> nongrav_acceleration_jet1(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                                  const NonGravParams& shape, const T& rho) {
  constexpr int go = T::grad_offset;
  const std::array<bool, 3> solved = solved_coefficients(a1_a3);
  NongravJacobian nj;
  nongrav_jacobian(values_of(r_h), values_of(v_h), values_of(a1_a3), left_out_coefficients(a1_a3, solved), shape,
                   rho.c[0], nj);
  if (nj.vanishing) return zero3<T>();
  Vec3<T> out{T(nj.term.a[0]), T(nj.term.a[1]), T(nj.term.a[2])};
  apply_term_jacobian(out, nj.term, r_h, v_h);
  for (int c = 0; c < 3; ++c) {
    const double drho = nj.dg * nj.s[c];
    for (int k = 0; k < T::n; ++k) out[c].c[go + k] += drho * rho.c[go + k];
  }
  add_coefficient_partials(out, nj, a1_a3, solved);
  return out;
}

}  // namespace force_terms_detail

template <class T>
Vec3<T> nongrav_acceleration(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                             const NonGravParams& shape, const T& rho) {
  if constexpr (quennic::is_jet_v<T> && quennic::JetTraits<T>::order == 1) {
    return force_terms_detail::nongrav_acceleration_jet1(r_h, v_h, a1_a3, shape, rho);
  } else {
    return force_terms_detail::nongrav_acceleration_generic(r_h, v_h, a1_a3, shape, rho);
  }
}

template <class T>
Result<T, std::string> nongrav_distance(const Vec3<T>& r_h, const Vec3<T>& v_h, std::optional<double> dt_days,
                                        std::optional<std::size_t> dt_column, double mu) {
  using std::sqrt;
  const T current = sqrt(jet_vec3_norm_squared(r_h));
  if (force_terms_detail::distance_is_current(dt_days, dt_column)) return current;
  const bool solved = dt_column.has_value();

  const T delay = seed_dt_delay<T>(*dt_days, dt_column);
  const auto p = delayed_state_for_dt<T>(r_h, v_h, delay, mu);
  if (p.ok()) return sqrt(jet_vec3_norm_squared(*p));
  if (solved) return err(format_kepler_dt_warning(*dt_days, p.error().residual, p.error().iterations));
  return current;
}

template <class T>
Result<Vec3<T>, std::string> nongrav_term(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                                          const NonGravParams& params, std::optional<std::size_t> dt_column,
                                          double mu) {
  auto rho = nongrav_distance<T>(r_h, v_h, params.dt, dt_column, mu);
  if (!rho.ok()) return err(std::move(rho).error());
  return nongrav_acceleration<T>(r_h, v_h, a1_a3, params, *rho);
}

template <class T>
Result<bool, std::string> nongrav_term_jacobian(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                                                const NonGravParams& params, std::optional<std::size_t> dt_column,
                                                double mu, NongravJacobian& nj, Vec3<T>& rest) {
  using force_terms_detail::values_of;
  constexpr int go = T::grad_offset;
  const Vector3 rv = values_of(r_h);
  // The distance is |r_h| by the DT rules of nongrav_distance unless a delay
  // applies; then it is a jet of its own, whose partials go to `rest`.
  const bool current = force_terms_detail::distance_is_current(params.dt, dt_column);
  std::optional<T> delayed;
  double rho;
  if (current) {
    rho = std::sqrt(rv[0] * rv[0] + rv[1] * rv[1] + rv[2] * rv[2]);
  } else {
    auto d = nongrav_distance<T>(r_h, v_h, params.dt, dt_column, mu);
    if (!d.ok()) return err(std::move(d).error());
    delayed = std::move(d).value();
    rho = delayed->c[0];
  }
  const std::array<bool, 3> solved = force_terms_detail::solved_coefficients(a1_a3);
  nongrav_jacobian(rv, values_of(v_h), values_of(a1_a3), force_terms_detail::left_out_coefficients(a1_a3, solved),
                   params, rho, nj);
  if (nj.vanishing) return false;
  if (current) {
    // d|r_h|/dr_h = R.
    for (int c = 0; c < 3; ++c) {
      const double drho = nj.dg * nj.s[c];
      for (int j = 0; j < 3; ++j) nj.term.jr[c][j] += drho * nj.e[0][j];
    }
  }
  if (!delayed && !solved[0] && !solved[1] && !solved[2]) return false;
  rest = force_terms_detail::zero3<T>();
  if (delayed) {
    for (int c = 0; c < 3; ++c) {
      const double drho = nj.dg * nj.s[c];
      for (int k = 0; k < T::n; ++k) rest[c].c[go + k] = drho * delayed->c[go + k];
    }
  }
  force_terms_detail::add_coefficient_partials(rest, nj, a1_a3, solved);
  return true;
}

// --- solar radiation pressure ----------------------------------------------------

template <class T>
Vec3<T> srp_acceleration(const Vec3<T>& d, double cr, const T& amrat) {
  using quennic::value;
  using std::sqrt;
  const T rho = sqrt(jet_vec3_norm_squared(d));
  if (value(rho) < kVanishingLength) return force_terms_detail::zero3<T>();
  const T k = cr * kSolarPressureAuDay2 * amrat / (rho * rho * rho);
  return {k * d[0], k * d[1], k * d[2]};
}

// --- thrust ----------------------------------------------------------------------

template <class T>
Vec3<T> thrust_acceleration(const ThrustParams& params, double t, const Vec3<T>& r, const Vec3<T>& v,
                            std::span<const ThrustReference> refs, std::span<const DvColumns> dv_columns) {
  using quennic::value;
  using std::sqrt;

  Vec3<T> total = force_terms_detail::zero3<T>();
  const std::size_t n_arcs = params.arcs.size();

  // 1. The arcs, in order.
  for (std::size_t i = 0; i < n_arcs; ++i) {
    const ThrustArc& arc = params.arcs[i];
    const double sigma = arc.window(t);
    if (sigma < kThrustWindowCutoff) continue;

    double mass = arc.mass_kg;  // kg
    if (arc.isp_s) {
      // Clamped by hand: std::clamp with bounds out of order (an arc that was
      // never validated) is undefined, this is merely a wrong mass.
      const double elapsed =
          std::min(std::max(t - arc.start_mjd_tdb, 0.0), arc.end_mjd_tdb - arc.start_mjd_tdb);  // day
      // NOTE: nothing is burnt before the start, so the flow is not applied
      // there: with isp_s = 0 the flow is infinite and infinity times zero
      // elapsed time would give a NaN mass.
      if (elapsed > 0.0) mass -= arc.thrust_n / (*arc.isp_s * kStandardGravity) * elapsed * 86400.0;
    }
    // Burnt out, or never had mass: no force rather than an infinite or
    // negative-mass acceleration.
    if (!(mass > 0.0)) continue;
    const double magnitude = sigma * arc.thrust_n / mass * kMetrePerS2InAuPerDay2;  // au/day^2

    Vec3<T> r_rel = r;
    Vec3<T> v_rel = v;
    if (i < refs.size()) {
      for (int c = 0; c < 3; ++c) {
        r_rel[c] = r[c] - refs[i].r[c];
        v_rel[c] = v[c] - refs[i].v[c];
      }
    }

    switch (arc.steering_law.kind) {
      case SteeringLaw::Kind::ConstantRTN: {
        const T rn = sqrt(jet_vec3_norm_squared(r_rel));
        const Vec3<T> hv = jet_vec3_cross(r_rel, v_rel);
        const T hn = sqrt(jet_vec3_norm_squared(hv));
        if (value(rn) < kVanishingLength || value(hn) < kVanishingLength) break;
        const Vec3<T> rhat{r_rel[0] / rn, r_rel[1] / rn, r_rel[2] / rn};
        const Vec3<T> nhat{hv[0] / hn, hv[1] / hn, hv[2] / hn};
        const Vec3<T> that = jet_vec3_cross(nhat, rhat);
        const double ca = std::cos(arc.steering_law.alpha);
        const double sa = std::sin(arc.steering_law.alpha);
        const double cb = std::cos(arc.steering_law.beta);
        const double sb = std::sin(arc.steering_law.beta);
        for (int c = 0; c < 3; ++c) {
          total[c] += magnitude * (ca * cb * rhat[c] + sa * cb * that[c] + sb * nhat[c]);
        }
        break;
      }
      case SteeringLaw::Kind::VelocityTangent: {
        const T vn = sqrt(jet_vec3_norm_squared(v_rel));
        if (value(vn) < kVanishingLength) break;
        for (int c = 0; c < 3; ++c) total[c] += magnitude * v_rel[c] / vn;
        break;
      }
      default: {  // InertialFixed, and any later tag
        const Vector3& d = arc.steering_law.direction;
        const double dn = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (dn < kVanishingLength) break;
        for (int c = 0; c < 3; ++c) total[c] += magnitude * d[c] / dn;
        break;
      }
    }
  }

  // 2. The corrections, in order. NOTE: each is seeded where it is used, so
  // the term keeps no copy of the corrections.
  const std::size_t n_corr = std::min(params.dv_corrections.size(), n_arcs);
  for (std::size_t k = 0; k < n_corr; ++k) {
    const ThrustArc& arc = params.arcs[k];
    const double sigma = arc.window(t);
    const double span = arc.end_mjd_tdb - arc.start_mjd_tdb;  // day
    if (!(sigma > kThrustWindowCutoff && span > kVanishingLength)) continue;
    const Vec3<T> dv =
        seed_dv_correction<T>(params.dv_corrections[k], k < dv_columns.size() ? &dv_columns[k] : nullptr);
    const double w = sigma / span;  // 1/day
    for (int c = 0; c < 3; ++c) total[c] += w * dv[c];
  }
  return total;
}

#define TRELLINE_INSTANTIATE_FORCE_TERMS(T)                                                                    \
  template Vec3<T> relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const RelativityRow*,         \
                                                std::size_t);                                                  \
  template Vec3<T> relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const RelativityRow*,         \
                                                std::size_t, const RelativitySunField&);                       \
  template Result<Vec3<T>, DelayedStateFailure> delayed_state_for_dt<T>(const Vec3<T>&, const Vec3<T>&,      \
                                                                        const T&, double);                    \
  template Vec3<T> nongrav_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<T>&,                    \
                                           const NonGravParams&, const T&);                                   \
  template Result<T, std::string> nongrav_distance<T>(const Vec3<T>&, const Vec3<T>&, std::optional<double>,  \
                                                      std::optional<std::size_t>, double);                    \
  template Result<Vec3<T>, std::string> nongrav_term<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<T>&,       \
                                                        const NonGravParams&, std::optional<std::size_t>,     \
                                                        double);                                              \
  template Vec3<T> srp_acceleration<T>(const Vec3<T>&, double, const T&);                                     \
  template Vec3<T> thrust_acceleration<T>(const ThrustParams&, double, const Vec3<T>&, const Vec3<T>&,        \
                                          std::span<const ThrustReference>, std::span<const DvColumns>);

// The first-order jets' summed form of the non-gravitational term.
#define TRELLINE_INSTANTIATE_NONGRAV_JACOBIAN(T)                                                              \
  template Result<bool, std::string> nongrav_term_jacobian<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<T>&,    \
                                                              const NonGravParams&, std::optional<std::size_t>,  \
                                                              double, NongravJacobian&, Vec3<T>&);

}  // namespace trelline
