// The parts of provisioning that need no server: settings, time-outs, the
// copy loop, temporary files, and ensure_data_files against a closed
// loopback port (what is present is left alone; what is missing fails naming
// the file; a failed probe only warns) and its legacy link. The exchanges with
// a server are tested by test_provisioning.py over loopback HTTPS.
#include "testsupport/kernel_writer.hpp"
#include "testsupport/process_maps.hpp"
#include "trelline/download.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/file_meta.hpp"
#include "trelline/provisioning.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::library_mapped;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Nothing listens on port 1: every request is refused at once. The client
// takes proxies from the environment, and a proxy would carry even a
// loopback request off this machine: none is used.
DownloadSettings closed_port() {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  DownloadSettings s = DownloadSettings::public_servers();
  for (std::string& h : s.hosts) h = "https://127.0.0.1:1";
  return s;
}

class Scratch : public ::testing::Test {
 protected:
  tarsel::testing::ScratchDir scratch_{"download"};
  const fs::path& dir_ = scratch_.path();
};

TEST(DownloadSettings, EachServiceHasItsOwnHostAndIcgemAppendsTheModel) {
  DownloadSettings s;
  for (std::size_t i = 0; i < kDataServiceCount; ++i) s.hosts[i] = "https://s" + std::to_string(i);
  s.icgem_model = "model/EGM2008.gfc";
  std::vector<ManifestEntry> all = kernel_manifest();
  all.push_back(debias_table_manifest_entry_value());
  for (const ManifestEntry& e : all) {
    std::string want = "https://s" + std::to_string(static_cast<int>(e.service)) + e.path;
    if (e.service == DataService::IcgemGravityModels) want += "model/EGM2008.gfc";
    EXPECT_EQ(s.url_of(e), want) << e.name;
  }
  for (const std::string& h : DownloadSettings::public_servers().hosts) EXPECT_EQ(h.rfind("https://", 0), 0u) << h;
}

// An address beyond what the client can send is refused before any request
// with a text that says so; one just inside the limit goes out (and meets
// the closed port).
TEST(QueryBody, AnAddressTooLongToSendIsRefusedSayingSo) {
  const DownloadSettings settings = closed_port();
  const std::string base = "https://127.0.0.1:1";
  const std::string path = "/sbdb.api";
  const std::string prefix = "sstr=";
  const std::size_t limit = 8000000;  // libcurl's longest address
  const std::size_t fits = limit - base.size() - path.size() - 1 - prefix.size();
  struct Case {
    std::size_t designation_bytes;
    bool too_long;
  };
  for (const Case& c : {Case{8u << 20, true}, Case{fits + 1, true}, Case{fits, false}}) {
    QueryRequest request{base, path, {{"sstr", std::string(c.designation_bytes, 'A')}}, std::nullopt};
    const auto got = fetch_query_body(request, settings);
    ASSERT_FALSE(got.ok()) << c.designation_bytes;
    EXPECT_EQ(got.error().rfind("the request is too long", 0) == 0, c.too_long)
        << c.designation_bytes << ": " << got.error();
    EXPECT_EQ(got.error().find("HTTPS"), std::string::npos) << got.error();
  }
}

// libcurl and libarchive, with everything they pull in, would cost every
// process that only computes several megabytes of resident memory: neither
// is mapped until a request needs it. The check runs in a fresh process
// (the death test's threadsafe style starts the program again), since an
// earlier test of this program may already have made a request.
TEST(ClientLibrariesDeathTest, TheHttpClientIsOpenedByTheFirstRequestNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto opened_on_demand = [] {
    const bool before = library_mapped("libcurl.so") || library_mapped("libarchive.so");
    const QueryRequest request{"https://127.0.0.1:1", "/sbdb.api", {}, std::nullopt};
    const auto got = fetch_query_body(request, closed_port());
    const bool refused = !got.ok() && got.error().find("could not be loaded") == std::string::npos;
    const bool after = library_mapped("libcurl.so") && !library_mapped("libarchive.so");
    std::_Exit(!before && refused && after ? 0 : 1);
  };
  EXPECT_EXIT(opened_on_demand(), testing::ExitedWithCode(0), "");
}

