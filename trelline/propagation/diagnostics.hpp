// Small dense kernels on 6x6 matrices (row-major, m[row][column]): the
// matrix-vector product, the dominant eigenpair by power iteration and the
// spectral norm (largest singular value) through the eigenpair of M^T M.
//
// Power iteration from the fixed start vector s = (1/sqrt6, ..., 1/sqrt6):
// v <- M v / |M v| until |M v' - lambda v'| / |M v| < tolerance, lambda = |M v|
// signed by the Rayleigh quotient v . M v; the answer is the last normalised
// vector and its Rayleigh quotient. Reference: Golub & Van Loan, Matrix
// Computations (4th ed.), sec. 7.3.1.
//
// NOTE: the plain iteration has two blind spots on real input. A start vector
// orthogonal to the dominant eigenvector never sees it (I + 9 u u^T with
// u = (1, -1, 0, 0, 0, 0)/sqrt2 answers 1, not 10), and when +lambda and
// -lambda dominate the iterate swings between two vectors and never settles.
// For symmetric input the dominant eigenpair is therefore checked against a
// symmetric eigen-decomposition and replaced by it when the two disagree (see
// power_iteration_6x6). Non-symmetric input keeps the plain iteration.
//
// Everything here is a pure function: no allocation, no exception, no message.
#pragma once

#include <array>

#include "trelline/coordinates/mod.hpp"

namespace trelline {

struct EigenPair {
  // A unit vector, or the start vector when the first product vanished.
  std::array<double, 6> vector;
  // The eigenvalue estimate.
  double value;
};

// The start vector's components, 1/sqrt6.
inline constexpr double kPowerIterationStart = 0.4082482904638631;

// y_i = sum_j m[i][j] v_j, summed in order j = 0..5.
Vector6 mat6_vec(const Matrix6& m, const Vector6& v) noexcept;

// The eigenpair of largest |lambda| of m.
//
// The plain iteration runs at least once and at most max_iterations times; a
// product |M v| below 1e-30 stops it with (v, 0). A NaN never passes the
// convergence test, so non-finite input runs to the limit and answers a NaN
// eigenvalue.
//
// When m is finite and symmetric to within 1e-12 of its largest entry
// magnitude (rounding in a product such as J P J^T leaves asymmetries near
// 1e-15 of that scale), the dominant eigenvalue of (m + m^T)/2 is also
// computed by a symmetric eigen-decomposition. If the iteration's eigenvalue
// differs from it by more than 1e-9 relative, or is not finite, the
// decomposition's eigenpair is returned instead: its vector oriented to a
// positive dot product with the start vector, or, when that dot product is
// below 1e-12 in magnitude, to a positive first component of magnitude above
// 1e-12. Of two dominant eigenvalues of equal magnitude (to 1e-12 relative)
// the positive one is taken.
EigenPair power_iteration_6x6(const Matrix6& m, unsigned max_iterations, double tolerance) noexcept;

// The largest singular value of m: sqrt(lambda) of the dominant eigenpair of
// G = m^T m (G[i][j] = sum_k m[k][i] m[k][j]) by power_iteration_6x6 with 100
// iterations and tolerance 1e-10; 0 when lambda <= 0, NaN when lambda is NaN.
double spectral_norm_6x6(const Matrix6& m) noexcept;

}  // namespace trelline
