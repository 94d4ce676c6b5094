// The RLE / bit-packed hybrid that stores repetition and definition levels,
// dictionary indices and RLE booleans. A run starts with an unsigned LEB128
// header: an even header h is a run of h/2 copies of one value stored in
// ceil(width/8) little-endian bytes; an odd header h is h/2 groups of eight
// values packed width bits each, least significant bit first.
//
// Every read is checked against the input: a run that claims more bytes than
// remain, a header longer than five bytes or a value wider than the declared
// width is a fault, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "trelline/io/parquet/decode_fault.hpp"

namespace trelline::io::parquet {

// The widest value the hybrid encoding carries (dictionary indices and levels
// are 32-bit).
inline constexpr int kMaxHybridBitWidth = 32;

// The number of bits that hold values 0..max_value (0 for max_value 0).
int bit_width_for(std::uint32_t max_value);

class RleHybridDecoder {
 public:
  // `bit_width` must lie in 0..32; make() checks it for untrusted widths.
  static std::optional<RleHybridDecoder> make(std::span<const std::uint8_t> data, int bit_width);

  // Fills `out` with the next out.size() values, or reports why it cannot.
  std::optional<DecodeFault> next(std::span<std::uint32_t> out);

  // Bytes consumed so far by the runs already started.
  std::size_t consumed() const { return pos_; }

  // The next n values run by run, for callers that handle a repeated run
  // as a whole: repeated(value, count) for part of a repeated run,
  // packed(run, first, count) for `count` packed values starting at value
  // `first` of `run` (all inside it). Either may return a fault, which ends
  // the walk.
  template <class Repeated, class Packed>
  std::optional<DecodeFault> visit(std::size_t n, Repeated&& repeated, Packed&& packed) {
    std::size_t done = 0;
    while (done < n) {
      if (left_ == 0) {
        if (width_ == 0 && pos_ >= data_.size()) return repeated(0u, n - done);
        if (auto f = start_run()) return f;
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(left_ < n - done ? left_ : n - done);
      if (is_packed_) {
        if (packed_index_ + take > packed_avail_) return DecodeFault{"bit-packed run runs past the end of its data"};
        const std::size_t run_bytes =
            static_cast<std::size_t>((packed_avail_ * static_cast<std::uint64_t>(width_) + 7) / 8);
        if (auto f = packed(std::span<const std::uint8_t>(packed_, run_bytes), packed_index_, take)) return f;
        packed_index_ += take;
      } else {
        if (auto f = repeated(repeated_, take)) return f;
      }
      left_ -= take;
      done += take;
    }
    return std::nullopt;
  }

  int bit_width() const { return width_; }

 private:
  RleHybridDecoder(std::span<const std::uint8_t> data, int bit_width) : data_(data), width_(bit_width) {}
  std::optional<DecodeFault> start_run();

  std::span<const std::uint8_t> data_;
  int width_;
  std::size_t pos_ = 0;  // next byte after the current run's header/value
  // The current run: a repeated value, or packed values at packed_ of which
  // packed_avail_ lie wholly inside the input.
  bool is_packed_ = false;
  std::uint64_t left_ = 0;  // values left in the run
  std::uint32_t repeated_ = 0;
  const std::uint8_t* packed_ = nullptr;
  std::uint64_t packed_index_ = 0;
  std::uint64_t packed_avail_ = 0;
};

// Unpacks `out.size()` values of `bit_width` bits (0..32), least significant
// bit first, starting at value `first` of `src`. The caller guarantees that
// the values lie inside `src`.
void unpack_bits(std::span<const std::uint8_t> src, int bit_width, std::uint64_t first, std::span<std::uint32_t> out);

}  // namespace trelline::io::parquet
