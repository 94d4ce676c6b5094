/*
 * Converts observable records to cache input rows and turns a cache plus fresh predictions back
 * into records. Both directions share one descriptor encoding for the optional rates, so a change
 * to either side must be matched in the other. The remaining helpers factor a 2x2 weight, size the
 * wide column range, evaluate a tail probability, and split or join record lists.
 */
#include "morvek/od/observables.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "trelline/fatal.hpp"

namespace morvek {

namespace {

// Descriptor words of a cached row: word 0 says whether rates follow in
// words 1 and 2 (their bit patterns).
constexpr std::uint64_t kHasRates = 1;

}  // namespace

// Lower Cholesky factor L with L * L^T = w, stored row by row. The upper off-diagonal w[1] is
// never read, so w must be symmetric. For example, {4, 2, 2, 5} gives l00 = 2, q = 1, s = 4 and
// returns {2, 0, 1, 2}.
std::optional<Matrix2> whitening_factor(const Matrix2& w) {
  const double a = w[0], c = w[2], d = w[3];
  if (!(std::isfinite(a) && a > 0.0)) return std::nullopt;
  const double l00 = std::sqrt(a);
  const double q = c / l00;
  const double s = d - q * q;
  // A NaN or infinity in c or d ends up in s, so this one test rejects it along with matrices that
  // are not positive definite.
  if (!(std::isfinite(s) && s > 0.0)) return std::nullopt;
  return Matrix2{l00, 0.0, q, std::sqrt(s)};
}

std::size_t required_width(const ParamLayout& layout) {
  std::size_t largest = 5;  // the state columns
  const std::size_t solved = layout.width > 6 ? layout.width - 6 : 0;
  for (std::size_t j = 0; j < solved && j < kConsideredColumns; ++j) {
    largest = std::max(largest, static_cast<std::size_t>(layout.solved_wide_column[j]));
  }
  for (std::size_t k = 0; k < kConsideredColumns; ++k) {
    if (layout.considered[k]) largest = std::max(largest, static_cast<std::size_t>(layout.considered_wide_column[k]));
  }
  // Turns the highest column index into a count; with nothing above index 5 the result is 6.
  return largest + 1;
}

trelline::LinearCacheInputRow cache_input_row(const ObservableRecord& record) {
  trelline::LinearCacheInputRow row;
  if (record.rates) {
    row.descriptor[0] = kHasRates;
    // Storing the bits rather than a converted number lets the rates come back exactly.
    row.descriptor[1] = std::bit_cast<std::uint64_t>((*record.rates)[0]);
    row.descriptor[2] = std::bit_cast<std::uint64_t>((*record.rates)[1]);
  }
  row.values = record.values;
  row.jacobian = record.rows;
  row.epoch_mjd_tdb = record.epoch;
  row.active_columns = record.active_width;
  return row;
}

double two_dof_upper_tail(double x) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 1.0;
  return std::exp(-0.5 * x);
}

std::vector<ObservableRecord> prediction_records(const trelline::LinearObservableCache& cache,
                                                 std::span<const trelline::LinearPrediction> predictions) {
  std::vector<ObservableRecord> out;
  fill_prediction_records(cache, predictions, out);
  return out;
}

void fill_prediction_records(const trelline::LinearObservableCache& cache,
                             std::span<const trelline::LinearPrediction> predictions,
                             std::vector<ObservableRecord>& out) {
  const auto& rows = cache.rows();
  // Rows and predictions pair up by position, and the surplus of the longer list is ignored.
  const std::size_t n = std::min(rows.size(), predictions.size());
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const trelline::LinearCacheRow& row = rows[i];
    ObservableRecord& r = out[i];
    // resize keeps existing elements, so a reused record could otherwise carry old rates.
    r.rates.reset();
    if (row.descriptor[0] == kHasRates) {
      r.rates = std::array<double, 2>{std::bit_cast<double>(row.descriptor[1]),
                                      std::bit_cast<double>(row.descriptor[2])};
    }
    r.values = {predictions[i].a, predictions[i].b};
    r.rows = row.jacobian;
    r.active_width = cache.width();
    r.epoch = row.epoch_mjd_tdb;
    if (row.observation < cache.geometries().size()) r.geometry = cache.geometries()[row.observation];
  }
}

std::vector<ObservableRecord> split_records(std::vector<ObservableRecord>& records, std::size_t optical_count) {
  // Must precede the iterator arithmetic below; a count equal to the size is allowed and yields an
  // empty tail.
  if (optical_count > records.size()) throw trelline::FatalError("optical count beyond the observable records");
  std::vector<ObservableRecord> tail(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(optical_count)),
                                     std::make_move_iterator(records.end()));
  // Drops the moved-from elements, leaving the first optical_count records in place.
  records.resize(optical_count);
  return tail;
}

// Copies both inputs in order; an absent one adds nothing.
std::vector<ObservableRecord> concat_records(std::optional<std::span<const ObservableRecord>> first,
                                             std::optional<std::span<const ObservableRecord>> second) {
  std::vector<ObservableRecord> out;
  out.reserve((first ? first->size() : 0) + (second ? second->size() : 0));
  if (first) out.insert(out.end(), first->begin(), first->end());
  if (second) out.insert(out.end(), second->begin(), second->end());
  return out;
}

}  // namespace morvek
