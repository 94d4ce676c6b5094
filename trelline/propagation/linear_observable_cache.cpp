#include "trelline/propagation/linear_observable_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trelline {

using LOC = LinearObservableCacheError;

namespace {

// The Euclidean norm of a finite step, sqrt(sum s_j^2), unweighted.
// NOTE: where the plain sum of squares underflows (every component below
// about 1e-154) or overflows, the norm is recomputed scaled by the largest
// component: otherwise a step of 1e-200 would have norm 0 and pass a zero
// radius, and one of 1e200 would be refused by any finite radius. In the
// normal range the plain sum is kept, so a norm equal to the radius is the
// same double the plain formula gives.
double step_norm(std::span<const double> step) {
  double sum_sq = 0.0;
  for (const double s : step) sum_sq += s * s;
  if (sum_sq >= std::numeric_limits<double>::min() && sum_sq <= std::numeric_limits<double>::max()) {
    return std::sqrt(sum_sq);
  }
  double largest = 0.0;
  for (const double s : step) largest = std::max(largest, std::fabs(s));
  if (largest == 0.0) return 0.0;
  double scaled = 0.0;
  for (const double s : step) scaled += (s / largest) * (s / largest);
  return largest * std::sqrt(scaled);
}

}  // namespace

Result<LinearObservableCache, LOC> LinearObservableCache::build(std::span<const LinearCacheInputRow> rows,
                                                                std::span<const FitGeometryRecord> geometries,
                                                                const CartesianCoordinates& reference_state,
                                                                double radius,
                                                                std::span<const double> reference_parameters) {
  const std::size_t width = 6 + reference_parameters.size();
  if (width > kLinearCacheMaxWidth) return err(LOC::unusable_width(width, kLinearCacheMaxWidth));
  // Rows and geometries pair by position; a count mismatch would file rows
  // under other observations.
  if (rows.size() != geometries.size()) return err(LOC::row_geometry_mismatch(rows.size(), geometries.size()));

  LinearObservableCache cache;
  cache.rows_.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LinearCacheInputRow& in = rows[i];
    if (in.active_columns != width) return err(LOC::active_columns(i, in.active_columns, width));
    // NOTE: an exact comparison. A row and its geometry from the same solve
    // carry the same double; any difference (NaN included) means they were
    // paired across solves.
    const double derived = geometries[i].evaluation_epoch_mjd_tdb();
    if (!(in.epoch_mjd_tdb == derived)) return err(LOC::epoch_mismatch(i, in.epoch_mjd_tdb, derived));
    cache.rows_.push_back(LinearCacheRow{in.descriptor, in.values, in.jacobian, in.epoch_mjd_tdb, i});
  }
  cache.geometries_.assign(geometries.begin(), geometries.end());

  // -0.0 passes: it compares equal to zero and serves the zero step.
  if (!std::isfinite(radius) || radius < 0.0) return err(LOC::bad_radius(radius));

  for (const LinearCacheRow& row : cache.rows_) {
    for (std::size_t c = 0; c < 2; ++c) {
      if (!std::isfinite(row.values[c])) return err(LOC::non_finite(row.observation, c, std::nullopt));
      for (std::size_t j = 0; j < width; ++j) {
        if (!std::isfinite(row.jacobian[c][j])) return err(LOC::non_finite(row.observation, c, j));
      }
    }
  }

  cache.reference_parameters_.assign(reference_parameters.begin(), reference_parameters.end());
  cache.reference_state_ = reference_state;
  cache.width_ = width;
  cache.radius_ = radius;
  return cache;
}

Result<std::vector<LinearPrediction>, LOC> LinearObservableCache::predict(std::span<const double> step) const {
  if (step.size() != width_) return err(LOC::step_length(step.size(), width_));
  // Before the norm: a NaN would compare false against the radius and an
  // infinity would be refused with a meaningless norm.
  for (std::size_t j = 0; j < step.size(); ++j) {
    if (!std::isfinite(step[j])) return err(LOC::non_finite_step(j));
  }
  if (rows_.empty()) return std::vector<LinearPrediction>{};

  const double norm = step_norm(step);
  if (norm > radius_) return err(LOC::outside_radius(rows_.front().observation, norm, radius_));

  std::vector<LinearPrediction> out(rows_.size());
  const std::size_t n = width_;
  const double* s = step.data();
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const LinearCacheRow& row = rows_[r];
    const double* ja = row.jacobian[0].data();
    const double* jb = row.jacobian[1].data();
    double da = 0.0;
    double db = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      da += ja[j] * s[j];
      db += jb[j] * s[j];
    }
    out[r] = LinearPrediction{row.values[0] + da, row.values[1] + db};
  }
  return out;
}

}  // namespace trelline
