// The preset station tables: the built-in VFCC2017 rows and the station-weight
// file, found through the environment or the working directory.
#include "morvek/station_weights.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "testsupport/kernel_writer.hpp"
#include "trelline/text/format.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

constexpr const char* kVars[] = {"MORVEK_NEODYS_WEIGHTS", "NEODYS_WEIGHTS"};

TEST(Vfcc2017, ThirtyOneRowsAsPublished) {
  const WeightingConfig c = vfcc2017_station_rules();
  EXPECT_EQ(c.preset, WeightingPreset::vfcc2017());
  EXPECT_EQ(c.default_sigma_arcsec, 1.0);
  EXPECT_EQ(c.sigma_policy, SigmaPolicy::Floor);
  ASSERT_EQ(c.layers.size(), 31u);
  std::vector<std::string> codes;
  std::map<std::string, double> sigma;
  for (const WeightingLayer& layer : c.layers) {
    const auto* r = std::get_if<ObservatoryRule>(&layer);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sigma_ra_arcsec, r->sigma_dec_arcsec) << r->obs_code;
    EXPECT_EQ(r->scale, 1.0);
    EXPECT_FALSE(r->start_epoch.has_value());
    EXPECT_FALSE(r->end_epoch.has_value());
    codes.push_back(r->obs_code);
    sigma[r->obs_code] = r->sigma_ra_arcsec;
  }
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 31u) << "codes repeat";
  EXPECT_EQ(codes.front(), "F51");
  EXPECT_EQ(codes.back(), "095");
  // Rows across the three columns of the published table, with their
  // positions: 1, 3, 12, 16, 22, 24, 29 and 31.
  const struct {
    std::size_t index;
    const char* code;
    double sigma;
  } rows[] = {{0, "F51", 0.2},   {2, "703", 1.0},  {11, "M22", 0.5}, {15, "I41", 0.4},
              {21, "W84", 0.25}, {23, "704", 0.7}, {28, "T12", 0.8}, {30, "095", 1.0}};
  for (const auto& row : rows) {
    EXPECT_EQ(codes[row.index], row.code);
    EXPECT_EQ(sigma[row.code], row.sigma) << row.code;
  }
  EXPECT_EQ(sigma["G37"], 0.8);
  EXPECT_EQ(sigma["568"], 0.3);
  EXPECT_EQ(sigma["V06"], 0.4);
  EXPECT_EQ(sigma["Z23"], 1.0);
}

// Runs each test in a scratch tree root/a/b with root/a/b as the working
// directory, both variables unset; restores the working directory and the
// variables afterwards. The relative candidates are then
// "../data" = root/a/data, "data" = root/a/b/data, "../../data" = root/data.
class StationWeightFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    for (const char* v : kVars) {
      const char* value = std::getenv(v);
      saved_env_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(v);
    }
    root_ = scratch_.path();
    fs::create_directories(root_ / "a" / "b");
    fs::current_path(root_ / "a" / "b");
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    for (const auto& [name, value] : saved_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Writes `text` to root/<rel>, creating its directories; returns the path.
  std::string put(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Loads a file named by MORVEK_NEODYS_WEIGHTS holding `text`.
  trelline::Result<WeightingConfig, StationWeightError> load_text(const std::string& text) {
    path_ = put("w/station_weight.tab", text);
    ::setenv("MORVEK_NEODYS_WEIGHTS", path_.c_str(), 1);
    return load_neodys_station_weights();
  }

  tarsel::testing::ScratchDir scratch_{"station_weights"};
  fs::path root_;
  std::string path_;

 private:
  fs::path saved_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

const ObservatoryRule& rule_at(const WeightingConfig& c, std::size_t i) {
  return std::get<ObservatoryRule>(c.layers.at(i));
}

std::string first_code(const trelline::Result<WeightingConfig, StationWeightError>& r) {
  if (!r.ok()) return "error: " + r.error().to_string();
  return rule_at(r.value(), 0).obs_code;
}

TEST_F(StationWeightFile, SearchOrder) {
  const std::string by_morvek = put("env1.tab", "MOR 1 1\n");
  const std::string by_neodys = put("env2.tab", "NEO 1 1\n");
  put("data/station_weight.tab", "UP2 1 1\n");
  // The working-directory candidates, each found when the earlier ones are
  // missing.
  auto r = load_neodys_station_weights();
  EXPECT_EQ(first_code(r), "UP2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->preset, WeightingPreset::neodys("../../data/station_weight.tab"));
  put("a/b/data/station_weight.tab", "HERE 1 1\n");
  r = load_neodys_station_weights();
  EXPECT_EQ(first_code(r), "HERE");
  EXPECT_EQ(r->preset.neodys_path, "data/station_weight.tab");
  put("a/data/station_weight.tab", "UP1 1 1\n");
  r = load_neodys_station_weights();
  EXPECT_EQ(first_code(r), "UP1");
  EXPECT_EQ(r->preset.neodys_path, "../data/station_weight.tab");

  // The variables come first, MORVEK_NEODYS_WEIGHTS before NEODYS_WEIGHTS.
  ::setenv("NEODYS_WEIGHTS", by_neodys.c_str(), 1);
  r = load_neodys_station_weights();
  EXPECT_EQ(first_code(r), "NEO");
  EXPECT_EQ(r->preset.neodys_path, by_neodys);
  ::setenv("MORVEK_NEODYS_WEIGHTS", by_morvek.c_str(), 1);
  r = load_neodys_station_weights();
  EXPECT_EQ(first_code(r), "MOR");
  EXPECT_EQ(r->preset, WeightingPreset::neodys(by_morvek));

  // A variable naming nothing, empty, or not UTF-8 passes the search on.
  ::setenv("MORVEK_NEODYS_WEIGHTS", (root_ / "missing.tab").c_str(), 1);
  EXPECT_EQ(first_code(load_neodys_station_weights()), "NEO");
  ::setenv("MORVEK_NEODYS_WEIGHTS", "", 1);
  EXPECT_EQ(first_code(load_neodys_station_weights()), "NEO");
  ::setenv("MORVEK_NEODYS_WEIGHTS", "\xFF\xFE", 1);
  EXPECT_EQ(first_code(load_neodys_station_weights()), "NEO");
}

TEST_F(StationWeightFile, NotFoundListsEveryCandidate) {
  auto r = load_neodys_station_weights();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StationWeightError::Kind::NotFound);
  EXPECT_EQ(r.error().to_string(),
            "no NEODyS weight file found; tried: ../data/station_weight.tab, data/station_weight.tab, "
            "../../data/station_weight.tab");
  EXPECT_EQ(r.error().debug_string(),
            "NotFound { tried: [\"../data/station_weight.tab\", \"data/station_weight.tab\", "
            "\"../../data/station_weight.tab\"] }");
  // Set variables are listed too, an empty one as an empty path; one that is
  // not UTF-8 is no candidate.
  ::setenv("MORVEK_NEODYS_WEIGHTS", "", 1);
  ::setenv("NEODYS_WEIGHTS", "/nonexistent/w.tab", 1);
  r = load_neodys_station_weights();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "no NEODyS weight file found; tried: , /nonexistent/w.tab, ../data/station_weight.tab, "
            "data/station_weight.tab, ../../data/station_weight.tab");
  ::setenv("MORVEK_NEODYS_WEIGHTS", "\xC3", 1);
  r = load_neodys_station_weights();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().tried().size(), 4u);
}

