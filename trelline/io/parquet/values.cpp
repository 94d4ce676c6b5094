/*
 * Turns the encoded sections of a data page into flat arrays of values, levels, validity bytes and
 * dictionary indices. Sections that announce their own length pass through one prefix reader, and
 * run-encoded ones are handed to RleHybridDecoder, whose output is then checked against the
 * largest level or the dictionary size. Dictionary data takes two steps: decode_dictionary_indices
 * must accept the indices before a gather function uses them, because the gather functions look up
 * without checking. No state is kept between calls. Fixed-size outputs must already have room for
 * the requested count, while ByteArrays outputs are appended to.
 */
#include "trelline/io/parquet/values.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "trelline/io/parquet/rle_hybrid.hpp"

namespace trelline::io::parquet {
namespace {

// Reads byte by byte, so `p` needs no alignment, but four readable bytes must be there. The casts
// matter: a bare uint8_t promotes to int, and a top byte of 0x80 or more shifted by 24 would reach
// the sign bit.
std::uint32_t load_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

DecodeFault short_section(const char* what, std::size_t need, std::size_t have) {
  return DecodeFault{std::string(what) + " needs " + std::to_string(need) + " bytes but " + std::to_string(have) +
                     " remain"};
}

// Reads a 4-byte length prefix and returns the section it announces.
Result<std::span<const std::uint8_t>, DecodeFault> prefixed(std::span<const std::uint8_t> in, const char* what) {
  if (in.size() < 4) return err(short_section(what, 4, in.size()));
  const std::uint32_t n = load_u32le(in.data());
  // The check above keeps in.size() - 4 from wrapping. The message counts the prefix too: a prefix
  // of 200 in a 6-byte input reports 204 needed and 6 remaining.
  if (n > in.size() - 4) return err(short_section(what, std::size_t{n} + 4, in.size()));
  // Bytes after the section are left out of the span, so callers get the bytes consumed as its
  // size plus 4.
  return in.subspan(4, n);
}

}  // namespace

Result<std::size_t, DecodeFault> decode_plain_fixed(std::span<const std::uint8_t> in, std::size_t count,
                                                    std::size_t width, std::uint8_t* out) {
  // Dividing avoids a product that could wrap for a huge count. With 9 bytes and width 4 the limit
  // is 9 / 4 = 2 values, so a count of 3 is refused. Width 0 skips the division and ends up
  // copying nothing.
  if (width != 0 && count > in.size() / width) {
    return err(DecodeFault{"PLAIN section holds fewer than " + std::to_string(count) + " values of " +
                           std::to_string(width) + " bytes (" + std::to_string(in.size()) + " bytes)"});
  }
  const std::size_t n = count * width;
  // memcpy must not be given null pointers even for zero bytes, and an empty span or output may
  // hold one.
  if (n != 0) std::memcpy(out, in.data(), n);
  return n;
}

Result<std::size_t, DecodeFault> decode_plain_booleans(std::span<const std::uint8_t> in, std::size_t count,
                                                       std::uint8_t* out) {
  // Rounds up without computing count + 7, which could wrap. Ten values need 10 / 8 = 1 byte plus
  // one for the remaining two bits.
  const std::size_t need = count / 8 + (count % 8 != 0 ? 1 : 0);
  if (need > in.size()) return err(short_section("PLAIN BOOLEAN section", need, in.size()));
  for (std::size_t i = 0; i < count; ++i) out[i] = (in[i >> 3] >> (i & 7)) & 1;
  return need;
}

Result<std::size_t, DecodeFault> decode_plain_byte_arrays(std::span<const std::uint8_t> in, std::size_t count,
                                                          ByteArrays& out) {
  // Each value needs at least its 4-byte length: a count the section cannot
  // hold is refused before any reservation.
  if (count > in.size() / 4) {
    return err(DecodeFault{"PLAIN BYTE_ARRAY section of " + std::to_string(in.size()) + " bytes cannot hold " +
                           std::to_string(count) + " values"});
  }
  // A fault in the checking pass returns before `out` is touched, so values appended by earlier
  // calls stay as they were.
  std::size_t pos = 0;
  const std::size_t first = out.bytes.size();
  // Two passes: check all lengths, then copy once.
  for (std::size_t i = 0; i < count; ++i) {
    // The count check above covers the length fields alone; value bytes use up room as well, so
    // each length is checked again. `pos` never passes in.size(), which keeps the subtraction from
    // wrapping.
    if (in.size() - pos < 4) return err(short_section("BYTE_ARRAY length", 4, in.size() - pos));
    const std::uint32_t len = load_u32le(in.data() + pos);
    pos += 4;
    if (len > in.size() - pos) return err(short_section("BYTE_ARRAY value", len, in.size() - pos));
    pos += len;
  }
  // `pos` now spans lengths and values together; taking off 4 per value leaves the value bytes.
  // Three values in 16 bytes hold 16 - 12 = 4.
  out.bytes.reserve(first + (pos - 4 * count));
  out.offsets.reserve(out.offsets.size() + count);
  pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t len = load_u32le(in.data() + pos);
    pos += 4;
    out.bytes.insert(out.bytes.end(), in.data() + pos, in.data() + pos + len);
    // The offset is the end of this value within all of `out.bytes`, not within this section, so
    // repeated calls can append to the same ByteArrays.
    out.offsets.push_back(out.bytes.size());
    pos += len;
  }
  return pos;
}

