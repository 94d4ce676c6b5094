// The kernel-file digest of built systems: its values against the published
// SHA-256 examples, and when a kept digest is used and when the file is read
// again.
#include "kernel_digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/kernel_writer.hpp"

namespace { namespace TARSEL_UNITY_ID {

using tarsel::capi::FileDigest;
using tarsel::capi::FileIdentity;
namespace detail = tarsel::capi::detail;

// FIPS 180-2, appendix B.1 ("abc"), and the digest of the empty message.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Appendix B.3: one million "a", more than fifteen of the reader's chunks
// and not a whole number of them.
constexpr const char* kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
// sha256sum of the text "abd" and of "abcd" (coreutils 9.1).
constexpr const char* kAbd = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";
constexpr const char* kAbcd = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";

timespec clock_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A clock far enough ahead that every file of the test has settled.
timespec settled_clock() {
  timespec t = clock_now();
  t.tv_sec += 10 * tarsel::capi::kSettledSeconds;
  return t;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets the modification time, which leaves the status-change time at now.
void set_mtime(const std::string& path, timespec mtime) {
  const timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string digest(const std::string& path, const timespec& now) {
  auto d = detail::kernel_file_digest(path, now);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  return d.ok() ? d.value().sha256 : std::string();
}

TEST(KernelDigest, IsTheSha256OfTheWholeFileWithItsSize) {
  const tarsel::testing::ScratchDir dir("kernel_digest");
  for (const auto& [text, expected] : {std::pair{std::string("abc"), kAbc}, std::pair{std::string(), kEmpty},
                                       std::pair{std::string(1000000, 'a'), kMillionA}}) {
    const std::string path = dir.write_text("k.bsp", text);
    auto d = tarsel::capi::kernel_file_digest(path);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d.value().sha256, expected);
    EXPECT_EQ(d.value().bytes, text.size());
  }
}

TEST(KernelDigest, SettledFileIsReadOnceWhileItStaysTheSameFile) {
  const tarsel::testing::ScratchDir dir("kernel_digest");
  const std::string path = dir.write_text("k.bsp", "abc");
  // Another name for the same file is the same file (made first: a new link
  // changes the file's status time).
  const std::string link = (dir.path() / "link.bsp").string();
  std::filesystem::create_hard_link(path, link);
  set_mtime(path, timespec{1577836800, 5});  // 2020-01-01
  const timespec now = settled_clock();
  const auto before = detail::kernel_files_read();
  EXPECT_EQ(digest(path, now), kAbc);
  EXPECT_EQ(digest(path, now), kAbc);
  EXPECT_EQ(digest(link, now), kAbc);
  EXPECT_EQ(detail::kernel_files_read() - before, 1u);
}

// Each way the file behind a path can change is seen, even where the others
// are made to look unchanged.
TEST(KernelDigest, FileChangedUnderItsPathIsReadAgain) {
  const timespec old_mtime{1577836800, 5};  // 2020-01-01
  struct Case {
    const char* what;
    void (*change)(const std::string& path, const std::string& spare);
    const char* expected;
  };
  const Case cases[] = {
      {"replaced by rename at the same size and times",
       [](const std::string& path, const std::string& spare) {
         write_text(spare, "abd");
         set_mtime(spare, timespec{1577836800, 5});
         std::filesystem::rename(spare, path);
       },
       kAbd},
      {"rewritten in place at the same size, one nanosecond later",
       [](const std::string& path, const std::string&) {
         write_text(path, "abd");
         set_mtime(path, timespec{1577836800, 6});
       },
       kAbd},
      {"grown in place with its time put back",
       [](const std::string& path, const std::string&) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "d";
         set_mtime(path, timespec{1577836800, 5});
       },
       kAbcd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tarsel::testing::ScratchDir dir("kernel_digest");
    const std::string path = dir.write_text("k.bsp", "abc");
    const std::string spare = (dir.path() / "spare.bsp").string();
    set_mtime(path, old_mtime);
    const timespec now = settled_clock();
    const auto before = detail::kernel_files_read();
    EXPECT_EQ(digest(path, now), kAbc);
    c.change(path, spare);
    EXPECT_EQ(digest(path, now), c.expected);
    EXPECT_EQ(digest(path, now), c.expected);
    EXPECT_EQ(detail::kernel_files_read() - before, 2u);
  }
}

// A file changed within the last moments may change again within the step
// of its clock without its times moving: its digest is not kept.
TEST(KernelDigest, FreshlyWrittenFileIsReadEveryTime) {
  const tarsel::testing::ScratchDir dir("kernel_digest");
  const std::string path = dir.write_text("k.bsp", "abc");
  const auto before = detail::kernel_files_read();
  EXPECT_EQ(digest(path, clock_now()), kAbc);
  EXPECT_EQ(digest(path, clock_now()), kAbc);
  EXPECT_EQ(detail::kernel_files_read() - before, 2u);
  // Rewritten at the same size with its modification time put back, as a
  // rewrite within one step of a coarse clock would leave it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  write_text(path, "abd");
  set_mtime(path, st.st_mtim);
  EXPECT_EQ(digest(path, clock_now()), kAbd);
  EXPECT_EQ(detail::kernel_files_read() - before, 3u);
}

TEST(KernelDigest, SettledOnlyWhenBothTimesLieBeforeTheMargin) {
  const timespec read_start{1000, 500};
  const std::int64_t edge = 1000 - tarsel::capi::kSettledSeconds;
  struct Case {
    std::int64_t mtime_s, mtime_ns, ctime_s, ctime_ns;
    bool settled;
  };
  const Case cases[] = {
      {edge - 1, 0, edge - 1, 0, true},      // both well before
      {edge, 499, edge, 499, true},          // just before the margin
      {edge, 500, edge - 1, 0, false},       // modified at the margin
      {edge - 1, 0, edge, 500, false},       // status changed at the margin
      {1000, 0, 1000, 0, false},             // during the read
      {2000, 0, 2000, 0, false},             // in the future (a clock set back)
  };
  for (const Case& c : cases) {
    FileIdentity id;
    id.mtime_s = c.mtime_s;
    id.mtime_ns = c.mtime_ns;
    id.ctime_s = c.ctime_s;
    id.ctime_ns = c.ctime_ns;
    EXPECT_EQ(tarsel::capi::settled(id, read_start), c.settled) << c.mtime_s << "." << c.mtime_ns << " "
                                                                  << c.ctime_s << "." << c.ctime_ns;
  }
}

TEST(KernelDigest, MissingFileNamesItself) {
  const tarsel::testing::ScratchDir dir("kernel_digest");
  const std::string path = (dir.path() / "absent.bsp").string();
  auto d = tarsel::capi::kernel_file_digest(path);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(),
            "I/O error: cannot open kernel file for hashing " + path + ": No such file or directory (os error 2)");
}

}  // namespace TARSEL_UNITY_ID
}  // namespace
