// The orbit fit's linear observable cache: the two computed components
// (a, b) of every observation and their partials with respect to the
// emitted basis (x, y, z, vx, vy, vz, then the solved parameters), frozen at
// one exactly evaluated reference point. A trial step s (trial minus
// reference, in basis order) inside the validity radius is answered by the
// first-order prediction
//   a(s) = a + sum_j J_a[j] s_j,   b(s) = b + sum_j J_b[j] s_j,
// so nearby trial points of a least-squares iteration cost one pass over
// the rows instead of a propagation with light time. A step outside the
// radius is refused: the fit then evaluates exactly and builds a new cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trelline/messages.hpp"
#include "trelline/observers/fit_geometry.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The engine's column budget: six state columns and up to eleven solved
// parameters.
inline constexpr std::size_t kLinearCacheMaxWidth = 17;

// Partials of a and b over the 17 slots; slots from the width on are unused.
using LinearCacheJacobian = std::array<std::array<double, kLinearCacheMaxWidth>, 2>;

// One observation as an exact evaluation hands it to the cache.
struct LinearCacheInputRow {
  std::array<std::uint64_t, 8> descriptor{};  // the caller's leading words, carried unchanged
  std::array<double, 2> values{};             // a, b at the reference point
  LinearCacheJacobian jacobian{};
  double epoch_mjd_tdb = 0.0;  // where the row was evaluated
  std::size_t active_columns = 0;  // the width the row was differentiated over
};

// One stored observation.
struct LinearCacheRow {
  std::array<std::uint64_t, 8> descriptor{};
  std::array<double, 2> values{};
  LinearCacheJacobian jacobian{};
  double epoch_mjd_tdb = 0.0;
  std::size_t observation = 0;  // position in the list the cache was built from
};

struct LinearPrediction {
  double a = 0.0;
  double b = 0.0;
};

class LinearObservableCache {
 public:
  // Freezes an exact evaluation. The checks run in this order and the first
  // failure ends the call: the width 6 + reference parameters against the
  // budget; one geometry per row; per row its active column count and its
  // epoch against the geometry's evaluation epoch (exact equality; NaN never
  // matches); the radius (finite, not negative; -0 is zero); then every
  // value and used Jacobian entry finite, row by row in the order a, J_a, b,
  // J_b.
  static Result<LinearObservableCache, LinearObservableCacheError> build(
      std::span<const LinearCacheInputRow> rows, std::span<const FitGeometryRecord> geometries,
      const CartesianCoordinates& reference_state, double radius, std::span<const double> reference_parameters);

  // The predicted (a, b) of every row, in row order. Refuses a step whose
  // length is not the width, a non-finite component (before any norm is
  // formed) and, for a non-empty cache, a Euclidean norm above the radius.
  // NOTE: the result vector is the only allocation; each component costs
  // at most `width` multiply-adds, summed in column order and then added to
  // the stored value.
  Result<std::vector<LinearPrediction>, LinearObservableCacheError> predict(std::span<const double> step) const;

  const std::vector<double>& reference_parameters() const { return reference_parameters_; }
  const std::vector<LinearCacheRow>& rows() const { return rows_; }
  const std::vector<FitGeometryRecord>& geometries() const { return geometries_; }
  const CartesianCoordinates& reference_state() const { return reference_state_; }
  std::size_t width() const { return width_; }
  double radius() const { return radius_; }

 private:
  LinearObservableCache() = default;

  std::vector<double> reference_parameters_;
  std::vector<LinearCacheRow> rows_;
  std::vector<FitGeometryRecord> geometries_;
  CartesianCoordinates reference_state_;
  std::size_t width_ = 6;
  double radius_ = 0.0;
};

}  // namespace trelline
