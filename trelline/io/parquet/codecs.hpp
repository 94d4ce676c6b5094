// Page decompression through the system's codec libraries (zlib, snappy,
// zstd, brotli, lz4), and the page CRC check.
//
// A page header declares the decompressed size. The output is allocated once,
// at that size, only after the size has been checked against the caller's
// limit; the codec must fill it exactly: a stream that ends short, overruns
// or is corrupt is a DecodeFault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trelline/io/parquet/decode_fault.hpp"
#include "trelline/result.hpp"

namespace trelline::io::parquet {

// The format's compression codec numbers as stored in a column chunk.
namespace codec_id {
inline constexpr std::int32_t kUncompressed = 0;
inline constexpr std::int32_t kSnappy = 1;
inline constexpr std::int32_t kGzip = 2;
inline constexpr std::int32_t kLzo = 3;
inline constexpr std::int32_t kBrotli = 4;
inline constexpr std::int32_t kLz4 = 5;  // Hadoop framing, or a bare block from older writers
inline constexpr std::int32_t kZstd = 6;
inline constexpr std::int32_t kLz4Raw = 7;
}  // namespace codec_id

// Decompresses `in` with codec `codec` into exactly `declared_size` bytes.
// A declared size above `size_limit` is refused before any allocation.
Result<std::vector<std::uint8_t>, DecodeFault> decompress(std::int32_t codec, std::span<const std::uint8_t> in,
                                                          std::uint64_t declared_size, std::uint64_t size_limit);

// Decompresses into a caller-sized buffer, which must be filled exactly.
std::optional<DecodeFault> decompress_into(std::int32_t codec, std::span<const std::uint8_t> in,
                                           std::span<std::uint8_t> out);

// The CRC-32 (the one of zlib and gzip) of a page's bytes as stored.
std::uint32_t page_crc32(std::span<const std::uint8_t> page);

}  // namespace trelline::io::parquet
