// The query response cache: hits and misses, the file names of keys and
// services (kept apart, kept inside the cache directory), the exact text of
// an entry, the forms an entry is read in, and whole files under concurrent
// writers.
#include "testsupport/kernel_writer.hpp"
#include "trelline/response_cache.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// A scratch folder of its own, removed with its content.
struct TempDir : tarsel::testing::ScratchDir {
  TempDir() : ScratchDir("cache") {}
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Every regular file below `root`, relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

TEST(ResponseCache, HitAfterStoreMissBefore) {
  TempDir tmp;
  const auto cache = ResponseCache::open(tmp.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
  EXPECT_EQ(cache.load("sbdb", "433"), std::nullopt);

  const json response = {{"object", {{"fullname", "433 Eros (A898 PA)"}, {"kind", "an"}}},
                         {"orbit", {{"elements", {1.458, 0.2228, 10.83}}, {"epoch", 2460600.5}}},
                         {"signature", {{"version", "1.3"}}},
                         {"note", "\xc3\xa9\n\"\\"}};
  cache.store("sbdb", "433", response);
  EXPECT_EQ(cache.load("sbdb", "433"), response);
  EXPECT_EQ(cache.load("sbdb", "434"), std::nullopt);
  EXPECT_EQ(cache.load("horizons", "433"), std::nullopt);

  // A second store replaces the entry and leaves no temporary behind.
  cache.store("sbdb", "433", json::array({1, 2}));
  EXPECT_EQ(cache.load("sbdb", "433"), json::array({1, 2}));
  EXPECT_EQ(files_below(tmp.path() / "a"), std::set<std::string>{"b/sbdb/433.json"});
}

TEST(ResponseCache, ExactTextOfAnEntry) {
  TempDir tmp;
  const auto cache = ResponseCache::open(tmp.path());
  // Members arrive b, a, c; they are written in byte order, upper case
  // before lower case.
  const json response = json::parse(R"({"b": 1, "a": [1, 2.5, {"z": null, "y": "\u00e9\n"}], "c": {}, "B": []})");
  cache.store("horizons", "499", response);
  EXPECT_EQ(slurp(tmp.path() / "horizons" / "499.json"),
            "{\n"
            "  \"key\": \"499\",\n"
            "  \"response\": {\n"
            "    \"B\": [],\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      {\n"
            "        \"y\": \"\xc3\xa9\\n\",\n"
            "        \"z\": null\n"
            "      }\n"
            "    ],\n"
            "    \"b\": 1,\n"
            "    \"c\": {}\n"
            "  }\n"
            "}");
}

TEST(ResponseCache, FileNames) {
  // Hashes checked with Python: hashlib.sha256(key.encode()).hexdigest()[:16].
  struct Case {
    std::string text;
    std::string name;
  };
  const std::string a100(100, 'a');
  const std::string a101(101, 'a');
  const Case cases[] = {
      {"433", "433"},
      {"2024_AA-1.x", "2024_AA-1.x"},
      {a100, a100},
      {a101, std::string(64, 'a') + "-9d0793397991b57a"},
      {"a b/c|d", "a_b_c_d-32a251bd19180c83"},
      {"x y", "x_y-887fcea6a80333c6"},
      {"x/y", "x_y-bd3c9047d6816c31"},
      {"\xc3\xa9", "_-4a99557e4033c353"},  // one '_' for the two-byte character
      {"", "-e3b0c44298fc1c14"},
      {".", ".-cdb4ee2aea69cc6a"},
      {"..", "..-5ec1f7e700f37c3d"},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_name(c.text), c.name) << c.text;

  // A plain text shaped like a hashed name is hashed in turn, so it cannot
  // take the file of the text it imitates.
  EXPECT_NE(cache_name("x_y-887fcea6a80333c6"), "x_y-887fcea6a80333c6");
  EXPECT_EQ(cache_name("x_y-887fcea6a80333c"), "x_y-887fcea6a80333c");  // 15 digits: plain
  EXPECT_EQ(cache_name("x_y-887FCEA6A80333C6"), "x_y-887FCEA6A80333C6");  // upper case: plain

  TempDir tmp;
  const auto cache = ResponseCache::open(tmp.path());
  EXPECT_EQ(cache.entry_path("sbdb", "433"), tmp.path() / "sbdb" / "433.json");
  EXPECT_EQ(cache.entry_path("JPL sb_radar", "a b/c|d"),
            tmp.path() / "JPL_sb_radar-95575058f4f981b1" / "a_b_c_d-32a251bd19180c83.json");
}

TEST(ResponseCache, KeysAndServicesKeptApart) {
  TempDir tmp;
  const auto cache = ResponseCache::open(tmp.path());
  // Two services asked the same key; keys that sanitise alike; a plain key
  // shaped like the hashed name of another.
  const std::pair<std::string, std::string> requests[] = {
      {"sbdb", "433"}, {"horizons", "433"}, {"sbdb", "x y"}, {"sbdb", "x/y"}, {"sbdb", "x_y"},
      {"sbdb", cache_name("x y")}, {"a b", "k"}, {"a/b", "k"},
  };
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    cache.store(requests[i].first, requests[i].second, json{{"i", i}});
  }
  std::set<fs::path> paths;
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    const auto& [service, key] = requests[i];
    EXPECT_EQ(cache.load(service, key), json({{"i", i}})) << service << " " << key;
    paths.insert(cache.entry_path(service, key));
  }
  EXPECT_EQ(paths.size(), std::size(requests));
}

