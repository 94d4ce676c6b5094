// The posterior covariance of a fit from its normal matrix: symmetrising,
// inverting with a diagonal scaling, adding the effect of considered
// (unsolved) parameters, and the covariance record of the fitted orbit.
//
// Every routine exists once per solved width N (6, 7, 9..17) over fixed-size
// matrices and allocates nothing; the considered block always has 11 columns,
// of which the prior's count says how many are meaningful.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "morvek/od/param_layout.hpp"
#include "quennic/linalg/generic.hpp"

namespace morvek {

template <int N>
using SolvedMatrix = quennic::Matrix<N>;
// N rows (solved columns) by the 11 considered columns.
template <int N>
using ConsideredBlock = std::array<std::array<double, kMaxParamColumns>, N>;
using ConsideredMatrix = quennic::Matrix<static_cast<int>(kMaxParamColumns)>;
using Matrix17 = quennic::Matrix<17>;

// What the consider step reads of the fit's orbit prior.
template <int N>
struct ConsiderPriorTerms {
  SolvedMatrix<N> information{};            // the prior information added to the normal matrix
  ConsideredMatrix considered_covariance{};  // of the considered parameters, leading count x count used
  ConsideredBlock<N> cross{};                // solved x considered, first `count` columns used
  std::size_t count = 0;                     // considered parameters, 0..11
};

template <int N>
struct ConsideredCovariance {
  SolvedMatrix<N> covariance{};  // the solved covariance with the consider term
  ConsideredBlock<N> cross{};    // solved x considered; columns at and beyond the count are zero
};

// The covariance record of a fitted orbit: the layout's descriptors, the
// width, and the posterior covariance in the leading width x width block of
// a 17 x 17 array (zeros elsewhere), in solved-column order.
struct SolvedCovariance {
  std::optional<std::size_t> marsden_slot;
  std::optional<std::size_t> dt_slot;
  std::optional<std::size_t> amrat_slot;
  std::array<std::array<std::size_t, 3>, 3> thrust_slots{};
  std::size_t thrust_groups = 0;
  std::array<std::size_t, 3> thrust_group_index{};
  std::size_t dimension = 6;
  Matrix17 covariance{};

  friend bool operator==(const SolvedCovariance&, const SolvedCovariance&) = default;
};

// (A + A^T) * 0.5 entry by entry; a symmetric matrix comes back unchanged.
template <int N>
SolvedMatrix<N> symmetrize_normal_matrix(const SolvedMatrix<N>& a);

quennic::Matrix<6> symmetrize_6x6(const quennic::Matrix<6>& a);

// The inverse of a normal matrix. With every diagonal entry finite and > 0 the
// matrix is first scaled to unit diagonal (S = D^-1/2 A D^-1/2), inverted and
// unscaled, which removes the column-unit spread (au against au/day against
// force parameters) from the pivoting; otherwise it is inverted as given.
// Nothing when the elimination finds the matrix singular.
template <int N>
std::optional<SolvedMatrix<N>> invert_normal_matrix(const SolvedMatrix<N>& a);

// P' = P + K Pcc K^T + P L G K^T + K G^T L P and X = K Pcc + P L G with
// K = -P C, over the prior's first `count` considered columns. Without a
// prior, or with a count of 0, P' = P and X = 0 whatever C holds.
template <int N>
ConsideredCovariance<N> consider_covariance(const SolvedMatrix<N>& p, const ConsideredBlock<N>& c,
                                            const ConsiderPriorTerms<N>* prior);

// The record of a fitted orbit with the layout's descriptors and P,
// symmetrised once more.
template <int N>
SolvedCovariance assemble_solved_covariance(const ParamLayout& layout, const SolvedMatrix<N>& p);

#define MORVEK_SOLVED_WIDTHS(X) X(6) X(7) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17)

#define MORVEK_DECLARE_COVARIANCE(N)                                                                             \
  extern template SolvedMatrix<N> symmetrize_normal_matrix<N>(const SolvedMatrix<N>&);                          \
  extern template std::optional<SolvedMatrix<N>> invert_normal_matrix<N>(const SolvedMatrix<N>&);               \
  extern template ConsideredCovariance<N> consider_covariance<N>(const SolvedMatrix<N>&, const ConsideredBlock<N>&, \
                                                                 const ConsiderPriorTerms<N>*);                 \
  extern template SolvedCovariance assemble_solved_covariance<N>(const ParamLayout&, const SolvedMatrix<N>&);
MORVEK_SOLVED_WIDTHS(MORVEK_DECLARE_COVARIANCE)
#undef MORVEK_DECLARE_COVARIANCE

}  // namespace morvek
