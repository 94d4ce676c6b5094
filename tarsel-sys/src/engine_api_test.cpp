/*
 * Tests the loader against stub libraries, each broken in one way or complete, and then against
 * the real engine. Most cases build their own LoadInputs and call EngineApi::load or a local
 * EngineSlot, so they depend neither on the environment nor on each other's state. The last test
 * alone uses the process-wide table, which stays loaded once it has succeeded. Failures are
 * compared by message text, caught and returned by load_error.
 */
#include "tarsel_sys/engine_api.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_paths.hpp"

namespace tarsel_sys {
namespace { namespace TARSEL_UNITY_ID {

// The names come from the same entry_points.def that declares and binds the table, so the list
// cannot drift from it. File order is kept, which the checks on the first and last name rely on.
const std::vector<std::string>& entry_names() {
  static const std::vector<std::string> names = {
#define TARSEL_ENTRY(name) #name,
#include "tarsel_sys/entry_points.def"
#undef TARSEL_ENTRY
  };
  return names;
}

// Looks for the path as a substring of any line of the process's memory map, so it tells whether
// the library is still mapped.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

// Gives the LoadError text, or "(loaded)" when nothing was thrown. Any other exception escapes and
// fails the test.
std::string load_error(const LoadInputs& inputs) {
  try {
    (void)EngineApi::load(inputs);
  } catch (const LoadError& e) {
    return e.what();
  }
  return "(loaded)";
}

// The default names a missing file, so a load that wrongly passed over lib would show that path in
// its error.
LoadInputs from_lib(std::optional<std::string> lib) {
  return {std::move(lib), std::nullopt, "/nonexistent/default/libtarsel.so"};
}

TEST(EngineLoader, NameListIsThe98EntryPointsWithoutRepeats) {
  const auto& names = entry_names();
  EXPECT_EQ(names.size(), 98u);
  // A set drops repeats, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names.front(), "tarsel_last_error");
  EXPECT_EQ(names.back(), "tarsel_transform_coordinates_single");
}

// Every failure is checked against its whole text: the binding layer shows it
// to the user unchanged.
TEST(EngineLoader, FailuresCarryTheirExactTexts) {
  const std::string missing = "/nonexistent/tarsel/libtarsel.so";
  struct Case {
    const char* what;
    LoadInputs inputs;
    std::string expected;
  };
  // Both version numbers are written out, not taken from kExpectedAbiVersion, so changing the
  // constant makes this test fail until the text is changed too.
  const std::string abi_text =
      std::string("assertion `left == right` failed: libtarsel ABI mismatch: ") + test_paths::kStubAbi999 +
      " reports ABI version 999, but this build of tarsel-sys was compiled against version 1000. Symbol "
      "names are shared across versions but signatures and struct layouts are not, so continuing would "
      "read arguments through the wrong shape. Point TARSEL_LIB at a matching engine, or rebuild it.\n"
      "  left: 999\n right: 1000";
  const std::vector<Case> cases = {
      // The complete stub sits beside a library that does not exist, and the
      // default is the complete stub: neither may be tried.
      {"TARSEL_LIB names a missing file",
       {missing, std::string(test_paths::kStubComplete), test_paths::kStubComplete},
       "failed to load libtarsel from " + missing + ": " + missing +
           ": cannot open shared object file: No such file or directory"},
      {"ABI 999", from_lib(test_paths::kStubAbi999), abi_text},
      {"missing export", from_lib(test_paths::kStubMissing),
       std::string("failed to load libtarsel from ") + test_paths::kStubMissing + ": " +
           test_paths::kStubMissing + ": undefined symbol: tarsel_session_diff"},
      {"null address", from_lib(test_paths::kStubNull),
       std::string("failed to load libtarsel from ") + test_paths::kStubNull +
           ": symbol tarsel_session_diff resolved to a null address"},
      {"nothing found", {std::nullopt, std::string("/nonexistent/module/_tarsel_rs.so"), missing},
       "failed to load libtarsel from " + missing + ": " + missing +
           ": cannot open shared object file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_error(c.inputs), c.expected);
  }
}

TEST(EngineLoader, FailedLoadsUnmapTheLibraryAgain) {
  for (const char* lib : {test_paths::kStubAbi999, test_paths::kStubMissing, test_paths::kStubNull}) {
    SCOPED_TRACE(lib);
    // The stub must not be mapped beforehand, or the check after the load would say nothing about
    // dlclose. The three stubs cover both closing points: two fail while binding, one at the
    // version check.
    ASSERT_FALSE(mapped(lib));
    EXPECT_NE(load_error(from_lib(lib)), "(loaded)");
    EXPECT_FALSE(mapped(lib));
  }
}

TEST(EngineLoader, EmptyTarselLibIsPassedToTheLoaderUnchanged) {
  // The empty name opens the test program itself, which exports no engine
  // entry point: the first look-up fails. Were it treated as unset, the
  // default (a missing file) would be named instead.
  const std::string text = load_error(from_lib(std::string()));
  // rfind with position 0 can match only at the start, so this is a prefix test. The empty path
  // shows as nothing between "from " and the colon.
  EXPECT_EQ(text.rfind("failed to load libtarsel from : ", 0), 0u) << text;
  EXPECT_NE(text.find("undefined symbol: tarsel_last_error"), std::string::npos) << text;
}

TEST(EngineLoader, LibraryBesideTheModuleIsPreferredToTheDefault) {
  // The process id keeps test runs going on at the same time out of each other's directory, and
  // remove_all clears what an earlier run with the same id left behind.
  const std::string dir = ::testing::TempDir() + "tarsel_sys_beside_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A symbolic link counts when its target exists.
  std::filesystem::create_symlink(test_paths::kStubComplete, dir + "/libtarsel.so");
  // The default does not exist, so this load can succeed only through the link beside the module.
  EngineApi api = EngineApi::load({std::nullopt, dir + "/_tarsel_rs.so", "/nonexistent/libtarsel.so"});
  EXPECT_EQ(api.tarsel_abi_version(), 1000);
  // A relative module path does not count, so the default is named.
  EXPECT_EQ(load_error({std::nullopt, std::string("rel/_tarsel_rs.so"), "/nonexistent/libtarsel.so"})
                .rfind("failed to load libtarsel from /nonexistent/libtarsel.so: ", 0),
            0u);
  // Nor does a module name that is not UTF-8.
  const std::string bad_dir = dir + "/\xff";
  std::filesystem::create_directories(bad_dir);
  // A working library is put here on purpose: the refusal below can then come only from the name
  // check, not from a missing file.
  std::filesystem::create_symlink(test_paths::kStubComplete, bad_dir + "/libtarsel.so");
  EXPECT_EQ(load_error({std::nullopt, bad_dir + "/_tarsel_rs.so", "/nonexistent/libtarsel.so"})
                .rfind("failed to load libtarsel from /nonexistent/libtarsel.so: ", 0),
            0u);
  std::filesystem::remove_all(dir);
}

TEST(EngineLoader, PathsThatAreNotUtf8AreRenderedWithReplacement) {
  // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, and the rest of
  // the path is unchanged.
  EXPECT_EQ(load_error(from_lib(std::string("/nonexistent/\xff.so"))).rfind(
                "failed to load libtarsel from /nonexistent/\xEF\xBF\xBD.so: ", 0),
            0u);
}

TEST(EngineSlot, FailedAttemptIsRetriedAndSuccessIsFinal) {
  EngineSlot slot;
  std::optional<std::string> lib = test_paths::kStubAbi999;
  // lib is captured by reference, so each assignment below steers the next attempt through the
  // same slot.
  const auto inputs = [&] { return from_lib(lib); };
  EXPECT_THROW(slot.ensure_loaded(inputs), LoadError);
  lib = test_paths::kStubMissing;
  EXPECT_THROW(slot.ensure_loaded(inputs), LoadError);
  lib = test_paths::kStubComplete;
  const EngineApi& api = slot.ensure_loaded(inputs);
  EXPECT_EQ(api.tarsel_abi_version(), 1000);
  // Two failures and one success make three attempts; the count must still be three after the
  // repeated call below.
  EXPECT_EQ(slot.attempts(), 3);
  // Once complete, the inputs are never consulted again.
  lib = "/nonexistent/libtarsel.so";
  EXPECT_EQ(&slot.ensure_loaded(inputs), &api);
  EXPECT_EQ(slot.attempts(), 3);
}

TEST(EngineSlot, EightThreadsCallingFirstShareOneLoad) {
  EngineSlot slot;
  std::array<const EngineApi*, 8> seen{};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until all eight have arrived, so that they reach
      // the slot as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(seen.size())) {
      }
      // Every thread writes only its own element, and the main thread reads them after join, so
      // seen needs no lock.
      seen[i] = &slot.ensure_loaded([] { return from_lib(test_paths::kStubComplete); });
    });
  }
  for (auto& t : threads) t.join();
  // One attempt for eight callers shows that those who waited on the mutex found the finished
  // table instead of loading again.
  EXPECT_EQ(slot.attempts(), 1);
  for (const EngineApi* api : seen) EXPECT_EQ(api, seen[0]);
  EXPECT_EQ(seen[0]->tarsel_abi_version(), 1000);
}

