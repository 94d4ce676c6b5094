#include "trelline/file_meta.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "trelline/regular_file.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using nlohmann::json;

// A sidecar is a few hundred bytes, most of them the URL; anything near a
// mebibyte is not one.
constexpr std::uint64_t kSidecarMaxBytes = std::uint64_t{1} << 20;

// The digest reads a file in pieces of this many bytes.
constexpr std::size_t kDigestPiece = 65536;

// An I/O failure that names the file: the system's errors say only what went
// wrong, the opener's own refusals already name the path.
DataManagerError io_error_for(const std::string& path, IoError e) {
  if (e.os_code()) e = IoError::other(text::format("{}: {}", path, e.to_string()));
  return DataManagerError::io(std::move(e));
}

DataManagerError not_a_sidecar(const std::string& path, std::string_view reason) {
  return DataManagerError::io(IoError::other(text::format("{} is not a usable metadata sidecar: {}", path, reason)));
}

// A JSON string: quotation mark and backslash escaped, control characters as
// \b, \f, \n, \r, \t or \u00xx, every other byte unchanged.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// --- reading ----------------------------------------------------------------

enum Field : int { kUrl, kDownloadedAt, kContentLength, kLastModified, kMd5, kFieldCount, kIgnored = -1 };
constexpr std::string_view kFieldNames[kFieldCount] = {"url", "downloaded_at", "content_length", "last_modified",
                                                        "md5"};

// The JSON reader's complaint without its "[json.exception...] " tag and,
// for a syntax error, without its position.
std::string reader_text(const json::exception& e) {
  std::string what = e.what();
  const bool is_syntax = dynamic_cast<const json::parse_error*>(&e) != nullptr;
  if (const auto cut = what.find(is_syntax ? ": " : "] "); cut != std::string::npos) what = what.substr(cut + 2);
  return what;
}

// How a value that does not fit its field is described in the refusal.
struct Found {
  std::string text;
};

// Decodes the sidecar from the JSON reader's events: only the five fields
// are kept, and everything below the top-level container is skipped, so no
// document is ever built. The reader stops at the first refusal.
class SidecarReader {
 public:
  FileMeta meta;
  std::optional<std::string> refusal;  // why the document is not a sidecar
  std::optional<std::string> syntax;   // the JSON reader's own complaint
  std::size_t syntax_byte = 0;         // where it stopped, counted from 0
  bool complete = false;               // the top-level value has ended
  bool is_array = false;
  std::size_t values = 0;              // elements of the top-level array
  bool seen[kFieldCount] = {};

