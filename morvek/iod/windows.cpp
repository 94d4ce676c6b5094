#include "morvek/iod/windows.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "trelline/fatal.hpp"

namespace morvek {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegreesPerRadian = 57.29577951308232;
// Epochs closer than this (days) give no usable rate.
constexpr double kSimultaneousDays = 1e-10;
// 10 degrees per day in rad/day: the fastest motion a slow subset keeps.
constexpr double kSlowRateRadPerDay = 0.17453292519943295;

void check_indices(const char* operation, std::span<const std::size_t> indices, std::size_t column_size) {
  for (const std::size_t i : indices) {
    if (i >= column_size) {
      throw trelline::FatalError(std::string(operation) + ": observation index " + std::to_string(i) +
                                 " outside columns of " + std::to_string(column_size) + " entries");
    }
  }
}

std::size_t shortest(std::span<const double> a, std::span<const double> b, std::span<const double> c) {
  return std::min({a.size(), b.size(), c.size()});
}

}  // namespace

double angular_step(double ra_a, double dec_a, double ra_b, double dec_b, double dec_ref) {
  double dra = std::fabs(ra_a - ra_b);
  if (dra > kPi) dra = kTwoPi - dra;  // a pair either side of RA 0 is measured across it
  const double ddec = dec_a - dec_b;
  const double x = std::cos(dec_ref) * dra;
  return std::sqrt(ddec * ddec + x * x);
}

double tracklet_motion_metric(std::span<const double> t, std::span<const double> dec, std::span<const double> ra,
                              std::span<const std::size_t> indices) {
  if (indices.empty()) throw trelline::FatalError("tracklet_motion_metric: empty tracklet");
  check_indices("tracklet_motion_metric", indices, shortest(t, dec, ra));
  const std::size_t n = indices.size();
  const double span = t[indices[n - 1]] - t[indices[0]];
  std::vector<double> rates;
  rates.reserve(n);
  std::size_t prev = indices[0];
  for (std::size_t j = 1; j < n; ++j) {
    const std::size_t cur = indices[j];
    const double dt = std::fabs(t[cur] - t[prev]);
    if (dt >= kSimultaneousDays) {
      // The earlier observation's declination scales the RA difference.
      rates.push_back(angular_step(ra[cur], dec[cur], ra[prev], dec[prev], dec[prev]) / dt * kDegreesPerRadian);
    }
    prev = cur;  // a skipped pair still moves the walk on
  }
  double denominator = 1.0;
  if (!rates.empty()) {
    // The element at m/2 of the ascending order: the upper middle for even m.
    const auto mid = rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2);
    std::nth_element(rates.begin(), mid, rates.end());
    denominator = 1.0 + *mid;
  }
  return static_cast<double>(n) * span / denominator;
}

std::vector<std::size_t> densest_window_within_span(std::span<const std::size_t> indices, std::span<const double> t,
                                                    double span_limit_days) {
  const std::size_t n = indices.size();
  if (n == 0) return {};
  check_indices("densest_window_within_span", indices, t.size());
  if (span_limit_days >= t[indices[n - 1]] - t[indices[0]]) return {indices.begin(), indices.end()};
  // Two pointers over the epoch-ordered list; the window [s, e) only grows
  // at its end, and only a strictly longer window replaces the best, so the
  // earliest of equally long windows wins.
  std::size_t best = 0;
  std::size_t best_length = 0;
  std::size_t e = 0;
  for (std::size_t s = 0; s < n; ++s) {
    while (e < n && span_limit_days >= t[indices[e]] - t[indices[s]]) ++e;
    const std::size_t length = e > s ? e - s : 0;
    if (length > best_length) {
      best = s;
      best_length = length;
    }
  }
  const auto first = indices.begin() + static_cast<std::ptrdiff_t>(best);
  return {first, first + static_cast<std::ptrdiff_t>(best_length)};
}

std::optional<std::vector<std::size_t>> slow_motion_subset(std::span<const double> ra, std::span<const double> dec,
                                                           std::span<const double> t,
                                                           std::span<const std::size_t> indices) {
  const std::size_t n = indices.size();
  if (n <= 2) return std::nullopt;
  check_indices("slow_motion_subset", indices, shortest(ra, dec, t));
  std::vector<std::size_t> kept;
  kept.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The last observation is measured against the one before it.
    const std::size_t a = indices[j];
    const std::size_t b = j + 1 < n ? indices[j + 1] : indices[j - 1];
    double rate = 0.0;  // the same observation, or near-simultaneous: motionless
    const double dt = std::fabs(t[a] - t[b]);
    if (a != b && dt >= kSimultaneousDays) rate = angular_step(ra[a], dec[a], ra[b], dec[b], dec[a]) / dt;
    if (rate <= kSlowRateRadPerDay) kept.push_back(a);
  }
  if (kept.size() < 3) return std::nullopt;
  return kept;
}

}  // namespace morvek
