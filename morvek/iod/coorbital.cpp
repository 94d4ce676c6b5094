/*
 * Tests whether an arc's apparitions look coorbital with the Earth and, as a separate step,
 * computes a starting state for such an arc. detect_coorbital has summarise reduce each apparition
 * to a longitude, an offset and perhaps a rate, then applies its gates in turn and returns empty
 * at the first that fails. coorbital_seed does not repeat the test, so run_iod calls it only after
 * a positive one. Neither keeps state between calls.
 */
#include "morvek/iod/coorbital.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "morvek/iod/driver.hpp"
#include "morvek/iod/windows.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

namespace {

constexpr double kCosEps = 0.9174820620691818;
constexpr double kSinEps = 0.39777715593191365;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Epochs closer than this give no usable sky rate (days).
constexpr double kMinRateSeparationDays = 1e-10;

// The upper middle element of an unsorted, non-empty list (sorted in place).
double upper_median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  // Four values give index 2, the third smallest, with no averaging. An empty list would be read
  // out of bounds, so both callers check first.
  return values[values.size() / 2];
}

struct ApparitionSummary {
  double observer_longitude = 0.0;  // rad, circular mean
  double offset = 0.0;              // rad, in (-pi, pi]
  // Empty when no two consecutive observations are far enough apart in time, as with a single
  // observation.
  std::optional<double> rate;       // deg/day, median of the consecutive rates
};

// `rates` is scratch space, cleared here before use, so one buffer serves successive apparitions.
ApparitionSummary summarise(std::span<const std::size_t> group, const IodColumnsView& c, std::vector<double>& rates) {
  double sin_obs = 0.0, cos_obs = 0.0, sin_obj = 0.0, cos_obj = 0.0;
  for (const std::size_t k : group) {
    const auto& p = c.observer_positions[k];
    // Only the direction matters: atan2 cancels the distance, so the position needs no
    // normalising.
    const double l_obs = std::atan2(p[1] * kCosEps + p[2] * kSinEps, p[0]);
    const double cd = std::cos(c.dec[k]);
    const double sd = std::sin(c.dec[k]);
    const double l_obj = std::atan2(cd * std::sin(c.ra[k]) * kCosEps + sd * kSinEps, cd * std::cos(c.ra[k]));
    // Summing sines and cosines averages across the wrap: 359 and 1 deg give 0, not 180.
    sin_obs += std::sin(l_obs);
    cos_obs += std::cos(l_obs);
    sin_obj += std::sin(l_obj);
    cos_obj += std::cos(l_obj);
  }
  ApparitionSummary s;
  s.observer_longitude = std::atan2(sin_obs, cos_obs);
  // Both longitudes lie within [-pi, pi], so one turn either way is enough: object -170 and
  // observer 100 deg differ by -270, which becomes 90.
  double b = std::fmod(std::atan2(sin_obj, cos_obj) - s.observer_longitude, kTwoPi);
  if (b > kPi) {
    b -= kTwoPi;
  } else if (b <= -kPi) {
    b += kTwoPi;
  }
  s.offset = b;

  rates.clear();
  for (std::size_t j = 1; j < group.size(); ++j) {
    const std::size_t a = group[j - 1];
    const std::size_t k = group[j];
    const double dt = std::abs(c.t[k] - c.t[a]);
    // A skipped pair adds no rate, since dividing by so small a step would swamp the median.
    if (dt < kMinRateSeparationDays) continue;
    rates.push_back(angular_step(c.ra[a], c.dec[a], c.ra[k], c.dec[k], c.dec[a]) / dt * kRadToDeg);
  }
  if (!rates.empty()) s.rate = upper_median(rates);
  return s;
}

// 360 deg less the largest gap between the sorted longitudes, the gap across
// 0/360 included.
double longitude_coverage_deg(std::vector<double>& longitudes_deg) {
  for (double& x : longitudes_deg) {
    // fmod keeps the sign of its argument, so -80 stays negative and needs the added turn to
    // become 280.
    x = std::fmod(x, 360.0);
    if (x < 0.0) x += 360.0;
  }
  std::sort(longitudes_deg.begin(), longitudes_deg.end());
  double gap = 0.0;
  for (std::size_t j = 1; j < longitudes_deg.size(); ++j) {
    gap = std::max(gap, longitudes_deg[j] - longitudes_deg[j - 1]);
  }
  // For 10 and 80 deg the inner gap is 70 and this one 290, so the coverage is 70. The list must
  // not be empty.
  gap = std::max(gap, longitudes_deg.front() - longitudes_deg.back() + 360.0);
  return 360.0 - gap;
}

}  // namespace