TEST(ResponseCache, NamesStayInsideTheCacheDirectory) {
  TempDir tmp;
  const fs::path root = tmp.path() / "cache";
  const auto cache = ResponseCache::open(root);
  const std::string texts[] = {"..", ".", "", "../..", "../escape", "/etc/passwd", "a/../../b", "./x", "..\\x"};
  std::size_t stored = 0;
  for (const std::string& service : texts) {
    for (const std::string& key : texts) {
      const fs::path p = cache.entry_path(service, key);
      EXPECT_EQ(p.parent_path().parent_path(), root) << service << " " << key;
      EXPECT_NE(p.filename(), "..");
      EXPECT_NE(p.parent_path().filename(), "..");
      EXPECT_NE(p.parent_path().filename(), ".");
      cache.store(service, key, json{{"service", service}, {"key", key}});
      ++stored;
    }
  }
  // Every entry landed as its own file below the cache directory, and
  // nothing beside it.
  EXPECT_EQ(files_below(tmp.path()).size(), stored);
  for (const auto& f : files_below(tmp.path())) EXPECT_EQ(f.rfind("cache/", 0), 0u) << f;
  for (const std::string& service : texts) {
    for (const std::string& key : texts) {
      EXPECT_EQ(cache.load(service, key), json({{"service", service}, {"key", key}})) << service << " " << key;
    }
  }
}

TEST(ResponseCache, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<json> expected;
  };
  const json object = {{"a", 1}};
  const Case cases[] = {
      {"as written", "{\n  \"key\": \"k\",\n  \"response\": {\"a\": 1}\n}", object},
      {"members in the other order", R"({"response": {"a": 1}, "key": "k"})", object},
      {"other members skipped", R"({"x": [1], "key": "k", "y": {"key": "z"}, "response": {"a": 1}})", object},
      {"white space around", " \t\r\n{\"key\":\"k\",\"response\":{\"a\":1}} \n", object},
      {"two-element array", R"(["k", {"a": 1}])", object},
      {"any response value", R"({"key": "k", "response": null})", json(nullptr)},
      {"another key", R"({"key": "other", "response": {"a": 1}})", std::nullopt},
      {"a key that sanitises alike", R"({"key": "k ", "response": {"a": 1}})", std::nullopt},
      {"one-element array", R"(["k"])", std::nullopt},
      {"three-element array", R"(["k", {"a": 1}, 3])", std::nullopt},
      {"array in the wrong order", R"([{"a": 1}, "k"])", std::nullopt},
      {"key only", R"({"key": "k"})", std::nullopt},
      {"response only", R"({"response": {"a": 1}})", std::nullopt},
      {"key twice", R"({"key": "k", "key": "k", "response": {"a": 1}})", std::nullopt},
      {"response twice", R"({"key": "k", "response": {"a": 1}, "response": {"a": 1}})", std::nullopt},
      {"key not a string", R"({"key": 5, "response": {"a": 1}})", std::nullopt},
      {"text after the value", R"({"key": "k", "response": {"a": 1}} x)", std::nullopt},
      {"truncated", R"({"key": "k", "response": {"a": )", std::nullopt},
      {"empty", "", std::nullopt},
      {"a byte-order mark first", "\xef\xbb\xbf[\"k\", {\"a\": 1}]", std::nullopt},
      {"not UTF-8", "{\"key\": \"k\", \"response\": \"\xff\"}", std::nullopt},
      {"a bare string", R"("k")", std::nullopt},
  };
  TempDir tmp;
  const auto cache = ResponseCache::open(tmp.path());
  const fs::path p = cache.entry_path("s", "k");
  for (const Case& c : cases) {
    put(p, c.text);
    EXPECT_EQ(cache.load("s", "k"), c.expected) << c.what;
    // A miss leaves the file as it was.
    EXPECT_EQ(slurp(p), c.text) << c.what;
  }
  // A directory or a FIFO where the entry should be is a miss.
  fs::remove(p);
  fs::create_directory(p);
  EXPECT_EQ(cache.load("s", "k"), std::nullopt);
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(cache.load("s", "k"), std::nullopt);
}

