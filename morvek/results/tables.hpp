// The result tables of a fit: how its optical observations were weighted
// (observatory rules, nightly de-weighting and the sigma inflation they
// caused) and debiased (per star catalogue, with the size of the
// corrections), condensed from the residual rows the fit built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvek/debiasing.hpp"
#include "morvek/results/residual.hpp"
#include "morvek/station_weights.hpp"

namespace morvek {

// `resolution` when the table's NSIDE is neither the standard nor the fine
// table's.
inline constexpr std::uint8_t kDebiasResolutionNone = 2;

struct DebiasingSummary {
  // Debiased optical rows per catalogue code, codes ascending byte by byte.
  std::vector<std::pair<std::string, std::uint64_t>> per_catalogue;
  std::uint64_t table_catalogues = 0;  // catalogues the table covers
  std::uint32_t nside = 0;
  // DebiasResolution STANDARD (NSIDE 64) or HIRES (256), else
  // kDebiasResolutionNone.
  std::uint8_t resolution = kDebiasResolutionNone;
  bool resolution_known = false;  // NSIDE 64 or 256
  std::uint64_t n_debiased = 0;
  // Mean and largest bias magnitude hypot(ra, dec), arcseconds; NaN with no
  // debiased row.
  double mean_bias_arcsec = 0.0;
  double max_bias_arcsec = 0.0;
};

struct NightlyDeweightingSummary {
  double max_gap_days = 0.0;
  double max_night_span_days = 1.0;  // the longest span one night may cover, days
  // Observations a night keeps at full weight: 4 for a capped layer, else 0.
  std::uint64_t free_per_night = 0;
  bool capped = false;
};

struct WeightingSummary {
  // (night size, nights of that size over all stations) for sizes of at
  // least 2, ascending by size.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> night_size_histogram;
  std::optional<DebiasingSummary> debiasing;  // absent without a table
  WeightingPreset preset;
  std::optional<NightlyDeweightingSummary> nightly;  // from the first nightly layer
  std::uint64_t n_observatory_rules = 0;
  double default_sigma_arcsec = 0.0;
  SigmaPolicy sigma_policy = SigmaPolicy::DefaultOnly;
  std::uint64_t n_optical = 0;
  std::uint64_t n_with_sigma_source = 0;  // rows whose weighting assigned a base sigma
  std::uint64_t n_in_nights = 0;          // rows in a de-weighted night of two or more
  std::uint64_t n_nights = 0;
  // Mean and largest (rule sigma factor) x (nightly sigma factor) over the
  // optical rows, a missing factor counting 1; NaN with no optical row.
  double mean_sigma_inflation = 0.0;
  double max_sigma_inflation = 0.0;
};

// The summary of a fit's rows. Radar rows (those with a radar block) are
// passed over. `config` is the fit's weighting configuration (the default
// one when it named none); `table` the debiasing table, null when the fit
// did not debias. Never fails.
WeightingSummary assemble_result_tables(std::span<const ObservationResidual> residuals, const WeightingConfig& config,
                                        const DebiasingTable* table);

}  // namespace morvek