TEST_F(StationWeightFile, UnreadableChoiceEndsTheSearch) {
  put("data/station_weight.tab", "OK 1 1\n");  // a later candidate, never examined
  // A directory is an existing entry: it is chosen, and cannot be read.
  fs::create_directories(root_ / "a" / "data" / "station_weight.tab");
  auto r = load_neodys_station_weights();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StationWeightError::Kind::Io);
  EXPECT_EQ(r.error().path(), "../data/station_weight.tab");
  EXPECT_EQ(r.error().to_string(), "I/O error reading ../data/station_weight.tab: Is a directory (os error 21)");

  // A file past the 16 MiB cap (sparse: nothing is written) is refused at
  // the open.
  const std::string big = put("big.tab", "F51 0.2 0.2\n");
  fs::resize_file(big, (std::uint64_t{16} << 20) + 1);
  ::setenv("MORVEK_NEODYS_WEIGHTS", big.c_str(), 1);
  r = load_neodys_station_weights();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "I/O error reading " + big + ": " + big + " exceeds the 16 MiB size cap for a file of its kind");

  r = load_text("F51 0.2 0.2\nG96 \xE9 0.5\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error reading " + path_ + ": stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().debug_string(),
            "Io { path: " + trelline::text::quote(path_) +
                ", source: Custom { kind: Other, error: \"stream did not contain valid UTF-8\" } }");
}

