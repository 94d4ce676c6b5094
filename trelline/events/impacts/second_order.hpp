// Second-order impact probability of a close approach.
//
// The miss distance is taken as a quadratic function of the initial-state
// deviation x ~ N(0, C):
//   q(x) = d + g^T x + 1/2 x^T H x,
// g the gradient and H the Hessian of |r| over the six initial state
// components. With M = H C, its first three cumulants are
//   mean      mu     = d + 1/2 tr M
//   variance  s2^2   = g^T C g + 1/2 tr M^2
//   third     k3     = 3 g^T C H C g + tr M^3,
// skewness gamma = k3 / s2^3. The impact probability corrects the Gaussian
// of mean mu and standard deviation s2 by the first Edgeworth term,
//   F(z) = Phi(z) - phi(z) gamma/6 (z^2 - 1),
//   P2   = clamp(F((R - mu)/s2) - F((-R - mu)/s2), 0, 1),
// phi the standard normal density (without the +-8 clamp of normal_cdf).
// The nonlinearity index 1/2 |tr M| / sigma is the mean shift in units of
// the linear standard deviation sigma.
//
// The Hessian of |r| (chain rule through rhat = r/d):
//   H_ij = (1/d) [sum_k r_k d2r_k/dx_i dx_j + sum_k dr_k/dx_i dr_k/dx_j - g_i g_j],
// derivatives at the step end nearer in time to t_ca, r at t_ca itself.
//
// Degenerate branches (thresholds in au):
//   1. d < 1e-30: the linear record only (ip 1, sigma 0, zero gradient),
//      Hessian and second-order fields absent.
//   2. sigma <= 1e-30: nonlinearity 0.
//   3. s2 <= 1e-30: gamma = 0, P2 = 1 when mu < R, else 0.
//   4. A NaN variance (sigma^2 or s2^2) gives NaN standard deviations and NaN
//      probabilities, never a clean 0 or 1.
//
// Units: au, au/day, MJD TDB.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/system.hpp"

namespace trelline {

struct SecondOrderStats {
  double ip_second_order = 0.0;  // P2
  double nonlinearity = 0.0;
  double mean = 0.0;   // mu, au
  double sigma = 0.0;  // s2, au
  double skewness = 0.0;

  bool operator==(const SecondOrderStats&) const = default;
};

// H above, symmetric, row-major, over the first six variables of jets of
// order 2 or more: `position` the position jets, `relative_position` the
// values r_k (au) used in place of the jet values, g the first six gradient
// entries of |r| and d = |r| (au).
template <class T>
Matrix6 encounter_geometry(const std::array<T, 3>& position, const std::array<double, 3>& relative_position,
                           const Vector6& g, double d) {
  static_assert(quennic::JetTraits<T>::order >= 2 && quennic::JetTraits<T>::n >= 6,
                "the distance Hessian needs second derivatives in the six state components");
  Matrix6 h{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j) {
      double curvature = 0.0;
      double stretch = 0.0;
      for (int k = 0; k < 3; ++k) {
        curvature += relative_position[k] * quennic::hessian(position[k], i, j);
        stretch += quennic::gradient(position[k], i) * quennic::gradient(position[k], j);
      }
      const double v = (curvature + stretch) / d - g[i] * g[j] / d;
      h[i][j] = v;
      h[j][i] = v;
    }
  }
  return h;
}

// The statistics above for miss distance d, radius R, the caller's linear
// standard deviation sigma_lin, gradient g, Hessian H and covariance C.
SecondOrderStats gaussian_component_probability(double d, double radius, double sigma_lin, const Vector6& g,
                                                const Matrix6& h, const Matrix6& c);

// Stores the Hessian (row-major) and the statistics in the record's
// second-order fields.
void set_second_order_fields(ImpactProbabilityRecord& rec, const Matrix6& h, const SecondOrderStats& s);

// The impact record of one second-order detection: the linear fields over
// the six state columns and C, then the Hessian and the second-order
// statistics. Absent when the detection has no body radius.
std::optional<ImpactProbabilityRecord> gaussian_impact_probability(
    const events::DetectedCloseApproach<quennic::Jet2<6>>& ca, const Matrix6& c, const std::string& orbit_id,
    const std::optional<std::string>& object_id);

}  // namespace trelline