std::optional<DecodeFault> decode_byte_stream_split(std::span<const std::uint8_t> in, std::size_t count,
                                                    std::size_t width, std::uint8_t* out) {
  // The order of the tests matters: width 0 must stop before the division, and the division must
  // pass before the product is known not to wrap. The last test refuses leftover bytes: 74 bytes
  // at width 2 hold 37 values, and a count of 36 is a fault.
  if (width == 0 || count > in.size() / width || count * width != in.size()) {
    return DecodeFault{"BYTE_STREAM_SPLIT section of " + std::to_string(in.size()) + " bytes does not hold " +
                       std::to_string(count) + " values of " + std::to_string(width) + " bytes"};
  }
  // Transposes stream order back to value order. With two values of width 4, input byte 5 is
  // stream 2, value 1, and lands at out[1 * 4 + 2] = out[6].
  for (std::size_t k = 0; k < width; ++k) {
    const std::uint8_t* stream = in.data() + k * count;
    for (std::size_t i = 0; i < count; ++i) out[i * width + k] = stream[i];
  }
  return std::nullopt;
}

std::optional<DecodeFault> decode_rle_booleans(std::span<const std::uint8_t> in, std::size_t count,
                                               std::uint8_t* out) {
  auto section = prefixed(in, "RLE BOOLEAN section");
  if (!section) return section.error();
  // Width 1 lies within the 0 to 32 that make accepts, so its result is used without a test.
  auto dec = RleHybridDecoder::make(*section, 1);
  // The decoder yields 32-bit values, so they pass through a small buffer to be narrowed. It keeps
  // its place between calls to next, which lets the loop go on in the middle of a run.
  std::uint32_t buf[256];
  for (std::size_t done = 0; done < count;) {
    const std::size_t take = std::min<std::size_t>(256, count - done);
    if (auto f = dec->next({buf, take})) return f;
    for (std::size_t i = 0; i < take; ++i) out[done + i] = static_cast<std::uint8_t>(buf[i]);
    done += take;
  }
  return std::nullopt;
}

