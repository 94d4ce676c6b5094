// The context loader on a complete fixture data directory and on directories
// damaged one file at a time: provenance order, the generation counter, the
// Earth-orientation role checks and their order, the missing-files report,
// refusals of files of the wrong kind, and loads into shared sets.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/fatal.hpp"

namespace {

using namespace trelline;
using tarsel::testing::ScratchDir;

std::string source_name(const LoadedKernel& k) {
  if (const auto* p = std::get_if<std::filesystem::path>(&k.source)) return p->filename().string();
  return std::get<BuiltinSource>(k.source).name;
}

class ContextLoad : public ::testing::Test {
 protected:
  void SetUp() override { tarsel::testing::write_fixture_data_dir(dir.path()); }
  Result<Context, EngineError> load(std::uint8_t tier = 1, bool refresh = false) {
    return Context::from_data_dir(dir.path().string(), refresh, tier);
  }
  void write_text(const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::trunc) << text;
  }
  ScratchDir dir{"datadir"};
};

TEST_F(ContextLoad, LoadsEveryTierBelowFullWithProvenanceInLoadOrder) {
  for (std::uint8_t tier : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(tier));
    auto ctx = load(tier);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    std::vector<std::pair<std::string, KernelKind>> got;
    for (const LoadedKernel& k : ctx->kernels()) got.emplace_back(source_name(k), k.kind);
    const std::vector<std::pair<std::string, KernelKind>> want = {
        {"de440.bsp", KernelKind::Spk},
        {"earth_2026_260806_2126_predict.bpc", KernelKind::Bpc},
        {"gm_de440.tpc", KernelKind::Tpc},
        {"obscodes_extended.json", KernelKind::ObservatoryCodes},
        {"earth_620120_260806.bpc", KernelKind::Bpc},
        {"earth_latest_high_prec.bpc", KernelKind::Bpc},
        {"moon_pa_de440_200625.bpc", KernelKind::Bpc},
        {"sb441-n16.bsp", KernelKind::Spk},
        {"Earth J2-J4 zonal harmonics (built-in)", KernelKind::Gravity},
    };
    EXPECT_EQ(got, want);
    const EphemerisData& e = ctx->ephemeris();
    // One SPK load after assembly plus the built-in Earth field.
    EXPECT_EQ(e.generation_value(), 2u);
    ASSERT_EQ(e.gravity_fields.size(), 1u);
    EXPECT_EQ(e.gravity_fields.count(4), 1u);
    ASSERT_TRUE(e.observatories);
    EXPECT_NE(e.observatories->get("568"), nullptr);
    ASSERT_TRUE(e.bpc);
    EXPECT_NE(e.bpc->entry(31006, 1), nullptr) << "the Moon orientation kernel is loaded";
    // The asteroid kernel merged into the planetary set.
    EXPECT_NE(e.spk->entry(2000001, 10), nullptr);
    EXPECT_NE(e.spk->entry(399, 3), nullptr);
    EXPECT_EQ(e.gm->unit_factor, 2.2297247205467538e-15);
    std::unique_lock lock(ctx->fit_system_cache().mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(ctx->fit_system_cache().entry);
  }
}

TEST_F(ContextLoad, EarthOrientationSegmentsSpanTheRequiredWindowWithTheLaterKernelsWinning) {
  auto ctx = load();
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  const auto span = earth_orientation_span(*ctx->ephemeris().bpc);
  ASSERT_TRUE(span);
  // The Chebyshev record bounds are whole seconds apart, so the spans come
  // back to the fixture's dates within the rounding of seconds/86400.
  EXPECT_NEAR(span->start, tarsel::testing::kFixtureHistoricalStart, 1e-9);
  EXPECT_NEAR(span->end, tarsel::testing::kFixturePredictEnd, 1e-9);
}

