// The context loader on a complete fixture data directory and on directories
// damaged one file at a time: provenance order, the generation counter, the
// Earth-orientation role checks and their order, the missing-files report,
// refusals of files of the wrong kind, and loads into shared sets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <functional>
#include <string>
#include <variant>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/fatal.hpp"

namespace { namespace TARSEL_UNITY_ID {

using namespace trelline;
using tarsel::testing::Bytes;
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
  auto ctx = load(1, false);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().kind(), EngineError::Kind::MissingDataFiles);
  // The directory searched is named, made absolute, so that a user knows
  // where the files were looked for.
  const std::string searched = std::filesystem::absolute(dir.path()).string();
  EXPECT_EQ(ctx.error().message(), "Missing data files: de440.bsp, bias.dat (directory: " + searched + ")");
  const std::filesystem::path relative = std::filesystem::relative(dir.path());
  ASSERT_TRUE(relative.is_relative());
  auto by_relative = Context::from_data_dir(relative.string(), false, 1);
  ASSERT_FALSE(by_relative.ok());
  EXPECT_EQ(by_relative.error().message(),
            "Missing data files: de440.bsp, bias.dat (directory: " + std::filesystem::absolute(relative).string() + ")");
  EXPECT_EQ(by_relative.error().missing_files(), (std::vector<std::string>{"de440.bsp", "bias.dat"}));
}

// With refresh on, a complete directory loads without a request (its
// refreshable files have no sidecars, so nothing is probed); a missing file
// is downloaded, and a server that refuses fails the load naming the file.
TEST_F(ContextLoad, RefreshOnProvisionsBeforeLoading) {
  DownloadSettings closed = DownloadSettings::public_servers();
  for (std::string& h : closed.hosts) h = "https://127.0.0.1:1";  // nothing listens there
  ::setenv("no_proxy", "*", 1);  // nor through a proxy from the environment
  auto ctx = Context::from_data_dir(dir.path().string(), true, 1, closed);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();

  std::filesystem::remove(dir.path() / "de440.bsp");
  ::testing::internal::CaptureStderr();
  auto failed = Context::from_data_dir(dir.path().string(), true, 1, closed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Downloading de440.bsp...\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::DataDownloadFailed);
  EXPECT_EQ(failed.error().file(), (dir.path() / "de440.bsp").string());
  const std::string text = failed.error().message();
  EXPECT_EQ(text.rfind("Data download failed: GET https://127.0.0.1:1/pub/naif/generic_kernels/spk/planets/de440.bsp: ",
                       0),
            0u)
      << text;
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
            "ggmes_100v08_sha.tab (directory: " +
                std::filesystem::absolute(dir.path()).string() + ")");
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

// A FIFO named like a kernel used to block the load in open() for ever, and a
// link to /dev/zero fed a text reader without end: only regular files open,
// and the refusal names the file.
TEST_F(ContextLoad, FilesThatAreNotRegularFailTheLoadNamingThem) {
  struct Case {
    std::string file;
    bool fifo;  // else a link to /dev/zero
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"earth_620120_260806.bpc", true, "a FIFO"},  // the first file a load reads
      {"de440.bsp", true, "a FIFO"},
      {"gm_de440.tpc", false, "a character device"},
      {"obscodes_extended.json", false, "a character device"},
      {"sb441-n16.bsp", true, "a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir d("datadir");
    tarsel::testing::write_fixture_data_dir(d.path());
    const std::filesystem::path p = d.path() / c.file;
    std::filesystem::remove(p);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", p);
    }
    auto ctx = Context::from_data_dir(d.path().string(), false, 1);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(ctx.error().message(),
              "I/O error: " + p.string() + " is not a regular file (it is " + c.kind + ") (file: " + p.string() + ")");
  }
}

// Users keep kernels elsewhere and link them into the directory.
TEST_F(ContextLoad, FilesLinkedFromElsewhereLoad) {
  ScratchDir store("kernelstore");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::filesystem::path kept = store.path() / entry.path().filename();
    std::filesystem::rename(entry.path(), kept);
    std::filesystem::create_symlink(kept, entry.path());
  }
  auto ctx = load(2);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  EXPECT_NE(ctx->ephemeris().spk->entry(2000001, 10), nullptr);
}

