// The bodies of the covariance routines; included only by the unit that
// instantiates them for every solved width.
#pragma once

#include <cmath>

#include "morvek/od/covariance.hpp"

namespace morvek {

// Both s[i][j] and s[j][i] come from the same sum of two entries, so the result is symmetric bit
// for bit: 1 and 3 across the diagonal both become 2.
template <int N>
SolvedMatrix<N> symmetrize_normal_matrix(const SolvedMatrix<N>& a) {
  SolvedMatrix<N> s;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) s[i][j] = (a[i][j] + a[j][i]) * 0.5;
  }
  return s;
}

template <int N>
std::optional<SolvedMatrix<N>> invert_normal_matrix(const SolvedMatrix<N>& a) {
  std::array<double, N> s{};
  for (int i = 0; i < N; ++i) {
    const double d = a[i][i];
    // A zero, negative or non-finite diagonal has no square root to scale
    // by; such a matrix is inverted as given.
    if (!(std::isfinite(d) && d > 0.0)) return quennic::inverse<N>(a);
    s[i] = std::sqrt(d);
  }
  SolvedMatrix<N> scaled;
  for (int i = 0; i < N; ++i) {
    // Entry (i,j) and entry (j,i) share the divisor s[i] * s[j], so a symmetric input stays
    // exactly symmetric.
    for (int j = 0; j < N; ++j) scaled[i][j] = a[i][j] / (s[i] * s[j]);
  }
  std::optional<SolvedMatrix<N>> inv = quennic::inverse<N>(scaled);
  if (!inv) return std::nullopt;
  for (int i = 0; i < N; ++i) {
    // Since A = D^1/2 S D^1/2, its inverse is S^-1 divided once more by the same products, not
    // multiplied back. For a diagonal entry of 4, s is 2, the scaled entry is 1, and 1 / (2 * 2)
    // gives 0.25.
    for (int j = 0; j < N; ++j) (*inv)[i][j] /= s[i] * s[j];
  }
  return inv;
}

template <int N>
ConsideredCovariance<N> consider_covariance(const SolvedMatrix<N>& p, const ConsideredBlock<N>& c,
                                            const ConsiderPriorTerms<N>* prior) {
  ConsideredCovariance<N> out;
  out.covariance = p;
  if (prior == nullptr || prior->count == 0) return out;
  // The count is capped at the block's column count, so the loops below stay inside the fixed
  // arrays.
  const std::size_t n = prior->count < kMaxParamColumns ? prior->count : kMaxParamColumns;
  const ConsideredMatrix& pcc = prior->considered_covariance;

  // Sensitivity K = -P C.
  ConsideredBlock<N> k{};
  for (int i = 0; i < N; ++i) {
    for (std::size_t l = 0; l < n; ++l) {
      double sum = 0.0;
      for (int m = 0; m < N; ++m) sum += p[i][m] * c[m][l];
      k[i][l] = -sum;
    }
  }
  // W = P Lambda.
  SolvedMatrix<N> w{};
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) {
      double sum = 0.0;
      for (int m = 0; m < N; ++m) sum += p[i][m] * prior->information[m][j];
      w[i][j] = sum;
    }
  }
  // X = K Pcc + W G.
  ConsideredBlock<N>& x = out.cross;
  for (int i = 0; i < N; ++i) {
    // Columns from n on are not written here and keep the zeros of the initialiser.
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::size_t l = 0; l < n; ++l) sum += k[i][l] * pcc[l][j];
      for (int m = 0; m < N; ++m) sum += w[i][m] * prior->cross[m][j];
      x[i][j] = sum;
    }
  }
  // K Pcc, for the last term.
  ConsideredBlock<N> kp{};
  // This product is kept apart from X, which also holds the prior coupling W G.
  for (int i = 0; i < N; ++i) {
    for (std::size_t q = 0; q < n; ++q) {
      double sum = 0.0;
      for (std::size_t l = 0; l < n; ++l) sum += k[i][l] * pcc[l][q];
      kp[i][q] = sum;
    }
  }
  // P' = P + K X^T + X K^T - K Pcc K^T.
  for (int i = 0; i < N; ++i) {
    // K X^T and X K^T each contain K Pcc K^T, so one copy is taken off again; this relies on Pcc
    // being symmetric. With one parameter, k = -2, Pcc = 3 and no coupling, x = -6 and the sum is
    // 12 + 12 - 12 = 12, which is k^2 Pcc.
    for (int m = 0; m < N; ++m) {
      double sum = 0.0;
      for (std::size_t l = 0; l < n; ++l) sum += k[i][l] * x[m][l] + x[i][l] * k[m][l] - kp[i][l] * k[m][l];
      out.covariance[i][m] = p[i][m] + sum;
    }
  }
  return out;
}

template <int N>
SolvedCovariance assemble_solved_covariance(const ParamLayout& layout, const SolvedMatrix<N>& p) {
  SolvedCovariance r;
  r.marsden_slot = layout.marsden_slot;
  r.dt_slot = layout.dt_slot;
  r.amrat_slot = layout.amrat_slot;
  r.thrust_slots = layout.thrust_slots;
  r.thrust_groups = layout.thrust_groups;
  r.thrust_group_index = layout.thrust_group_index;
  r.dimension = N;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) r.covariance[i][j] = p[i][j];
  }
  for (int i = 0; i < N; ++i) {
    // Only pairs above the diagonal are visited, and the mean is formed before either entry is
    // overwritten, so averaging in place is sound.
    for (int j = i + 1; j < N; ++j) {
      const double mean = (r.covariance[i][j] + r.covariance[j][i]) * 0.5;
      r.covariance[i][j] = mean;
      r.covariance[j][i] = mean;
    }
  }
  return r;
}

}  // namespace morvek

// Supplies the definitions that the header's extern template declarations promise. The macro opens
// the namespace itself, so it belongs at global scope.
#define MORVEK_INSTANTIATE_COVARIANCE(N)                                                                   \
  namespace morvek {                                                                                      \
  template SolvedMatrix<N> symmetrize_normal_matrix<N>(const SolvedMatrix<N>&);                           \
  template std::optional<SolvedMatrix<N>> invert_normal_matrix<N>(const SolvedMatrix<N>&);                \
  template ConsideredCovariance<N> consider_covariance<N>(const SolvedMatrix<N>&, const ConsideredBlock<N>&, \
                                                          const ConsiderPriorTerms<N>*);                  \
  template SolvedCovariance assemble_solved_covariance<N>(const ParamLayout&, const SolvedMatrix<N>&);    \
  }
