// The bodies of the first-order row operations, included only by the
// translation unit that instantiates them for every first-order width.
#pragma once

#include <cmath>
#include <cstddef>

#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/propagation/first_order_rows.hpp"

namespace trelline {

// Splits the jets into values and partials, then builds the covariance in two products, S C and (S
// C) S^T.
template <int N>
FirstOrderRow<N> first_order_rows(const CartesianCoordinatesT<quennic::Jet1<N>>& state,
                                  const quennic::Matrix<N>& joint) noexcept {
  constexpr std::size_t n = static_cast<std::size_t>(N);
  using Jet = quennic::Jet1<N>;
  FirstOrderRow<N> row;
  row.state = CartesianCoordinates{state.t,          state.x.value(),  state.y.value(), state.z.value(),
                                   state.vx.value(), state.vy.value(), state.vz.value(), state.frame,
                                   state.origin};
  const std::array<const Jet*, 6> components{&state.x, &state.y, &state.z, &state.vx, &state.vy, &state.vz};
  for (std::size_t i = 0; i < 6; ++i) {
    // The partials start at grad_offset in the jet's coefficients and follow the wide-column
    // order, the same order as the rows and columns of `joint`.
    for (std::size_t k = 0; k < n; ++k) row.jacobian[i][k] = components[i]->c[Jet::grad_offset + k];
    // The first six wide columns are the initial state components, so this copy needs N to be at
    // least 6.
    for (std::size_t j = 0; j < 6; ++j) row.stm[i][j] = row.jacobian[i][j];
  }

  // NOTE: the correlation form, not J P J^T directly: a column whose
  // variance is zero, negative or NaN must drop out with all its
  // covariances, which a plain product would keep (a NaN would poison
  // every entry).
  std::array<double, n> sigma;
  std::array<double, n> inverse;  // 1/sigma, so that the N^2 entries cost no division
  for (std::size_t k = 0; k < n; ++k) {
    const double v = joint[k][k];
    sigma[k] = v > 0.0 ? std::sqrt(v) : 0.0;  // NaN compares false
    // A variance of 4 gives sigma 2 and inverse 0.5; a variance of -1 or NaN gives 0 for both.
    inverse[k] = sigma[k] > 0.0 ? 1.0 / sigma[k] : 0.0;
  }
  quennic::Matrix<N> correlation;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double s = sigma[i] * sigma[j];
      // The test on `s` is needed although the inverses are already zero: a NaN covariance times
      // zero is still NaN. For sigmas 2 and 4 and a covariance of 4, the entry is 4 * 0.5 * 0.25 =
      // 0.5.
      correlation[i][j] = s > 0.0 ? joint[i][j] * inverse[i] * inverse[j] : 0.0;
    }
  }
  RowJacobian<N> scaled;  // S = J diag(sigma)
  for (std::size_t q = 0; q < 6; ++q) {
    // A finite partial in a dropped column becomes zero here, while a NaN partial stays NaN and
    // reaches the covariance.
    for (std::size_t k = 0; k < n; ++k) scaled[q][k] = row.jacobian[q][k] * sigma[k];
  }
  RowJacobian<N> sc;  // S C
  for (std::size_t q = 0; q < 6; ++q) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < n; ++k) sum += scaled[q][k] * correlation[k][j];
      sc[q][j] = sum;
    }
  }
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) {
      double sum = 0.0;
      // Row b of `scaled` serves as column b of S^T. With a single contributing column of partial
      // 3 and variance 4, S is 6 and C is 1, so the entry is 36, the same as 3 * 4 * 3.
      for (std::size_t j = 0; j < n; ++j) sum += sc[a][j] * scaled[b][j];
      row.covariance[a][b] = sum;
    }
  }
  return row;
}

namespace detail {

using Vec = std::array<double, 3>;

inline Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec& a) { return std::sqrt(dot(a, a)); }

}  // namespace detail

