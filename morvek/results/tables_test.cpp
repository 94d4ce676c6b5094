#include "morvek/results/tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/scratch_dir.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Histogram = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using PerCatalogue = std::vector<std::pair<std::string, std::uint64_t>>;

// An optical row as the fit records it; each block only when given.
struct Row {
  std::string station = "F51";
  std::optional<double> rule_sigma_factor = std::nullopt;
  std::optional<std::pair<std::uint64_t, double>> night = std::nullopt;  // size, sigma factor
  bool sigma_source = false;
  std::optional<CatalogueBias> bias = std::nullopt;
};

ObservationResidual optical(const Row& r) {
  ObservationResidual row;
  row.obs_code = r.station;
  WeightProvenance& w = row.fit_detail.weighting;
  if (r.sigma_source) w.sigma_assignment = SigmaAssignment{SigmaSource::DefaultSigma, "", 1.0, 1.0, false, false};
  if (r.rule_sigma_factor) {
    const double scale = 1.0 / (*r.rule_sigma_factor * *r.rule_sigma_factor);
    w.rule_scaling = RuleScaling{{r.station}, scale, *r.rule_sigma_factor};
  }
  if (r.night) {
    const double weight = 1.0 / (r.night->second * r.night->second);
    w.nightly_factor = NightlyFactor{r.night->first, r.night->second, weight, 0.5, 1};
  }
  row.fit_detail.debiasing = r.bias;
  return row;
}

// A radar row carrying every block an optical row might: none of it counts.
ObservationResidual radar() {
  ObservationResidual row = optical(Row{.station = "-25",
                                        .rule_sigma_factor = 4.0,
                                        .night = std::pair{std::uint64_t{5}, 2.0},
                                        .sigma_source = true,
                                        .bias = CatalogueBias{"V", 3, 4}});
  row.radar = RadarResidual{};
  return row;
}

// `count` rows of one station's night of `size`, the nightly factor sqrt(size/4).
std::vector<ObservationResidual> night(const std::string& station, std::uint64_t size, std::uint64_t count) {
  std::vector<ObservationResidual> rows;
  for (std::uint64_t k = 0; k < count; ++k)
    rows.push_back(optical(Row{.station = station, .night = std::pair{size, std::sqrt(size / 4.0)}}));
  return rows;
}

void append(std::vector<ObservationResidual>& to, std::vector<ObservationResidual> rows) {
  for (ObservationResidual& r : rows) to.push_back(std::move(r));
}

// Writes debiasing table files with a chosen NSIDE and catalogue codes (six
// or more: the table reader takes a shorter codes line for a comment).
class ResultTables : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.emplace("tarsel-results"); }
  void TearDown() override { scratch_.reset(); }
  DebiasingTable table(std::uint32_t nside, const std::string& codes) {
    std::string text = "! NSIDE= " + std::to_string(nside) + "\n!";
    for (const char c : codes) text += std::string(" ") + c;
    text += "\n";
    for (std::size_t k = 0; k < 4 * codes.size(); ++k) text += (k ? " 0.5" : "0.5");
    text += "\n";
    const fs::path path = scratch_->path() / ("bias" + std::to_string(nside) + ".dat");
    std::ofstream(path, std::ios::binary) << text;
    auto t = DebiasingTable::load(path);
    EXPECT_TRUE(t) << t.error().to_string();
    return std::move(*t);
  }
  std::optional<tarsel::testing::PerTestScratchDir> scratch_;
};

