// Mapping an initial covariance P through the Taylor expansion of the flow
//   x(t) = Phi d + 1/2 T[d, d] + 1/6 T3[d, d, d],   d ~ N(0, P),
// with Phi the STM, T the second-order and T3 the third-order state
// transition tensor (layouts as in sensitivity.hpp).
//
// Second order: Cov = Phi P Phi^T + 1/4 S, where
//   S[t][i] = sum_{j,u,a,b} T[t][j][u] T[i][a][b] (P[j][b] P[u][a] + P[j][a] P[u][b])
// is twice tr(T_t P T_i P); with E[d_j d_u d_a d_b] by Isserlis' theorem,
// Cov(1/2 d^T T_t d, 1/2 d^T T_i d) = 1/4 S. The linear and quadratic parts
// are uncorrelated (odd moments vanish). The mean moves by
//   mean_shift[i] = 1/2 sum_{a,b} T[i][a][b] P[a][b].
//
// Third order adds the covariance of the linear with the cubic part,
//   U[g][i] / 6,  U[g][i] = sum_{j,k,a,b} (Phi[i][j] T3[g][k][a][b] + Phi[g][j] T3[i][k][a][b]) M[j][k][a][b],
// with the Gaussian fourth moment M[j][k][a][b] = P[j][k] P[a][b] + P[j][a] P[k][b] + P[j][b] P[k][a].
// Quadratic-cubic terms vanish (odd moments); cubic-cubic terms and a
// third-order change of the mean are not included.
// Reference: Park & Scheeres, "Nonlinear mapping of Gaussian statistics:
// theory and applications to spacecraft trajectory design", JGCD 29(6), 2006.
//
// NOTE: a product term is skipped when one of its tensor factors (second
// order) or its moment (third order) is exactly 0.0, so an infinite or NaN
// covariance entry met only by zero tensor entries adds nothing; a NaN tensor
// entry is never skipped. Each output entry is summed in the order of its
// indices (j, u, a, b and j, k, a, b); only independent output entries are
// interleaved. The covariance is not symmetrised.
//
// Also the grading of a 6x6 covariance: its eigenvalue test and the ratio
// kappa of a higher-order covariance's excess over the linear one.
//
// Pure functions on the stack: no allocation, no exception.
#pragma once

#include "trelline/coordinates/mod.hpp"
#include "trelline/propagation/sensitivity.hpp"

namespace trelline {

// C[i][j] = sum_k a[i][k] b[k][j], summed for k = 0..5 in increasing order
// from 0.0.
Matrix6 mat6_mul(const Matrix6& a, const Matrix6& b) noexcept;

struct MappedCovariance {
  Matrix6 covariance{};
  Vector6 mean_shift{};
};

// S above (before the factor 1/4), with its zero-tensor skips.
Matrix6 second_order_quadratic_sum(const Stt& stt, const Matrix6& p) noexcept;
// U above (before the division by 6), with its zero-moment skips.
Matrix6 third_order_cross_sum(const Matrix6& stm, const Stt3& stt3, const Matrix6& p) noexcept;

MappedCovariance map_covariance_second_order(const Matrix6& stm, const Stt& stt, const Matrix6& p) noexcept;
MappedCovariance map_covariance_third_order(const Matrix6& stm, const Stt& stt, const Stt3& stt3,
                                            const Matrix6& p) noexcept;

// The eigenvalue estimates of the symmetrised matrix (a_ij and a_ji both
// replaced by their mean), by cyclic Jacobi rotations: at most 100 sweeps,
// ending once the squared upper off-diagonal sum is at most 1e-300. The pairs
// are visited in row order and an exactly zero entry is not rotated. The
// estimates are the final diagonal, in that order (not sorted). NaN and
// infinite entries propagate.
std::array<double, 6> jacobi_eigenvalues_6x6(Matrix6 m) noexcept;

struct PsdVerdict {
  bool negative = false;
  double min_eigenvalue = 0.0;  // +inf when every estimate is NaN
};

// Grades a 6x6 covariance: negative when its smallest eigenvalue estimate is
// at or below -1e-12 max(1, largest |estimate|), so round-off of a
// semi-definite product is not reported. NaN estimates are ignored.
PsdVerdict covariance_psd_check_6x6(Matrix6 m) noexcept;

// The nonlinearity ratio of a higher-order covariance c against the linear
// covariance `linear` of the same epoch, given the mean shift: per block
// (position 0..2, velocity 3..5) sqrt((max(excess variance, 0) + |shift|^2) /
// linear trace), the larger of the two. A block with nothing in excess adds
// nothing; a block with excess over a non-positive trace gives +inf; a NaN
// excess counts as 0 and a NaN or negative ratio as 0.
double nonlinearity_kappa(const Matrix6& c, const Matrix6& linear, const Vector6& mean_shift) noexcept;

}  // namespace trelline
