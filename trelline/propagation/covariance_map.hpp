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

}  // namespace trelline
