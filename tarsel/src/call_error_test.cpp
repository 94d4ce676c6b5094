/*
 * Tests CallError, the data directory functions and EngineRecord, partly against the live engine
 * and partly against directories built for the purpose. Expected engine texts are read by calling
 * the engine's exports directly and then compared with what the wrapper returns. The DataDir
 * fixture lays out one directory or link for each state that annotate_data_dir_error tells apart,
 * and a table of cases checks the full message and code for each. The engine keeps its last error
 * between calls, so the tests read it straight after the call that failed.
 */
#include "tarsel/call_error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarsel.h"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

// The bytes are the UTF-8 form of an em dash with a space on each side.
const std::string kDash = " \xE2\x80\x94 ";
const std::string kRepoint =
    ". Repoint or remove that path, or set TARSEL_DATA_DIR to a directory that already contains the kernels.";

// Repeats the wording of annotate_data_dir_error by hand, so a change to that message has to be
// made in both places.
std::string provisioning(const std::string& dir, const std::string& kernel) {
  return kDash + "tarsel data directory '" + dir + "' may be incompletely provisioned (required kernel '" + kernel +
         "' is absent). Run `tarsel::download_data(None)` to provision it, or set TARSEL_DATA_DIR to a "
         "directory that already contains the kernels.";
}

TEST(CallError, PrintsMessageAndCode) {
  struct Case {
    CallError error;
    std::string expected;
  };
  // The lowest 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit an int.
  // The entry with a missing file shows that fmt() leaves the list out.
  const std::vector<Case> cases = {
      {{"", {}, -2}, "tarsel error (code -2)"},
      {{"boom", {"de440.bsp"}, -1}, "boom (code -1)"},
      {{"big", {}, 2147483647}, "big (code 2147483647)"},
      {{"", {}, -2147483647 - 1}, "tarsel error (code -2147483648)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.expected);
}

TEST(CallError, FromLastErrorCopiesTheEnginesTextAtOnce) {
  double out = 0.0;
  const std::int32_t status = tarsel_iso_to_mjd("not a date", 0, &out);
  ASSERT_NE(status, 0);
  // Copied into a string here, since the pointer belongs to the engine. No other engine call may
  // come before from_last_error, or the two texts could differ.
  const std::string engine_text = tarsel_last_error();
  const CallError error = CallError::from_last_error(status);
  EXPECT_EQ(error.code, status);
  EXPECT_EQ(error.message, engine_text);
  EXPECT_FALSE(error.message.empty());
  EXPECT_TRUE(error.missing_files.empty());
}

TEST(CallError, CollapsesOnlyRepeatedLeadingPrefixes) {
  const std::string d = "Data download failed: ", io = "I/O error: ";
  // The last case lacks the space after the colon, so it is no prefix at all and the I/O prefix
  // behind it is not at the front either. The case starting with "x " shows that prefixes further
  // in are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain message", "plain message"},
      {"", ""},
      {io + io + "disk", io + "disk"},
      {d + d + io + io + "x", d + io + "x"},
      {d + io + d + "x", d + io + d + "x"},
      {d + d + d + "x", d + "x"},
      {"x " + io + io, "x " + io + io},
      {io, io},
      {"Data download failed:" + io, "Data download failed:" + io},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(collapse_error_prefixes(in), expected) << in;
}

TEST(CallError, MissingDataFilesOfAStrictlyOfflineContext) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("tarsel_wrapper_missing_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // With refresh off and an empty directory the load has to fail, which is what gives
  // missing_data_files something to report.
  const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_DEFAULT};
  TarselContext* context = tarsel_context_from_data_dir_with(dir.c_str(), &options);
  ASSERT_EQ(context, nullptr);
  const std::vector<std::string> files = missing_data_files();
  ASSERT_FALSE(files.empty());
  bool names_de440 = false;
  // A substring match accepts a bare file name as well as a full path.
  for (const auto& f : files) names_de440 = names_de440 || f.find("de440.bsp") != std::string::npos;
  EXPECT_TRUE(names_de440);
  fs::remove_all(dir);
}

TEST(CallError, DefaultDataDirIsTheEnginesText) {
  const auto dir = default_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().fmt();
  char* engine = tarsel_default_data_dir();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(dir.value(), engine);
  tarsel_string_free(engine);
}

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again, which differs from setting it to an empty
  // text.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer and not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CallError, DefaultDataDirTheEngineCannotGiveIsAnError) {
  // The engine's default under a data home that is not UTF-8.
  const ScopedEnv no_override("TARSEL_DATA_DIR", nullptr);
  // The byte 0xFF occurs nowhere in valid UTF-8, so the path built on it cannot be valid either.
  const ScopedEnv home("XDG_DATA_HOME", "/tmp/\xff");
  const auto dir = default_data_dir();
  ASSERT_FALSE(dir.ok());
  // This is the engine's wording, not the wrapper's "is not valid UTF-8", so the error came
  // through from_last_error, with the code -1 that default_data_dir passes.
  EXPECT_EQ(dir.error().fmt(), "default data dir contains non-UTF-8 bytes (code -1)");
  // The annotation then adds nothing but the download code.
  const CallError plain = annotate_data_dir_error(CallError{"cannot load", {}, -3}, std::nullopt);
  EXPECT_EQ(plain.message, "cannot load");
  EXPECT_EQ(plain.code, -3);
  const CallError download = annotate_data_dir_error(CallError{"Data download failed: x", {}, -3}, std::nullopt);
  EXPECT_EQ(download.message, "Data download failed: x");
  EXPECT_EQ(download.code, -2);
}

