// The light-leg kernels over a generic number type.
//
// On first-order jets the partials are written out as short loops over the
// gradient with the values held in doubles, because these run once per
// observation of every fit iteration and jet temporaries would cost a copy of
// the whole gradient per operation:
//   range       dρ  = (2 (Δx dΔx + Δy dΔy + Δz dΔz)) (0.5/ρ)
//   range rate  dρ' = (Δvx dΔx + Δvy dΔy + Δvz dΔz + Δx dΔvx + Δy dΔvy + Δz dΔvz - ρ' dρ)/ρ
//   Shapiro     dS  = K ((dr12 + dH) - (dH - dr12) I)/(H - r12) (1/I),
//               H = r1 + r2, I = (H + r12)/(H - r12)
//   Doppler     dD  = (-f dL - D dk)/(1 + k).
// On plain doubles and on higher-order jets (the one-parameter second-order
// jet of the directional evaluation) the same quantities come from ordinary
// jet arithmetic, and the Shapiro delay is K ln L with
// L = (r12 + r1 + r2)/(r1 + r2 - r12).
//
// Nothing is guarded: coincident ends divide by a zero range and give the
// IEEE non-finite values in the rate and in every derivative.
#pragma once

#include <cmath>
#include <cstddef>

#include "trelline/observers/light_time_geometry.hpp"

