// The library-level exports, called through the shared library as a C caller
// would.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "tarsel.h"
#include "tarsel_revision.h"

namespace { namespace TARSEL_UNITY_ID {

TEST(LibraryExports, AbiVersionIs1000) { EXPECT_EQ(tarsel_abi_version(), 1000); }

TEST(LibraryExports, LastErrorIsNullOnAFreshThread) {
  const char* seen = reinterpret_cast<const char*>(1);
  std::thread t([&] { seen = tarsel_last_error(); });
  t.join();
  EXPECT_EQ(seen, nullptr);
}

TEST(LibraryExports, VersionStringHasFourAlignedLines) {
  char* s = tarsel_version_string();
  ASSERT_NE(s, nullptr);
  const std::string text(s);
  tarsel_string_free(s);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // Name padded to 14 columns, the version from column 15 on.
  const std::regex expected(
      "tarsel-core   0\\.10\\.2\n"
      "trelline      1\\.24\\.0-dev\\+[0-9a-f]{7}(-dirty)?\n"
      "morvek        1\\.18\\.0-dev\\+[0-9a-f]{7}(-dirty)?\n"
      "ulvent        1\\.13\\.0");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// The build suffix names the revision the library was built from, and
// "-dirty" exactly when the build found tracked files changed.
TEST(LibraryExports, BuildSuffixIsDirtyOnlyForAChangedTree) {
  TarselVersions v{};
  ASSERT_EQ(tarsel_versions(&v), 0);
  const std::string suffix = std::string("-dev+") + TARSEL_SOURCE_REVISION + (TARSEL_SOURCE_CHANGED ? "-dirty" : "");
  EXPECT_EQ(v.trelline, "1.24.0" + suffix);
  EXPECT_EQ(v.morvek, "1.18.0" + suffix);
  tarsel_versions_free(&v);
}

TEST(LibraryExports, VersionsFillsAndFreesEveryField) {
  TarselVersions v{};
  ASSERT_EQ(tarsel_versions(&v), 0);
  EXPECT_STREQ(v.tarsel_core, "0.10.2");
  EXPECT_STREQ(v.ulvent, "1.13.0");
  EXPECT_EQ(std::strncmp(v.trelline, "1.24.0-dev+", 11), 0) << v.trelline;
  EXPECT_EQ(std::strncmp(v.morvek, "1.18.0-dev+", 11), 0) << v.morvek;

  // The version text and the records agree.
  char* s = tarsel_version_string();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(std::strstr(s, v.trelline), nullptr);
  EXPECT_NE(std::strstr(s, v.morvek), nullptr);
  tarsel_string_free(s);

  tarsel_versions_free(&v);
  EXPECT_EQ(v.tarsel_core, nullptr);
  EXPECT_EQ(v.trelline, nullptr);
  EXPECT_EQ(v.morvek, nullptr);
  EXPECT_EQ(v.ulvent, nullptr);
  tarsel_versions_free(&v);  // a second release of the same record is harmless
}

TEST(LibraryExports, NullArgumentsAreRefusedOrIgnored) {
  tarsel_versions_free(nullptr);
  tarsel_string_free(nullptr);
  std::thread t([] {
    EXPECT_EQ(tarsel_versions(nullptr), -1);
    ASSERT_NE(tarsel_last_error(), nullptr);
    EXPECT_STREQ(tarsel_last_error(), "tarsel_versions: `out` is null");

    // A success afterwards leaves the message of the last failure.
    TarselVersions v{};
    ASSERT_EQ(tarsel_versions(&v), 0);
    tarsel_versions_free(&v);
    EXPECT_STREQ(tarsel_last_error(), "tarsel_versions: `out` is null");
  });
  t.join();
}

TEST(LibraryExports, FailuresOnOneThreadAreInvisibleOnAnother) {
  std::thread failing([] { EXPECT_EQ(tarsel_versions(nullptr), -1); });
  failing.join();
  const char* seen = reinterpret_cast<const char*>(1);
  std::thread other([&] { seen = tarsel_last_error(); });
  other.join();
  EXPECT_EQ(seen, nullptr);
}

}}  // namespace