// Builds a fresh tree for each test. The names "missing" and "nowhere" are used by the cases but
// never created.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's tree.
    root_ = fs::path(::testing::TempDir()) / ("tarsel_wrapper_datadir_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "complete");
    // These must be the same six names as kRequiredKernels, or "complete" would be reported as
    // lacking a kernel.
    for (const char* k : {"de440.bsp", "gm_de440.tpc", "sb441-n16.bsp", "obscodes_extended.json",
                          "earth_latest_high_prec.bpc", "bias.dat"}) {
      std::ofstream(root_ / "complete" / k) << "x";
    }
    // Holds the first two kernels in checking order, so the third, sb441-n16.bsp, is the one the
    // message has to name.
    fs::create_directories(root_ / "partial");
    std::ofstream(root_ / "partial" / "de440.bsp") << "x";
    std::ofstream(root_ / "partial" / "gm_de440.tpc") << "x";
    std::ofstream(root_ / "file") << "x";
    // The links store the full path as given, so readlink returns the same text that at() builds
    // for the expected messages.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    fs::create_symlink(root_ / "complete", root_ / "to_complete");
    fs::create_symlink(root_ / "file", root_ / "to_file");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const char* name) const { return (root_ / name).string(); }
  fs::path root_;
};

TEST_F(DataDir, AnnotationsNameWhatIsWrong) {
  const std::string m = "cannot load";
  const std::string download = "Data download failed: offline";
  struct Case {
    const char* what;
    std::string message;
    std::int32_t code;
    std::optional<std::string> dir;
    std::string expected;
    std::int32_t expected_code;
  };
  // Three outcomes show in the codes: -3 is kept where the directory itself is at fault or
  // complete, an absent kernel gives -2, and a failed download gives -2 whatever the directory
  // looks like. For the regular file, the same message appears with both codes.
  const std::vector<Case> cases = {
      {"missing", m, -3, at("missing"), m + provisioning(at("missing"), "de440.bsp"), -2},
      {"missing, download failure", download, -3, at("missing"),
       download + " (data directory: '" + at("missing") + "')", -2},
      {"complete", m, -3, at("complete"), m + " (data directory: '" + at("complete") + "')", -3},
      {"partial", m, -3, at("partial"), m + provisioning(at("partial"), "sb441-n16.bsp"), -2},
      {"regular file", m, -3, at("file"),
       m + kDash + "the tarsel data directory '" + at("file") + "' exists but is not a directory" + kRepoint, -3},
      {"regular file, download failure", download, -3, at("file"),
       download + kDash + "the tarsel data directory '" + at("file") + "' exists but is not a directory" + kRepoint,
       -2},
      {"dangling link", m, -3, at("dangling"),
       m + kDash + "the tarsel data directory '" + at("dangling") + "' is a symbolic link to '" + at("nowhere") +
           "' that does not resolve to a directory: No such file or directory (os error 2)" + kRepoint,
       -3},
      {"link to a file", m, -3, at("to_file"),
       m + kDash + "the tarsel data directory '" + at("to_file") + "' is a symbolic link to '" + at("file") +
           "' that exists but is not a directory" + kRepoint,
       -3},
      {"link to a directory", m, -3, at("to_complete"), m + " (data directory: '" + at("to_complete") + "')", -3},
      // The empty path is relative to the working directory and exists nowhere.
      {"empty text", m, -3, std::string(), m + provisioning("", "de440.bsp"), -2},
      {"NUL byte", m, -3, at("complete") + std::string(1, '\0') + "x",
       m + kDash + "the tarsel data directory '" + at("complete") + std::string(1, '\0') + "x" +
           "' could not be inspected: file name contained an unexpected NUL byte" + kRepoint,
       -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The "kept" entry checks that the annotation passes missing_files through untouched.
    const CallError out = annotate_data_dir_error(CallError{c.message, {"kept"}, c.code}, c.dir);
    EXPECT_EQ(out.message, c.expected);
    EXPECT_EQ(out.code, c.expected_code);
    EXPECT_EQ(out.missing_files, std::vector<std::string>{"kept"});
  }
}

TEST_F(DataDir, WithoutADirectoryTheEnginesDefaultIsInspected) {
  const auto dir = default_data_dir();
  ASSERT_TRUE(dir.ok());
  // The default directory differs from machine to machine, so just the code and the quoted path
  // are checked. A download failure gives -2 whatever that directory holds.
  const CallError out = annotate_data_dir_error(CallError{"Data download failed: x", {}, -3}, std::nullopt);
  EXPECT_EQ(out.code, -2);
  EXPECT_NE(out.message.find("'" + dir.value() + "'"), std::string::npos) << out.message;
}

// Each record is released once, by the owner that holds it last.
TEST(EngineRecord, ReleasesExactlyOnceThroughItsFreeFunction) {
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static int frees = 0;
  struct Record {
    int* data;
  };
  const auto free_record = [](Record* r) {
    ++frees;
    delete r->data;
    r->data = nullptr;
  };
  // Reset here because a static keeps its count when the test is repeated in one process.
  frees = 0;
  {
    EngineRecord<Record> a(free_record);
    a->data = new int(7);
    EngineRecord<Record> b(std::move(a));
    EngineRecord<Record> c(free_record);
    c->data = new int(8);
    // At this point c frees the record holding 8 and takes over the one holding 7, which has
    // passed from a through b.
    c = std::move(b);  // c's own record goes now
    EXPECT_EQ(frees, 1);
    EXPECT_EQ(*c->data, 7);
  }
  // One release came from the assignment and one from c at the end of the scope; a and b were
  // moved from and add none.
  EXPECT_EQ(frees, 2);
}

TEST(EngineRecord, OwnsTheEnginesVersionRecord) {
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  EngineRecord<TarselVersions> versions(api.tarsel_versions_free);
  ASSERT_EQ(api.tarsel_versions(versions.get()), 0);
  ASSERT_NE(versions->tarsel_core, nullptr);
  // The engine's free function must now run for moved alone.
  EngineRecord<TarselVersions> moved(std::move(versions));
  EXPECT_NE(moved->tarsel_core, nullptr);
}

}}  // namespace
}  // namespace tarsel