std::optional<DecodeFault> decode_dictionary_indices(std::span<const std::uint8_t> in, std::size_t dictionary_size,
                                                     std::span<std::uint32_t> out) {
  // A page without values may have an empty section, so this must come before the bit width is
  // demanded.
  if (out.empty()) return std::nullopt;
  if (in.empty()) return DecodeFault{"dictionary indices lack their bit width"};
  const int width = in[0];
  auto dec = RleHybridDecoder::make(in.subspan(1), width);
  if (!dec) return DecodeFault{"dictionary index bit width " + std::to_string(width) + " exceeds 32"};
  if (auto f = dec->next(out)) return f;
  // The largest index decides; the first one out of range is named.
  std::uint32_t largest = 0;
  for (std::uint32_t i : out) largest = std::max(largest, i);
  // With an empty dictionary even index 0 is refused, since 0 < 0 is false. By now `out` is
  // filled, so after a fault its contents must not be used for lookups.
  if (largest < dictionary_size) return std::nullopt;
  for (std::uint32_t i : out) {
    if (i >= dictionary_size) {
      return DecodeFault{"dictionary index " + std::to_string(i) + " is out of range for a dictionary of " +
                         std::to_string(dictionary_size) + " values"};
    }
  }
  return std::nullopt;
}

namespace {
std::optional<DecodeFault> levels(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                  std::span<std::uint32_t> out) {
  auto dec = RleHybridDecoder::make(in, bit_width_for(max_level));
  if (auto f = dec->next(out)) return f;
  // The bit width can hold more than the maximum allows: a maximum of 2 takes two bits, which also
  // encode 3.
  for (std::uint32_t l : out) {
    if (l > max_level) {
      return DecodeFault{"level " + std::to_string(l) + " exceeds the column's maximum " + std::to_string(max_level)};
    }
  }
  return std::nullopt;
}
}  // namespace

Result<std::size_t, DecodeFault> decode_levels_v1(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                                  std::span<std::uint32_t> out) {
  auto section = prefixed(in, "level section");
  if (!section) return err(std::move(section).error());
  if (auto f = levels(*section, max_level, out)) return err(std::move(*f));
  return section->size() + 4;
}

std::optional<DecodeFault> decode_levels_v2(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                            std::span<std::uint32_t> out) {
  return levels(in, max_level, out);
}

namespace {

// Byte k of kSpreadBits[b] is bit k of b: eight width-1 levels at once.
constexpr std::array<std::uint64_t, 256> spread_bits() {
  std::array<std::uint64_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    // For b = 5 bits 0 and 2 are set, so the entry is 0x10001, which a little-endian host stores
    // as the bytes 1, 0, 1, 0, 0, 0, 0, 0.
    for (unsigned k = 0; k < 8; ++k) t[b] |= static_cast<std::uint64_t>((b >> k) & 1u) << (8 * k);
  }
  return t;
}
// Each byte of an entry is 0 or 1, so its bytes sum to at most 8. That fits in the top byte of the
// product used to count them, with no carry to disturb it.
constexpr std::array<std::uint64_t, 256> kSpreadBits = spread_bits();

