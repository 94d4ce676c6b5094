/*
 * Turns one detected close approach and a 6x6 state covariance into an impact record. A detection
 * whose entry yields a target plane goes to the target-plane record; otherwise the miss distance
 * is expanded to second order. There the gradient comes first, since the linear sigma, the Hessian
 * and the cumulants build on it, and the second-order fields are added to the finished linear
 * record.
 */
#include "trelline/events/impacts/second_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trelline/events/impacts/linear.hpp"
#include "trelline/events/impacts/target_plane.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/propagation/diagnostics.hpp"

namespace trelline {

namespace {

// Sums a_ij b_ji directly, so the trace takes 36 products and the full matrix is not formed.
double trace_of_product(const Matrix6& a, const Matrix6& b) {
  double t = 0.0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) t += a[i][j] * b[j][i];
  }
  return t;
}

// Phi(z) with the first Edgeworth correction for skewness gamma.
double edgeworth_cdf(double z, double gamma) {
  // The correction vanishes at z = 1 and z = -1; at z = 0 with gamma = 1 it raises 0.5 to about
  // 0.566.
  const double density = std::exp(-z * z / 2.0) / 2.5066282746310002;  // sqrt(2 pi)
  return normal_cdf(z) - density * (gamma / 6.0) * (z * z - 1.0);
}

}  // namespace

SecondOrderStats gaussian_component_probability(double d, double radius, double sigma_lin, const Vector6& g,
                                                const Matrix6& h, const Matrix6& c) {
  const Matrix6 m = mat6_mul(h, c);
  double trace_m = 0.0;
  for (int i = 0; i < 6; ++i) trace_m += m[i][i];
  const double trace_m2 = trace_of_product(m, m);

  SecondOrderStats s;
  s.mean = d + 0.5 * trace_m;
  // sigma_lin takes the place of sqrt(g^T C g), so it must come from the same g and c that form
  // the third cumulant below.
  s.sigma = standard_deviation(sigma_lin * sigma_lin + 0.5 * trace_m2);
  s.nonlinearity = sigma_lin > 1e-30 ? 0.5 * std::fabs(trace_m) / sigma_lin : 0.0;
  // A zero sigma has to leave here, before the divisions; a NaN fails the test and carries on into
  // the series.
  if (s.sigma <= 1e-30) {
    s.ip_second_order = s.mean < radius ? 1.0 : 0.0;
    s.skewness = 0.0;
    return s;
  }
  // With C symmetric, g^T C H C g is the dot product of C g with H C g.
  const Vector6 cg = mat6_vec(c, g);
  const Vector6 hcg = mat6_vec(h, cg);
  double gchcg = 0.0;
  for (int i = 0; i < 6; ++i) gchcg += cg[i] * hcg[i];
  const double trace_m3 = trace_of_product(mat6_mul(m, m), m);
  s.skewness = (3.0 * gchcg + trace_m3) / (s.sigma * s.sigma * s.sigma);
  // The quadratic form can go below zero, so a hit is the whole interval from -radius to radius.
  const double z1 = (radius - s.mean) / s.sigma;
  const double z2 = (-radius - s.mean) / s.sigma;
  const double p = edgeworth_cdf(z1, s.skewness) - edgeworth_cdf(z2, s.skewness);
  // A large skewness near z = 0 can push the truncated series outside
  // [0, 1]; a NaN stays NaN rather than clamping to 0.
  s.ip_second_order = std::isnan(p) ? p : std::clamp(p, 0.0, 1.0);
  return s;
}

void set_second_order_fields(ImpactProbabilityRecord& rec, const Matrix6& h, const SecondOrderStats& s) {
  std::array<double, 36> packed{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) packed[6 * i + j] = h[i][j];
  }
  rec.distance_hessian = packed;
  rec.ip_second_order = s.ip_second_order;
  rec.nonlinearity = s.nonlinearity;
  rec.mean_distance_second_order_au = s.mean;
  rec.sigma_distance_second_order_au = s.sigma;
  rec.skewness = s.skewness;
}

std::optional<ImpactProbabilityRecord> gaussian_impact_probability(
    const events::DetectedCloseApproach<quennic::Jet2<6>>& ca, const Matrix6& c, const std::string& orbit_id,
    const std::optional<std::string>& object_id) {
  if (!ca.body_radius) return std::nullopt;
  if (ca.entry) {
    if (const auto plane = target_plane(*ca.entry)) {
      // The state covariance fills the leading 6x6 block; the zeros left elsewhere add no
      // variance.
      std::array<std::array<double, 17>, 17> p{};
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) p[i][j] = c[i][j];
      }
      return entered_impact_record(ca, target_plane_map(*plane), p, c, orbit_id, object_id);
    }
  }
  const double d = ca.distance_au;
  const double radius = *ca.body_radius;
  if (d < 1e-30) return detail::impact_record(ca, orbit_id, object_id, radius, 0.0, 1.0, {});

  const std::array<quennic::Jet2<6>, 3>& r = ca.nearest_state.position;
  const std::array<double, 3> rhat = {ca.relative_position[0] / d, ca.relative_position[1] / d,
                                      ca.relative_position[2] / d};
  Vector6 g{};
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 3; ++k) g[j] += rhat[k] * quennic::gradient(r[k], j);
  }
  double variance = 0.0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) variance += g[i] * c[i][j] * g[j];
  }
  const double sigma = standard_deviation(variance);
  const double ip = linear_impact_probability(d, radius, sigma);

  // The Hessian subtracts g g^T / d, so g has to be built from this same relative position and d.
  const Matrix6 h = encounter_geometry(r, ca.relative_position, g, d);
  const SecondOrderStats s = gaussian_component_probability(d, radius, sigma, g, h, c);

  ImpactProbabilityRecord rec = detail::impact_record(ca, orbit_id, object_id, radius, sigma, ip, g);
  set_second_order_fields(rec, h, s);
  return rec;
}

}  // namespace trelline