TEST(ResponseCache, FailuresToWriteAreQuietAndLeaveNoTemporary) {
  TempDir tmp;
  // A cache whose directory cannot exist: its parent is a regular file.
  put(tmp.path() / "file", "x");
  const auto blocked = ResponseCache::open(tmp.path() / "file" / "cache");
  blocked.store("s", "k", json{{"a", 1}});
  EXPECT_EQ(blocked.load("s", "k"), std::nullopt);
  EXPECT_EQ(files_below(tmp.path()), std::set<std::string>{"file"});

  // The rename fails when a non-empty directory sits where the entry goes;
  // the temporary written before it is removed.
  const auto cache = ResponseCache::open(tmp.path() / "c");
  const fs::path entry = cache.entry_path("s", "k");
  put(entry / "inside", "");
  cache.store("s", "k", json{{"a", 1}});
  EXPECT_EQ(files_below(tmp.path() / "c"), std::set<std::string>{"s/k.json/inside"});

  // A key that is not UTF-8 cannot be written as JSON: nothing is stored.
  cache.store("s", "\xff", json{{"a", 1}});
  EXPECT_EQ(cache.load("s", "\xff"), std::nullopt);
  EXPECT_EQ(files_below(tmp.path() / "c"), std::set<std::string>{"s/k.json/inside"});

  // A read-only service folder (unless the tests run as root, who may
  // write anyway).
  if (::geteuid() != 0) {
    cache.store("ro", "k", json(1));
    fs::permissions(tmp.path() / "c" / "ro", fs::perms::owner_write, fs::perm_options::remove);
    cache.store("ro", "k", json(2));
    EXPECT_EQ(cache.load("ro", "k"), json(1));
    fs::permissions(tmp.path() / "c" / "ro", fs::perms::owner_write, fs::perm_options::add);
  }
}

// Backdates a file (not a link's target) by `age`.
void age_by(const fs::path& p, std::chrono::seconds age) {
  const struct timespec when[2] = {{::time(nullptr) - age.count(), 0}, {::time(nullptr) - age.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The temporary twins that killed writers left: storing an entry removes
// those of that entry, and nothing else of the directory, which other
// programs may share: opening the cache removes nothing, other entries'
// twins wait for their own entry, and files of other tools' shapes stay
// however old they are.
TEST(ResponseCache, StaleTwinsOfKilledWritersAreRemoved) {
  TempDir tmp;
  const fs::path root = tmp.path() / "c";
  const fs::path s = root / "s";
  constexpr std::chrono::seconds kOld{120}, kFresh{10};  // either side of the minute, far from its edge
  const struct {
    fs::path path;
    std::chrono::seconds age;
    bool removed_by_storing_k;
  } files[] = {
      {s / "k.json.tarsel-twin0.tmp", kOld, true},
      {s / "k.json.tarsel-twin2.tmp", kOld, true},
      {s / "k.json.tarsel-twin1.tmp", kFresh, false},  // a writer that has just started
      {s / "j.json.tarsel-twin0.tmp", kOld, false},    // another entry's
      {s / "k.json", kOld, false},                     // the entry itself
      {s / "k.json.tmp", kOld, false},
      {s / "k.json.1234.0123456789abcdef.tmp", kOld, false},  // another tool's
      {s / "other.json.7.fedcba9876543210.tmp", kOld, false},
      {root / "x.json.5.0123456789abcdef.tmp", kOld, false},
      {root / "tool" / "y.json.5.0123456789abcdef.tmp", kOld, false},
  };
  for (const auto& f : files) {
    put(f.path, "{");
    age_by(f.path, f.age);
  }
  const auto cache = ResponseCache::open(root);
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f.path)) << f.path;

  cache.store("s", "k", json{{"a", 1}});
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed_by_storing_k) << f.path;
  EXPECT_EQ(cache.load("s", "k"), (json{{"a", 1}}));
}

TEST(ResponseCache, ConcurrentWritersLeaveWholeEntries) {
  // Writers replace one entry over and over while a reader loads it: every
  // load after the first store is a hit holding one writer's whole
  // response. Writing the entry in place would let the reader meet a cut
  // file, that is a miss.
  TempDir tmp;
  const auto cache = ResponseCache::open(tmp.path());
  constexpr int kWriters = 3;
  constexpr int kStores = 30;
  std::vector<json> responses;
  for (int w = 0; w < kWriters; ++w) {
    json rows = json::array();
    for (int i = 0; i < 4000; ++i) rows.push_back({{"writer", w}, {"row", i}, {"text", std::string(20, 'a' + w)}});
    responses.push_back(json{{"rows", rows}});
  }
  cache.store("s", "k", responses[0]);
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kStores; ++i) cache.store("s", "k", responses[w]);
      --running;
    });
  }
  int loads = 0, misses = 0, foreign = 0;
  while (running > 0 || loads == 0) {
    const auto hit = cache.load("s", "k");
    ++loads;
    if (!hit) {
      ++misses;
    } else if (std::find(responses.begin(), responses.end(), *hit) == responses.end()) {
      ++foreign;
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(misses, 0) << loads << " loads";
  EXPECT_EQ(foreign, 0) << loads << " loads";
  EXPECT_EQ(files_below(tmp.path()), std::set<std::string>{"s/k.json"});
}

}}  // namespace
}  // namespace trelline
