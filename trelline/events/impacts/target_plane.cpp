/*
 * Integrates a two-dimensional Gaussian over a disk centred on the origin, and fills an impact
 * record from a point B in a plane with its derivatives. The record code carries the input
 * covariance into the plane, writes the linear fields, and stops there if the map has no Hessians.
 * Otherwise it shifts the mean, adds the quadratic terms to the linear covariance and integrates
 * over the same disk again.
 */
#include "trelline/events/impacts/target_plane.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "trelline/events/impacts/linear.hpp"

namespace trelline {

namespace {

// Gauss-Legendre nodes and weights on [-1, 1], 8 points.
constexpr std::array<double, 4> kDiskNodes = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                          0.9602898564975363};
// Paired by index with kDiskNodes. Only the positive nodes are stored, so each weight serves both
// signs and the four sum to 1, half the length of [-1, 1].
constexpr std::array<double, 4> kDiskWeights = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                            0.1012285362903763};
// Panels over the part of the disk within kDiskSpan standard deviations of the
// mean along the wide axis: 128 panels of 8 points put about 13 points on
// every standard deviation, which resolves the Gaussian factor to ~1e-12 and
// leaves the narrow axis's edge (in closed form) as the only coarse part.
constexpr int kDiskPanels = 128;
// A Gaussian holds only about 2e-19 of its mass beyond 9 standard deviations, so cutting there
// costs nothing in double precision.
constexpr double kDiskSpan = 9.0;

double quadratic_form2(const std::array<double, 2>& u, const Matrix2& m) {
  return u[0] * (m[0][0] * u[0] + m[0][1] * u[1]) + u[1] * (m[1][0] * u[0] + m[1][1] * u[1]);
}

}  // namespace

// Rotates to the principal axes, then integrates numerically along the wide one, with the narrow
// one in closed form at each point. Averaging the off-diagonal entries keeps a rounding asymmetry
// in cov from mattering.
double disk_probability(const std::array<double, 2>& mean, const Matrix2& cov, double radius) {
  const double a = cov[0][0], b = 0.5 * (cov[0][1] + cov[1][0]), c = cov[1][1];
  // This has to come first: std::max and std::min return their first argument when the second is
  // NaN, so a NaN mean could vanish in the limits below.
  if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(mean[0]) &&
        std::isfinite(mean[1]) && std::isfinite(radius))) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!(radius > 0.0)) return 0.0;
  // Principal axes: u along the larger variance.
  const double m = 0.5 * (a + c);
  // The eigenvalues are m + q and m - q. For variances 5 and 2 with covariance 2, m = 3.5 and q =
  // 2.5, giving 6 and 1.
  const double q = std::sqrt(std::max(b * b + 0.25 * (a - c) * (a - c), 0.0));
  const double theta = 0.5 * std::atan2(2.0 * b, a - c);
  const double ct = std::cos(theta), st = std::sin(theta);
  // Rounding can push m - q slightly below zero for a nearly singular covariance, hence the floor
  // before the root.
  const double su = std::sqrt(std::max(m + q, 0.0)), sw = std::sqrt(std::max(m - q, 0.0));
  const double mu_u = ct * mean[0] + st * mean[1];
  const double mu_w = -st * mean[0] + ct * mean[1];
  const auto inside = [&] { return std::hypot(mean[0], mean[1]) < radius ? 1.0 : 0.0; };
  // With no usable spread on the wide axis the mean alone decides, and a mean exactly on the rim
  // counts as outside.
  if (su <= 1e-300 || su < 1e-15 * radius) return inside();

  // x = radius sin(phi) along u; the chord's half-height is radius cos(phi).
  const double lo = std::max(-radius, mu_u - kDiskSpan * su), hi = std::min(radius, mu_u + kDiskSpan * su);
  if (!(lo < hi)) return 0.0;
  // The substitution removes the square-root behaviour of the chord at the rim. At x = radius / 2,
  // phi is 30 degrees and the half-height 0.866 radius.
  const double phi_lo = std::asin(std::clamp(lo / radius, -1.0, 1.0));
  const double phi_hi = std::asin(std::clamp(hi / radius, -1.0, 1.0));
  const double width = (phi_hi - phi_lo) / kDiskPanels;
  const double density_norm = 1.0 / (su * std::sqrt(2.0 * std::numbers::pi));
  const auto integrand = [&](double phi) {
    const double x = radius * std::sin(phi);
    const double half = radius * std::cos(phi);
    const double zu = (x - mu_u) / su;
    double band;
    // A collapsed narrow axis turns the band into a step, which avoids dividing by a vanishing sw.
    if (sw <= 1e-300 || sw < 1e-15 * radius) {
      band = std::fabs(mu_w) < half ? 1.0 : 0.0;
    } else {
      band = normal_cdf((half - mu_w) / sw) - normal_cdf((-half - mu_w) / sw);
    }
    return density_norm * std::exp(-0.5 * zu * zu) * band * half;  // dx = radius cos(phi) dphi
  };
  double sum = 0.0;
  for (int p = 0; p < kDiskPanels; ++p) {
    const double centre = phi_lo + (p + 0.5) * width;
    for (std::size_t k = 0; k < kDiskNodes.size(); ++k) {
      const double off = 0.5 * width * kDiskNodes[k];
      sum += kDiskWeights[k] * (integrand(centre - off) + integrand(centre + off));
    }
  }
  // The factor 0.5 * width rescales [-1, 1] to one panel; the clamp trims any rounding excess.
  return std::clamp(0.5 * width * sum, 0.0, 1.0);
}