// Writes validity straight from the runs, without an array of levels in between. The two callbacks
// share `o` and `present`, and each moves `o` past what it wrote, so runs have to arrive in row
// order. After a fault `out` may be partly written.
Result<std::size_t, DecodeFault> validity(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                          std::span<std::uint8_t> out) {
  const int width = bit_width_for(max_level);
  auto dec = RleHybridDecoder::make(in, width);
  std::size_t present = 0;
  std::uint8_t* o = out.data();
  auto too_high = [&](std::uint32_t l) {
    return DecodeFault{"level " + std::to_string(l) + " exceeds the column's maximum " + std::to_string(max_level)};
  };
  auto repeated = [&](std::uint32_t level, std::size_t count) -> std::optional<DecodeFault> {
    // One comparison covers the whole run, since all its levels are equal.
    if (level > max_level) return too_high(level);
    const bool hit = level == max_level;
    std::memset(o, hit ? 1 : 0, count);
    o += count;
    if (hit) present += count;
    return std::nullopt;
  };
  // `first` counts values, not bytes, from the start of the run, so a call may begin in the middle
  // of a byte.
  auto packed = [&](std::span<const std::uint8_t> run, std::uint64_t first,
                    std::size_t count) -> std::optional<DecodeFault> {
    if (width == 1) {
      // The maximum is 1: every bit is a level in range, a set one a value.
      auto one = [&](std::size_t i) {
        const std::uint64_t b = first + i;
        const std::uint8_t bit = (run[static_cast<std::size_t>(b >> 3)] >> (b & 7)) & 1;
        o[i] = bit;
        present += bit;
      };
      std::size_t i = 0;
      // Single steps up to a byte boundary, then whole bytes, then the rest. With first = 3 and
      // count = 20, five bits are read singly, one byte gives eight more, and the last seven are
      // single again.
      for (; i < count && ((first + i) & 7) != 0; ++i) one(i);
      const std::uint8_t* src = run.data() + static_cast<std::size_t>((first + i) >> 3);
      for (; i + 8 <= count; i += 8, ++src) {
        std::memcpy(o + i, &kSpreadBits[*src], 8);
        // The byte sum of the spread bits counts them, without needing a
        // popcount instruction the build may not target.
        present += static_cast<std::size_t>((kSpreadBits[*src] * 0x0101010101010101u) >> 56);
      }
      for (; i < count; ++i) one(i);
      // `o` moves only after all three loops, because each of them indexes from its old position.
      o += count;
      return std::nullopt;
    }
    std::uint32_t buf[64];
    for (std::size_t done = 0; done < count;) {
      const std::size_t take = std::min<std::size_t>(64, count - done);
      // The start is given as a value index, so a chunk need not begin on a byte boundary.
      unpack_bits(run, width, first + done, {buf, take});
      for (std::size_t j = 0; j < take; ++j) {
        if (buf[j] > max_level) return too_high(buf[j]);
        const bool hit = buf[j] == max_level;
        o[j] = hit;
        present += hit;
      }
      o += take;
      done += take;
    }
    return std::nullopt;
  };
  if (auto f = dec->visit(out.size(), repeated, packed)) return err(std::move(*f));
  return present;
}

}  // namespace

Result<std::size_t, DecodeFault> decode_validity_v1(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                                    std::span<std::uint8_t> out, std::size_t& used) {
  auto section = prefixed(in, "level section");
  if (!section) return err(std::move(section).error());
  auto present = validity(*section, max_level, out);
  // On a fault `used` keeps whatever the caller put there.
  if (present) used = section->size() + 4;
  return present;
}

Result<std::size_t, DecodeFault> decode_validity_v2(std::span<const std::uint8_t> in, std::uint32_t max_level,
                                                    std::span<std::uint8_t> out) {
  return validity(in, max_level, out);
}

void gather_fixed(std::span<const std::uint8_t> dictionary, std::size_t width, std::span<const std::uint32_t> indices,
                  std::uint8_t* out) {
  // A constant size lets the compiler turn memcpy into one load and one store, with no alignment
  // demanded of either side. Other widths take the general loop.
  if (width == 8) {
    for (std::size_t i = 0; i < indices.size(); ++i) std::memcpy(out + 8 * i, dictionary.data() + 8 * indices[i], 8);
  } else if (width == 4) {
    for (std::size_t i = 0; i < indices.size(); ++i) std::memcpy(out + 4 * i, dictionary.data() + 4 * indices[i], 4);
  } else {
    for (std::size_t i = 0; i < indices.size(); ++i) {
      std::memcpy(out + width * i, dictionary.data() + width * indices[i], width);
    }
  }
}

void gather_byte_arrays(const ByteArrays& dictionary, std::span<const std::uint32_t> indices, ByteArrays& out) {
  // Adding up the sizes first means the byte buffer grows at most once. For values of 1, 0 and 3
  // bytes, the indices 2, 0, 1, 2 give 3 + 1 + 0 + 3 = 7.
  std::size_t total = 0;
  for (std::uint32_t i : indices) total += dictionary[i].size();
  out.bytes.reserve(out.bytes.size() + total);
  out.offsets.reserve(out.offsets.size() + indices.size());
  for (std::uint32_t i : indices) {
    // This is a view into the dictionary's own bytes, so `out` must not be the same object as
    // `dictionary`: growing it would leave the view dangling.
    const auto v = dictionary[i];
    out.bytes.insert(out.bytes.end(), v.begin(), v.end());
    out.offsets.push_back(out.bytes.size());
  }
}

}  // namespace trelline::io::parquet
