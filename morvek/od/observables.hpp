// What the observations say about one trial parameter vector of a fit:
// residuals and Jacobian rows of every optical and radar observation,
// weighted and whitened so that the cost is a plain sum of squares, and the
// per-observation optical records and weighted sums the driver reports.
//
// Conventions (radians inside the fit):
//   optical residual   r = (dalpha cos(delta), delta - delta'), observed
//                      minus computed, dalpha wrapped into (-pi, pi]
//   whitened residual  L^T (computed - observed), W = L L^T
//   radar residual     (computed - observed) / sigma
//   Jacobian rows      derivatives of the whitened residuals
// Slots 0..5 of a row are the Cartesian start state; slots 6..N-1 the
// solved parameters of the layout. Every record carries 17 wide columns:
// the state, then the parameters the orbit declares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvek/od/param_layout.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_error.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/observers/fit_geometry.hpp"
#include "trelline/propagation/linear_observable_cache.hpp"
#include "trelline/result.hpp"

namespace morvek {

inline constexpr std::size_t kWideColumns = 17;
inline constexpr std::size_t kConsideredColumns = 11;

using WideRow = std::array<double, kWideColumns>;
using ConsiderRow = std::array<double, kConsideredColumns>;
// Row-major 2x2: (c00, c01, c10, c11).
using Matrix2 = std::array<double, 4>;

// One observation's computed observables with their partials.
struct ObservableRecord {
  std::optional<std::array<double, 2>> rates;  // d(alpha')/dt, d(delta')/dt, rad/day; optical only
  // Optical: alpha' in [0, 2 pi) and delta' (radians); radar: delay (s) and
  // Doppler (Hz).
  std::array<double, 2> values{};
  // Partials of values[k] by the declared wide columns.
  std::array<WideRow, 2> rows{};
  std::size_t active_width = 0;  // leading columns the propagation filled
  // Where the observation was evaluated, so that an exact record can be
  // frozen into the linear cache: the emission (bounce) epoch, MJD TDB, and
  // the geometry that names it.
  double epoch = 0.0;
  trelline::FitGeometryRecord geometry;
};

// The intermediate optical result of one observation (radians).
struct OpticalResidualEntry {
  enum class TrackStatus : std::uint8_t { NoCovariance = 0, WithCovariance = 1, NoMotion = 2 };
  std::optional<Matrix2> residual_covariance;  // W^-1, absent when W is singular
  TrackStatus track_status = TrackStatus::NoMotion;
  Matrix2 along_cross_covariance{};  // status WithCovariance only
  double along_track = 0.0;          // statuses NoCovariance and WithCovariance
  double cross_track = 0.0;
  double along_sigma = 0.0;  // NaN without covariance
  double cross_sigma = 0.0;
  double position_angle = 0.0;  // of the apparent motion, north through east
  double ra_residual = 0.0;     // dalpha cos(delta)
  double dec_residual = 0.0;
  double chi2 = 0.0;
  std::uint64_t dof = 2;
  double probability = 0.0;
  bool flag = true;  // cleared for an observation without Jacobian
};

template <int N>
struct OpticalEvaluationSet {
  std::vector<OpticalResidualEntry> entries;
  // Per observation J_alpha (partials of alpha' cos(delta')) and J_delta.
  std::vector<std::array<quennic::Vector<N>, 2>> raw_rows;
  std::vector<std::array<ConsiderRow, 2>> consider_rows;
  std::vector<std::array<double, 2>> residual_pairs;
  std::vector<double> chi2_values;  // NaN for an observation without Jacobian
  quennic::Matrix<N> weighted_normal{};       // sum J^T W J
  quennic::Vector<N> weighted_gradient{};     // sum J^T W r
  std::array<ConsiderRow, N> consider_cross{};  // sum J^T W J_c, plus the radar terms
};

template <int N>
struct WhitenedSystem {
  std::vector<double> residuals;
  std::vector<quennic::Vector<N>> rows;
  double observation_cost = 0.0;  // sum of squared whitened residuals
};

// The lower-triangular factor L = (L00, 0, L10, L11) of a weight matrix
// [[a, b], [c, d]] with W = L L^T (b is not read), or nothing when the
// matrix is not positive definite.
std::optional<Matrix2> whitening_factor(const Matrix2& w);

// 1 + the largest wide column any solved or considered parameter of the
// layout reads (6 for a state-only layout).
std::size_t required_width(const ParamLayout& layout);

// The predicted records: entry i of the cache with its values replaced by
// prediction i and the active width set to the cache's column count, for
// the first min(entries, predictions).
std::vector<ObservableRecord> prediction_records(const trelline::LinearObservableCache& cache,
                                                 std::span<const trelline::LinearPrediction> predictions);
// The same into `out`, whose storage is reused.
void fill_prediction_records(const trelline::LinearObservableCache& cache,
                             std::span<const trelline::LinearPrediction> predictions,
                             std::vector<ObservableRecord>& out);

// The upper tail of the chi-square distribution with two degrees of
// freedom, exp(-x/2): 1 for x <= 0, NaN for NaN.
double two_dof_upper_tail(double x);
// The records from `optical_count` on, moved to a new list (a count past the
// end is a violated contract).
std::vector<ObservableRecord> split_records(std::vector<ObservableRecord>& records, std::size_t optical_count);
std::vector<ObservableRecord> concat_records(std::optional<std::span<const ObservableRecord>> first,
                                             std::optional<std::span<const ObservableRecord>> second);

// A record as the linear cache stores it; the rates ride in the
// descriptor words so that predicted records keep them.
trelline::LinearCacheInputRow cache_input_row(const ObservableRecord& record);

// The steps of evaluate_optical for one observation. The weighted normal
// gets J^T W J on and above its diagonal only (evaluate_optical mirrors it
// at the end), the gradient side J^T W r, the consider cross J^T W J_c.
template <int N>
std::array<ConsiderRow, 2> consider_partials(const ObservableRecord& record, double cos_dec, const ParamLayout& layout);
template <int N>
void accumulate_weighted_normal(OpticalEvaluationSet<N>& set, const std::array<quennic::Vector<N>, 2>& j,
                                const Matrix2& w, const std::array<double, 2>& r);
template <int N>
void accumulate_consider_cross(OpticalEvaluationSet<N>& set, const std::array<quennic::Vector<N>, 2>& j,
                               const Matrix2& w, const std::array<ConsiderRow, 2>& jc);

// `covariances` and `cos_observed_dec`, when given, hold W^-1 of every
// observation (as inverse_2x2 gives it) and cos(delta) of its observed
// declination, so that repeated evaluations do not compute them again.
template <int N>
trelline::Result<OpticalEvaluationSet<N>, OdError> evaluate_optical(std::span<const ObservableRecord> records,
                                                                     std::span<const double> observed_ra,
                                                                     std::span<const double> observed_dec,
                                                                     std::span<const Matrix2> weights,
                                                                     const ParamLayout& layout,
                                                                     std::span<const std::optional<Matrix2>>
                                                                         covariances = {},
                                                                     std::span<const double> cos_observed_dec = {});
template <int N>
WhitenedSystem<N> whiten_optical(std::span<const Matrix2> factors, const OpticalEvaluationSet<N>& set);
// Appends the radar residuals and rows; returns the radar cost.
template <int N>
trelline::Result<double, OdError> radar_rows(const RadarInputs& radar, const ParamLayout& layout,
                                             std::span<const ObservableRecord> records, WhitenedSystem<N>& system,
                                             std::array<ConsiderRow, N>& consider_cross);

}  // namespace morvek