TEST_F(ContextLoad, StrictOfflineNamesEveryMissingFileBeforeReadingAny) {
  std::filesystem::remove(dir.path() / "de440.bsp");
  std::filesystem::remove(dir.path() / "bias.dat");
  // A damaged file that a read would report: it must not be read.
  write_text("gm_de440.tpc", "not a kernel\n");
  for (bool refresh : {false, true}) {
    auto ctx = load(1, refresh);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), EngineError::Kind::MissingDataFiles);
    EXPECT_EQ(ctx.error().message(), "Missing data files: de440.bsp, bias.dat");
  }
}

TEST_F(ContextLoad, TheFullTierReadsFiveGravityFields) {
  tarsel::testing::write_full_tier_gravity_files(dir.path());
  auto ctx = load(3);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  const auto& k = ctx->kernels();
  ASSERT_EQ(k.size(), 13u);
  const std::vector<std::string> gravity = {"EGM2008.gfc", "jgmro_120f_sha.tab", "shgj180u.a01",
                                            "jggrx_0900d_sha.tab", "ggmes_100v08_sha.tab"};
  for (std::size_t i = 0; i < gravity.size(); ++i) {
    EXPECT_EQ(source_name(k[8 + i]), gravity[i]);
    EXPECT_EQ(k[8 + i].kind, KernelKind::Gravity);
  }
  const EphemerisData& e = ctx->ephemeris();
  // The asteroid kernel and five fields.
  EXPECT_EQ(e.generation_value(), 6u);
  ASSERT_EQ(e.gravity_fields.size(), 5u);
  const std::vector<std::pair<Origin::Tag, double>> radii = {{Origin::Tag::Earth, 6378.1363},
                                                             {Origin::Tag::MarsBarycenter, 3396.0},
                                                             {Origin::Tag::Venus, 6051.0},
                                                             {Origin::Tag::Moon, 1738.0},
                                                             {Origin::Tag::Mercury, 2440.0}};
  for (const auto& [tag, radius] : radii) {
    const auto it = e.gravity_fields.find(static_cast<std::uint8_t>(tag));
    ASSERT_NE(it, e.gravity_fields.end()) << static_cast<int>(tag);
    EXPECT_EQ(it->second->reference_radius(), radius) << static_cast<int>(tag);
  }
}

TEST_F(ContextLoad, AGravityFileThatFailsToParseFailsTheFullLoad) {
  struct Case {
    std::string file;
    EngineError::Kind kind;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"EGM2008.gfc", EngineError::Kind::MalformedData, "Malformed data: ICGEM gravity field: "},
      {"jggrx_0900d_sha.tab", EngineError::Kind::MalformedData, "Malformed data: PDS SHA gravity field: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir d("datadir");
    tarsel::testing::write_fixture_data_dir(d.path());
    tarsel::testing::write_full_tier_gravity_files(d.path());
    std::ofstream(d.path() / c.file, std::ios::trunc) << "this is not a gravity field\n";
    auto ctx = Context::from_data_dir(d.path().string(), false, 3);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), c.kind) << ctx.error().message();
    EXPECT_EQ(ctx.error().message().rfind(c.start, 0), 0u) << ctx.error().message();
    EXPECT_EQ(ctx.error().file(), (d.path() / c.file).string());
  }
}

TEST_F(ContextLoad, TheFullTierAlsoNeedsTheGravityFields) {
  auto ctx = load(3);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().message(),
            "Missing data files: EGM2008.gfc, jgmro_120f_sha.tab, shgj180u.a01, jggrx_0900d_sha.tab, "
            "ggmes_100v08_sha.tab");
}

TEST_F(ContextLoad, RefusesTierCodesAboveFull) {
  auto ctx = load(4);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().kind(), EngineError::Kind::InvalidArgument);
  EXPECT_NE(ctx.error().message().find("tier 4"), std::string::npos) << ctx.error().message();
}

TEST_F(ContextLoad, ADataDirectoryThatIsAFileIsRefusedOffline) {
  ScratchDir other("notadir");
  const std::string file = other.write_text("plain", "x");
  auto ctx = Context::from_data_dir(file, false, 1);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().message(), "I/O error: data directory " + file + " exists but is not a directory");
}

