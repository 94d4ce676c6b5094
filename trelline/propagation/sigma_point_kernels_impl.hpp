// The fixed-size node placement and cloud statistics of the sigma-point
// method, included only by the translation unit that instantiates them.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/propagation/sigma_point_plan.hpp"

namespace trelline {

// Works in correlation units: the kept variances are divided out, the correlation matrix is
// factored, and each column of the factor is scaled back by sigma onto the nominal. Slots outside
// `kept` are never written, so they hold their nominal value in every node.
template <std::size_t K>
Result<std::vector<WideVector>, UtError> sigma_point_nodes_k(const Matrix17& joint,
                                                             std::span<const std::size_t> kept,
                                                             const WideVector& nominal) {
  static_assert(K >= kMinSigmaWidth && K <= kMaxSigmaWidth);
  // The loops below index `kept` up to K, so a list of another length must stop here before it is
  // read out of range.
  if (kept.size() != K) throw FatalError(sigma_width_unreachable(kept.size()));
  std::array<double, K> sigma{};
  // Needs positive variances. A zero or negative one turns its row of r into NaN, which ends as
  // NonFinite below.
  for (std::size_t a = 0; a < K; ++a) sigma[a] = std::sqrt(joint[kept[a]][kept[a]]);

  std::array<std::array<double, K>, K> r{};
  for (std::size_t a = 0; a < K; ++a) {
    for (std::size_t b = 0; b < K; ++b) {
      // Variances 4 and 9 with covariance 3 give 3 / (2 * 3) = 0.5. This takes the very different
      // scales of the slots out of the pivots.
      r[a][b] = joint[kept[a]][kept[b]] / (sigma[a] * sigma[b]);
      if (!std::isfinite(r[a][b])) return err(UtError::NonFinite);
    }
  }

  // Row by row from the lower triangle; a pivot that is not a positive
  // finite number means no factor, and there is no fallback.
  std::array<std::array<double, K>, K> l{};
  if constexpr (K == 6) {
    const std::optional<Matrix6> six = cholesky_6x6(r);
    if (!six) return err(UtError::NotPositiveDefinite);
    l = *six;
  } else {
    // Row i needs the finished rows above it. With a correlation of 0.6 between the first two
    // slots, l[1][0] = 0.6, d = 1 - 0.36 = 0.64 and l[1][1] = 0.8.
    for (std::size_t i = 0; i < K; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        double s = r[i][j];
        for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
        l[i][j] = s / l[j][j];
      }
      double d = r[i][i];
      for (std::size_t k = 0; k < i; ++k) d -= l[i][k] * l[i][k];
      // The negated comparison also catches NaN. A correlation of exactly 1 leaves d = 1 - 1 = 0
      // and is refused.
      if (!(d > 0.0) || !std::isfinite(d)) return err(UtError::NotPositiveDefinite);
      l[i][i] = std::sqrt(d);
    }
  }

  const double spread = std::sqrt(static_cast<double>(K));
  // Node 0 is left as this copy of the nominal; columns 0..K-1 then fill the pairs (1, 2), (3, 4)
  // and so on.
  std::vector<WideVector> nodes(2 * K + 1, nominal);
  for (std::size_t j = 0; j < K; ++j) {
    WideVector& plus = nodes[2 * j + 1];
    WideVector& minus = nodes[2 * j + 2];
    // In the loop factor the entries above the diagonal are still zero, so column j moves only the
    // kept slots from position j on.
    for (std::size_t i = 0; i < K; ++i) {
      const double z = spread * l[i][j];
      plus[kept[i]] = nominal[kept[i]] + z * sigma[i];
      minus[kept[i]] = nominal[kept[i]] + (-z) * sigma[i];
    }
  }
  return nodes;
}

// Rows and columns of the result are positions in `kept`, not slots: if kept[6] is 9, slot 9 lands
// in row 6. Entries beyond K stay zero.
template <std::size_t K>
Matrix17 sigma_point_covariance_k(const std::vector<WideVector>& samples, std::span<const std::size_t> kept) {
  static_assert(K >= kMinSigmaWidth && K <= kMaxSigmaWidth);
  if (kept.size() != K) throw FatalError(sigma_width_unreachable(kept.size()));
  const std::size_t n = samples.size();
  std::vector<std::array<double, K>> x(n);
  std::array<double, K> mean{};
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t a = 0; a < K; ++a) {
      x[s][a] = samples[s][kept[a]];
      mean[a] += x[s][a];
    }
  }
  const double count = static_cast<double>(n);
  for (double& m : mean) m /= count;
  std::array<std::array<double, K>, K> sum{};
  for (const std::array<double, K>& v : x) {
    std::array<double, K> d{};
    for (std::size_t a = 0; a < K; ++a) d[a] = v[a] - mean[a];
    for (std::size_t a = 0; a < K; ++a) {
      for (std::size_t b = 0; b < K; ++b) sum[a][b] += d[a] * d[b];
    }
  }
  // A full node set has n = 2K + 1, so the divisor is 2K, which cancels the sqrt(K) spread of the
  // placement: 13 nodes at K = 6 divide by 12. With no samples the sums are zero and so is the
  // result.
  const double divisor = n > 1 ? count - 1.0 : 1.0;
  Matrix17 c{};
  for (std::size_t a = 0; a < K; ++a) {
    for (std::size_t b = 0; b < K; ++b) c[a][b] = sum[a][b] / divisor;
  }
  return c;
}

}  // namespace trelline

// Instantiates both kernels for one K.
#define TRELLINE_SIGMA_POINT_KERNELS(K)                                                                         \
  namespace trelline {                                                                                          \
  template Result<std::vector<WideVector>, UtError> sigma_point_nodes_k<K>(                                     \
      const Matrix17&, std::span<const std::size_t>, const WideVector&);                                        \
  template Matrix17 sigma_point_covariance_k<K>(const std::vector<WideVector>&, std::span<const std::size_t>); \
  }