TEST(DownloadSettings, TheWholeGetLimitGrowsWithThePreviousSize) {
  DownloadSettings s;
  s.get_total_base = milliseconds(30000);
  const struct {
    std::optional<std::uint64_t> previous;
    std::int64_t want_ms;
  } cases[] = {
      {std::nullopt, 30000 + 21600 * 1000},        // six hours without a size
      {0, 30000 + 120 * 1000},                     // never below 120 s
      {60 * 8192, 30000 + 120 * 1000},             // 2 * size / 8192 = 120 s exactly
      {1000 * 8192, 30000 + 2000 * 1000},          // 4096 bytes a second
      {(std::uint64_t{1} << 40), 30000 + (std::int64_t{1} << 28) * 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_total_timeout(s, c.previous).count(), c.want_ms) << (c.previous ? *c.previous : 0);
  }
  // The largest sizes saturate instead of wrapping to a short limit.
  const auto huge = get_total_timeout(s, std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(huge, get_total_timeout(s, std::uint64_t{1} << 40));
}

TEST_F(Scratch, CopyStreamCopiesEveryPieceAndStopsAtTheFirstFailure) {
  // 3.5 MB in pieces of changing size: more than one copy buffer, and pieces
  // that straddle the writer's 8192-byte buffer.
  std::string want;
  for (std::size_t i = 0; i < 3'500'000; ++i) want.push_back(static_cast<char>((i * 7919) % 251));
  std::size_t at = 0, call = 0;
  const ByteSource source = [&](unsigned char* bytes, std::size_t n) -> Result<std::size_t, IoError> {
    const std::size_t piece = std::min({n, want.size() - at, std::size_t{1} + (call++ * 104729) % 300000});
    std::memcpy(bytes, want.data() + at, piece);
    at += piece;
    return piece;
  };
  auto created = create_unique_file(dir_ / "copy.bin", ".tmp");
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  BufferedFileWriter out(created.value().fd);
  ASSERT_TRUE(copy_stream(source, out).ok());
  ASSERT_TRUE(out.finish().ok());
  std::ifstream in(created.value().path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);

  int reads = 0;
  const ByteSource failing = [&](unsigned char* bytes, std::size_t n) -> Result<std::size_t, IoError> {
    if (++reads == 3) return err(IoError::from_errno(ECONNRESET));
    std::memset(bytes, 'x', 10);
    return std::size_t{10};
  };
  BufferedFileWriter second(::open((dir_ / "second").c_str(), O_WRONLY | O_CREAT, 0644));
  auto r = copy_stream(failing, second);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IoError::from_errno(ECONNRESET));
  EXPECT_EQ(reads, 3);
}

TEST(BufferedFileWriter, AFullDeviceFailsTheWriteOrTheFinish) {
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  BufferedFileWriter out(fd);
  const std::string bytes(20000, 'x');  // more than the buffer: written through at once
  auto w = out.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), IoError::from_errno(ENOSPC));

  BufferedFileWriter small(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(small.write(reinterpret_cast<const unsigned char*>("abc"), 3).ok());  // still buffered
  auto f = small.finish();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), IoError::from_errno(ENOSPC));
}