std::string bits(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// The whole summary as text, every bit of every number.
std::string describe(const WeightingSummary& s) {
  std::string out = "histogram";
  for (const auto& [size, nights] : s.night_size_histogram)
    out += " (" + std::to_string(size) + "," + std::to_string(nights) + ")";
  if (s.debiasing) {
    const DebiasingSummary& d = *s.debiasing;
    out += " debiasing";
    for (const auto& [code, rows] : d.per_catalogue) out += " (\"" + code + "\"," + std::to_string(rows) + ")";
    out += " " + std::to_string(d.table_catalogues) + " " + std::to_string(d.nside) + " " +
           std::to_string(d.resolution) + (d.resolution_known ? " known " : " unknown ") +
           std::to_string(d.n_debiased) + " " + bits(d.mean_bias_arcsec) + " " + bits(d.max_bias_arcsec);
  } else {
    out += " debiasing none";
  }
  out += " preset " + std::to_string(static_cast<int>(s.preset.kind)) + " \"" + s.preset.neodys_path + "\"";
  if (s.nightly) {
    out += " nightly " + bits(s.nightly->max_gap_days) + " " + bits(s.nightly->max_night_span_days) + " " +
           std::to_string(s.nightly->free_per_night) + (s.nightly->capped ? " capped" : " uncapped");
  } else {
    out += " nightly none";
  }
  out += " rules " + std::to_string(s.n_observatory_rules) + " default " + bits(s.default_sigma_arcsec) + " policy " +
         std::to_string(static_cast<int>(s.sigma_policy)) + " optical " + std::to_string(s.n_optical) + " source " +
         std::to_string(s.n_with_sigma_source) + " in_nights " + std::to_string(s.n_in_nights) + " nights " +
         std::to_string(s.n_nights) + " inflation " + bits(s.mean_sigma_inflation) + " " + bits(s.max_sigma_inflation);
  return out;
}

TEST_F(ResultTables, NothingToSummarise) {
  const DebiasingTable t = table(64, "abcdefg");
  const WeightingConfig config;  // the built-in default
  const WeightingSummary s = assemble_result_tables({}, config, &t);
  EXPECT_TRUE(s.night_size_histogram.empty());
  EXPECT_EQ(s.n_optical, 0u);
  EXPECT_EQ(s.n_with_sigma_source, 0u);
  EXPECT_EQ(s.n_in_nights, 0u);
  EXPECT_EQ(s.n_nights, 0u);
  EXPECT_TRUE(std::isnan(s.mean_sigma_inflation));
  EXPECT_TRUE(std::isnan(s.max_sigma_inflation));
  ASSERT_TRUE(s.debiasing);
  EXPECT_TRUE(s.debiasing->per_catalogue.empty());
  EXPECT_EQ(s.debiasing->n_debiased, 0u);
  EXPECT_TRUE(std::isnan(s.debiasing->mean_bias_arcsec));
  EXPECT_TRUE(std::isnan(s.debiasing->max_bias_arcsec));
  // The default configuration: no layers, no preset, 1 arcsecond, reported
  // uncertainties as they are.
  EXPECT_FALSE(s.nightly);
  EXPECT_EQ(s.n_observatory_rules, 0u);
  EXPECT_EQ(s.preset, WeightingPreset::none());
  EXPECT_EQ(s.default_sigma_arcsec, 1.0);
  EXPECT_EQ(s.sigma_policy, SigmaPolicy::DefaultOnly);

  // Radar rows, whatever blocks they carry, are the same as none.
  const std::vector<ObservationResidual> radar_only{radar(), radar(), radar()};
  EXPECT_EQ(describe(assemble_result_tables(radar_only, config, &t)), describe(s));
  EXPECT_EQ(describe(assemble_result_tables(radar_only, config, nullptr)),
            describe(assemble_result_tables({}, config, nullptr)));
}

TEST_F(ResultTables, NightsCountedPerStationAndSize) {
  // F51: a night of 3 and one of 5; G96: a night of 3; rows interleaved and
  // mixed with radar rows, which do not count.
  std::vector<ObservationResidual> rows;
  append(rows, night("F51", 5, 2));
  append(rows, night("G96", 3, 1));
  rows.push_back(radar());
  append(rows, night("F51", 3, 3));
  append(rows, night("F51", 5, 3));
  append(rows, night("G96", 3, 2));
  rows.push_back(radar());
  const WeightingSummary s = assemble_result_tables(rows, WeightingConfig{}, nullptr);
  EXPECT_EQ(s.night_size_histogram, (Histogram{{3, 2}, {5, 1}}));
  EXPECT_EQ(s.n_in_nights, 11u);
  EXPECT_EQ(s.n_nights, 3u);
  EXPECT_EQ(s.n_optical, 11u);

  // Two nights of one station and size make two nights; a night of one
  // observation and a row without a nightly block are no night at all.
  std::vector<ObservationResidual> more = night("F51", 4, 8);
  append(more, night("F51", 1, 1));
  more.push_back(optical(Row{.station = "F51"}));
  const WeightingSummary m = assemble_result_tables(more, WeightingConfig{}, nullptr);
  EXPECT_EQ(m.night_size_histogram, (Histogram{{4, 2}}));
  EXPECT_EQ(m.n_in_nights, 8u);
  EXPECT_EQ(m.n_nights, 2u);
  EXPECT_EQ(m.n_optical, 10u);

  const WeightingSummary single = assemble_result_tables(night("F51", 1, 1), WeightingConfig{}, nullptr);
  EXPECT_TRUE(single.night_size_histogram.empty());
  EXPECT_EQ(single.n_in_nights, 0u);
  EXPECT_EQ(single.n_nights, 0u);
}

TEST_F(ResultTables, SigmaInflationAndBaseSigmaSources) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    double mean, max;  // NaN: expected NaN
    std::uint64_t with_source;
  };
  const Case cases[] = {
      {"a rule and a night multiply; a plain row counts 1",
       {Row{.rule_sigma_factor = 2.0, .night = std::pair{std::uint64_t{9}, 1.5}, .sigma_source = true},
        Row{.station = "G96"}},
       2.0,
       3.0,
       1},
      {"a rule alone",
       {Row{.rule_sigma_factor = 1.25, .sigma_source = true}, Row{.rule_sigma_factor = 1.25, .sigma_source = true}},
       1.25,
       1.25,
       2},
      {"a night alone", {Row{.night = std::pair{std::uint64_t{16}, 2.0}}}, 2.0, 2.0, 0},
      // The mean takes every factor; the largest ignores one that is NaN.
      {"a NaN factor",
       {Row{.rule_sigma_factor = kNaN}, Row{.rule_sigma_factor = 2.0}, Row{.rule_sigma_factor = 1.5}},
       kNaN,
       2.0,
       0},
      {"an infinite factor", {Row{.rule_sigma_factor = kInf}, Row{}}, kInf, kInf, 0},
  };
  const auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (const Case& c : cases) {
    std::vector<ObservationResidual> rows;
    for (const Row& r : c.rows) rows.push_back(optical(r));
    rows.push_back(radar());  // factor 8 and a source, not counted
    const WeightingSummary s = assemble_result_tables(rows, WeightingConfig{}, nullptr);
    EXPECT_EQ(s.n_optical, c.rows.size()) << c.what;
    EXPECT_TRUE(same(s.mean_sigma_inflation, c.mean)) << c.what << ": " << s.mean_sigma_inflation;
    EXPECT_TRUE(same(s.max_sigma_inflation, c.max)) << c.what << ": " << s.max_sigma_inflation;
    EXPECT_EQ(s.n_with_sigma_source, c.with_source) << c.what;
  }
}

