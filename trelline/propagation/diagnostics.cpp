#include "trelline/propagation/diagnostics.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cmath>

namespace trelline {
namespace {

using Matrix66 = Eigen::Matrix<double, 6, 6>;

// Asymmetry accepted as rounding, relative to the largest entry magnitude.
// NOTE: products such as J P J^T are symmetric only to about 6 eps of their
// entries. Symmetrising moves the eigenvalues by at most the spectral norm of
// half the antisymmetric part, below 6 * 0.5e-12 = 3e-12 of the largest
// entry and so of |lambda_max|: far inside the 1e-9 agreement band below.
constexpr double kSymmetryTolerance = 1e-12;
// Relative disagreement between the iteration's eigenvalue and the
// decomposition's dominant one above which the iteration is not trusted. The
// decomposition is accurate to about 1e-15 relative; a converged iteration at
// the callers' tolerances (1e-10 and 1e-12) agrees far better than 1e-9.
constexpr double kAgreementTolerance = 1e-9;
// Eigenvalues and eigenvector components within this (relative to |lambda|,
// resp. absolute on a unit vector) count as equal or zero: the decomposition
// rounds at about 1e-15.
constexpr double kTieTolerance = 1e-12;

double dot(const Vector6& a, const Vector6& b) noexcept {
  double s = 0.0;
  for (int i = 0; i < 6; ++i) s += a[i] * b[i];
  return s;
}

double norm(const Vector6& a) noexcept { return std::sqrt(dot(a, a)); }

EigenPair plain_iteration(const Matrix6& m, unsigned max_iterations, double tolerance) noexcept {
  Vector6 v;
  v.fill(kPowerIterationStart);
  Vector6 next{};
  Vector6 next_product{};
  unsigned iterations = 0;
  for (;;) {
    const Vector6 w = mat6_vec(m, v);
    const double magnitude = norm(w);
    if (magnitude < 1e-30) return EigenPair{v, 0.0};
    for (int i = 0; i < 6; ++i) next[i] = w[i] / magnitude;
    next_product = mat6_vec(m, next);
    const double rayleigh = dot(v, w);
    const double lambda = (rayleigh < 0.0 || std::isnan(rayleigh)) ? -magnitude : magnitude;
    if (std::fabs(magnitude) > 1e-30) {
      Vector6 residual;
      for (int i = 0; i < 6; ++i) residual[i] = next_product[i] - lambda * next[i];
      if (norm(residual) / std::fabs(magnitude) < tolerance) break;
    }
    if (++iterations >= max_iterations) break;
    v = next;
  }
  return EigenPair{next, dot(next, next_product)};
}

// True when every entry is finite and m[i][j] and m[j][i] differ by at most
// kSymmetryTolerance times the largest entry magnitude.
bool finite_and_symmetric(const Matrix6& m) noexcept {
  double scale = 0.0;
  for (const auto& row : m) {
    for (const double x : row) {
      if (!std::isfinite(x)) return false;
      scale = std::fmax(scale, std::fabs(x));
    }
  }
  for (int i = 0; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) {
      if (std::fabs(m[i][j] - m[j][i]) > kSymmetryTolerance * scale) return false;
    }
  }
  return true;
}

// Makes the unit vector v point to a positive dot product with the start
// vector; an orthogonal one gets a positive first clearly non-zero component.
void orient(Vector6& v) noexcept {
  double along = 0.0;
  for (const double x : v) along += x * kPowerIterationStart;
  double sign_source = along;
  if (std::fabs(along) <= kTieTolerance) {
    sign_source = 0.0;
    for (const double x : v) {
      if (std::fabs(x) > kTieTolerance) {
        sign_source = x;
        break;
      }
    }
  }
  if (sign_source < 0.0) {
    for (double& x : v) x = -x;
  }
}

}  // namespace

Vector6 mat6_vec(const Matrix6& m, const Vector6& v) noexcept {
  Vector6 y;
  for (int i = 0; i < 6; ++i) {
    double s = 0.0;
    for (int j = 0; j < 6; ++j) s += m[i][j] * v[j];
    y[i] = s;
  }
  return y;
}

EigenPair power_iteration_6x6(const Matrix6& m, unsigned max_iterations, double tolerance) noexcept {
  const EigenPair iterated = plain_iteration(m, max_iterations, tolerance);
  if (!finite_and_symmetric(m)) return iterated;

  Matrix66 a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a(i, j) = 0.5 * (m[i][j] + m[j][i]);
  }
  // Fixed-size: no allocation; the eigenvalues come in increasing order.
  const Eigen::SelfAdjointEigenSolver<Matrix66> solver(a, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return iterated;
  const double lowest = solver.eigenvalues()(0);
  const double highest = solver.eigenvalues()(5);
  const int dominant_index =
      std::fabs(lowest) > std::fabs(highest) * (1.0 + kTieTolerance) ? 0 : 5;
  const double dominant = solver.eigenvalues()(dominant_index);
  if (std::fabs(iterated.value - dominant) <= kAgreementTolerance * std::fabs(dominant)) return iterated;

  EigenPair pair{};
  for (int i = 0; i < 6; ++i) pair.vector[i] = solver.eigenvectors()(i, dominant_index);
  orient(pair.vector);
  pair.value = dominant;
  return pair;
}

double spectral_norm_6x6(const Matrix6& m) noexcept {
  Matrix6 g;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 6; ++k) s += m[k][i] * m[k][j];
      g[i][j] = s;
    }
  }
  const double lambda = power_iteration_6x6(g, 100, 1e-10).value;
  if (std::isnan(lambda)) return lambda;
  return lambda > 0.0 ? std::sqrt(lambda) : 0.0;
}

}  // namespace trelline