// The same list that declares the members is expanded once more, here as a null test for each of
// them.
TEST(EngineSlot, EveryEntryOfACompleteTableIsBound) {
  const EngineApi api = EngineApi::load(from_lib(test_paths::kStubComplete));
  std::vector<std::string> unbound;
#define TARSEL_ENTRY(name) \
  if (api.name == nullptr) unbound.push_back(#name);
#include "tarsel_sys/entry_points.def"
#undef TARSEL_ENTRY
  EXPECT_TRUE(unbound.empty());
  EXPECT_NE(api.handle, nullptr);
}

// The real library: its exports are exactly the list, and it speaks ABI 1000.
TEST(RealEngine, NameListEqualsTheLibrarysExports) {
  // Lists the defined dynamic symbols, one per line as address, kind and name. The quotes keep a
  // path with spaces in one piece for the shell.
  const std::string command = std::string("nm -D --defined-only '") + test_paths::kRealLib + "'";
  // The deleter closes the pipe on every way out, including the early return of a failed ASSERT.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
    std::istringstream fields(line.data());
    std::string address, kind, name;
    // Symbols without the tarsel_ prefix are skipped, so other exports of the library do not
    // disturb the comparison.
    if (fields >> address >> kind >> name && name.rfind("tarsel_", 0) == 0) exported.insert(name);
  }
  // popen succeeds once the shell starts, even if nm then fails, so an empty set is what reveals
  // that; the command is printed to help.
  ASSERT_FALSE(exported.empty()) << command;
  const auto& names = entry_names();
  // Equality works both ways: a listed name the library lacks fails, and so does an export missing
  // from the list.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), exported);
}

