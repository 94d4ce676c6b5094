// Opening input files: every reader refuses what is not a regular file
// without blocking or reading on for ever, follows links to regular files,
// and refuses a text file larger than its cap, whether its size shows at the
// open or only while it is read.
#include "testsupport/kernel_writer.hpp"
#include "trelline/regular_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/dynamics/forces/gravity/icgem.hpp"
#include "trelline/dynamics/forces/gravity/pds_sha.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/text/lines.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

// A scratch folder of its own, removed with its content.
struct TempDir : tarsel::testing::ScratchDir {
  TempDir() : ScratchDir("regular") {}
};

// Every reader that opens a file by path, and the text of its failure.
struct Reader {
  const char* name;
  std::function<std::string(const std::string&)> error_of;  // empty on success
};

template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string() : r.error().to_string();
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> list = {
      {"line reader", [](const std::string& p) { return error_text(text::LineReader::open(p)); }},
      {"whole file", [](const std::string& p) { return error_text(read_regular_file(p, kObservatoryCodesMaxBytes)); }},
      {"DAF", [](const std::string& p) { return error_text(DafFile::open_path(p)); }},
      {"text PCK", [](const std::string& p) { return error_text(TextPck::load(p)); }},
      {"ICGEM", [](const std::string& p) { return error_text(IcgemFile::read(p)); }},
      {"SHADR", [](const std::string& p) { return error_text(PdsShaFile::read(p)); }},
      {"observatory codes", [](const std::string& p) { return error_text(ObservatoryRegistry::load(p)); }},
  };
  return list;
}

TEST(RegularFile, EveryReaderRefusesWhatIsNotARegularFile) {
  TempDir dir;
  // A FIFO without a writer: a blocking open() would wait for one for ever.
  const std::string fifo = (dir.path() / "kernel.bsp").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A link to an endless device: a reader would never see its end.
  const std::string zero = (dir.path() / "gm.tpc").string();
  fs::create_symlink("/dev/zero", zero);
  const struct {
    std::string path;
    std::string refusal;
  } files[] = {
      {fifo, fifo + " is not a regular file (it is a FIFO)"},
      {zero, zero + " is not a regular file (it is a character device)"},
  };
  for (const Reader& r : readers()) {
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(r.name) + ": " + f.path);
      const std::string e = r.error_of(f.path);
      // Each reader puts its own prefix before the I/O error.
      ASSERT_GE(e.size(), f.refusal.size()) << e;
      EXPECT_EQ(e.substr(e.size() - f.refusal.size()), f.refusal);
    }
  }
}

TEST(RegularFile, LinksToRegularFilesReadAsTheFile) {
  TempDir dir;
  const std::string target = dir.write("real.tpc", "KPL/PCK\n\\begindata\nBODY399_GM = ( 398600.435436 )\n");
  const std::string link = (dir.path() / "gm_de440.tpc").string();
  fs::create_symlink(target, link);
  const auto gms = TextPck::load(link);
  ASSERT_TRUE(gms.ok()) << gms.error().to_string();
  EXPECT_EQ(gms->at(399), 398600.435436);
  const auto whole = read_regular_file(link, kTextPckMaxBytes);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(whole->substr(0, 7), "KPL/PCK");
}

// The open is non-blocking only until the kind of file is known: a reader of
// a slow file system must wait for its bytes rather than see EAGAIN.
TEST(RegularFile, TheDescriptorReadsBlockingAndClosesOnExec) {
  TempDir dir;
  const std::string p = dir.write("a.txt", "12345");
  auto f = open_regular_file(p);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(::fcntl(f->fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(f->fd);
  // Failures of the open itself keep the system's error.
  const auto missing = open_regular_file((dir.path() / "absent").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  const auto directory = open_regular_file(dir.path().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().os_code(), EISDIR);
}

TEST(RegularFile, TextFilesAboveTheirCapAreRefused) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 20;
  TempDir dir;
  const std::string at_cap = dir.write("at_cap.txt", std::string(kCap, 'x'));
  const std::string over = dir.write("over.txt", std::string(kCap + 1, 'x'));
  const std::string refusal = over + " exceeds the 1 MiB size cap for a file of its kind";

  const auto whole = read_regular_file(at_cap, kCap);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(whole->size(), kCap);
  const auto whole_over = read_regular_file(over, kCap);
  ASSERT_FALSE(whole_over.ok());
  EXPECT_EQ(whole_over.error().to_string(), refusal);

  auto lines = text::LineReader::open(at_cap, kCap);
  ASSERT_TRUE(lines.ok()) << lines.error().to_string();
  std::string line;
  const auto got = lines->next(line);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(line.size(), kCap);
  const auto lines_over = text::LineReader::open(over, kCap);
  ASSERT_FALSE(lines_over.ok());
  EXPECT_EQ(lines_over.error().to_string(), refusal);
}

// A file that grows past the cap after the open (a log being written, or a
// file system that reports no size) is refused at the read that passes it.
TEST(RegularFile, ALineReaderStopsAtTheCapWhileReading) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 20;
  TempDir dir;
  const std::string p = dir.write("growing.txt", "first line\n");
  auto lines = text::LineReader::open(p, kCap);
  ASSERT_TRUE(lines.ok()) << lines.error().to_string();
  {
    std::ofstream grow(p, std::ios::binary | std::ios::app);
    const std::string row(99, 'y');
    for (std::uint64_t n = 0; n <= kCap / 100; ++n) grow << row << '\n';
  }
  std::string line;
  std::size_t read = 0;
  for (;;) {
    const auto got = lines->next(line);
    if (!got.ok()) {
      EXPECT_EQ(got.error().to_string(), p + " exceeds the 1 MiB size cap for a file of its kind");
      break;
    }
    ASSERT_TRUE(got.value()) << "the whole grown file was read past its cap";
    ++read;
  }
  // Every whole line below the cap came through first.
  EXPECT_GE(read, (kCap - 8192) / 100);
  // The failure stays: a later call does not resume past the cap.
  EXPECT_FALSE(lines->next(line).ok());
}

}}  // namespace
}  // namespace trelline
