/*
 * Turns a miss distance and its variance into a hit probability: linear_impact_probability
 * subtracts two normal_cdf values, scaled by a sigma that standard_deviation derives from the
 * variance.
 */
#include "trelline/events/impacts/linear.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trelline {

double normal_cdf(double z) noexcept {
  if (z < -8.0) return 0.0;
  if (z > 8.0) return 1.0;
  const double a = std::fabs(z);
  const double t = 1.0 / (1.0 + 0.2316419 * a);
  const double poly =
      t * (0.31938153 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + t * 1.330274429))));
  // 2.5066282746310002 = sqrt(2 pi)
  const double q = 1.0 - std::exp(-a * a / 2.0) / 2.5066282746310002 * poly;
  // The sign folds both halves into one expression: z >= 0 returns q, z < 0 returns 1 - q.
  const double s = z < 0.0 ? -0.5 : 0.5;
  return (2.0 * q - 1.0) * s + 0.5;
}

double standard_deviation(double variance) noexcept {
  if (std::isnan(variance)) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(std::max(variance, 0.0));
}

double linear_impact_probability(double d, double radius, double sigma) noexcept {
  // A NaN sigma fails this comparison and so reaches the formula.
  if (sigma <= 1e-30) return d < radius ? 1.0 : 0.0;
  return normal_cdf((radius - d) / sigma) - normal_cdf((-radius - d) / sigma);
}

}  // namespace trelline