// Each Earth kernel role is checked before anything else is read, in the
// order historical, high precision, predict.
TEST_F(ContextLoad, EarthKernelRolesAreCheckedFirstAndInOrder) {
  struct Case {
    const char* name;
    std::string file;
    double start, end;
    std::string message;
  };
  const std::string high = "earth_latest_high_prec.bpc", hist = "earth_620120_260806.bpc",
                    pred = "earth_2026_260806_2126_predict.bpc";
  const std::vector<Case> cases = {
      {"predict ends short", pred, 60300.0, 97199.9,
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — covers only MJD TDB [60300.0, 97199.9]"},
      {"historical starts late", hist, 37700.0, 55100.0,
       "Earth kernel Historical — earth_620120_*.bpc (historical) — covers only MJD TDB [37700.0, 55100.0]"},
      {"high precision ends short", high, 54900.0, 60309.0,
       "Earth kernel HighPrecision — earth_latest_high_prec.bpc (high-precision, measured EOP) — covers only MJD TDB [54900.0, "
       "60309.0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d("datadir");
    tarsel::testing::write_fixture_data_dir(d.path());
    tarsel::testing::write_earth_orientation_kernel(d.path() / c.file, c.start, c.end);
    // An unreadable planetary kernel shows that no SPK was read first.
    std::ofstream(d.path() / "de440.bsp", std::ios::trunc) << "garbage";
    if (c.file == hist) {
      // The later roles are not examined once the first fails.
      std::ofstream(d.path() / pred, std::ios::trunc) << "garbage";
      std::ofstream(d.path() / high, std::ios::trunc) << "garbage";
    }
    auto ctx = Context::from_data_dir(d.path().string(), false, 1);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), EngineError::Kind::EarthKernelInsufficient);
    EXPECT_EQ(ctx.error().message().rfind(c.message, 0), 0u) << ctx.error().message();
    EXPECT_EQ(ctx.error().file(), (d.path() / c.file).string());
  }
}

TEST_F(ContextLoad, AnEarthKernelWithoutEarthSegmentsFailsItsRole) {
  // The Moon kernel has orientation segments, but none for the Earth.
  std::filesystem::copy_file(dir.path() / "moon_pa_de440_200625.bpc", dir.path() / "earth_latest_high_prec.bpc",
                             std::filesystem::copy_options::overwrite_existing);
  auto ctx = load();
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().message().rfind("Earth kernel HighPrecision — earth_latest_high_prec.bpc (high-precision, measured EOP) — "
                                        "carries no Earth-orientation segments but",
                                        0),
            0u)
      << ctx.error().message();
}

// Outside input at a manifest name: every damaged or misplaced file fails the
// whole load with an error that names the file.
TEST_F(ContextLoad, DamagedOrMisplacedFilesFailTheLoadNamingTheFile) {
  struct Case {
    const char* name;
    std::string file;
    std::string source;  // copied over the file; empty: `text` is written
    std::string text;
    EngineError::Kind kind;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"orientation kernel as the planetary ephemeris", "de440.bsp", "moon_pa_de440_200625.bpc", "",
       EngineError::Kind::Daf, R"(DAF error: Invalid Format: Expected DAF/SPK, got "DAF/PCK ")"},
      {"ephemeris as the Moon orientation", "moon_pa_de440_200625.bpc", "de440.bsp", "", EngineError::Kind::Daf,
       R"(DAF error: Invalid Format: Expected DAF/PCK, got "NAIF/DAF")"},
      {"truncated asteroid perturbers", "sb441-n16.bsp", "", "short", EngineError::Kind::Daf,
       "DAF error: "},
      {"malformed observatory codes", "obscodes_extended.json", "", "{\"568\": [", EngineError::Kind::MalformedData,
       "Malformed data: observatory code registry: "},
      {"GM kernel that is not a text kernel", "gm_de440.tpc", "", "not a text kernel\n", EngineError::Kind::Tpc,
       "TPC error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d("datadir");
    tarsel::testing::write_fixture_data_dir(d.path());
    if (!c.source.empty()) {
      std::filesystem::copy_file(d.path() / c.source, d.path() / c.file, std::filesystem::copy_options::overwrite_existing);
    } else {
      std::ofstream(d.path() / c.file, std::ios::trunc) << c.text;
    }
    auto ctx = Context::from_data_dir(d.path().string(), false, 1);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), c.kind) << ctx.error().message();
    const std::string m = ctx.error().message();
    EXPECT_EQ(m.rfind(c.message_start, 0), 0u) << m;
    const std::string suffix = " (file: " + (d.path() / c.file).string() + ")";
    EXPECT_EQ(m.substr(m.size() - std::min(m.size(), suffix.size())), suffix) << m;
  }
}