TEST_F(ResultTables, DebiasingPerCatalogueAndMagnitudes) {
  const DebiasingTable t = table(64, "abcdef");
  std::vector<ObservationResidual> rows{optical(Row{.bias = CatalogueBias{"V", 3.0, 4.0}}),
                                        optical(Row{.station = "G96"}), radar(),
                                        optical(Row{.bias = CatalogueBias{"U", 0.0, 1.0}})};
  const WeightingSummary s = assemble_result_tables(rows, WeightingConfig{}, &t);
  ASSERT_TRUE(s.debiasing);
  EXPECT_EQ(s.debiasing->per_catalogue, (PerCatalogue{{"U", 1}, {"V", 1}}));
  EXPECT_EQ(s.debiasing->n_debiased, 2u);
  EXPECT_EQ(s.debiasing->mean_bias_arcsec, 3.0);
  EXPECT_EQ(s.debiasing->max_bias_arcsec, 5.0);
  EXPECT_EQ(s.debiasing->table_catalogues, 6u);

  // Without a table nothing is reported, even of rows that were debiased.
  EXPECT_FALSE(assemble_result_tables(rows, WeightingConfig{}, nullptr).debiasing);
}

TEST_F(ResultTables, CatalogueCodesAscendByteByByte) {
  const DebiasingTable t = table(64, "abcdef");
  std::vector<ObservationResidual> rows;
  // A prefix comes first; a byte above 0x7f sorts after every ASCII byte.
  for (const char* code : {"\xc3", "B", "AB", "A", "z", "AB", "B", "\xc3", "B"})
    rows.push_back(optical(Row{.bias = CatalogueBias{code, 0.0, 0.5}}));
  const WeightingSummary s = assemble_result_tables(rows, WeightingConfig{}, &t);
  ASSERT_TRUE(s.debiasing);
  EXPECT_EQ(s.debiasing->per_catalogue, (PerCatalogue{{"A", 1}, {"AB", 2}, {"B", 3}, {"z", 1}, {"\xc3", 2}}));
  EXPECT_EQ(s.debiasing->n_debiased, 9u);
  EXPECT_EQ(s.debiasing->mean_bias_arcsec, 0.5);
}