TEST_F(StationWeightFile, RefusedLinesTable) {
  const struct {
    const char* text;
    std::uint64_t line;
    const char* quoted_line;
    const char* message;  // after the path and ": "
  } cases[] = {
      {"! comment\n   \t \nF51 0.2\n", 3, "\"F51 0.2\"", "expected ≥3 fields, got 2"},
      {"F51 0.2", 1, "\"F51 0.2\"", "expected ≥3 fields, got 2"},
      {"F51 0.2 0.2\nX\n", 2, "\"X\"", "expected ≥3 fields, got 1"},
      {"F51 0.2 0.2\n  G96 0.5 0.5\nF52 0.2 x\n", 3, "\"F52 0.2 x\"", "σ_Dec: invalid float literal"},
      {"F52 y x\n", 1, "\"F52 y x\"", "σ_RA: invalid float literal"},
      {"F52 0.2 0.2 x 59000\n", 1, "\"F52 0.2 0.2 x 59000\"", "start_mjd: invalid float literal"},
      {"F52 0.2 0.2 58000 x\n", 1, "\"F52 0.2 0.2 58000 x\"", "end_mjd: invalid float literal"},
      {"F52 0.2 0.2 58000 x 7\n", 1, "\"F52 0.2 0.2 58000 x 7\"", "end_mjd: invalid float literal"},
      // The line is quoted untrimmed, its carriage return removed, with its
      // tab and double quote escaped.
      {"# c\r\n  X\"1 0.2\tbad \r\n", 2, "\"  X\\\"1 0.2\\tbad \"", "σ_Dec: invalid float literal"},
      // A valid line after a bad one does not save the file.
      {"F51 0.2 0.2\nF52 1,5 0.2\nG96 0.5 0.5\n", 2, "\"F52 1,5 0.2\"", "σ_RA: invalid float literal"},
      // Number forms outside the grammar.
      {"A . 1\n", 1, "\"A . 1\"", "σ_RA: invalid float literal"},
      {"A 1e 1\n", 1, "\"A 1e 1\"", "σ_RA: invalid float literal"},
      {"A 0x10 1\n", 1, "\"A 0x10 1\"", "σ_RA: invalid float literal"},
      {"A nan(1) 1\n", 1, "\"A nan(1) 1\"", "σ_RA: invalid float literal"},
      {"A ++1 1\n", 1, "\"A ++1 1\"", "σ_RA: invalid float literal"},
      {"A 1 1d0\n", 1, "\"A 1 1d0\"", "σ_Dec: invalid float literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = load_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StationWeightError::Kind::Parse);
    EXPECT_EQ(r.error().line_number(), c.line);
    EXPECT_EQ(r.error().to_string(), "parse error at line " + std::to_string(c.line) + " (" + c.quoted_line +
                                         "): " + path_ + ": " + c.message);
  }
  const auto r = load_text("F51 0.2\n");
  EXPECT_EQ(r.error().debug_string(),
            "Parse { line: \"F51 0.2\", message: " + trelline::text::quote(path_ + ": expected ≥3 fields, got 2") +
                ", line_number: 1 }");
}

TEST_F(StationWeightFile, NoRules) {
  for (const char* text : {"", "\n\n", "# a\n% b\n! c\n   \n", "\xE3\x80\x80\n"}) {
    SCOPED_TRACE(text);
    const auto r = load_text(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StationWeightError::Kind::NoRules);
    EXPECT_EQ(r.error().to_string(), "weight file contains no station rules");
    EXPECT_EQ(r.error().debug_string(), "NoRules");
  }
}

TEST_F(StationWeightFile, RulesAsWritten) {
  const auto r = load_text(
      "! station  sigma_RA  sigma_Dec  [start end]\r\n"
      "F51\t0.2 0.3\r\n"
      "   # indented comment\n"
      "\u3000G96 0.5 0.6 7\n"  // four fields: the fourth ignored, no window
      "703 1.0 1.1 58000 59000 extra\n"
      "abc .5 5. -1e-1 +2E3\n"
      "LONGCODE inf -Infinity nan NAN\n"
      "Z 0 -0.5 59000 58000\r\n"
      "crlf 1 2\r0.5\n"  // a lone carriage return is white space inside a line
      "last 0.25 0.25");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const WeightingConfig& c = r.value();
  EXPECT_EQ(c.preset, WeightingPreset::neodys(path_));
  EXPECT_EQ(c.default_sigma_arcsec, 1.0);
  EXPECT_EQ(c.sigma_policy, SigmaPolicy::Floor);
  const struct {
    const char* code;
    double ra, dec;
    std::optional<double> start, end;
  } want[] = {
      {"F51", 0.2, 0.3, {}, {}},
      {"G96", 0.5, 0.6, {}, {}},
      {"703", 1.0, 1.1, 58000.0, 59000.0},
      {"abc", 0.5, 5.0, -0.1, 2000.0},
      {"LONGCODE", INFINITY, -INFINITY, NAN, NAN},
      {"Z", 0.0, -0.5, 59000.0, 58000.0},
      {"crlf", 1.0, 2.0, {}, {}},
      {"last", 0.25, 0.25, {}, {}},
  };
  ASSERT_EQ(c.layers.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].code);
    const ObservatoryRule& got = rule_at(c, i);
    EXPECT_EQ(got.obs_code, want[i].code);
    EXPECT_EQ(got.sigma_ra_arcsec, want[i].ra);
    EXPECT_EQ(got.sigma_dec_arcsec, want[i].dec);
    EXPECT_EQ(got.scale, 1.0);
    ASSERT_EQ(got.start_epoch.has_value(), want[i].start.has_value());
    ASSERT_EQ(got.end_epoch.has_value(), want[i].end.has_value());
    if (!want[i].start) continue;
    EXPECT_EQ(got.start_epoch->scale, trelline::TimeScale::TDB);
    EXPECT_EQ(got.end_epoch->scale, trelline::TimeScale::TDB);
    if (std::isnan(*want[i].start)) {
      EXPECT_TRUE(std::isnan(got.start_epoch->mjd) && std::isnan(got.end_epoch->mjd));
    } else {
      EXPECT_EQ(got.start_epoch->mjd, *want[i].start);
      EXPECT_EQ(got.end_epoch->mjd, *want[i].end);
    }
  }
}

}}  // namespace
}  // namespace morvek