// Backdates a file (not a link's target) by `age`.
void backdate(const fs::path& p, std::chrono::seconds age) {
  const struct timespec when[2] = {{::time(nullptr) - age.count(), 0}, {::time(nullptr) - age.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The twins of a target that interrupted writes left behind go when the
// target is next written, by any writer that names its twins this way (a
// download, an extraction, a replaced result file). Every other name stays:
// the twins of another target that shares the stem, a user's own ".tmp"
// files, links, folders, twins that changed within the minute, and twins
// whose writer still holds them.
TEST_F(Scratch, StaleTwinsOfTheTargetGoWhenItIsNextWritten) {
  constexpr std::chrono::seconds kOld{120}, kFresh{10};  // either side of the minute, far from its edge
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool removed_by_tmp;          // writing de440.bsp with ".tmp"
    bool removed_by_extract_tmp;  // with ".extract.tmp"
  } files[] = {
      {"de440.bsp.tarsel-twin0.tmp", kOld, true, false},
      {"de440.bsp.tarsel-twin3.tmp", kOld, true, false},  // below a free slot
      {"de440.bsp.tarsel-twin0.extract.tmp", kOld, false, true},
      {"de440.bsp.tarsel-twin1.tmp", kFresh, false, false},
      {"de440.bsp.tarsel-twin1.extract.tmp", kFresh, false, false},
      {"de440.bsp", kOld, false, false},
      {"de440.tmp", kOld, false, false},
      {"de440.0123456789ab.tmp", kOld, false, false},  // shaped like a date-stamped copy of a user's
      {"de440.202612180830.tmp", kOld, false, false},
      {"de440.tmp.tarsel-twin0.tmp", kOld, false, false},  // the twin of de440.tmp
      {"de441.bsp.tarsel-twin0.tmp", kOld, false, false},
      {"xde440.bsp.tarsel-twin0.tmp", kOld, false, false},
      {"de440.bsp.tarsel-twin0.tmp.tmp", kOld, false, false},
      {"de440.bsp.tarsel-twinx.tmp", kOld, false, false},
  };
  for (const char* suffix : {".tmp", ".extract.tmp"}) {
    SCOPED_TRACE(suffix);
    const bool extract = std::string(suffix) == ".extract.tmp";
    for (const auto& f : files) {
      std::ofstream(dir_ / f.name) << "partial";
      backdate(dir_ / f.name, f.age);
    }
    // A link and a folder in slots of the pattern, and the link's old target.
    const std::string link = std::string("de440.bsp.tarsel-twin2") + suffix;
    const std::string folder = std::string("de440.bsp.tarsel-twin4") + suffix;
    std::ofstream(dir_ / "elsewhere") << "keep";
    backdate(dir_ / "elsewhere", kOld);
    fs::create_symlink(dir_ / "elsewhere", dir_ / link);
    backdate(dir_ / link, kOld);
    fs::create_directory(dir_ / folder);
    backdate(dir_ / folder, kOld);

    auto created = create_unique_file(dir_ / "de440.bsp", suffix);
    ASSERT_TRUE(created.ok());
    ::close(created.value().fd);
    // The first slot, freed from its leftover, is reused.
    EXPECT_EQ(created.value().path, dir_ / (std::string("de440.bsp.tarsel-twin0") + suffix));
    for (const auto& f : files) {
      const bool removed = extract ? f.removed_by_extract_tmp : f.removed_by_tmp;
      if (dir_ / f.name == created.value().path) continue;
      EXPECT_EQ(fs::exists(dir_ / f.name), !removed) << f.name;
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / link));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "elsewhere"));
    EXPECT_TRUE(fs::is_directory(dir_ / folder));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A twin whose writer still holds it is never a leftover, however long the
// writer has been quiet; once the writer lets go it is.
TEST_F(Scratch, ALockedTwinIsAliveAtAnyAge) {
  auto live = create_unique_file(dir_ / "orbits.parquet", ".tmp");
  ASSERT_TRUE(live.ok());
  ::close(live.value().fd);  // the lock outlives the writer's descriptor
  backdate(live.value().path, std::chrono::seconds{3600});
  EXPECT_FALSE(remove_stale_twin(live.value().path));
  auto second = create_unique_file(dir_ / "orbits.parquet", ".tmp");
  ASSERT_TRUE(second.ok());
  ::close(second.value().fd);
  EXPECT_TRUE(fs::exists(live.value().path));
  EXPECT_NE(second.value().path, live.value().path);

  live.value().lock.release();
  EXPECT_TRUE(remove_stale_twin(live.value().path));
  EXPECT_FALSE(fs::exists(live.value().path));
}

TEST_F(Scratch, TemporaryFilesAreNewAndEndInTmp) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  auto a = create_unique_file(dir_ / "de440.bsp", ".tmp");
  auto b = create_unique_file(dir_ / "de440.bsp", ".tmp");
  ASSERT_TRUE(a.ok() && b.ok());
  ::close(a.value().fd);
  ::close(b.value().fd);
  EXPECT_NE(a.value().path, b.value().path);
  for (const fs::path& p : {a.value().path, b.value().path}) {
    const std::string n = p.filename().string();
    EXPECT_EQ(n.rfind("de440.bsp.", 0), 0u) << n;
    EXPECT_TRUE(n.ends_with(".tmp")) << n;
    // A glob of the data file's role never takes it.
    EXPECT_FALSE(newest_glob_match(dir_, "de440*.bsp")) << n;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
  auto missing = create_unique_file(dir_ / "absent" / "x.bsp", ".tmp");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));
}