TEST_F(ResultTables, NonFiniteBiasMagnitudes) {
  const DebiasingTable t = table(64, "abcdef");
  // A NaN magnitude first does not hide the later ones from the largest; it
  // does spoil the mean. An infinite component wins over a NaN one.
  std::vector<ObservationResidual> rows{optical(Row{.bias = CatalogueBias{"a", kNaN, 1.0}}),
                                        optical(Row{.bias = CatalogueBias{"a", 0.0, 2.0}}),
                                        optical(Row{.bias = CatalogueBias{"a", kNaN, 0.0}})};
  WeightingSummary s = assemble_result_tables(rows, WeightingConfig{}, &t);
  EXPECT_TRUE(std::isnan(s.debiasing->mean_bias_arcsec));
  EXPECT_EQ(s.debiasing->max_bias_arcsec, 2.0);

  rows.push_back(optical(Row{.bias = CatalogueBias{"a", kNaN, -kInf}}));
  s = assemble_result_tables(rows, WeightingConfig{}, &t);
  EXPECT_EQ(s.debiasing->max_bias_arcsec, kInf);
  EXPECT_EQ(s.debiasing->per_catalogue, (PerCatalogue{{"a", 4}}));
}

TEST_F(ResultTables, ResolutionFollowsTheTablesNside) {
  struct Case {
    std::uint32_t nside;
    std::uint8_t resolution;
    bool known;
  };
  for (const Case c : {Case{64, 0, true}, Case{128, 2, false}, Case{256, 1, true}, Case{1, 2, false}}) {
    const DebiasingTable t = table(c.nside, "abcdefgh");
    const WeightingSummary s = assemble_result_tables({}, WeightingConfig{}, &t);
    ASSERT_TRUE(s.debiasing);
    EXPECT_EQ(s.debiasing->nside, c.nside);
    EXPECT_EQ(s.debiasing->resolution, c.resolution) << c.nside;
    EXPECT_EQ(s.debiasing->resolution_known, c.known) << c.nside;
    EXPECT_EQ(s.debiasing->table_catalogues, 8u);
  }
  EXPECT_EQ(static_cast<int>(DebiasResolution::STANDARD), 0);
  EXPECT_EQ(static_cast<int>(DebiasResolution::HIRES), 1);
}

ObservatoryRule rule(std::string station) {
  ObservatoryRule r;
  r.obs_code = std::move(station);
  r.sigma_ra_arcsec = r.sigma_dec_arcsec = 0.5;
  return r;
}

TEST_F(ResultTables, ConfigurationIsReportedAsGiven) {
  WeightingConfig config;
  config.layers = {rule("F51"), NightlyDeweighting{0.25}, rule("G96"), NightlyDeweighting{2.0}, rule("703")};
  config.preset = WeightingPreset::neodys("/data/station_weight.tab");
  config.default_sigma_arcsec = 1.5;
  config.sigma_policy = SigmaPolicy::Floor;
  const WeightingSummary s = assemble_result_tables({}, config, nullptr);
  EXPECT_EQ(s.n_observatory_rules, 3u);
  // The first nightly layer; this system's nightly layer always keeps a
  // night at the weight of four observations.
  ASSERT_TRUE(s.nightly);
  EXPECT_EQ(s.nightly->max_gap_days, 0.25);
  EXPECT_EQ(s.nightly->max_night_span_days, 1.0);
  EXPECT_EQ(s.nightly->free_per_night, 4u);
  EXPECT_TRUE(s.nightly->capped);
  EXPECT_EQ(s.preset, WeightingPreset::neodys("/data/station_weight.tab"));
  EXPECT_EQ(s.default_sigma_arcsec, 1.5);
  EXPECT_EQ(s.sigma_policy, SigmaPolicy::Floor);

  config.layers = {rule("F51")};
  config.preset = WeightingPreset::vfcc2017();
  const WeightingSummary rules_only = assemble_result_tables({}, config, nullptr);
  EXPECT_FALSE(rules_only.nightly);
  EXPECT_EQ(rules_only.n_observatory_rules, 1u);
  EXPECT_EQ(rules_only.preset, WeightingPreset::vfcc2017());
}

}}  // namespace
}  // namespace morvek
