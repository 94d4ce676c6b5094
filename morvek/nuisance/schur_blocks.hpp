// The block normal equations of a fit that estimates station-bias nuisance
// parameters beside the N solved orbit parameters, and their reduction.
//
// With J the orbit rows, B the nuisance design and W the weight of an
// observation, the full system
//     [ N_xx  N_xb ] [dx]   [g_x]
//     [ N_bx  N_bb ] [ b] = [g_b]
// has a block-diagonal N_bb (one block per station key: products of two
// nuisance partials are only summed inside one block). Eliminating b gives
//     M = N_xx - sum_k T_k N_xk^T,  g = g_x - sum_k T_k g_k,  T_k = N_xk N_kk^-1,
// an N x N system; b comes back per block as N_kk^-1 (g_k - N_xk^T dx).
// The considered columns are reduced the same way. Storage is sized once from
// the layout; accumulating an observation allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvek/nuisance/models.hpp"
#include "morvek/od/observables.hpp"
#include "quennic/linalg/generic.hpp"

namespace morvek {

template <int N>
struct ReducedNormal {
  quennic::Matrix<N> m{};                         // reduced normal matrix
  quennic::Vector<N> g{};                         // reduced gradient side
  std::array<ConsiderRow, N> consider_cross{};    // reduced consider cross
};

template <int N>
class SchurBlockSystem {
 public:
  // `models` must be the list the layout was made from.
  SchurBlockSystem(std::span<const std::unique_ptr<NuisanceModel>> models, NuisanceLayout layout);

  const NuisanceLayout& layout() const noexcept { return layout_; }
  // Zeroes every sum; storage is kept.
  void reset();

  // One observation's nuisance terms: every model's partials for `view`
  // become columns of B; adds J^T W B, B^T W J_c, B^T W r and, inside each
  // block, B_k^T W B_k.
  void add_observation(const NuisanceObservationView& view, const std::array<quennic::Vector<N>, 2>& j,
                       const std::array<ConsiderRow, 2>& jc, const Matrix2& w, const std::array<double, 2>& r);

  // Adds every model's prior information to its groups' blocks. False when a
  // model has none, or its list has the wrong length or shape: the blocks
  // cannot then be inverted reliably.
  [[nodiscard]] bool add_priors();

  // Inverts every block and reduces the orbit system; absent when a block is
  // singular.
  [[nodiscard]] std::optional<ReducedNormal<N>> reduce(const quennic::Matrix<N>& n_xx, const quennic::Vector<N>& g_x,
                                                       const std::array<ConsiderRow, N>& consider_cross);

  // The nuisance vector for the orbit step dx (after `reduce`).
  std::vector<double> back_substitute(const quennic::Vector<N>& dx) const;

  // The bias correction of one observation's residual pair: the sum of
  // partial times estimate over the models' entries for `view`.
  std::array<double, 2> correction(const NuisanceObservationView& view, std::span<const double> b) const;

  // Per block, N_kk^-1 + T_k^T P T_k with P the orbit covariance (after
  // `reduce`): the covariance of the block's estimates including the
  // propagated orbit uncertainty.
  std::vector<DenseMatrix> block_covariances(const quennic::Matrix<N>& p) const;

  // The block sums, for inspection.
  const std::vector<quennic::Vector<N>>& cross_columns() const noexcept { return n_xb_; }
  const std::vector<double>& nuisance_gradient() const noexcept { return g_b_; }
  const std::vector<DenseMatrix>& blocks() const noexcept { return n_kk_; }

 private:
  struct Entry {
    std::size_t block;
    std::size_t position;  // within the block
    double beta_ra;
    double beta_dec;
  };
  void collect(const NuisanceObservationView& view) const;

  std::span<const std::unique_ptr<NuisanceModel>> models_;
  NuisanceLayout layout_;
  std::vector<quennic::Vector<N>> n_xb_;   // one column of N per nuisance parameter
  std::vector<double> g_b_;
  std::vector<ConsiderRow> c_b_;
  std::vector<DenseMatrix> n_kk_;
  std::vector<DenseMatrix> n_kk_inv_;
  std::vector<quennic::Vector<N>> t_;      // columns of T_k, one per nuisance parameter
  mutable std::vector<Entry> entries_;     // scratch, reserved once
};

// The damped step of the reduced system: (M + lambda diag(M)) dx = g, by
// Gauss-Jordan with scaled partial pivoting; absent when singular.
template <int N>
std::optional<quennic::Vector<N>> damped_schur_step(const quennic::Matrix<N>& m, const quennic::Vector<N>& g,
                                                    double lambda);

// dx^T S dx with S = (M + M^T)/2; no square root.
template <int N>
double step_quadratic_form(const quennic::Matrix<N>& m, const quennic::Vector<N>& dx);

// The damping of the station-bias fit follows the cost's trend: every step
// is taken, and lambda falls by 3 after a decrease (an ordered comparison, so
// a NaN cost is no decrease) and rises by 3 otherwise, within the bounds.
inline constexpr double kSchurInitialDamping = 10.0;
inline constexpr double kSchurMinDamping = 1e-6;
inline constexpr double kSchurMaxDamping = 1e4;
double next_schur_damping(double lambda, double previous_cost, double cost);

// The stop test: strictly below the tolerance; a NaN q never passes.
inline bool schur_step_converged(double convergence_tol, double q) { return convergence_tol > q; }

// The merged station-bias records of the solved nuisance vector `b`: each
// model's values and covariance sub-blocks are read at its groups' places in
// the layout, turned into records by the model, and merged per station.
std::vector<StationBias> station_bias_estimates(std::span<const std::unique_ptr<NuisanceModel>> models,
                                               const NuisanceLayout& layout, std::span<const double> b,
                                               std::span<const DenseMatrix> block_covariances);

// Pairs observations with generated points grouped by station: walking the
// observations in order with one counter per station, the n-th observation
// made at a station takes point n of that station's group. Absent where the
// station has no group or too few points.
std::vector<std::optional<std::size_t>> station_point_indices(
    std::span<const std::string> observation_stations,
    const std::map<std::string, std::size_t, std::less<>>& points_per_station);

// Corrects one observation's residual pair by the bias pair d: r' = r - d,
// with its chi-square r'^T W r' and two-degree-of-freedom tail probability.
// Absent when d is exactly (0, 0): the entry then keeps what it had.
struct CorrectedResidual {
  std::array<double, 2> residual{};
  double chi2 = 0.0;
  double probability = 0.0;
};
std::optional<CorrectedResidual> bias_corrected_residual(const std::array<double, 2>& r, const std::array<double, 2>& d,
                                                         const Matrix2& w);

#define MORVEK_SCHUR_WIDTHS(X) X(6) X(7) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17)
#define MORVEK_DECLARE_SCHUR(N)                                                                                  \
  extern template class SchurBlockSystem<N>;                                                                    \
  extern template std::optional<quennic::Vector<N>> damped_schur_step<N>(const quennic::Matrix<N>&,             \
                                                                         const quennic::Vector<N>&, double);   \
  extern template double step_quadratic_form<N>(const quennic::Matrix<N>&, const quennic::Vector<N>&);
MORVEK_SCHUR_WIDTHS(MORVEK_DECLARE_SCHUR)
#undef MORVEK_DECLARE_SCHUR

}  // namespace morvek