namespace trelline {

namespace light_time_detail {

// 1/c (day/au) and the seconds of a day.
inline constexpr double kInvC = 0.005775518331436996;
inline constexpr double kSecondsPerDay = 86400.0;

template <class T>
inline constexpr bool is_first_order_jet_v = quennic::is_jet_v<T> && quennic::JetTraits<T>::order == 1;

// The gradient of a first-order jet as a plain pointer; n entries.
template <class T>
inline const double* grad(const T& x) noexcept {
  return x.c.data() + T::grad_offset;
}
template <class T>
inline double* grad(T& x) noexcept {
  return x.c.data() + T::grad_offset;
}

// |a - b| over the first three components, value and gradient written out;
// the gradient goes to dr (n entries).
template <class T>
inline double distance_first_order(const T* a, const T* b, double* dr) noexcept {
  constexpr int n = quennic::JetTraits<T>::n;
  const double dx = a[0].c[0] - b[0].c[0];
  const double dy = a[1].c[0] - b[1].c[0];
  const double dz = a[2].c[0] - b[2].c[0];
  const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double half_over_r = 0.5 / r;
  const double *ax = grad(a[0]), *ay = grad(a[1]), *az = grad(a[2]);
  const double *bx = grad(b[0]), *by = grad(b[1]), *bz = grad(b[2]);
  for (int i = 0; i < n; ++i) {
    dr[i] = (2.0 * (dx * (ax[i] - bx[i]) + dy * (ay[i] - by[i]) + dz * (az[i] - bz[i]))) * half_over_r;
  }
  return r;
}

template <class T>
inline RangeAndRate<T> leg_first_order(const JetState<T>& a, const JetState<T>& b) noexcept {
  constexpr int n = quennic::JetTraits<T>::n;
  RangeAndRate<T> out{T(quennic::Uninitialized{}), T(quennic::Uninitialized{})};
  double* drho = grad(out.range);
  const double rho = distance_first_order(a.data(), b.data(), drho);
  const double d[6] = {a[0].c[0] - b[0].c[0], a[1].c[0] - b[1].c[0], a[2].c[0] - b[2].c[0],
                       a[3].c[0] - b[3].c[0], a[4].c[0] - b[4].c[0], a[5].c[0] - b[5].c[0]};
  const double rate = (d[0] * d[3] + d[1] * d[4] + d[2] * d[5]) / rho;
  out.range.c[0] = rho;
  out.rate.c[0] = rate;
  const double *ax = grad(a[0]), *ay = grad(a[1]), *az = grad(a[2]);
  const double *avx = grad(a[3]), *avy = grad(a[4]), *avz = grad(a[5]);
  const double *bx = grad(b[0]), *by = grad(b[1]), *bz = grad(b[2]);
  const double *bvx = grad(b[3]), *bvy = grad(b[4]), *bvz = grad(b[5]);
  double* drate = grad(out.rate);
  for (int i = 0; i < n; ++i) {
    drate[i] = (d[3] * (ax[i] - bx[i]) + d[4] * (ay[i] - by[i]) + d[5] * (az[i] - bz[i]) +
                d[0] * (avx[i] - bvx[i]) + d[1] * (avy[i] - bvy[i]) + d[2] * (avz[i] - bvz[i]) -
                rate * drho[i]) /
               rho;
  }
  return out;
}

// The ends are read through pointers to their first three components, so that
// the echo passes its states without copying positions out of them.
template <class T>
inline T shapiro_first_order(const T* a, const T* b, const T* sun) noexcept {
  constexpr int n = quennic::JetTraits<T>::n;
  double dr12[n];
  double dr1[n];
  double dr2[n];
  const double r12 = distance_first_order(a, b, dr12);
  const double r1 = distance_first_order(a, sun, dr1);
  const double r2 = distance_first_order(b, sun, dr2);
  const double h = r1 + r2;
  const double ratio = (h + r12) / (h - r12);
  T s(quennic::Uninitialized{});
  s.c[0] = kShapiroScaleDays * std::log(ratio);
  const double gap = h - r12;
  const double inv_ratio = 1.0 / ratio;
  double* ds = grad(s);
  for (int i = 0; i < n; ++i) {
    const double dh = dr1[i] + dr2[i];
    ds[i] = kShapiroScaleDays * ((dr12[i] + dh) - (dh - dr12[i]) * ratio) / gap * inv_ratio;
  }
  return s;
}

template <class T>
inline T distance_generic(const T& dx, const T& dy, const T& dz) {
  using std::sqrt;
  using quennic::sqrt;
  return sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace light_time_detail

template <class T>
RangeAndRate<T> leg_range_and_rate(const JetState<T>& a, const JetState<T>& b) {
  if constexpr (light_time_detail::is_first_order_jet_v<T>) {
    return light_time_detail::leg_first_order(a, b);
  } else {
    const T dx = a[0] - b[0];
    const T dy = a[1] - b[1];
    const T dz = a[2] - b[2];
    const T dvx = a[3] - b[3];
    const T dvy = a[4] - b[4];
    const T dvz = a[5] - b[5];
    const T rho = light_time_detail::distance_generic(dx, dy, dz);
    const T rate = (dx * dvx + dy * dvy + dz * dvz) / rho;
    return {rho, rate};
  }
}

template <class T>
T shapiro_delay_leg(const JetPosition<T>& a, const JetPosition<T>& b, const JetPosition<T>& sun) {
  if constexpr (light_time_detail::is_first_order_jet_v<T>) {
    return light_time_detail::shapiro_first_order(a.data(), b.data(), sun.data());
  } else {
    using quennic::ln;
    const T r1 = light_time_detail::distance_generic(a[0] - sun[0], a[1] - sun[1], a[2] - sun[2]);
    const T r2 = light_time_detail::distance_generic(b[0] - sun[0], b[1] - sun[1], b[2] - sun[2]);
    const T r12 = light_time_detail::distance_generic(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    const T l = (r12 + r1 + r2) / (r1 + r2 - r12);
    return kShapiroScaleDays * ln(l);
  }
}

template <class T>
RadarObservables<T> light_time_geometry(double f, const JetState<T>& bounce, const JetState<T>& transmitter,
                                        const JetState<T>& receiver, const JetPosition<T>& sun) {
  using light_time_detail::kInvC;
  using light_time_detail::kSecondsPerDay;
  // Both legs are measured from the station to the object, so that a
  // receding object has positive rates.
  const RangeAndRate<T> up = leg_range_and_rate(bounce, transmitter);
  const RangeAndRate<T> down = leg_range_and_rate(bounce, receiver);
  if constexpr (light_time_detail::is_first_order_jet_v<T>) {
    constexpr int n = quennic::JetTraits<T>::n;
    const T s_up = light_time_detail::shapiro_first_order(transmitter.data(), bounce.data(), sun.data());
    const T s_down = light_time_detail::shapiro_first_order(bounce.data(), receiver.data(), sun.data());
    RadarObservables<T> out{T(quennic::Uninitialized{}), T(quennic::Uninitialized{})};
    // The delay is linear in its four terms: value and partials alike.
    for (int i = 0; i < 1 + n; ++i) {
      out.delay.c[i] = kSecondsPerDay * ((up.range.c[i] + down.range.c[i]) * kInvC + s_up.c[i] + s_down.c[i]);
    }
    // The two-way shift f ((1 - rate_up/c)/(1 + rate_down/c) - 1), written
    // as -f L/(1 + k) with k = rate_down/c and L = rate_up/c + k.
    const double k = down.rate.c[0] * kInvC;
    const double l = up.rate.c[0] * kInvC + k;
    const double doppler = -f * l / (1.0 + k);
    out.doppler.c[0] = doppler;
    const double denominator = 1.0 + k;
    const double* du = light_time_detail::grad(up.rate);
    const double* dd = light_time_detail::grad(down.rate);
    double* dout = light_time_detail::grad(out.doppler);
    for (int i = 0; i < n; ++i) {
      const double dk = dd[i] * kInvC;
      const double dl = du[i] * kInvC + dk;
      dout[i] = (-f * dl - doppler * dk) / denominator;
    }
    return out;
  } else {
    const JetPosition<T> b{bounce[0], bounce[1], bounce[2]};
    const JetPosition<T> t{transmitter[0], transmitter[1], transmitter[2]};
    const JetPosition<T> r{receiver[0], receiver[1], receiver[2]};
    const T s_up = shapiro_delay_leg(t, b, sun);
    const T s_down = shapiro_delay_leg(b, r, sun);
    const T delay = kSecondsPerDay * ((up.range + down.range) * kInvC + s_up + s_down);
    const T k = down.rate * kInvC;
    const T l = up.rate * kInvC + k;
    const T doppler = -f * l / (1.0 + k);
    return {delay, doppler};
  }
}

}  // namespace trelline
