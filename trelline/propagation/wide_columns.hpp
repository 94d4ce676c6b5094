// The covariance blocks of an output row beyond its 6x6 state covariance,
// from the row's 6xN Jacobian J (initial wide columns: state, then solved
// parameters) and the N x N joint covariance P of those columns:
//   state-parameter covariance of column s   (J P)[.][s] = sum_k J[i][k] P[k][s]
//   parameter-parameter covariance (a, b)    P[a][b]  (parameters do not move)
// The extended covariance holds the Marsden block (A1..A3); the wide cross
// covariance holds DT, AMRAT and the thrust corrections and every pair of
// parameters that has no 3x3 block of its own.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "quennic/number_types.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/joint.hpp"

namespace trelline {

// A row's 6xN Jacobian, row-major: entry (i, k) is the partial of state
// component i (x..vz) with respect to initial wide column k.
template <int N>
using RowJacobian = std::array<std::array<double, N>, 6>;

// The state-Marsden cross block (J P)[.][a_m] and the 3x3 of A1..A3 copied
// from P, for the Marsden slots `slots` (6, 7, 8 in every wide layout). A
// slot not below N is a violated contract (FatalError).
template <int N>
ExtendedCovariance propagated_extended_covariance(const RowJacobian<N>& jacobian, const quennic::Matrix<N>& joint,
                                                  const std::array<std::size_t, 3>& slots);

// The cross covariances of the DT, AMRAT and thrust columns: one state vector
// per such column, and one pair term per two columns of the layout except the
// Marsden-Marsden pairs and the pairs inside one thrust segment (those live
// in 3x3 blocks); nothing when the layout has none of those columns. A
// layout wider than N, or whose columns and slots disagree, is a violated
// contract (FatalError).
template <int N>
std::optional<WideCrossCovariance> propagated_wide_cross_covariance(const RowJacobian<N>& jacobian,
                                                                    const quennic::Matrix<N>& joint,
                                                                    const WideLayout& layout);

#define TRELLINE_DECLARE_WIDE_COLUMNS(T)                                                                   \
  extern template ExtendedCovariance propagated_extended_covariance<T::n>(                                 \
      const RowJacobian<T::n>&, const quennic::Matrix<T::n>&, const std::array<std::size_t, 3>&);          \
  extern template std::optional<WideCrossCovariance> propagated_wide_cross_covariance<T::n>(               \
      const RowJacobian<T::n>&, const quennic::Matrix<T::n>&, const WideLayout&);
QUENNIC_JET1_TYPES(TRELLINE_DECLARE_WIDE_COLUMNS)
#undef TRELLINE_DECLARE_WIDE_COLUMNS

}  // namespace trelline
