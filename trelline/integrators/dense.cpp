// Dense-output lookups, which need only the segments' spans, and the
// instances of the segment templates for every number type.
#include <algorithm>
#include <limits>
#include <numeric>

#include "trelline/integrators/dense_impl.hpp"

namespace trelline {

std::vector<std::size_t> stable_start_order(const std::vector<SegmentSpan>& spans) {
  std::vector<std::size_t> order(spans.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (spans.size() < 2) return order;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (std::isnan(spans[i].t_start)) {
      throw FatalError(text::format(
          "dense-output segment {} of {} starts at an epoch that is not a number, so the segments cannot be ordered",
          i, spans.size()));
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return spans[a].t_start < spans[b].t_start; });
  return order;
}

namespace {

// std::fmin and std::fmax without the library call (a NaN argument gives the
// other one); the sign of a zero result may differ, which no comparison
// below sees.
inline double min_of(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return y < x ? y : x;
}
inline double max_of(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return y > x ? y : x;
}

}  // namespace

std::optional<std::size_t> find_covering_span(const std::vector<SegmentSpan>& spans, double t, double reach) {
  const std::size_t n = spans.size();
  // p = the number of leading segments with t_start <= t.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (t >= spans[mid].t_start) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t p = lo;
  // The covering segment nearest by its closer end among [first, last); a
  // later one replaces the choice only when strictly nearer.
  auto best_in = [&](std::size_t first, std::size_t last) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    double best_d = 0.0;
    for (std::size_t i = first; i < last; ++i) {
      const double a = spans[i].t_start, b = a + spans[i].step;
      if (!(min_of(a, b) - kDenseLookupTolerance <= t && t <= max_of(a, b) + kDenseLookupTolerance)) continue;
      const double d = min_of(std::fabs(t - a), std::fabs(t - b));
      if (!best || d < best_d) {
        best = i;
        best_d = d;
      }
    }
    return best;
  };
  // The three candidates around p serve sorted, non-overlapping segments;
  // gaps and overlaps fall back to the scan of all.
  if (auto i = best_in(p > 0 ? p - 1 : 0, std::min(p + 2, n))) return i;
  // No segment starting farther than the longest step (and the tolerance)
  // from t can cover it, so the scan of all needs only the starts within
  // that reach: the same candidates in the same order, hence the same
  // choice. A forward and a backward leg leaving one epoch share a start
  // and push the forward one out of the three, which makes this common.
  if (!(reach < std::numeric_limits<double>::infinity()) || std::isnan(t)) return best_in(0, n);
  // The relative margin covers the rounding of a start plus its step.
  const double window = reach * (1.0 + 1e-9) + 2.0 * kDenseLookupTolerance;
  const double from = t - window, to = t + window;
  std::size_t first = 0, last = p;
  while (first < last) {
    const std::size_t mid = first + (last - first) / 2;
    if (spans[mid].t_start < from) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  std::size_t end = p;
  while (end < n && spans[end].t_start <= to) ++end;
  return best_in(first, end);
}

namespace dense_kernels {

void gr15_position(double s, double h, const double* const* b, const double* a0, const double* v0, const double* x0,
                   const double* comp_x, double* out, int n) {
  const double sh = s * h;
  const double f6 = 7.0 * s / 9.0, f5 = 3.0 * s / 4.0, f4 = 5.0 * s / 7.0, f3 = 2.0 * s / 3.0, f2 = 3.0 * s / 5.0,
               f1 = s / 2.0, f0 = s / 3.0, fv = sh / 2.0;
  for (int c = 0; c < n; ++c) {
    double p = f6 * b[6][c] + b[5][c];
    p = f5 * p + b[4][c];
    p = f4 * p + b[3][c];
    p = f3 * p + b[2][c];
    p = f2 * p + b[1][c];
    p = f1 * p + b[0][c];
    p = f0 * p + a0[c];
    p = fv * p + v0[c];
    out[c] = (sh * p - comp_x[c]) + x0[c];
  }
}

void gr15_velocity(double s, double h, const double* const* b, const double* a0, const double* v0,
                   const double* comp_v, double* out, int n) {
  const double sh = s * h;
  const double f6 = 7.0 * s / 8.0, f5 = 6.0 * s / 7.0, f4 = 5.0 * s / 6.0, f3 = 4.0 * s / 5.0, f2 = 3.0 * s / 4.0,
               f1 = 2.0 * s / 3.0, f0 = s / 2.0;
  for (int c = 0; c < n; ++c) {
    double q = f6 * b[6][c] + b[5][c];
    q = f5 * q + b[4][c];
    q = f4 * q + b[3][c];
    q = f3 * q + b[2][c];
    q = f2 * q + b[1][c];
    q = f1 * q + b[0][c];
    q = f0 * q + a0[c];
    out[c] = (sh * q - comp_v[c]) + v0[c];
  }
}

void gr15_acceleration(double s, const double* const* b, const double* a0, double* out, int n) {
  for (int c = 0; c < n; ++c) {
    double a = b[6][c];
    for (int m = 5; m >= 0; --m) a = a * s + b[m][c];
    out[c] = a * s + a0[c];
  }
}

void rk_weights(const Dop853DenseTable& table, double s, bool derivative, double* w) {
  constexpr int C = Dop853DenseTable::kPowers;
  for (int i = 0; i < Dop853DenseTable::kStages; ++i) {
    const auto& row = table.rows[i];
    double acc;
    if (!derivative) {
      acc = row[C - 1];
      for (int q = C - 2; q >= 0; --q) acc = acc * s + row[q];
    } else {
      acc = (C - 1) * row[C - 1];
      for (int q = C - 2; q >= 1; --q) acc = acc * s + q * row[q];
    }
    w[i] = acc;
  }
}

void rk_sum(const double* base, const double* const* stages, const double* w, double factor, double* out, int n) {
  for (int c = 0; c < n; ++c) out[c] = base ? base[c] : 0.0;
  for (int i = 0; i < Dop853DenseTable::kStages; ++i) {
    const double f = factor * w[i];
    const double* k = stages[i];
    for (int c = 0; c < n; ++c) out[c] += f * k[c];
  }
}

}  // namespace dense_kernels

QUENNIC_NUMBER_TYPES(TRELLINE_INSTANTIATE_DENSE)

}  // namespace trelline
