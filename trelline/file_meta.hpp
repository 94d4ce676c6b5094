// The metadata sidecar kept beside every downloaded data file, and the MD5
// digest it records.
//
// A sidecar says where a file came from, when it arrived, the size and
// modification stamp the server announced for the transfer, and the digest of
// the bytes that were stored. Staleness checks compare a server's current
// announcement with the size and stamp kept here; a file whose sidecar is
// missing or unreadable is not probed again.
//
// MD5 follows R. Rivest, "The MD5 Message-Digest Algorithm", RFC 1321 (1992).
// It serves as a record of what was stored, not as a defence against a forged
// file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/data_errors.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The sidecar of a data file: ".meta.json" appended to the last component of
// its path, in the same directory (/data/de440.bsp has
// /data/de440.bsp.meta.json). A path whose last component is not a name (the
// root, "." or "..") gets ".meta.json" as a new last component. Touches no
// file.
std::filesystem::path sidecar_path(const std::filesystem::path& data_file);

// The content of one sidecar, its members in the order they are written.
struct FileMeta {
  std::string url;                                // where the file was downloaded from
  std::uint64_t downloaded_at = 0;                // when it was in place, Unix seconds
  std::optional<std::uint64_t> content_length;    // of the HTTP transfer, bytes
  std::optional<std::string> last_modified;       // the header byte for byte
  std::string md5;                                // 32 lower-case hex digits of the stored bytes

  // The sidecar text: a JSON object, two-space indent, one member per line
  // in field order, absent values as null, no newline after the closing
  // brace.
  std::string write() const;

  // Reads a sidecar: a JSON object (members in any order, unknown members
  // ignored, each field at most once; url, downloaded_at and md5 required)
  // or an array of the five values in field order. Integers are whole
  // numbers from 0 to 2^64 - 1 written without sign, fraction or exponent.
  // Every failure is an Io error that names the file.
  static Result<FileMeta, DataManagerError> read(const std::filesystem::path& sidecar);

  bool operator==(const FileMeta&) const = default;
};

// Header values as the sidecar keeps them. A header is kept only when every
// byte is visible ASCII (0x20 to 0x7E) or a tab.
std::optional<std::string> valid_header_text(std::string_view raw);
// Content-Length additionally has to be an optional "+" and one or more
// decimal digits whose value fits in 64 bits unsigned.
std::optional<std::uint64_t> parse_content_length(std::string_view raw);

// The state of one streaming MD5 computation.
struct Md5Context {
  std::array<unsigned char, 64> block{};  // bytes of the block being filled
  std::array<std::uint32_t, 4> state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};  // A, B, C, D
  std::array<std::uint32_t, 2> bits{};  // message length in bits mod 2^64, low word first
};

// The compression of one 64-byte block (sixteen little-endian words) into the
// chaining words.
void md5_digest(std::array<std::uint32_t, 4>& state, const unsigned char* block);
// Appends n bytes; how a message is split into pieces does not matter.
void md5_update(Md5Context& ctx, const unsigned char* bytes, std::size_t n);
// Pads the message, appends its length and returns the digest. The context
// is spent afterwards.
std::array<unsigned char, 16> md5_finish(Md5Context& ctx);
// The 32 lower-case hexadecimal digits of a digest.
std::string md5_hex(const std::array<unsigned char, 16>& digest);

// The digest of a whole regular file, read 65536 bytes at a time. A failure
// is an Io error that names the file.
Result<std::string, DataManagerError> md5_file_hex(const std::filesystem::path& file);

}  // namespace trelline