  bool null() { return scalar(Found{"null"}, [&](Field f) { return set_null(f); }); }
  bool boolean(bool v) { return scalar(Found{v ? "true" : "false"}, [](Field) { return false; }); }
  bool number_integer(json::number_integer_t v) {
    return scalar(Found{text::format("{}", v)}, [](Field) { return false; });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar(Found{text::format("{}", v)}, [&](Field f) { return set_integer(f, v); });
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    return scalar(Found{raw}, [](Field) { return false; });
  }
  bool string(json::string_t& v) {
    return scalar(Found{"a string"}, [&](Field f) { return set_string(f, v); });
  }
  bool binary(json::binary_t&) { return scalar(Found{"binary data"}, [](Field) { return false; }); }

  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    field_ = kIgnored;
    for (int f = 0; f < kFieldCount; ++f) {
      if (k == kFieldNames[f]) field_ = static_cast<Field>(f);
    }
    if (field_ == kIgnored) return true;
    if (seen[field_]) return refuse(text::format("\"{}\" occurs twice", kFieldNames[field_]));
    seen[field_] = true;
    return true;
  }

  bool parse_error(std::size_t byte, const std::string&, const json::exception& e) {
    syntax = reader_text(e);
    syntax_byte = byte > 0 ? byte - 1 : 0;
    return false;
  }

 private:
  // The field a value at the current position fills: the member's field in
  // an object, the element's position in an array; kIgnored for an unknown
  // member or a value nested deeper.
  Field target() {
    if (depth_ != 1) return kIgnored;
    if (!is_array) return field_;
    return static_cast<Field>(values - 1);
  }

  // Counts a value of the top-level array; past five it cannot be a sidecar.
  bool count_element() {
    if (depth_ == 1 && is_array && ++values > kFieldCount) return refuse("the array holds more than 5 values");
    return true;
  }

  template <class Set>
  bool scalar(const Found& found, Set set) {
    if (depth_ == 0) return refuse(text::format("the document is {}, not an object or an array", found.text));
    if (!count_element()) return false;
    const Field f = target();
    if (f == kIgnored || set(f)) return true;
    return refuse(mismatch(f, found));
  }

  bool open(bool array) {
    if (depth_ == 0) {
      is_array = array;
    } else {
      if (!count_element()) return false;
      if (const Field f = target(); f != kIgnored) return refuse(mismatch(f, Found{array ? "an array" : "an object"}));
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 0) complete = true;
    return true;
  }

  bool set_null(Field f) {
    if (f == kContentLength) meta.content_length.reset();
    if (f == kLastModified) meta.last_modified.reset();
    return f == kContentLength || f == kLastModified;
  }
  bool set_integer(Field f, std::uint64_t v) {
    if (f == kDownloadedAt) meta.downloaded_at = v;
    if (f == kContentLength) meta.content_length = v;
    return f == kDownloadedAt || f == kContentLength;
  }
  bool set_string(Field f, std::string& v) {
    switch (f) {
      case kUrl: meta.url = std::move(v); return true;
      case kLastModified: meta.last_modified = std::move(v); return true;
      case kMd5: meta.md5 = std::move(v); return true;
      default: return false;
    }
  }

  static std::string mismatch(Field f, const Found& found) {
    constexpr std::string_view kInteger = "an integer from 0 to 18446744073709551615";
    const std::string_view name = kFieldNames[f];
    switch (f) {
      case kDownloadedAt: return text::format("\"{}\" must be {}, not {}", name, kInteger, found.text);
      case kContentLength: return text::format("\"{}\" must be null or {}, not {}", name, kInteger, found.text);
      case kLastModified: return text::format("\"{}\" must be null or a string, not {}", name, found.text);
      default: return text::format("\"{}\" must be a string, not {}", name, found.text);
    }
  }

  bool refuse(std::string reason) {
    refusal = std::move(reason);
    return false;
  }

  int depth_ = 0;
  Field field_ = kIgnored;
};

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::filesystem::path sidecar_path(const std::filesystem::path& data_file) {
  const std::filesystem::path name = data_file.filename();
  if (name.empty() || name == "." || name == "..") return data_file / ".meta.json";
  std::filesystem::path out = data_file;
  out.replace_filename(name.string() + ".meta.json");
  return out;
}

std::string FileMeta::write() const {
  std::string out = "{\n  \"url\": ";
  append_json_string(out, url);
  out += text::format(",\n  \"downloaded_at\": {},\n  \"content_length\": ", downloaded_at);
  out += content_length ? text::format("{}", *content_length) : std::string("null");
  out += ",\n  \"last_modified\": ";
  if (last_modified) {
    append_json_string(out, *last_modified);
  } else {
    out += "null";
  }
  out += ",\n  \"md5\": ";
  append_json_string(out, md5);
  out += "\n}";
  return out;
}

