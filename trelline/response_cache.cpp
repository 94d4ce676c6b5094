#include "trelline/response_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "trelline/crypto.hpp"
#include "trelline/regular_file.hpp"
#include "trelline/stale_twins.hpp"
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
  // The twin is locked from its creation to its rename, so no other
  // writer takes it for the leftover of a killed one.
  auto twin = create_unique_file(target, ".tmp");
  if (!twin.ok()) return;
  const std::filesystem::path& temporary = twin.value().path;
  const bool written = write_all(twin.value().fd, bytes);
  const bool closed = ::close(twin.value().fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace trelline