TEST(RealEngine, AbiVersionThroughTheTableIs1000) {
  // A slot of its own leaves the process-wide one untouched for the last test.
  EngineSlot slot;
  const EngineApi& api = slot.ensure_loaded([] { return from_lib(test_paths::kRealLib); });
  EXPECT_EQ(api.tarsel_abi_version(), 1000);
}

TEST(RealEngine, ProcessInputsEndInTheBuildTreeDefault) {
  const LoadInputs inputs = EngineApi::process_inputs();
  EXPECT_EQ(inputs.default_path, test_paths::kRealLib);
  ASSERT_TRUE(inputs.module_file.has_value());
}

}}  // namespace
}  // namespace tarsel_sys

namespace tarsel_sys {
namespace { namespace TARSEL_UNITY_ID {

// Needs the process-wide slot not to have been filled from another path earlier in the same
// program. The second call runs with TARSEL_LIB naming a missing file, so getting the same address
// back shows that the variable no longer matters after a successful load.
TEST(RealEngine, ProcessTableLoadsTheBuildTreeLibraryOnce) {
  // Nothing named and nothing beside the test program: the build-time default.
  ::unsetenv("TARSEL_LIB");
  const EngineApi& api = EngineApi::ensure_loaded();
  EXPECT_EQ(api.tarsel_abi_version(), 1000);
  ::setenv("TARSEL_LIB", "/nonexistent/libtarsel.so", 1);
  EXPECT_EQ(&EngineApi::ensure_loaded(), &api);
  ::unsetenv("TARSEL_LIB");
}

}}  // namespace
}  // namespace tarsel_sys