TEST_F(ContextLoad, AnUnreadableFileIsAnIoErrorNamingIt) {
  std::filesystem::remove(dir.path() / "moon_pa_de440_200625.bpc");
  std::filesystem::create_directory(dir.path() / "moon_pa_de440_200625.bpc");
  auto ctx = load();
  ASSERT_FALSE(ctx.ok());
  const std::string m = ctx.error().message();
  EXPECT_NE(m.find("(file: " + (dir.path() / "moon_pa_de440_200625.bpc").string() + ")"), std::string::npos) << m;
}

TEST_F(ContextLoad, LoadsAfterSharingAreRefusedAndLaterLoadsMakeTheGenerationMove) {
  auto ctx = load();
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  EphemerisData& e = ctx->ephemeris();
  const std::uint64_t g0 = e.generation_value();
  // A later SPK load into an unshared set moves the generation.
  ASSERT_TRUE(e.load_spk(dir.path() / "sb441-n16.bsp").ok());
  EXPECT_EQ(e.generation_value(), g0 + 1);
  // An orientation load does not.
  ASSERT_TRUE(e.load_bpc(dir.path() / "moon_pa_de440_200625.bpc").ok());
  EXPECT_EQ(e.generation_value(), g0 + 1);
  // A built system holds shares: loading into them is a programming error.
  {
    const std::shared_ptr<const SPKSet> held = e.spk;
    try {
      (void)e.load_spk(dir.path() / "sb441-n16.bsp");
      ADD_FAILURE() << "load into a shared SPK set";
    } catch (const FatalError& f) {
      EXPECT_STREQ(f.what(), "Cannot load SPK after the kernels have been shared (into a system or any clone)");
    }
  }
  {
    const std::shared_ptr<const BPCSet> held = e.bpc;
    try {
      (void)e.load_bpc(dir.path() / "moon_pa_de440_200625.bpc");
      ADD_FAILURE() << "load into a shared orientation set";
    } catch (const FatalError& f) {
      EXPECT_STREQ(f.what(), "Cannot load BPC after Arc has been shared");
    }
  }
  // A gravity-field insertion moves it too.
  e.insert_gravity_field(6, nullptr);
  EXPECT_EQ(e.generation_value(), g0 + 2);
}

TEST(EphemerisStore, AFailedSpkLoadLeavesTheStoreAsItWas) {
  EphemerisData e = EphemerisData::empty();
  ScratchDir d("store");
  const std::string bad = d.write_text("bad.bsp", "not a kernel");
  auto r = e.load_spk(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DataLoadError::Kind::Spk);
  EXPECT_EQ(r.error().file(), bad);
  EXPECT_EQ(e.generation_value(), 0u);
  EXPECT_TRUE(e.spk->empty());
}

TEST(EphemerisStore, CoverageOfAStoreWithoutOrientationSegments) {
  auto r = check_earth_orientation_coverage(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DataLoadError::Kind::EarthOrientationIncomplete);
  const EngineError e = EngineError::from_ephemeris_error(r.error());
  EXPECT_EQ(e.kind(), EngineError::Kind::EarthOrientationCoverage);
  EXPECT_NE(e.message().find("no Earth-orientation segments are loaded at all, required [37696.0, 97200.0]"),
            std::string::npos)
      << e.message();
}

}  // namespace
