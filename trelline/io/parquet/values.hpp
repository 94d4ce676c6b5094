// Decoding of a data page's value and level sections: PLAIN for each physical
// type, BYTE_STREAM_SPLIT, dictionary indices and the lookup through a
// dictionary, RLE booleans and length-prefixed levels.
//
// All decoders read untrusted bytes: each length and count is checked
// against the bytes that remain before anything is read or allocated, and a
// shortfall is a DecodeFault. Fixed-width values are little-endian on disk
// and copied as such (the engine runs on little-endian hosts only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trelline/io/parquet/decode_fault.hpp"
#include "trelline/large_buffer.hpp"
#include "trelline/result.hpp"

namespace trelline::io::parquet {

// Variable-length values laid end to end: value i is
// bytes[offsets[i], offsets[i + 1]). `offsets` always starts with 0.
struct ByteArrays {
  LargeVector<std::uint8_t> bytes;
  LargeVector<std::uint64_t> offsets{0};

  std::size_t size() const { return offsets.size() - 1; }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return {bytes.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
};

// PLAIN fixed-width values (INT32, INT64, FLOAT, DOUBLE, INT96 and
// FIXED_LEN_BYTE_ARRAY): `count` values of `width` bytes copied to `out`
// (count * width bytes). Returns the bytes consumed.
Result<std::size_t, DecodeFault> decode_plain_fixed(std::span<const std::uint8_t> in, std::size_t count,
                                                    std::size_t width, std::uint8_t* out);

// PLAIN BOOLEAN: one bit per value, least significant first; out gets 0 or 1.
Result<std::size_t, DecodeFault> decode_plain_booleans(std::span<const std::uint8_t> in, std::size_t count,
                                                       std::uint8_t* out);

// PLAIN BYTE_ARRAY: each value a 4-byte little-endian length and its bytes,
// appended to `out`.
Result<std::size_t, DecodeFault> decode_plain_byte_arrays(std::span<const std::uint8_t> in, std::size_t count,
                                                          ByteArrays& out);

// BYTE_STREAM_SPLIT: byte k of every value stored together in stream k. The
// section holds exactly count * width bytes.
std::optional<DecodeFault> decode_byte_stream_split(std::span<const std::uint8_t> in, std::size_t count,
                                                    std::size_t width, std::uint8_t* out);

// RLE BOOLEAN: a 4-byte length, then the hybrid runs at width 1.
std::optional<DecodeFault> decode_rle_booleans(std::span<const std::uint8_t> in, std::size_t count,
                                               std::uint8_t* out);

// PLAIN_DICTIONARY / RLE_DICTIONARY indices: one byte of bit width (at most
// 32), then the hybrid runs. Each index is checked against `dictionary_size`.
std::optional<DecodeFault> decode_dictionary_indices(std::span<const std::uint8_t> in, std::size_t dictionary_size,
                                                     std::span<std::uint32_t> out);

// Repetition or definition levels of a version 1 data page: a 4-byte length
// and the hybrid runs at the width of `max_level`. Every level is checked
// against `max_level`. Returns the bytes consumed (length prefix included).
Result<std::size_t, DecodeFault> decode_levels_v1(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                                  std::span<std::uint32_t> out);

// Levels of a version 2 data page, whose length the page header gives.
std::optional<DecodeFault> decode_levels_v2(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                            std::span<std::uint32_t> out);

// Definition levels turned straight into validity: out[i] is 1 where level i
// equals `max_level` (the value is present) and 0 where it lies below; a
// level above it is a fault, as for the decoders above. Returns how many
// values are present; the version 1 form also sets `used` to the bytes it
// consumed (length prefix included).
Result<std::size_t, DecodeFault> decode_validity_v1(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                                    std::span<std::uint8_t> out, std::size_t& used);
Result<std::size_t, DecodeFault> decode_validity_v2(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                                    std::span<std::uint8_t> out);

// Dictionary lookups: out gets the value at each (already checked) index.
void gather_fixed(std::span<const std::uint8_t> dictionary, std::size_t width, std::span<const std::uint32_t> indices,
                  std::uint8_t* out);
void gather_byte_arrays(const ByteArrays& dictionary, std::span<const std::uint32_t> indices, ByteArrays& out);

}  // namespace trelline::io::parquet