// Sets and restores the variables provisioning reads.
class Environment {
 public:
  Environment() {
    for (const char* name : {"TARSEL_DATA_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class Ensure : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    env_.set("HOME", dir_ / "home");
    env_.set("XDG_CACHE_HOME", dir_ / "cache");
    data_ = dir_ / "data";
    manager_ = DataManager{data_, {}};
    debias_table_manifest_entry(manager_);
  }
  // Every file of the Standard tier, as placeholders: provisioning reads
  // none of them.
  void fill() {
    fs::create_directories(data_);
    for (const ManifestEntry& e : kernel_manifest()) {
      if (e.needed_at(2)) std::ofstream(data_ / e.name) << e.name;
    }
    std::ofstream(data_ / "bias.dat") << "bias";
  }
  Result<KernelPaths, DataManagerError> ensure(std::string& printed) {
    ::testing::internal::CaptureStderr();
    auto r = ensure_data_files(manager_, 2, closed_port());
    printed = ::testing::internal::GetCapturedStderr();
    return r;
  }
  Environment env_;
  fs::path data_;
  DataManager manager_;
};

TEST_F(Ensure, APresentDirectoryWithoutSidecarsTouchesNoServer) {
  fill();
  std::string printed;
  auto r = ensure(printed);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(r.value().planetary_spk, data_ / "de440.bsp");
  // The Full tier's files are not wanted at the Standard tier.
  EXPECT_FALSE(fs::exists(data_ / "EGM2008.gfc"));
}

TEST_F(Ensure, AMissingFileFailsNamingItAndLaterFilesAreNotAttempted) {
  fill();
  fs::remove(data_ / "gm_de440.tpc");
  fs::remove(data_ / "sb441-n16.bsp");
  std::string printed;
  auto r = ensure(printed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DataManagerError::Kind::Http);
  const std::string text = r.error().to_string();
  EXPECT_EQ(text.rfind("HTTP error: GET https://127.0.0.1:1/pub/naif/generic_kernels/pck/gm_de440.tpc: ", 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with(" (file: " + (data_ / "gm_de440.tpc").string() + ")")) << text;
  EXPECT_EQ(r.error().file(), (data_ / "gm_de440.tpc").string());
  EXPECT_EQ(printed, "Downloading gm_de440.tpc...\n");
  for (const auto& e : fs::directory_iterator(data_)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST_F(Ensure, AFailedProbeWarnsAndKeepsTheFile) {
  fill();
  FileMeta meta;
  meta.url = "https://127.0.0.1:1/Extended_Files/obscodes_extended.json.gz";
  meta.content_length = 10;
  meta.md5 = "00000000000000000000000000000000";
  std::ofstream(sidecar_path(data_ / "obscodes_extended.json")) << meta.write();
  std::string printed;
  auto r = ensure(printed);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::string head = "Warning: staleness check failed for obscodes_extended.json: HTTP error: HEAD "
                           "https://127.0.0.1:1/Extended_Files/obscodes_extended.json.gz: ";
  EXPECT_EQ(printed.rfind(head, 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

TEST_F(Ensure, ADirectoryThatCannotBeCreatedOrInspectedIsNamed) {
  std::ofstream(dir_ / "file") << "x";
  const struct {
    fs::path dir;
    std::string reason;
  } cases[] = {
      // Absent, and sysfs takes no new directory (EPERM for root, EACCES
      // for anyone else).
      {"/sys/tarsel-absent/data", "could not be created: "},
      // Not absent but unreachable: checked, not created.
      {dir_ / "file" / "data", "could not be inspected: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    manager_.data_dir = c.dir;
    std::string printed;
    auto r = ensure(printed);
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with("data directory " + c.dir.string() + " " + c.reason)) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;  // the system's text and its code
  }
}

TEST_F(Ensure, TheLegacyLinkFollowsOnlyTheDefaultDirectory) {
  fill();
  const fs::path link = dir_ / "cache" / "tarsel" / "data";
  std::string printed;

  // A directory the caller names is not the default: no link.
  ASSERT_TRUE(ensure(printed).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // The default directory gets one, and a link elsewhere is moved to it.
  env_.set("TARSEL_DATA_DIR", data_);
  ASSERT_TRUE(ensure(printed).ok());
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), data_);
  fs::create_directories(dir_ / "elsewhere");
  fs::remove(link);
  fs::create_directory_symlink(dir_ / "elsewhere", link);
  ASSERT_TRUE(ensure(printed).ok());
  EXPECT_EQ(fs::read_symlink(link), data_);

  // A real directory there is left alone.
  fs::remove(link);
  fs::create_directories(link);
  ASSERT_TRUE(ensure(printed).ok());
  EXPECT_FALSE(fs::is_symlink(link));

  // The default directory at the legacy location itself: no link is made.
  fs::remove_all(link);
  manager_.data_dir = link;
  env_.set("TARSEL_DATA_DIR", link);
  data_ = link;
  fill();
  ASSERT_TRUE(ensure(printed).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(printed, "");
}

}}  // namespace
}  // namespace trelline
