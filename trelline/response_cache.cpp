#include "trelline/response_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "trelline/crypto.hpp"
#include "trelline/regular_file.hpp"
#include "trelline/stale_twins.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using nlohmann::json;

// The longest text used as a name unchanged, and the sanitised prefix kept
// in front of a hash: with ".json" and a temporary's suffix, names stay well
// below the 255 bytes a file name may have.
constexpr std::size_t kPlainNameMaxBytes = 100;
constexpr std::size_t kHashedPrefixBytes = 64;
constexpr std::size_t kHashHexDigits = 16;

// Responses run to a few megabytes (a long observer table); a file far
// larger is not an entry this cache wrote, and parsing it would cost
// several times its size in memory.
constexpr std::uint64_t kEntryMaxBytes = std::uint64_t{256} << 20;

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every kept ASCII character as it is, every other character (one UTF-8
// sequence, or one byte that starts none) as '_'.
std::string sanitise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (is_kept(text[i])) {
      out += text[i++];
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = text::decode_utf8_at(text, i, cp);
    i += n > 0 ? n : 1;
    out += '_';
  }
  return out;
}

// Whether a name has the shape of a hashed one: '-' and 16 hex digits last.
bool looks_hashed(std::string_view name) {
  if (name.size() < kHashHexDigits + 1 || name[name.size() - kHashHexDigits - 1] != '-') return false;
  for (std::size_t i = name.size() - kHashHexDigits; i < name.size(); ++i) {
    if (!is_lower_hex(name[i])) return false;
  }
  return true;
}

// Two lower-case hex digits per byte.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex_prefix(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  crypto().sha256_once(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(digest, kHashHexDigits / 2);
}

// The response of a cache file for `key`, or nothing when the file does not
// read as an entry or holds another key.
std::optional<json> parse_entry(const std::string& bytes, std::string_view key) {
  // The reader keeps the last of two equal member names; counting the
  // top-level members on the way refuses an entry that gives one twice.
  int keys = 0, responses = 0;
  const auto count = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (name == "key") ++keys;
      if (name == "response") ++responses;
    }
    return true;
  };
  // The JSON reader would skip a byte-order mark; an entry has none.
  if (bytes.starts_with("\xef\xbb\xbf")) return std::nullopt;
  json doc = json::parse(bytes, count, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  const json* stored_key = nullptr;
  json* response = nullptr;
  if (doc.is_object()) {
    if (keys != 1 || responses != 1) return std::nullopt;
    stored_key = &doc["key"];
    response = &doc["response"];
  } else if (doc.is_array() && doc.size() == 2) {
    stored_key = &doc[0];
    response = &doc[1];
  } else {
    return std::nullopt;
  }
  if (!stored_key->is_string() || stored_key->get_ref<const std::string&>() != key) return std::nullopt;
  return std::move(*response);
}

// Writes all of `bytes` to `fd`.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A temporary file beside `target`, created exclusively so that no other
// writer shares it: "<target name>.<pid>.<16 hex digits>.tmp". Its
// descriptor, or -1.
int create_temporary(const std::filesystem::path& target, std::filesystem::path& temporary) {
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The clock and a per-process counter make a name already taken (a
    // crashed writer's leftover, a process of the same id in another
    // container) unlikely; the exclusive create makes it harmless.
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const std::uint64_t tag = (now * 0x9e3779b97f4a7c15u) ^ (counter.fetch_add(1) + 1);
    unsigned char tag_bytes[8];
    for (int i = 0; i < 8; ++i) tag_bytes[i] = static_cast<unsigned char>(tag >> (56 - 8 * i));
    temporary = target;
    temporary += text::format(".{}.{}.tmp", static_cast<long>(::getpid()), hex(tag_bytes, 8));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A temporary twin of the entry named `entry` (any entry when empty), as
// create_temporary names them: "<entry>.<pid>.<16 hex digits>.tmp", the
// entry itself a ".json" name.
bool is_entry_twin(std::string_view name, std::string_view entry) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t tag_digits = 16;
  if (!name.ends_with(suffix) || name.size() < suffix.size() + tag_digits + 2) return false;
  const std::string_view tag = name.substr(name.size() - suffix.size() - tag_digits, tag_digits);
  if (!std::all_of(tag.begin(), tag.end(), is_lower_hex)) return false;
  std::string_view rest = name.substr(0, name.size() - suffix.size() - tag_digits);  // "<entry>.<pid>."
  if (!rest.ends_with('.')) return false;
  rest.remove_suffix(1);
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view pid = rest.substr(dot + 1);
  if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const std::string_view owner = rest.substr(0, dot);
  return entry.empty() ? owner.ends_with(".json") && owner.size() > 5 : owner == entry;
}

}  // namespace

std::string cache_name(std::string_view text) {
  std::string name = sanitise(text);
  const bool plain = name == text && text.size() <= kPlainNameMaxBytes && text != "" && text != "." &&
                     text != ".." && !looks_hashed(text);
  if (plain) return name;
  if (name.size() > kHashedPrefixBytes) name.resize(kHashedPrefixBytes);
  return name + "-" + sha256_hex_prefix(text);
}

ResponseCache ResponseCache::open(std::filesystem::path dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  // The twins of entries whose writers were killed: one level of service
  // folders, each of entries.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    sweep_stale_twins(it->path(), [](std::string_view name) { return is_entry_twin(name, {}); });
  }
  return ResponseCache(std::move(dir));
}

std::filesystem::path ResponseCache::entry_path(std::string_view service, std::string_view key) const {
  return dir_ / cache_name(service) / (cache_name(key) + ".json");
}

std::optional<json> ResponseCache::load(std::string_view service, std::string_view key) const {
  auto bytes = read_regular_file(entry_path(service, key).string(), kEntryMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  // NOTE: an entry that makes the JSON library throw (a nesting it cannot
  // hold) is a miss like any other unreadable file.
  try {
    return parse_entry(*bytes, key);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void ResponseCache::store(std::string_view service, std::string_view key, const json& response) const {
  std::string bytes;
  try {
    // The document's own member order is ascending byte order, and "key"
    // sorts before "response".
    const json entry = {{"key", std::string(key)}, {"response", response}};
    bytes = entry.dump(2);
  } catch (const json::exception&) {
    return;  // a string that is not UTF-8 cannot be written as JSON
  }
  const std::filesystem::path target = entry_path(service, key);
  std::error_code ignored;
  std::filesystem::create_directories(target.parent_path(), ignored);
  const std::string entry = target.filename().string();
  sweep_stale_twins(target.parent_path(), [&](std::string_view name) { return is_entry_twin(name, entry); });
  std::filesystem::path temporary;
  const int fd = create_temporary(target, temporary);
  if (fd < 0) return;
  const bool written = write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace trelline
