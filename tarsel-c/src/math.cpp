// Numeric exports used around Gaussian-mixture uncertainty: the split of a
// 6-D Gaussian into equally weighted components along its dominant axis, and
// the dominant eigenpair of a 6x6 matrix.
//
// The split of N(m, C) into k components along the unit dominant eigenvector
// u of C, with lambda = u^T C u and offsets o_i = i - (k - 1)/2:
//   weight 1/k, mean m + o_i sqrt((k - 1)/S) sqrt(lambda) u, S = sum o_i^2,
//   covariance C - lambda (k - 1)/k u u^T (the same for every component).
// The offsets sum to zero, so the mixture's mean is m; their spread adds back
// lambda (k - 1)/k along u, so its covariance is C.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "boundary.hpp"
#include "tarsel.h"
#include "trelline/events/impacts/agm.hpp"
#include "trelline/propagation/diagnostics.hpp"
#include "trelline/result.hpp"

namespace {

using namespace tarsel::capi;
using trelline::Matrix6;
using trelline::Vector6;

// The same limits the mixture impact probability uses to find its split axis.
constexpr unsigned kEigenIterations = 200;
constexpr double kEigenTolerance = 1e-12;

enum class SplitGaussianError { InvalidK, InvalidDirection, NonFiniteInput, NegativeVarianceAlongDirection };

std::string_view kind_name(SplitGaussianError kind) {
  switch (kind) {
    case SplitGaussianError::InvalidK:
      return "InvalidK";
    case SplitGaussianError::InvalidDirection:
      return "InvalidDirection";
    case SplitGaussianError::NonFiniteInput:
      return "NonFiniteInput";
    case SplitGaussianError::NegativeVarianceAlongDirection:
      return "NegativeVarianceAlongDirection";
  }
  return "?";
}

// The k components share one covariance; the means differ by a step along u.
struct GaussianSplit {
  double weight;
  Matrix6 covariance;
  Vector6 direction;             // u, a unit vector
  std::vector<double> steps;     // mean_i = m + steps[i] u
};

Matrix6 read_matrix(const double* p) {
  Matrix6 m;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m[i][j] = p[6 * i + j];
  }
  return m;
}

trelline::Result<GaussianSplit, SplitGaussianError> split_gaussian(const Vector6& mean, const Matrix6& covariance,
                                                                   std::size_t k) {
  using trelline::err;
  if (k == 0) return err(SplitGaussianError::InvalidK);
  // NOTE: the eigenpair comes first, as in the mixture impact probability;
  // it never fails, and non-finite input is refused just after.
  const trelline::EigenPair pair = trelline::power_iteration_6x6(covariance, kEigenIterations, kEigenTolerance);
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(mean[i])) return err(SplitGaussianError::NonFiniteInput);
    for (int j = 0; j < 6; ++j) {
      if (!std::isfinite(covariance[i][j])) return err(SplitGaussianError::NonFiniteInput);
    }
  }
  double length2 = 0.0;
  for (const double x : pair.vector) {
    if (!std::isfinite(x)) return err(SplitGaussianError::InvalidDirection);
    length2 += x * x;
  }
  const double length = std::sqrt(length2);
  if (length == 0.0 || !std::isfinite(length)) return err(SplitGaussianError::InvalidDirection);
  Vector6 u;
  for (int i = 0; i < 6; ++i) u[i] = pair.vector[i] / length;
  const Vector6 cu = trelline::mat6_vec(covariance, u);
  double lambda = 0.0;
  for (int i = 0; i < 6; ++i) lambda += u[i] * cu[i];
  if (lambda < 0.0) return err(SplitGaussianError::NegativeVarianceAlongDirection);

  GaussianSplit split{1.0, covariance, u, {0.0}};
  if (k == 1) return split;
  const double kd = static_cast<double>(k);
  split.steps = trelline::split_offsets(k);
  double spread = 0.0;
  for (const double o : split.steps) spread += o * o;
  const double scale = std::sqrt((kd - 1.0) / spread) * std::sqrt(lambda);
  for (double& o : split.steps) o *= scale;
  split.weight = 1.0 / kd;
  const double removed = lambda * (kd - 1.0) / kd;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) split.covariance[i][j] = covariance[i][j] - removed * u[i] * u[j];
  }
  return split;
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_split_gaussian(const double* mean, const double* covariance, size_t k, double* out_weights,
                                         double* out_means, double* out_covariances) {
  return guarded_status("tarsel_split_gaussian", [&]() -> int32_t {
    if (mean == nullptr || covariance == nullptr || out_weights == nullptr || out_means == nullptr ||
        out_covariances == nullptr || k == 0) {
      return kInvalidArgument;
    }
    Vector6 m;
    for (int i = 0; i < 6; ++i) m[i] = mean[i];
    const auto split = split_gaussian(m, read_matrix(covariance), k);
    if (!split.ok()) {
      set_last_error(std::string("split_gaussian failed: ") + std::string(kind_name(split.error())));
      return kInvalidArgument;
    }
    for (std::size_t c = 0; c < k; ++c) {
      out_weights[c] = split->weight;
      for (int i = 0; i < 6; ++i) {
        // A component without a step (k = 1, the middle one of an odd k) keeps
        // the input mean bit for bit.
        const double step = split->steps[c];
        out_means[6 * c + i] = step == 0.0 ? m[i] : m[i] + step * split->direction[i];
        for (int j = 0; j < 6; ++j) out_covariances[36 * c + 6 * i + j] = split->covariance[i][j];
      }
    }
    return kOk;
  });
}

// NOTE: no exception guard: every step below is noexcept (checked at compile
// time), so nothing can leave through the C frame.
TARSEL_API int32_t tarsel_eigenvector_max_6x6(const double* matrix, double* out_eigenvalue, double* out_vector) {
  if (matrix == nullptr || out_eigenvalue == nullptr || out_vector == nullptr) return kInvalidArgument;
  Matrix6 m;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m[i][j] = matrix[6 * i + j];
  }
  static_assert(noexcept(trelline::power_iteration_6x6(m, kEigenIterations, kEigenTolerance)));
  const trelline::EigenPair pair = trelline::power_iteration_6x6(m, kEigenIterations, kEigenTolerance);
  *out_eigenvalue = pair.value;
  for (int i = 0; i < 6; ++i) out_vector[i] = pair.vector[i];
  return kOk;
}

}  // extern "C"
