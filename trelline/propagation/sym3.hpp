// Eigenvalues of a real symmetric 3x3 matrix in closed form (the
// trigonometric solution of the characteristic cubic), without iteration.
//
// With q = tr(A)/3, p = sqrt(tr((A - qI)^2)/6) and B = (A - qI)/p, the
// eigenvalues are q + 2p cos(phi + 2 pi k/3), phi = arccos(det(B)/2)/3.
// Reference: O. K. Smith, "Eigenvalues of a symmetric 3 x 3 matrix",
// Communications of the ACM 4(4), 168 (1961).
#pragma once

#include <array>

#include "trelline/coordinates/mod.hpp"

namespace trelline {

// The eigenvalues of the symmetric matrix whose diagonal and upper triangle
// are those of `a` (entries below the diagonal are not read), ordered by
// absolute value, largest first; equal magnitudes keep the order
// (q + 2p cos phi, the trace remainder, q + 2p cos(phi + 2pi/3)).
//
// Special cases:
//   1. A spread p below 1e-14 of max(|q|, p) (and of the smallest normal
//      double) returns (q, q, q): multiples of the identity, the zero matrix.
//   2. det(B)/2 pushed outside [-1, 1] by rounding is clamped.
//   3. Non-finite input gives NaN eigenvalues.
std::array<double, 3> sym3_eigenvalues(const Matrix3& a) noexcept;

}  // namespace trelline