Result<FileMeta, DataManagerError> FileMeta::read(const std::filesystem::path& sidecar) {
  const std::string path = sidecar.string();
  auto bytes = read_regular_file(path, kSidecarMaxBytes);
  if (!bytes.ok()) return err(io_error_for(path, std::move(bytes).error()));
  const std::string& s = *bytes;
  if (const auto bad = text::check_utf8(s)) {
    return err(not_a_sidecar(path, text::format("it is not UTF-8 ({})", bad->to_string())));
  }
  // The JSON reader would skip a byte-order mark; a sidecar is written
  // without one and begins with white space or its value.
  if (s.starts_with("\xef\xbb\xbf")) return err(not_a_sidecar(path, "it begins with a byte-order mark"));
  bool blank = true;
  for (const char c : s) blank = blank && is_json_white_space(c);
  if (blank) return err(not_a_sidecar(path, "it is empty"));

  SidecarReader reader;
  bool parsed = false;
  // NOTE: no exception of the JSON library may leave the reader; a file that
  // makes it throw is refused like any other malformed sidecar.
  try {
    parsed = json::sax_parse(s.begin(), s.end(), &reader);
  } catch (const json::exception& e) {
    return err(not_a_sidecar(path, text::format("it is not JSON ({})", reader_text(e))));
  }
  if (reader.refusal) return err(not_a_sidecar(path, *reader.refusal));
  if (!parsed) {
    if (reader.complete) {
      return err(not_a_sidecar(path, text::format("text follows the document from byte {}", reader.syntax_byte)));
    }
    return err(not_a_sidecar(path, text::format("it is not JSON ({})", reader.syntax.value_or("unreadable"))));
  }
  if (reader.is_array) {
    if (reader.values != kFieldCount) {
      return err(not_a_sidecar(path, text::format("the array holds {} values, not 5", reader.values)));
    }
  } else {
    for (const Field f : {kUrl, kDownloadedAt, kMd5}) {
      if (!reader.seen[f]) return err(not_a_sidecar(path, text::format("\"{}\" is missing", kFieldNames[f])));
    }
  }
  return std::move(reader.meta);
}

std::optional<std::string> valid_header_text(std::string_view raw) {
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return std::string(raw);
}

std::optional<std::uint64_t> parse_content_length(std::string_view raw) {
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// --- MD5 --------------------------------------------------------------------

namespace {

// floor(2^32 |sin(i + 1)|), i = 0 .. 63.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

// Left rotations of the four rounds, by step within the round.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::uint32_t rotl(std::uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void md5_digest(std::array<std::uint32_t, 4>& state, const unsigned char* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned round = i / 16;
    std::uint32_t f;
    unsigned g;
    switch (round) {
      case 0: f = (b & c) | (~b & d); g = i; break;               // F
      case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;  // G
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;          // H
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;          // I
    }
    const std::uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_update(Md5Context& ctx, const unsigned char* bytes, std::size_t n) {
  std::size_t have = (ctx.bits[0] >> 3) & 63;
  const std::uint64_t length = (std::uint64_t{ctx.bits[1]} << 32 | ctx.bits[0]) + (std::uint64_t{n} << 3);
  ctx.bits[0] = static_cast<std::uint32_t>(length);
  ctx.bits[1] = static_cast<std::uint32_t>(length >> 32);
  while (n > 0) {
    // Whole blocks are compressed straight from the input; only a partial
    // block is copied into the buffer.
    if (have == 0 && n >= 64) {
      md5_digest(ctx.state, bytes);
      bytes += 64;
      n -= 64;
      continue;
    }
    const std::size_t take = std::min(n, 64 - have);
    std::memcpy(ctx.block.data() + have, bytes, take);
    have += take;
    bytes += take;
    n -= take;
    if (have == 64) {
      md5_digest(ctx.state, ctx.block.data());
      have = 0;
    }
  }
}

std::array<unsigned char, 16> md5_finish(Md5Context& ctx) {
  const std::array<std::uint32_t, 2> bits = ctx.bits;
  const std::size_t have = (bits[0] >> 3) & 63;
  static constexpr unsigned char kPadding[64] = {0x80};
  md5_update(ctx, kPadding, have < 56 ? 56 - have : 120 - have);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits[i / 4] >> (8 * (i % 4)));
  md5_update(ctx, length, 8);
  std::array<unsigned char, 16> digest{};
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(ctx.state[i / 4] >> (8 * (i % 4)));
  return digest;
}

std::string md5_hex(const std::array<unsigned char, 16>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

Result<std::string, DataManagerError> md5_file_hex(const std::filesystem::path& file) {
  const std::string path = file.string();
  auto opened = open_regular_file(path);
  if (!opened.ok()) return err(io_error_for(path, std::move(opened).error()));
  const int fd = opened->fd;
  Md5Context ctx;
  unsigned char piece[kDigestPiece];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return err(io_error_for(path, IoError::from_errno(code)));
    }
    if (n == 0) break;
    md5_update(ctx, piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return md5_hex(md5_finish(ctx));
}

}  // namespace trelline
