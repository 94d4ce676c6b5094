// How much each optical observation drives a least-squares orbit fit, over
// the six state parameters.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace morvek {

// Row-major dense matrices of the 2x6 information algebra.
using Mat2x6 = std::array<double, 12>;  // rows: right ascension, declination
using Mat2 = std::array<double, 4>;
using Mat6 = std::array<double, 36>;
using Vec2 = std::array<double, 2>;

// O = J^T W J, written into `out`. W is used as given, not symmetrised.
void information_matrix_2x6(const Mat2x6& j, const Mat2& w, Mat6& out) noexcept;
// J C (2x6), written into `out`.
void jacobian_times_covariance_2x6(const Mat2x6& j, const Mat6& c, Mat2x6& out) noexcept;

// ln|det M| by Gaussian elimination with partial pivoting; -infinity when a
// pivot column's largest magnitude is below 1e-300.
double log_abs_determinant_6x6(const Mat6& m) noexcept;

struct ObservationInfluence {
  Mat6 information{};       // O = H^T W H
  Mat2 hat_block{};         // A = S W, S = H X H^T, X = N^-1
  double leverage = 0.0;    // tr A
  // ln|det N| - ln|det(N - O)|; +infinity when the latter is not finite.
  double information_loss = 0.0;
  // u^T (W S W) u / 6 with u = (I - A)^-1 r: the standardised form, which
  // does not change when the residual unit does (r and H scaled by a, W by
  // 1/a^2). 0 for a negligible residual (r^T W r below 1e-30), +infinity
  // when I - A is singular.
  double cooks_distance = 0.0;
  double fractional_information = 0.0;  // tr(X O)
};

// One record per observation, in input order; nothing when N cannot be
// inverted. The three lists must have the same length (a caller's contract:
// a mismatch throws trelline::FatalError).
std::optional<std::vector<ObservationInfluence>> compute_influence(std::span<const Mat2x6> partials,
                                                                   std::span<const Mat2> weights,
                                                                   std::span<const Vec2> residuals,
                                                                   const Mat6& normal);

}  // namespace morvek