// Works out the gradient of C_J for each capture detection, then writes the sigma into a matching
// record. The two are paired by body and epoch, not by index, so the records must already be in
// `events` when this is called.
template <int N>
void fill_capture_jacobi_sigma(bool has_covariance, const Matrix6& p0,
                               std::span<const events::DetectedEvent<quennic::Jet1<N>>> detected, EventList& events,
                               const events::BodyQueries& bodies) {
  using detail::Vec;
  using Jet = quennic::Jet1<N>;
  if (!has_covariance || detected.empty() || events.empty()) return;
  for (const events::DetectedEvent<Jet>& detection : detected) {
    if (detection.kind != events::EventKind::CaptureStart && detection.kind != events::EventKind::CaptureEnd) continue;
    if (!detection.object_state) continue;
    const double t = detection.t;
    const Origin& secondary = detection.body;
    const Origin primary = secondary == Origin::moon() ? Origin::earth() : Origin::sun();
    // Each quantity that is missing, here and below, skips only this detection and leaves the
    // sigma in its record as it was.
    const std::optional<std::array<double, 6>> primary_state = bodies.state(primary, t);
    if (!primary_state) continue;
    const std::optional<double> mu_p = bodies.gm(primary);
    if (!mu_p) continue;
    const std::optional<std::array<double, 6>> secondary_state = bodies.state(secondary, t);
    if (!secondary_state) continue;
    const std::optional<double> mu_s = bodies.gm(secondary);
    if (!mu_s) continue;

    const Vec rp{(*primary_state)[0], (*primary_state)[1], (*primary_state)[2]};
    const Vec vp{(*primary_state)[3], (*primary_state)[4], (*primary_state)[5]};
    const Vec rs{(*secondary_state)[0], (*secondary_state)[1], (*secondary_state)[2]};
    const Vec vs{(*secondary_state)[3], (*secondary_state)[4], (*secondary_state)[5]};
    const double mu = *mu_p + *mu_s;
    Vec bary_r, bary_v;
    for (std::size_t i = 0; i < 3; ++i) {
      // Mean weighted by gravitational parameter: with mu_p = 3 at 0 and mu_s = 1 at 4, the
      // barycentre lies at 1.
      bary_r[i] = (*mu_p * rp[i] + *mu_s * rs[i]) / mu;
      bary_v[i] = (*mu_p * vp[i] + *mu_s * vs[i]) / mu;
    }
    const Vec d = detail::sub(rs, rp);
    const Vec u = detail::sub(vs, vp);
    const Vec h = detail::cross(d, u);
    const double h_norm = detail::norm(h);
    const Vec zhat{h[0] / h_norm, h[1] / h_norm, h[2] / h_norm};
    // For a circular relative orbit with |d| = 1, |u| = 1 and mu = 1 this gives a = 1 / (2 - 1) =
    // 1, and then n = 1.
    const double a = 1.0 / (2.0 / detail::norm(d) - detail::dot(u, u) / mu);
    // The absolute value keeps the root real for a hyperbolic relative orbit, where `a` is
    // negative.
    const double n = std::sqrt(mu / std::pow(std::abs(a), 3));

    // The object's position and velocity with their partials by the six
    // initial state components; the bodies are held fixed.
    const auto& object = *detection.object_state;
    Vec r, v;
    std::array<Vec, 6> dr, dv;
    for (std::size_t i = 0; i < 3; ++i) {
      r[i] = object.position[i].value();
      v[i] = object.velocity[i].value();
      for (std::size_t k = 0; k < 6; ++k) {
        // Indexed by partial first, so that dr[k] and dv[k] are whole vectors for the products
        // below. Only the first six partials are read, even for a larger N, because `p0` covers
        // the state components alone.
        dr[k][i] = object.position[i].c[Jet::grad_offset + k];
        dv[k][i] = object.velocity[i].c[Jet::grad_offset + k];
      }
    }
    // The barycentre has no partials, so the derivatives of rho and rho' are simply dr[k] and
    // dv[k].
    const Vec rho = detail::sub(r, bary_r);
    const Vec rho_dot = detail::sub(v, bary_v);
    const Vec to_p = detail::sub(r, rp);
    const Vec to_s = detail::sub(r, rs);
    const double r1 = detail::norm(to_p);
    const double r2 = detail::norm(to_s);

    std::array<double, 6> g;
    for (std::size_t k = 0; k < 6; ++k) {
      // d(L . zhat) with L = rho x rho'; dK with K = rho' . rho'; dU by the
      // chain rule through r1 and r2.
      const Vec a1 = detail::cross(dr[k], rho_dot);
      // Second half of the product rule for rho x rho'; the order of the factors matters, as
      // swapping them flips the sign.
      const Vec a2 = detail::cross(rho, dv[k]);
      const Vec dl{a1[0] + a2[0], a1[1] + a2[1], a1[2] + a2[2]};
      const double dlz = detail::dot(dl, zhat);
      const double dk = 2.0 * detail::dot(rho_dot, dv[k]);
      // The derivative of mu/r is -mu (r . dr) / r^3, split here into 1/r^2 and 1/r. For mu = 8,
      // an offset of (2, 0, 0) and dr = (1, 0, 0), it gives -(8 / 4) * 2 / 2 = -2.
      const double du = -(*mu_p / (r1 * r1)) * detail::dot(to_p, dr[k]) / r1 -
                        (*mu_s / (r2 * r2)) * detail::dot(to_s, dr[k]) / r2;
      // `n` and `zhat` depend on the two bodies only, so they act as constants in this derivative.
      g[k] = 2.0 * n * dlz + 2.0 * du - dk;
    }
    double quad = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) quad += g[i] * p0[i][j] * g[j];
    }
    // The quadratic form can come out slightly negative through rounding; the absolute value then
    // gives a small sigma instead of NaN.
    const double sigma = std::sqrt(std::abs(quad));

    for (EventRecord& record : events) {
      const EventKind kind = record.kind();
      if (kind != EventKind::CaptureStart && kind != EventKind::CaptureEnd) continue;
      // Written as a negated comparison so that a NaN difference counts as no match; a plain
      // greater-than test would let it through.
      if (!(std::abs(record.epoch().mjd_tdb() - t) <= 1e-10)) continue;
      if (record.body() != std::optional<Origin>(secondary)) continue;
      if (auto* capture = record.get_if<EventKind::CaptureStart>()) {
        capture->jacobi_constant_sigma = sigma;
      } else if (auto* end = record.get_if<EventKind::CaptureEnd>()) {
        end->jacobi_constant_sigma = sigma;
      }
      // One record per detection: later records of the same body within the tolerance are not
      // touched by it.
      break;
    }
  }
}

template <int N>
void fill_capture_jacobi_sigma(bool has_covariance, const Matrix6& p0,
                               std::span<const events::DetectedEvent<quennic::Jet1<N>>> detected, EventList& events,
                               PropagationContext& context) {
  // The type of the last argument selects the overload above, so this call does not recurse.
  fill_capture_jacobi_sigma<N>(has_covariance, p0, detected, events, events::BodyQueries::of(context));
}

}  // namespace trelline
