// Impact probability of a passage that enters the body, in the target plane.
//
// When the nominal trajectory crosses the body's surface, its closest
// approach lies inside the body, possibly a few km from the centre, where
// the point mass whips round at hundreds of km/s: the distance there and its
// partials (taken at a step end, not at the minimum) describe nothing the
// real body allows, and a step can meet the singularity outright. The
// encounter is then described where it is still physical: from the state
// just above the surface (SurfaceEntry), by the two-body hyperbola about the
// body, in the plane through the body's centre perpendicular to the incoming
// asymptote. There the impact parameter vector
//   B = (e x h / v_inf + |h|^2 e / mu) / |e|^2,
// with h = r x v, the eccentricity vector e = ((v.v) r - (r.v) v)/mu - r/|r|
// and v_inf^2 = v.v - 2 mu/|r|, is a smooth function of the state even on a
// radial orbit (it is B = b (S x h/|h|) of the incoming asymptote S, with
// the 1/|h| cancelled), and the body is hit when |B| is below the focused
// radius R_f = R sqrt(1 + 2 mu/(R v_inf^2)). B is carried in the run's
// number type, so its partials over the initial columns come with it; it is
// projected on the nominal frame T = S x z/|S x z|, R = S x T.
//
// The probability that a Gaussian B (mean, 2x2 covariance) falls in the
// disk |B| < R_f is a one-dimensional integral over the principal axis of
// larger spread, with the other axis in closed form.
//
// Units: au, au/day, au^3/day^2.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "quennic/quennic.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/impacts/linear.hpp"
#include "trelline/events/system.hpp"

namespace trelline {

using Matrix2 = std::array<std::array<double, 2>, 2>;

// P(|X| < radius) for X Gaussian with `mean` and covariance `cov`. A zero
// covariance gives 1 inside the disk and 0 on or outside its edge; a
// non-finite input gives NaN.
double disk_probability(const std::array<double, 2>& mean, const Matrix2& cov, double radius);

// B in the (T, R) frame of the nominal incoming asymptote, in the number
// type of the entry, with the focused radius and v_inf of the nominal.
template <class T>
struct TargetPlane {
  std::array<T, 2> b;
  double focused_radius = 0.0;  // au
  double v_inf = 0.0;           // au/day
};

// The target plane of an entered passage; nothing without a body radius, a
// positive GM and a hyperbolic relative orbit (a bound or parabolic passage
// has no incoming asymptote), or when the values are not finite.
template <class T>
std::optional<TargetPlane<T>> target_plane(const events::SurfaceEntry<T>& entry) {
  using quennic::value;
  using std::sqrt;
  if (!entry.body_radius || !(entry.body_gm > 0.0)) return std::nullopt;
  const double mu = entry.body_gm;
  std::array<T, 3> r, v;
  for (int k = 0; k < 3; ++k) {
    r[k] = entry.outside.position[k] - entry.body[k];
    v[k] = entry.outside.velocity[k] - entry.body[3 + k];
  }
  const T r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  const T v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const T rv = r[0] * v[0] + r[1] * v[1] + r[2] * v[2];
  const T rn = sqrt(r2);
  const T energy2 = v2 - 2.0 * mu / rn;  // v_inf^2
  if (!(value(energy2) > 0.0)) return std::nullopt;
  const T v_inf = sqrt(energy2);
  const std::array<T, 3> h = {r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
  std::array<T, 3> e;
  for (int k = 0; k < 3; ++k) e[k] = (v2 * r[k] - rv * v[k]) / mu - r[k] / rn;
  const T h2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
  const T e2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  const std::array<T, 3> exh = {e[1] * h[2] - e[2] * h[1], e[2] * h[0] - e[0] * h[2], e[0] * h[1] - e[1] * h[0]};
  std::array<T, 3> b;
  for (int k = 0; k < 3; ++k) b[k] = (exh[k] / v_inf + h2 * e[k] / mu) / e2;

  // The incoming asymptote S = (e + (v_inf/mu) h x e)/|e|^2 on the values.
  std::array<double, 3> s;
  const double vi = value(v_inf);
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    const double hxe = value(h[i]) * value(e[j]) - value(h[j]) * value(e[i]);
    s[k] = value(e[k]) + vi / mu * hxe;
  }
  const double sn = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  if (!(sn > 0.0) || !std::isfinite(sn)) return std::nullopt;
  for (double& c : s) c /= sn;
  std::array<double, 3> t;
  const double n = std::hypot(s[0], s[1]);
  if (n > 1e-14) {
    t = {s[1] / n, -s[0] / n, 0.0};
  } else {
    const double m = std::hypot(s[1], s[2]);
    t = {0.0, s[2] / m, -s[1] / m};
  }
  const std::array<double, 3> rr = {s[1] * t[2] - s[2] * t[1], s[2] * t[0] - s[0] * t[2], s[0] * t[1] - s[1] * t[0]};
  TargetPlane<T> out;
  out.b[0] = b[0] * t[0] + b[1] * t[1] + b[2] * t[2];
  out.b[1] = b[0] * rr[0] + b[1] * rr[1] + b[2] * rr[2];
  const double radius = *entry.body_radius;
  out.focused_radius = radius * std::sqrt(1.0 + 2.0 * mu / (radius * vi * vi));
  out.v_inf = vi;
  if (!std::isfinite(value(out.b[0])) || !std::isfinite(value(out.b[1])) || !std::isfinite(out.focused_radius)) {
    return std::nullopt;
  }
  return out;
}

// What an entered passage's record needs from the target plane: B, its
// partials over the initial columns (the first six are the state) and,
// for a second-order run, its second partials over the six state
// components.
struct TargetPlaneMap {
  std::array<double, 2> b{};
  double focused_radius = 0.0;
  std::array<std::array<double, 17>, 2> gradient{};  // first `columns` used
  int columns = 0;
  std::optional<std::array<Matrix6, 2>> hessian;
};

template <class T>
TargetPlaneMap target_plane_map(const TargetPlane<T>& plane) {
  constexpr int N = quennic::JetTraits<T>::n;
  static_assert(N <= 17);
  TargetPlaneMap m;
  m.focused_radius = plane.focused_radius;
  m.columns = N;
  for (int k = 0; k < 2; ++k) {
    m.b[k] = quennic::value(plane.b[k]);
    for (int j = 0; j < N; ++j) m.gradient[k][j] = quennic::gradient(plane.b[k], j);
  }
  if constexpr (quennic::JetTraits<T>::order >= 2) {
    static_assert(N >= 6);
    std::array<Matrix6, 2> h{};
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) h[k][i][j] = quennic::hessian(plane.b[k], i, j);
      }
    }
    m.hessian = h;
  }
  return m;
}