namespace detail {

// The linear terms use p over all the map's columns and the second-order terms use c6, so c6 must
// match the leading 6x6 block of p.
void fill_entered_record(ImpactProbabilityRecord& rec, const TargetPlaneMap& m,
                         const std::array<std::array<double, 17>, 17>& p, const Matrix6& c6) {
  const int n = m.columns;
  // The linear covariance of B: S = J P J^T.
  Matrix2 s{};
  for (int k = 0; k < 2; ++k) {
    for (int l = 0; l < 2; ++l) {
      double acc = 0.0;
      for (int i = 0; i < n; ++i) {
        double row = 0.0;
        for (int j = 0; j < n; ++j) row += p[i][j] * m.gradient[l][j];
        acc += m.gradient[k][i] * row;
      }
      s[k][l] = acc;
    }
  }
  const double b = std::hypot(m.b[0], m.b[1]);
  // The direction of |B|'s variation: along B, or the major axis at B = 0.
  std::array<double, 2> u;
  if (b > 0.0) {
    u = {m.b[0] / b, m.b[1] / b};
  } else {
    const double theta = 0.5 * std::atan2(s[0][1] + s[1][0], s[0][0] - s[1][1]);
    u = {std::cos(theta), std::sin(theta)};
  }
  const double sigma = standard_deviation(quadratic_form2(u, s));
  // |B| has no derivative at B = 0, so the gradient stays zero there, although sigma is still
  // taken along the major axis.
  std::array<double, 6> gradient{};
  if (b > 0.0) {
    for (int j = 0; j < 6; ++j) gradient[j] = u[0] * m.gradient[0][j] + u[1] * m.gradient[1][j];
  }
  rec.miss_distance_au = b;
  rec.miss_distance_km = b * kAuKilometres;
  rec.effective_radius_au = m.focused_radius;
  rec.effective_radius_km = m.focused_radius * kAuKilometres;
  rec.sigma_distance_au = sigma;
  rec.sigma_distance_km = sigma * kAuKilometres;
  // Uses the full plane covariance, not the one-dimensional sigma stored above.
  rec.ip_linear = disk_probability(m.b, s, m.focused_radius);
  rec.gradient = gradient;
  if (!m.hessian) return;

  // Second order over the six state components.
  const std::array<Matrix6, 2>& h = *m.hessian;
  std::array<Matrix6, 2> hc;
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        double acc = 0.0;
        for (int l = 0; l < 6; ++l) acc += h[k][i][l] * c6[l][j];
        hc[k][i][j] = acc;
      }
    }
  }
  // The mean of 1/2 x^T H x is half the trace of H C, which moves the centre of the distribution
  // away from B.
  std::array<double, 2> shift{};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 6; ++i) shift[k] += 0.5 * hc[k][i][i];
  }
  // Linear and quadratic terms are uncorrelated for a zero-mean Gaussian, so the quadratic
  // covariance, 1/2 tr(H_k C H_l C), simply adds to s.
  Matrix2 s2 = s;
  for (int k = 0; k < 2; ++k) {
    for (int l = 0; l < 2; ++l) {
      double trace = 0.0;
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) trace += hc[k][i][j] * hc[l][j][i];
      }
      s2[k][l] += 0.5 * trace;
    }
  }
  const std::array<double, 2> mean2 = {m.b[0] + shift[0], m.b[1] + shift[1]};
  const double shift_norm = std::hypot(shift[0], shift[1]);
  double nonlinearity = 0.0;
  if (shift_norm > 0.0) {
    // Measures the shift against the linear spread in its own direction: a shift of (3e-6, 4e-6)
    // with a spread of 1e-5 gives 0.5.
    const double along = standard_deviation(quadratic_form2({shift[0] / shift_norm, shift[1] / shift_norm}, s));
    if (along > 1e-30) nonlinearity = shift_norm / along;
  }
  const double b2 = std::hypot(mean2[0], mean2[1]);
  // The mean has moved, so the radial direction is taken afresh; u serves only when the shifted
  // mean is exactly zero.
  const std::array<double, 2> u2 = b2 > 0.0 ? std::array<double, 2>{mean2[0] / b2, mean2[1] / b2} : u;
  rec.ip_second_order = disk_probability(mean2, s2, m.focused_radius);
  rec.nonlinearity = nonlinearity;
  rec.mean_distance_second_order_au = b2;
  rec.sigma_distance_second_order_au = standard_deviation(quadratic_form2(u2, s2));
  if (b > 0.0) {
    // d2|B| = sum_k u_k H_k + (sum_k g_k g_k^T - g g^T)/|B|.
    std::array<double, 36> packed{};
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        const double stretch = m.gradient[0][i] * m.gradient[0][j] + m.gradient[1][i] * m.gradient[1][j];
        // Subtracting the gradient product leaves only the stretch across B: for u = (1, 0) that
        // is the second row's outer product over b. The division is why the Hessian is left unset
        // at B = 0.
        packed[6 * i + j] = u[0] * h[0][i][j] + u[1] * h[1][i][j] + (stretch - gradient[i] * gradient[j]) / b;
      }
    }
    rec.distance_hessian = packed;
  }
}

}  // namespace detail

}  // namespace trelline