// A planetary kernel holding the given pairs, each with one record of a fixed
// position over the fixture's asteroid span (the loader reads no position).
void write_planetary_kernel(const std::filesystem::path& path, const std::vector<SpkPair>& pairs) {
  using namespace tarsel::testing;
  DafWriter w(spk_options());
  for (const SpkPair& p : pairs) {
    ChebyshevLayout layout;
    layout.init = seconds_past_j2000(kFixtureSbStart);
    layout.intlen = seconds_past_j2000(kFixtureSbEnd) - layout.init;
    layout.ncoef = 2;
    w.add(DafArray{layout.init, layout.init + layout.intlen, spk_ints(p.target, p.center, 2),
                   chebyshev_type2_array(layout, [](double) { return std::array<double, 3>{1e8, 0.0, 0.0}; }),
                   "fixed position"});
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const Bytes b = w.bytes();
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The fixture's GM table without the line assigning BODY<id>_GM.
std::string gm_table_without(int id) {
  std::ifstream in(tarsel::testing::kernel_path("gm_de440.tpc"));
  const std::string name = "BODY" + std::to_string(id) + "_GM";
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.find(name + " ") == std::string::npos) text += line + "\n";
  }
  return text;
}

// A kernel or GM table without a body that the tier's force model reads used
// to load, and every system build then failed (or a missing GM aborted it):
// the load itself fails, naming every missing body and the file.
TEST(ContextLoadBodies, KernelsWithoutABodyOfTheTierFailTheLoadNamingIt) {
  const std::string malformed = tarsel::testing::source_root() + "/tests/data/malformed/";
  const std::string planets_basic =
      "Data unavailable: the SPK kernel has no segment for 'Sun' (target=10, center=0), 'Mercury' (target=199, "
      "center=1), 'Mercury' (target=1, center=0), 'Venus' (target=299, center=2), 'Venus' (target=2, center=0), "
      "'Earth' (target=399, center=3), 'Earth' (target=3, center=0), 'Moon' (target=301, center=3), 'Mars "
      "Barycenter' (target=4, center=0), 'Jupiter Barycenter' (target=5, center=0), 'Saturn Barycenter' (target=6, "
      "center=0), 'Uranus Barycenter' (target=7, center=0), 'Neptune Barycenter' (target=8, center=0), 'Pluto "
      "Barycenter' (target=9, center=0), which the Approximate force-model tier needs";
  const std::string asteroids_standard =
      "Data unavailable: the SPK kernel has no segment for 'Asteroid 1 (Ceres)' (target=2000001, center=10), "
      "'Asteroid 2 (Pallas)' (target=2000002, center=10), 'Asteroid 3 (Juno)' (target=2000003, center=10), "
      "'Asteroid 4 (Vesta)' (target=2000004, center=10), 'Asteroid 7 (Iris)' (target=2000007, center=10), "
      "'Asteroid 10 (Hygiea)' (target=2000010, center=10), 'Asteroid 15 (Eunomia)' (target=2000015, center=10), "
      "'Asteroid 16 (Psyche)' (target=2000016, center=10), 'Asteroid 31 (Euphrosyne)' (target=2000031, center=10), "
      "'Asteroid 52 (Europa)' (target=2000052, center=10), 'Asteroid 65 (Cybele)' (target=2000065, center=10), "
      "'Asteroid 87 (Sylvia)' (target=2000087, center=10), 'Asteroid 88 (Thisbe)' (target=2000088, center=10), "
      "'Asteroid 107 (Camilla)' (target=2000107, center=10), 'Asteroid 511 (Davida)' (target=2000511, center=10), "
      "'Asteroid 704 (Interamnia)' (target=2000704, center=10), which the Standard force-model tier needs";
  const std::string gms_basic =
      "Data unavailable: the GM kernel has no GM for 'Sun' (BODY10_GM), 'Mercury' (BODY199_GM), 'Venus' "
      "(BODY299_GM), 'Earth' (BODY399_GM), 'Moon' (BODY301_GM), 'Mars Barycenter' (BODY4_GM), 'Jupiter Barycenter' "
      "(BODY5_GM), 'Saturn Barycenter' (BODY6_GM), 'Uranus Barycenter' (BODY7_GM), 'Neptune Barycenter' (BODY8_GM), "
      "'Pluto Barycenter' (BODY9_GM), which the Basic force-model tier needs";
  // Every pair the planetary chains use.
  std::vector<SpkPair> all_but_moon = {{10, 0}, {199, 1}, {1, 0}, {299, 2}, {2, 0}, {399, 3}, {3, 0},
                                       {4, 0},  {5, 0},   {6, 0}, {7, 0},   {8, 0}, {9, 0}};
  struct Case {
    const char* name;
    std::uint8_t tier;
    std::string file;
    std::function<void(const std::filesystem::path&)> damage;
    std::string message;  // empty: the load succeeds
  };
  const auto copy_from = [](std::string source) {
    return [source](const std::filesystem::path& p) {
      std::filesystem::copy_file(source, p, std::filesystem::copy_options::overwrite_existing);
    };
  };
  const auto write = [](std::string text) {
    return [text](const std::filesystem::path& p) { std::ofstream(p, std::ios::trunc) << text; };
  };
  const std::vector<Case> cases = {
      {"planetary kernel without segments", 0, "de440.bsp", copy_from(malformed + "spk_no_segments.bsp"),
       planets_basic},
      {"planetary kernel without the Moon", 1, "de440.bsp",
       [&](const std::filesystem::path& p) { write_planetary_kernel(p, all_but_moon); },
       "Data unavailable: the SPK kernel has no segment for 'Moon' (target=301, center=3), which the Basic "
       "force-model tier needs"},
      {"asteroid kernel without segments", 2, "sb441-n16.bsp", copy_from(malformed + "spk_no_segments.bsp"),
       asteroids_standard},
      {"asteroid kernel without Vesta", 2, "sb441-n16.bsp",
       [](const std::filesystem::path& p) { tarsel::testing::write_asteroid_perturbers_kernel(p, 2000004); },
       "Data unavailable: the SPK kernel has no segment for 'Asteroid 4 (Vesta)' (target=2000004, center=10), which "
       "the Standard force-model tier needs"},
      // The tiers without asteroid perturbers read no asteroid segment.
      {"asteroid kernel without segments at Basic", 1, "sb441-n16.bsp", copy_from(malformed + "spk_no_segments.bsp"),
       ""},
      {"empty GM kernel", 1, "gm_de440.tpc", copy_from(malformed + "gm_empty.tpc"), gms_basic},
      {"GM table without the Moon", 0, "gm_de440.tpc", write(gm_table_without(301)),
       "Data unavailable: the GM kernel has no GM for 'Moon' (BODY301_GM), which the Approximate force-model tier "
       "needs"},
      {"GM table without Interamnia", 2, "gm_de440.tpc", write(gm_table_without(2000704)),
       "Data unavailable: the GM kernel has no GM for 'Asteroid 704 (Interamnia)' (BODY2000704_GM), which the "
       "Standard force-model tier needs"},
      {"GM table without Interamnia at Basic", 1, "gm_de440.tpc", write(gm_table_without(2000704)), ""},
      // A zero GM (the real table has them for small moons) does not stand
      // for a body the force model attracts with.
      {"GM table with a zero Sun", 0, "gm_de440.tpc",
       write(gm_table_without(10) + "\\begindata\n     BODY10_GM = ( 0.0 )\n\\begintext\n"),
       "Data unavailable: the GM kernel has no GM for 'Sun' (BODY10_GM), which the Approximate force-model tier "
       "needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d("datadir");
    tarsel::testing::write_fixture_data_dir(d.path());
    const std::filesystem::path p = d.path() / c.file;
    c.damage(p);
    auto ctx = Context::from_data_dir(d.path().string(), false, c.tier);
    if (c.message.empty()) {
      ASSERT_TRUE(ctx.ok()) << ctx.error().message();
      continue;
    }
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), EngineError::Kind::DataUnavailable);
    EXPECT_EQ(ctx.error().message(), c.message + " (file: " + p.string() + ")");
    EXPECT_EQ(ctx.error().file(), p.string());
  }
}

// A 16-day Earth predict kernel whose summary claims a century passes the
// predict role's span check on its summary alone; the binary PCK reader
// refuses records that fall short of their segment's summary, and with it
// the load.
TEST_F(ContextLoad, APredictKernelWhoseRecordsFallShortOfItsSummaryIsRefused) {
  const std::filesystem::path p = dir.path() / "earth_2026_260806_2126_predict.bpc";
  const std::string reproducer =
      tarsel::testing::source_root() + "/tests/data/malformed/earth_predict_16days_claims_100y.bpc";
  std::filesystem::copy_file(reproducer, p, std::filesystem::copy_options::overwrite_existing);
  auto ctx = load();
  ASSERT_FALSE(ctx.ok()) << "a 16-day predict kernel loaded as covering a century";
  EXPECT_EQ(ctx.error().file(), p.string()) << ctx.error().message();
  EXPECT_NE(ctx.error().message().find("the summary claims"), std::string::npos) << ctx.error().message();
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

}}  // namespace
