/*
 * Decodes a byte span of repeated and bit-packed runs into 32-bit values. next() drains the
 * current run into the output and calls start_run() whenever nothing is left of it, so one run may
 * be spread over several calls, with its position and remaining count held in the decoder. Packed
 * runs go through unpack_bits(), which does no bounds checks and relies on the limit start_run()
 * works out. The decoder points into the input instead of copying it, so those bytes must outlive
 * it.
 */
#include "trelline/io/parquet/rle_hybrid.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

static_assert(std::endian::native == std::endian::little, "packed values are read as little-endian words");

namespace trelline::io::parquet {

int bit_width_for(std::uint32_t max_value) { return max_value == 0 ? 0 : std::bit_width(max_value); }

void unpack_bits(std::span<const std::uint8_t> src, int bit_width, std::uint64_t first, std::span<std::uint32_t> out) {
  if (bit_width == 0) {
    std::fill(out.begin(), out.end(), 0u);
    return;
  }
  // The one is 64 bits wide so that a width of 32 is still a defined shift and gives 32 set bits.
  const std::uint64_t mask = (std::uint64_t{1} << bit_width) - 1;
  std::uint64_t bit = first * static_cast<std::uint64_t>(bit_width);
  const std::size_t size = src.size();
  for (std::uint32_t& v : out) {
    // With width 3 and first 5, bit is 15: byte 1, shift 7, so the value straddles bytes 1 and 2.
    const std::size_t byte = static_cast<std::size_t>(bit >> 3);
    const unsigned shift = static_cast<unsigned>(bit & 7);
    std::uint64_t word = 0;
    // A value spans at most five bytes; near the end fewer remain, and the
    // bits beyond the input are zero (the caller checked they are unused).
    if (byte + 8 <= size) {
      std::memcpy(&word, src.data() + byte, 8);
    } else {
      std::uint8_t tmp[8] = {};
      std::memcpy(tmp, src.data() + byte, size - byte);
      std::memcpy(&word, tmp, 8);
    }
    v = static_cast<std::uint32_t>((word >> shift) & mask);
    bit += static_cast<std::uint64_t>(bit_width);
  }
}

std::optional<RleHybridDecoder> RleHybridDecoder::make(std::span<const std::uint8_t> data, int bit_width) {
  if (bit_width < 0 || bit_width > kMaxHybridBitWidth) return std::nullopt;
  return RleHybridDecoder(data, bit_width);
}

std::optional<DecodeFault> RleHybridDecoder::start_run() {
  std::uint64_t header = 0;
  int shift = 0;
  for (;;) {
    if (pos_ >= data_.size()) return DecodeFault{"RLE/bit-packed run header runs past the end of its data"};
    const std::uint8_t b = data_[pos_++];
    header |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
    if (shift >= 35) return DecodeFault{"RLE/bit-packed run header longer than five bytes"};
  }
  // Five bytes carry 35 bits, so the fifth can still push the header past 32.
  if (header > 0xffffffffu) return DecodeFault{"RLE/bit-packed run header exceeds 32 bits"};
  if (header & 1) {
    const std::uint64_t groups = header >> 1;
    const std::uint64_t bytes = groups * static_cast<std::uint64_t>(width_);  // 8 values of width bits
    const std::uint64_t remaining = data_.size() - pos_;
    is_packed_ = true;
    left_ = groups * 8;
    packed_ = data_.data() + pos_;
    packed_index_ = 0;
    // Some writers cut the padding of the last group; values that lie wholly
    // inside the input stay readable, the rest are a fault when asked for.
    const std::uint64_t avail_bytes = std::min(bytes, remaining);
    // Rounds down to whole values: one group of width 3 needs 3 bytes, but if 2 remain, 16 / 3
    // leaves 5 readable. left_ still counts all 8. Width 0 takes no bytes and would divide by
    // zero.
    packed_avail_ = width_ == 0 ? left_ : avail_bytes * 8 / static_cast<std::uint64_t>(width_);
    pos_ += static_cast<std::size_t>(avail_bytes);
  } else {
    const std::size_t value_bytes = static_cast<std::size_t>((width_ + 7) / 8);
    if (data_.size() - pos_ < value_bytes) return DecodeFault{"RLE run value runs past the end of its data"};
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < value_bytes; ++i) v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += value_bytes;
    // Shifting a 32-bit value by 32 is undefined, hence the guard. At width 3 a stored 9 is
    // refused, since 9 >> 3 is 1.
    if (width_ < 32 && (v >> width_) != 0) {
      return DecodeFault{"RLE run value " + std::to_string(v) + " is wider than " + std::to_string(width_) + " bits"};
    }
    is_packed_ = false;
    left_ = header >> 1;
    repeated_ = v;
  }
  return std::nullopt;
}

std::optional<DecodeFault> RleHybridDecoder::next(std::span<std::uint32_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (left_ == 0) {
      // A width of zero holds only zeros; some writers store no runs at all.
      if (width_ == 0 && pos_ >= data_.size()) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0u);
        return std::nullopt;
      }
      // A run of length zero leaves left_ at 0 and comes back here; each header uses at least one
      // byte, so the loop still ends.
      if (auto f = start_run()) return f;
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size() - done));
    if (is_packed_) {
      if (packed_index_ + take > packed_avail_) return DecodeFault{"bit-packed run runs past the end of its data"};
      // Rounds up to keep a partly used last byte: 5 values of width 3 are 15 bits, so 2 bytes.
      const std::size_t run_bytes = static_cast<std::size_t>((packed_avail_ * static_cast<std::uint64_t>(width_) + 7) / 8);
      unpack_bits({packed_, run_bytes}, width_, packed_index_, out.subspan(done, take));
      packed_index_ += take;
    } else {
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done), take, repeated_);
    }
    left_ -= take;
    done += take;
  }
  return std::nullopt;
}

}  // namespace trelline::io::parquet
