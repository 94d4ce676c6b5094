// Choosing the default data directory from the environment, and checking a
// directory before anything is read from it.
#include "trelline/data_manager.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "testsupport/scratch_dir.hpp"
#include "trelline/errors.hpp"
#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

// Sets and restores the variables default_data_dir reads.
class Environment {
 public:
  // The old values are copied into strings before unsetenv runs, because a pointer from getenv
  // need not survive a change to the environment. A test then starts with the three variables
  // absent, whatever the shell exported.
  Environment() {
    for (const char* name : {"TARSEL_DATA_DIR", "XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT. A
  // variable that was absent is unset again, not set to empty, since default_data_dir tells the
  // two apart for TARSEL_DATA_DIR.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // For the three names saved by the constructor: another name would stay set for the tests that
  // follow.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The variables are added from the weakest rule to the strongest and stay set, so each step shows
// the new one overriding the old, and a rejected value falls back to a result already seen.
TEST(DefaultDataDir, TakesTheFirstRuleThatApplies) {
  Environment env;
  env.set("HOME", "/home/ada");
  EXPECT_EQ(default_data_dir().data_dir, fs::path("/home/ada/.local/share/tarsel/data"));

  env.set("XDG_DATA_HOME", "relative/share");  // relative: counts as unset
  EXPECT_EQ(default_data_dir().data_dir, fs::path("/home/ada/.local/share/tarsel/data"));
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(default_data_dir().data_dir, fs::path("/home/ada/.local/share/tarsel/data"));
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(default_data_dir().data_dir, fs::path("/xdg/tarsel/data"));

  env.set("TARSEL_DATA_DIR", "../rel/~dir");  // verbatim: no expansion, no normalisation
  EXPECT_EQ(default_data_dir().data_dir, fs::path("../rel/~dir"));
  // Empty still counts as set here and gives an empty path, whereas the empty XDG_DATA_HOME above
  // fell through to HOME because it is not absolute.
  env.set("TARSEL_DATA_DIR", "");
  EXPECT_EQ(default_data_dir().data_dir, fs::path(""));
  env.set("TARSEL_DATA_DIR", "/data/\xff");  // not UTF-8: counts as unset
  EXPECT_EQ(default_data_dir().data_dir, fs::path("/xdg/tarsel/data"));
  EXPECT_TRUE(default_data_dir().extra_entries.empty());
}

TEST(DefaultDataDir, FallsBackToThePasswordDatabase) {
  Environment env;
  // With HOME unset the current user's entry decides; the test user always
  // has one here, so the result ends in the standard suffix.
  const fs::path p = default_data_dir().data_dir;
  // The home directory differs between hosts, so the test pins just the last two components and
  // that the path is absolute.
  EXPECT_EQ(p.filename(), "data");
  EXPECT_EQ(p.parent_path().filename(), "tarsel");
  EXPECT_TRUE(p.is_absolute());
}

class ValidateDataDir : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs and the tests of this fixture apart.
  // remove_all clears what an aborted run with the same id may have left.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarsel-datadir-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives back access to the directory one test locks; otherwise remove_all could not enter it
    // for an ordinary user. Where no such directory exists the failure lands in ec and is ignored.
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(ValidateDataDir, AcceptsAbsentPathsDirectoriesAndLinksToDirectories) {
  EXPECT_FALSE(validate_data_dir(root_ / "not-yet"));
  EXPECT_FALSE(validate_data_dir(root_));
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  EXPECT_FALSE(validate_data_dir(root_ / "link"));
}

// The two links fail in different ways: to-file resolves, but to a regular file, while dangling
// does not resolve, so its message carries the system's error text. Both messages name the target
// the link stores.
TEST_F(ValidateDataDir, RefusesWhatIsNotADirectoryWithOneReason) {
  std::ofstream(root_ / "file") << "x";
  fs::create_symlink(root_ / "file", root_ / "to-file");
  fs::create_symlink(root_ / "missing", root_ / "dangling");

  const auto file = validate_data_dir(root_ / "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->to_string(), "data directory " + (root_ / "file").string() + " exists but is not a directory");
  EXPECT_FALSE(file->symlink_target);

  const auto to_file = validate_data_dir(root_ / "to-file");
  ASSERT_TRUE(to_file);
  EXPECT_EQ(to_file->to_string(), "data directory " + (root_ / "to-file").string() + " is a symbolic link to " +
                                      (root_ / "file").string() + " and points at something that is not a directory");

  const auto dangling = validate_data_dir(root_ / "dangling");
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->to_string(), "data directory " + (root_ / "dangling").string() + " is a symbolic link to " +
                                       (root_ / "missing").string() +
                                       " and does not resolve to a usable directory: No such file or directory (os "
                                       "error 2)");
}

TEST_F(ValidateDataDir, ReachesTheInterfacesAsAnIoErrorNamingTheDirectory) {
  std::ofstream(root_ / "file") << "x";
  const auto e = EngineError::from_data_error(DataManagerError::data_dir(*validate_data_dir(root_ / "file")));
  EXPECT_EQ(e.kind(), EngineError::Kind::Io);
  EXPECT_EQ(e.message(), "I/O error: data directory " + (root_ / "file").string() + " exists but is not a directory");
}

TEST_F(ValidateDataDir, ReportsAPathThatCannotBeInspected) {
  // A path whose lstat fails for a reason other than absence. The first two
  // fail for root as well (root searches any directory, so a locked one
  // refuses only the other users), so the case runs on every host.
  std::ofstream(root_ / "file") << "x";
  // A link to itself. lstat does not follow the last component, so inspecting the loop alone would
  // succeed; asking for inner beneath it forces the link to be followed until the system gives up.
  fs::create_directory_symlink(root_ / "loop", root_ / "loop");
  struct Case {
    fs::path path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {root_ / "file" / "inner", "Not a directory (os error 20)"},
      {root_ / "loop" / "inner", "Too many levels of symbolic links (os error 40)"},
  };
  if (::geteuid() != 0) {
    // The inner directory has to exist before the lock goes on. Without search permission on the
    // parent, lstat of the child fails, although lstat of locked itself would succeed.
    fs::create_directories(root_ / "locked" / "inner");
    fs::permissions(root_ / "locked", fs::perms::none);
    cases.push_back({root_ / "locked" / "inner", "Permission denied (os error 13)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto e = validate_data_dir(c.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->to_string(), "data directory " + c.path.string() + " could not be inspected: " + c.reason);
  }
}

}}  // namespace
}  // namespace trelline

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

TEST(GlobMatches, PiecesInOrderBetweenTheEnds) {
  // In the "aba" row the fixed ends "ab" and "ba" need four characters and the name has three, so
  // they may not share the b; "abba" fits with an empty run. The short Earth name fails because it
  // has two underscores where the pattern demands four.
  const struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"earth_2026_260806_2126_predict.bpc", "earth_*_*_*_predict.bpc", true},
      {"earth_2026_predict.bpc", "earth_*_*_*_predict.bpc", false},
      {"aba", "ab*ba", false},
      {"abba", "ab*ba", true},
      {"earth_620120_280101.bpc", "earth_620120_*.bpc", true},
      {"earth_620120_.bpc", "earth_620120_*.bpc", true},  // '*' may be empty
      {"moon.bpc", "moon.bpc", true},
      {"moon.bpcx", "moon.bpc", false},
      {"anything", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

class DataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("tarsel-datafiles");
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }
  // A file whose modification time is `seconds` past the epoch.
  void touch(const std::string& name, long seconds) {
    // The temporary stream closes at the end of this statement, so the contents are written before
    // the times are set; a later flush would move the modification time to now.
    std::ofstream(dir_ / name) << name;
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  std::optional<tarsel::testing::PerTestScratchDir> scratch_;
  fs::path dir_;
};

// The .tmp and .meta.json files are the newest and both match the pattern, which does not end in
// .bpc, so their suffixes alone keep them out. Of the two kernels left, 2000 beats 1000.
TEST_F(DataFiles, TheNewestMatchWinsButNeverASidecarOrPartialDownload) {
  touch("earth_620120_260806.bpc", 1000);
  touch("earth_620120_280101.bpc", 2000);
  touch("earth_620120_290101.bpc.tmp", 9000);
  touch("earth_620120_300101.bpc.meta.json", 9000);
  EXPECT_EQ(newest_glob_match(dir_, "earth_620120_*"), dir_ / "earth_620120_280101.bpc");
  EXPECT_EQ(KernelPaths::resolve(dir_).earth_historical_bpc, dir_ / "earth_620120_280101.bpc");
  EXPECT_FALSE(newest_glob_match(dir_, "moon_pa_de440_*.bpc"));
  EXPECT_FALSE(newest_glob_match(dir_ / "absent", "*"));
}

TEST_F(DataFiles, ALinkIsDatedByItselfNotItsTarget) {
  touch("moon_pa_de440_200625.bpc", 5000);
  fs::create_symlink(dir_ / "moon_pa_de440_200625.bpc", dir_ / "moon_pa_de440_999999.bpc");
  // A new link carries the current time and would win, so it is dated 100, before its target's
  // 5000. Were the link followed, both would read 5000 and the listing order would decide.
  const timespec old[2] = {{100, 0}, {100, 0}};
  ::utimensat(AT_FDCWD, (dir_ / "moon_pa_de440_999999.bpc").c_str(), old, AT_SYMLINK_NOFOLLOW);
  EXPECT_EQ(newest_glob_match(dir_, "moon_pa_de440_*.bpc"), dir_ / "moon_pa_de440_200625.bpc");
}

TEST_F(DataFiles, MissingFilesOfAnEmptyDirectoryInTableOrder) {
  DataManager m{dir_, {}};
  debias_table_manifest_entry(m);
  const std::vector<std::string> standard = {
      "de440.bsp",       "gm_de440.tpc",  "earth_latest_high_prec.bpc", "earth_620120_260806.bpc",
      "earth_2026_260806_2126_predict.bpc", "moon_pa_de440_200625.bpc", "sb441-n16.bsp", "obscodes_extended.json",
      "bias.dat"};
  EXPECT_EQ(missing_data_files(m, 2), standard);
  // Tier 3 adds five names. EGM2008.gfc appears in the middle, not at the end, because the
  // built-in entries keep table order; bias.dat, an extra entry, stays last.
  const std::vector<std::string> full = {
      "de440.bsp",          "gm_de440.tpc",          "earth_latest_high_prec.bpc",
      "earth_620120_260806.bpc", "earth_2026_260806_2126_predict.bpc", "moon_pa_de440_200625.bpc",
      "EGM2008.gfc",        "sb441-n16.bsp",         "obscodes_extended.json",
      "jgmro_120f_sha.tab", "shgj180u.a01",          "jggrx_0900d_sha.tab",
      "ggmes_100v08_sha.tab", "bias.dat"};
  EXPECT_EQ(missing_data_files(m, 3), full);

  // A globbed role is satisfied by any match; the others need their name.
  touch("earth_2030_300101_2130_predict.bpc", 10);
  touch("de440.bsp", 10);
  const auto after = missing_data_files(m, 2);
  EXPECT_EQ(std::count(after.begin(), after.end(), "earth_2026_260806_2126_predict.bpc"), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), "de440.bsp"), 0);
  // The 2030 file matches the glob of the entry named earth_2026_260806_2126_predict.bpc, so two
  // of the nine names go and seven remain.
  EXPECT_EQ(after.size(), standard.size() - 2);
}

TEST_F(DataFiles, PathsOfAMissingDirectoryAreTheDefaults) {
  const fs::path absent = dir_ / "nowhere";
  const KernelPaths k = KernelPaths::resolve(absent);
  EXPECT_EQ(k.planetary_spk, absent / "de440.bsp");
  EXPECT_EQ(k.earth_historical_bpc, absent / "earth_620120_260806.bpc");
  EXPECT_EQ(k.earth_predict_bpc, absent / "earth_2026_260806_2126_predict.bpc");
  EXPECT_EQ(k.moon_orientation_bpc, absent / "moon_pa_de440_200625.bpc");
  // The Gaia kernel is not in the tier 3 list of missing files above, yet resolve gives it a path:
  // a path returned here does not promise that the file exists.
  EXPECT_EQ(k.gaia_spk, absent / "gaia_flp_20131219_21250328_v01.bsp");
  EXPECT_EQ(k.observatory_codes, absent / "obscodes_extended.json");
  EXPECT_EQ(k.mercury_gravity_field, absent / "ggmes_100v08_sha.tab");
}

TEST(KernelManifest, TiersAndRefreshFlags) {
  const auto& m = kernel_manifest();
  ASSERT_EQ(m.size(), 13u);
  int full_only = 0;
  for (const auto& e : m) {
    if (e.tier == 3) ++full_only;
    EXPECT_FALSE(e.member);
    // Only the measured Earth orientation and the observatory codes are
    // compared with their remote copies again.
    EXPECT_EQ(e.immutable == 0, e.name == "earth_latest_high_prec.bpc" || e.name == "obscodes_extended.json")
        << e.name;
    EXPECT_EQ(e.gunzip == 1, e.name == "obscodes_extended.json") << e.name;
  }
  // These five are the difference between the two lists of missing files above: fourteen names at
  // tier 3, nine at tier 2.
  EXPECT_EQ(full_only, 5);
  const ManifestEntry bias = debias_table_manifest_entry_value();
  EXPECT_EQ(bias.name, "bias.dat");
  // The table is extracted from an archive, unlike the built-in entries, whose member the loop
  // above found empty.
  EXPECT_EQ(bias.member, "bias.dat");
  EXPECT_EQ(bias.tier, 255);
}

}}  // namespace
}  // namespace trelline