std::optional<CoorbitalDiagnostics> detect_coorbital(std::span<const IndexList> apparitions,
                                                     const IodColumnsView& columns, const IodSettings& settings) {
  if (apparitions.size() < 2) {
    throw trelline::FatalError("detect_coorbital fires only on multi-apparition arcs");
  }
  const std::size_t n_app = apparitions.size();
  std::vector<double> longitudes_deg;
  longitudes_deg.reserve(n_app);
  std::vector<double> apparition_rates;
  apparition_rates.reserve(n_app);
  std::vector<double> scratch;
  double sin_b = 0.0, cos_b = 0.0;
  for (const IndexList& group : apparitions) {
    const ApparitionSummary s = summarise(group, columns, scratch);
    longitudes_deg.push_back(s.observer_longitude * kRadToDeg);
    // Each apparition adds one unit vector, however many observations it holds.
    sin_b += std::sin(s.offset);
    cos_b += std::cos(s.offset);
    if (s.rate) apparition_rates.push_back(*s.rate);
  }

  const double coverage = longitude_coverage_deg(longitudes_deg);
  if (coverage < settings.coorbital_min_longitude_coverage_deg) return std::nullopt;

  const double r_bar = std::sqrt(cos_b * cos_b + sin_b * sin_b) / static_cast<double>(n_app);
  // Equal offsets can round r_bar to just above 1, where the root would be NaN, so they count as
  // zero spread. Offsets of 0 and 60 deg give r_bar 0.866 and a spread of about 30.7 deg.
  const double spread = r_bar < 1.0 ? std::sqrt(-2.0 * std::log(r_bar)) * kRadToDeg : 0.0;
  if (spread > settings.coorbital_max_offset_spread_deg) return std::nullopt;

  if (apparition_rates.empty()) return std::nullopt;
  const double median_rate = upper_median(apparition_rates);
  if (median_rate < settings.coorbital_min_median_rate_deg_per_day) return std::nullopt;

  return CoorbitalDiagnostics{.apparition_count = n_app,
                              .offset_spread_deg = spread,
                              .mean_offset_deg = std::atan2(sin_b, cos_b) * kRadToDeg,
                              .longitude_coverage_deg = coverage,
                              .median_rate_deg_per_day = median_rate};
}

std::optional<CoorbitalSeed> coorbital_seed(std::span<const std::size_t> best_apparition,
                                            const IodColumnsView& columns, const IodSettings& settings) {
  IndexList window = densest_window_within_span(best_apparition, columns.t, settings.max_iod_arc_days);
  if (window.size() < 3) return std::nullopt;

  const auto ra = gather_by_index(columns.ra, window);
  const auto dec = gather_by_index(columns.dec, window);
  const auto t = gather_by_index(columns.t, window);
  const auto p = gather_by_index(columns.observer_positions, window);
  const auto v = gather_by_index(columns.observer_velocities, window);
  const auto cov = gather_by_index(columns.covariances, window);
  const IodColumnsView gathered{ra, dec, t, p, v, cov};

  // Works on a copy, so the configured ranging settings stay as they were.
  SystematicRangingConfig ranging = settings.systematic_ranging_config;
  ranging.a_min = settings.coorbital_a_min_au;
  ranging.a_max = settings.coorbital_a_max_au;
  ranging.rho_min = 0.001;
  ranging.rho_max = 3.0;
  // Must match the observer positions, from which build_columns has already subtracted the Sun's.
  ranging.origin = trelline::Origin::sun();

  auto seed = try_systematic_ranging(gathered, ranging);
  if (!seed.ok()) return std::nullopt;
  // The window still indexes the full columns, which lets run_iod refine the seed on the same
  // observations.
  return CoorbitalSeed{std::move(seed).value().state, std::move(window)};
}

}  // namespace morvek