// The impact record of an entered passage. `ca` gives the labels, body,
// epoch and relative speed; `p` is the covariance of the map's columns
// (row-major, `columns` x `columns` used) and `c6` that of the six state
// components, which the second-order terms use. The record's miss distance
// is |B|, its effective radius the focused radius, its sigma the standard
// deviation of B along B (along the major axis when B = 0), its gradient
// d|B|/d(initial state), its ip_linear the disk probability of the linear
// B. With second partials it adds the second-order mean shift
// dB_k = tr(H_k C)/2 and covariance S_kl + tr(H_k C H_l C)/2: ip_second_order
// is the disk probability of that Gaussian, nonlinearity |dB| over the
// linear standard deviation along dB, the second-order mean and sigma those
// of |B| along the shifted mean, distance_hessian the Hessian of |B| (absent
// at B = 0); skewness stays absent.
template <class T>
ImpactProbabilityRecord entered_impact_record(const events::DetectedCloseApproach<T>& ca, const TargetPlaneMap& m,
                                              const std::array<std::array<double, 17>, 17>& p, const Matrix6& c6,
                                              const std::string& orbit_id,
                                              const std::optional<std::string>& object_id);

namespace detail {
// The non-template part of entered_impact_record.
void fill_entered_record(ImpactProbabilityRecord& rec, const TargetPlaneMap& m,
                         const std::array<std::array<double, 17>, 17>& p, const Matrix6& c6);
}  // namespace detail

template <class T>
ImpactProbabilityRecord entered_impact_record(const events::DetectedCloseApproach<T>& ca, const TargetPlaneMap& m,
                                              const std::array<std::array<double, 17>, 17>& p, const Matrix6& c6,
                                              const std::string& orbit_id,
                                              const std::optional<std::string>& object_id) {
  // The labels, body, epoch and speed; the geometry is the target plane's.
  ImpactProbabilityRecord rec = detail::impact_record(ca, orbit_id, object_id, 0.0, 0.0, 0.0, {});
  detail::fill_entered_record(rec, m, p, c6);
  return rec;
}

}  // namespace trelline
