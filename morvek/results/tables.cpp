#include "morvek/results/tables.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <variant>

namespace morvek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The optical rows' share of the configuration's nightly layers: the night
// sizes per station, counted over the rows and turned into nights.
void fill_nights(std::span<const ObservationResidual> residuals, WeightingSummary& summary) {
  // Keys borrow the rows' station codes, which outlive the maps. The codes
  // compare byte by byte (std::char_traits<char> orders as unsigned char).
  std::map<std::pair<std::string_view, std::uint64_t>, std::uint64_t> rows_per_station_night;
  for (const ObservationResidual& row : residuals) {
    if (row.radar) continue;
    const auto& nightly = row.fit_detail.weighting.nightly_factor;
    // A "night" of one observation was never de-weighted; sizes below 2 are
    // also what keeps the division below away from 0.
    if (nightly && nightly->night_size >= 2) ++rows_per_station_night[{row.obs_code, nightly->night_size}];
  }
  std::map<std::uint64_t, std::uint64_t> nights_per_size;
  for (const auto& [key, rows] : rows_per_station_night) {
    // Every member of a night shares its station and size, so the division
    // is exact.
    nights_per_size[key.second] += rows / key.second;
    summary.n_in_nights += rows;
  }
  summary.night_size_histogram.reserve(nights_per_size.size());
  for (const auto& [size, nights] : nights_per_size) {
    summary.night_size_histogram.emplace_back(size, nights);
    summary.n_nights += nights;
  }
}

DebiasingSummary summarise_debiasing(std::span<const ObservationResidual> residuals, const DebiasingTable& table) {
  DebiasingSummary s;
  std::map<std::string_view, std::uint64_t> rows_per_catalogue;
  double sum = 0.0;
  double largest = kNaN;
  for (const ObservationResidual& row : residuals) {
    if (row.radar || !row.fit_detail.debiasing) continue;
    const CatalogueBias& bias = *row.fit_detail.debiasing;
    const double magnitude = std::hypot(bias.ra_bias, bias.dec_bias);
    ++rows_per_catalogue[bias.catalogue];
    ++s.n_debiased;
    sum += magnitude;
    // fmax: the first magnitude replaces the initial NaN, and a NaN one
    // never replaces a number.
    largest = std::fmax(largest, magnitude);
  }
  s.per_catalogue.reserve(rows_per_catalogue.size());
  for (const auto& [code, rows] : rows_per_catalogue) s.per_catalogue.emplace_back(std::string(code), rows);
  s.table_catalogues = table.codes().size();
  s.nside = table.nside();
  if (s.nside == 64) {
    s.resolution = static_cast<std::uint8_t>(DebiasResolution::STANDARD);
    s.resolution_known = true;
  } else if (s.nside == 256) {
    s.resolution = static_cast<std::uint8_t>(DebiasResolution::HIRES);
    s.resolution_known = true;
  } else {
    s.resolution = kDebiasResolutionNone;
    s.resolution_known = false;
  }
  s.mean_bias_arcsec = s.n_debiased == 0 ? kNaN : sum / static_cast<double>(s.n_debiased);
  s.max_bias_arcsec = largest;
  return s;
}

}  // namespace

WeightingSummary assemble_result_tables(std::span<const ObservationResidual> residuals, const WeightingConfig& config,
                                        const DebiasingTable* table) {
  WeightingSummary summary;

  for (const WeightingLayer& layer : config.layers) {
    if (std::holds_alternative<ObservatoryRule>(layer)) {
      ++summary.n_observatory_rules;
    } else if (!summary.nightly) {
      // The nightly layer always lets a night keep the weight of four
      // observations: it is a capped layer.
      const auto& nightly = std::get<NightlyDeweighting>(layer);
      summary.nightly = NightlyDeweightingSummary{nightly.max_gap_days, 1.0, 4, true};
    }
  }

  // Sum from -0.0 so that it is the exact sum of its terms; a NaN factor
  // never replaces the running maximum.
  double inflation_sum = -0.0;
  double inflation_max = -std::numeric_limits<double>::infinity();
  for (const ObservationResidual& row : residuals) {
    if (row.radar) continue;
    ++summary.n_optical;
    const WeightProvenance& w = row.fit_detail.weighting;
    if (w.sigma_assignment) ++summary.n_with_sigma_source;
    const double f = (w.rule_scaling ? w.rule_scaling->sigma_factor : 1.0) *
                     (w.nightly_factor ? w.nightly_factor->sigma_factor : 1.0);
    inflation_sum += f;
    if (f > inflation_max) inflation_max = f;
  }
  if (summary.n_optical == 0) {
    summary.mean_sigma_inflation = kNaN;
    summary.max_sigma_inflation = kNaN;
  } else {
    summary.mean_sigma_inflation = inflation_sum / static_cast<double>(summary.n_optical);
    summary.max_sigma_inflation = inflation_max;
  }

  fill_nights(residuals, summary);
  if (table) summary.debiasing = summarise_debiasing(residuals, *table);

  summary.preset = config.preset;
  summary.default_sigma_arcsec = config.default_sigma_arcsec;
  summary.sigma_policy = config.sigma_policy;
  return summary;
}

}  // namespace morvek
