/*
 * Opens Parquet data from memory, a path or a file descriptor, and decodes chosen flat columns of
 * one row group at a time. Opening reads the footer first, because the schema and the chunk
 * positions that later reads rely on come from it. A column read checks the declared sizes,
 * fetches the whole chunk, then walks its pages in file order through one decoder. Each page
 * passes through decompression, validity and values before its rows count as read. Errors gain
 * page, row group and column on the way out, and scratch buffers are shared by the columns of one
 * call.
 */
#include "trelline/io/parquet/reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "trelline/io/parquet/codecs.hpp"
#include "trelline/large_buffer.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline::io::parquet {
namespace {

using Kind = ParquetError::Kind;

// Used only in error messages; a value that matches no enumerator gives "unknown".
const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Plain: return "PLAIN";
    case Encoding::GroupVarInt: return "GROUP_VAR_INT";
    case Encoding::PlainDictionary: return "PLAIN_DICTIONARY";
    case Encoding::Rle: return "RLE";
    case Encoding::BitPacked: return "BIT_PACKED";
    case Encoding::DeltaBinaryPacked: return "DELTA_BINARY_PACKED";
    case Encoding::DeltaLengthByteArray: return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::DeltaByteArray: return "DELTA_BYTE_ARRAY";
    case Encoding::RleDictionary: return "RLE_DICTIONARY";
    case Encoding::ByteStreamSplit: return "BYTE_STREAM_SPLIT";
  }
  return "unknown";
}

// Bytes per value of a fixed-width physical type as decoded (booleans one
// byte); 0 for BYTE_ARRAY.
std::size_t physical_width(const ColumnDescriptor& c) {
  switch (c.physical) {
    case PhysicalType::Boolean: return 1;
    case PhysicalType::Int32: return 4;
    case PhysicalType::Int64: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::Float: return 4;
    case PhysicalType::Double: return 8;
    case PhysicalType::ByteArray: return 0;
    case PhysicalType::FixedLenByteArray: return static_cast<std::size_t>(c.type_length);
  }
  return 0;
}

// Builds the number byte by byte, so neither the host's byte order nor the pointer's alignment
// matters. The bytes 10 01 00 00 (hex) give 0x110, or 272. The caller must have checked that four
// bytes are there.
std::uint32_t load_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

ParquetError format(std::string m) { return ParquetError(Kind::Format, std::move(m)); }
// Decoder faults carry only a message here; the page, offset and column are added further up, in
// read_column and read_row_group.
ParquetError from_fault(DecodeFault f) { return ParquetError(Kind::Format, std::move(f.message)); }

bool is_ascii(const std::uint8_t* p, std::size_t n) {
  // ORs all the bytes together and tests the high bits once at the end, with no early exit. The
  // mask has the same bit in each byte, so byte order has no effect, and the tail bytes land in
  // the lowest byte, which the mask also covers.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= p[i];
  return (any & 0x8080808080808080u) == 0;
}

// Text values are mostly short: one fixed 16-byte copy is much cheaper than
// a call sized to each. The destination keeps this much slack past its end
// while values are copied in; the source must hold 16 readable bytes.
constexpr std::size_t kCopySlack = 16;

// `readable` counts the source bytes from src to the end of its buffer. Near that end the fixed
// copy would read too far, so the copy sized to the value is used instead.
void copy_short(std::uint8_t* dst, const std::uint8_t* src, std::size_t len, std::size_t readable) {
  if (len <= kCopySlack && readable >= kCopySlack) {
    // A 3-byte value still writes 16 bytes. The 13 extra ones are overwritten by the next value or
    // fall into the slack, which holds only while values are written from front to back.
    std::memcpy(dst, src, kCopySlack);
  } else if (len != 0) {
    std::memcpy(dst, src, len);
  }
}

// Spreads `count` dense values of physical type In over the n rows that
// `valid` describes (count of them set), converting to Out; null rows get a
// zero. The caller has checked that every value fits Out.
template <class Out, class In>
void spread_values(const std::uint8_t* src, std::size_t count, const std::uint8_t* valid, std::size_t n, Out* out) {
  // With no nulls, value i belongs to row i, so the validity need not be looked at; equal types
  // reduce to a single copy.
  if (count == n) {
    if constexpr (std::is_same_v<Out, In>) {
      if (n != 0) std::memcpy(out, src, n * sizeof(Out));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        In v;
        std::memcpy(&v, src + i * sizeof(In), sizeof(In));
        out[i] = static_cast<Out>(v);
      }
    }
    return;
  }
  if (count == 0) {
    std::fill_n(out, n, Out{});
    return;
  }
  // Mixed stretches go without branches on the validity, which is as random
  // as the data: every row loads a value (the last one again once they are
  // used up) and keeps it or a zero.
  const std::size_t last = count - 1;
  // Index of the next unused dense value. Validity bytes must be exactly 0 or 1, since they are
  // added to k and used as factors. With values 7, 9 and validity 1 0 1 0, the rows load 7, 9, 9,
  // 9 and keep 7, 0, 9, 0; at the last row k is 2 and `last` (1) stops a read past the end.
  std::size_t k = 0;
  auto one = [&](std::size_t i) {
    const std::size_t at = k < last ? k : last;
    In v;
    std::memcpy(&v, src + at * sizeof(In), sizeof(In));
    if constexpr (std::is_floating_point_v<Out>) {
      using Bits = std::conditional_t<sizeof(Out) == 8, std::uint64_t, std::uint32_t>;
      static_assert(sizeof(Bits) == sizeof(In));
      Bits b;
      std::memcpy(&b, &v, sizeof b);
      // Subtracting the validity from zero gives all ones for 1 and all zeros for 0. Floats are
      // masked rather than multiplied, because NaN times 0 stays NaN and a negative number times 0
      // gives -0.0, while a null row must hold a plain zero.
      b &= static_cast<Bits>(0) - static_cast<Bits>(valid[i]);
      std::memcpy(out + i, &b, sizeof b);
    } else {
      out[i] = static_cast<Out>(static_cast<Out>(v) * static_cast<Out>(valid[i]));
    }
    k += valid[i];
  };
  std::size_t i = 0;
  // Eight rows at once where they are all present or all null, as in
  // columns whose values come in long stretches.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, valid + i, 8);
    // Eight validity bytes of 1 read as this word in either byte order. The test on k keeps the
    // eight-value load inside the dense values.
    if (w == 0x0101010101010101u && k + 8 <= count) {
      if constexpr (std::is_same_v<Out, In>) {
        std::memcpy(out + i, src + k * sizeof(In), 8 * sizeof(In));
        k += 8;
      } else {
        for (std::size_t j = 0; j < 8; ++j) one(i + j);
      }
    } else if (w == 0) {
      std::fill_n(out + i, 8, Out{});
    } else {
      for (std::size_t j = 0; j < 8; ++j) one(i + j);
    }
  }
  // The last n mod 8 rows go one at a time.
  for (; i < n; ++i) one(i);
}

}  // namespace

// Buffers one read of a row group reuses for all its pages and columns.
struct ReadScratch {
  // Growing a buffer neither copies nor zero-fills: every use writes what
  // it then reads.
  class Buffer {
   public:
    std::uint8_t* get(std::size_t n) {
      // When the buffer grows, the old block is freed, so a pointer from an earlier call must not
      // be used after the next one. Asking for 0 bytes from a fresh buffer returns null.
      if (n > capacity_) {
        data_.reset(new std::uint8_t[n]);
        capacity_ = n;
      }
      return data_.get();
    }

   private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
  };
  // The buffers are separate because they are in use at the same time: chunk is the input while
  // page is filled, and page is the input while values is filled. One shared buffer would
  // overwrite what is being read.
  Buffer page;    // a decompressed page
  Buffer chunk;   // a column chunk read from the file's descriptor
  Buffer values;  // values decoded apart before they go to their rows
  // Dictionary indices of one page, one for each non-null value.
  std::vector<std::uint32_t> indices;
};

namespace {

// A column's n values, left for the pages to write: every page writes each
// of its rows, a null's zero included, and a chunk whose pages do not cover
// the row group is refused.
template <class T>
LargeVector<T> rows_of(std::size_t n) {
  LargeVector<T> v;
  sized(v, n);
  return v;
}

// The decoding of one column chunk straight into its column: the output is
// sized once from the row group's row count, each page writes its rows'
// validity and values in place.
class ChunkDecoder {
 public:
  ChunkDecoder(const ColumnDescriptor& c, ColumnType type, Codec codec, std::uint64_t limit, std::size_t rows,
               ReadScratch& scratch);

  // Pages must come in file order, with the dictionary first. No value means the page was accepted
  // or skipped. After an error the column may be partly written, and read_column drops the
  // decoder.
  std::optional<ParquetError> page(const PageHeader& h, std::span<const std::uint8_t> bytes);
  std::size_t rows_read() const { return row_; }
  // The column, or the first text that is not UTF-8.
  Result<Column, ParquetError> finish();

 private:
  // The result views either `in` itself or scratch_.page, so the next page's decompression may
  // overwrite it. Values must be copied out before then.
  Result<std::span<const std::uint8_t>, ParquetError> inflate(std::span<const std::uint8_t> in,
                                                              std::int64_t declared);
  // In this and the methods below, `count` is the number of non-null values in the page and `n`
  // the number of its rows, nulls included.
  std::optional<ParquetError> values(Encoding enc, std::span<const std::uint8_t> in, std::size_t count,
                                     std::size_t n);
  std::optional<ParquetError> dictionary(const PageHeader& h, std::span<const std::uint8_t> bytes);
  std::optional<ParquetError> spread(const std::uint8_t* dense, std::size_t count, std::size_t n);
  std::optional<ParquetError> plain_byte_arrays(std::span<const std::uint8_t> in, std::size_t count, std::size_t n);
  std::optional<ParquetError> dictionary_byte_arrays(std::span<const std::uint32_t> indices, std::size_t n);
  void check_text(std::size_t n, std::size_t first_byte);
  template <class Out, class In>
  std::optional<ParquetError> spread_as(const std::uint8_t* dense, std::size_t count, std::size_t n);

  // Held by reference, as is scratch_, so both must outlive the decoder.
  const ColumnDescriptor& col_;
  Codec codec_;
  std::uint64_t limit_;
  // Bytes of one decoded fixed-width value; 0 for BYTE_ARRAY, whose values carry their own
  // lengths.
  std::size_t width_;
  std::size_t rows_;
  ReadScratch& scratch_;
  Column out_;
  std::size_t row_ = 0;          // rows decoded so far
  // Nulls are not counted. Only the size limit on fixed-width values uses this total.
  std::uint64_t decoded_ = 0;    // values decoded so far
  bool have_dictionary_ = false;
  // Set by the first data page, so that a dictionary page arriving later is refused.
  bool seen_data_ = false;
  // Dictionary entries end to end, width_ bytes each and booleans one byte. BYTE_ARRAY entries go
  // to dict_var_ instead.
  std::vector<std::uint8_t> dict_fixed_;
  ByteArrays dict_var_;
  std::size_t dict_count_ = 0;
  // Kept back until finish(), so a structural error in a later page is reported ahead of bad text
  // in an earlier one.
  std::optional<ParquetError> bad_text_;
};

ChunkDecoder::ChunkDecoder(const ColumnDescriptor& c, ColumnType type, Codec codec, std::uint64_t limit,
                           std::size_t rows, ReadScratch& scratch)
    : col_(c), codec_(codec), limit_(limit), width_(physical_width(c)), rows_(rows), scratch_(scratch) {
  out_.type = type;
  // The row count comes from the file, so read_column holds it against the size limit before it
  // constructs the decoder and these vectors are sized.
  sized(out_.validity, rows);
  switch (type) {
    case ColumnType::Boolean: out_.values = rows_of<std::uint8_t>(rows); break;
    case ColumnType::Int8: out_.values = rows_of<std::int8_t>(rows); break;
    case ColumnType::Int16: out_.values = rows_of<std::int16_t>(rows); break;
    case ColumnType::Int32: out_.values = rows_of<std::int32_t>(rows); break;
    case ColumnType::Int64: out_.values = rows_of<std::int64_t>(rows); break;
    case ColumnType::UInt8: out_.values = rows_of<std::uint8_t>(rows); break;
    case ColumnType::UInt16: out_.values = rows_of<std::uint16_t>(rows); break;
    case ColumnType::UInt32: out_.values = rows_of<std::uint32_t>(rows); break;
    case ColumnType::UInt64: out_.values = rows_of<std::uint64_t>(rows); break;
    case ColumnType::Float32: out_.values = rows_of<float>(rows); break;
    case ColumnType::Float64: out_.values = rows_of<double>(rows); break;
    case ColumnType::Utf8:
    case ColumnType::Binary: {
      ByteArrays b;
      // Row r's bytes run from offsets[r] to offsets[r + 1], hence one entry more than there are
      // rows. The bytes themselves have no known total yet and grow page by page.
      sized(b.offsets, rows + 1);
      out_.values = std::move(b);
      break;
    }
  }
}

Result<std::span<const std::uint8_t>, ParquetError> ChunkDecoder::inflate(std::span<const std::uint8_t> in,
                                                                          std::int64_t declared) {
  // Checked before the cast, which would turn a negative size into a huge one.
  if (declared < 0) return err(format("negative uncompressed page size " + std::to_string(declared)));
  const auto size = static_cast<std::uint64_t>(declared);
  // The limit comes before any allocation, so a few header bytes cannot request a large buffer.
  if (size > limit_) {
    return err(ParquetError(Kind::Limit, "declared decompressed size " + std::to_string(size) +
                                             " exceeds the limit of " + std::to_string(limit_) + " bytes"));
  }
  // Uncompressed data is returned as a view without a copy, and its length must then equal the
  // declared size exactly.
  if (codec_ == Codec::Uncompressed) {
    if (in.size() != size) {
      return err(format("uncompressed page of " + std::to_string(in.size()) + " bytes declares " +
                        std::to_string(size)));
    }
    return in;
  }
  // A values section can be empty on both sides, as in a version 2 page of nulls only. There is
  // nothing to decompress, so the codec is not consulted.
  if (size == 0 && in.empty()) return in;
  if (codec_ == Codec::Lzo) return err(ParquetError(Kind::Unsupported, "compression codec LZO is unsupported"));
  // The size is checked above, so the one buffer of the read is sized to it.
  const std::span<std::uint8_t> out(scratch_.page.get(static_cast<std::size_t>(size)), static_cast<std::size_t>(size));
  if (auto f = decompress_into(static_cast<std::int32_t>(codec_), in, out)) return err(from_fault(std::move(*f)));
  return std::span<const std::uint8_t>(out);
}

template <class Out, class In>
std::optional<ParquetError> ChunkDecoder::spread_as(const std::uint8_t* dense, std::size_t count, std::size_t n) {
  const std::uint8_t* valid = out_.validity.data() + row_;
  // Only narrower or differently signed integer targets need the range test. It runs over all
  // values before one is written: 200 for an Int8 column is refused rather than wrapped to -56.
  if constexpr (std::is_integral_v<Out> && !std::is_same_v<Out, In>) {
    for (std::size_t k = 0; k < count; ++k) {
      In v;
      std::memcpy(&v, dense + k * sizeof(In), sizeof(In));
      if (std::in_range<Out>(v)) continue;
      // Name the row of the k-th value.
      std::size_t r = 0;
      // Nulls have no dense value, so k is not a row number. With validity 1 0 1 and k = 1, the
      // loop passes row 0 (seen becomes 1), skips the null and stops at r = 2. If the page starts
      // at row 100, the message says row 102.
      for (std::size_t seen = 0;; ++r) {
        if (valid[r] && seen++ == k) break;
      }
      return ParquetError(Kind::Value, "value " + std::to_string(v) + " in row " + std::to_string(row_ + r) +
                                           " is out of range for the column's integer type");
    }
  }
  // Both the validity and the output start at row_, the page's first row, so row_ must not move
  // until the page is finished.
  spread_values<Out, In>(dense, count, valid, n, std::get<LargeVector<Out>>(out_.values).data() + row_);
  return std::nullopt;
}

// Fixed-width values of the page, `count` of them end to end in physical
// form, to the page's n rows.
std::optional<ParquetError> ChunkDecoder::spread(const std::uint8_t* dense, std::size_t count, std::size_t n) {
  // The first template argument is the column's element type, the second the physical type the
  // page stores. Integers of 8 and 16 bits are stored as INT32 and therefore go through the range
  // check in spread_as.
  switch (out_.type) {
    case ColumnType::Boolean: return spread_as<std::uint8_t, std::uint8_t>(dense, count, n);
    case ColumnType::Int8: return spread_as<std::int8_t, std::int32_t>(dense, count, n);
    case ColumnType::Int16: return spread_as<std::int16_t, std::int32_t>(dense, count, n);
    case ColumnType::Int32: return spread_as<std::int32_t, std::int32_t>(dense, count, n);
    case ColumnType::UInt8: return spread_as<std::uint8_t, std::int32_t>(dense, count, n);
    case ColumnType::UInt16: return spread_as<std::uint16_t, std::int32_t>(dense, count, n);
    // Unsigned 32-bit values take the stored bits as they are, so an INT32 of -1 reads as
    // 4294967295 and is not refused. UInt64 works the same way.
    case ColumnType::UInt32: return spread_as<std::uint32_t, std::uint32_t>(dense, count, n);
    case ColumnType::Int64: return spread_as<std::int64_t, std::int64_t>(dense, count, n);
    case ColumnType::UInt64: return spread_as<std::uint64_t, std::uint64_t>(dense, count, n);
    case ColumnType::Float32: return spread_as<float, float>(dense, count, n);
    case ColumnType::Float64: return spread_as<double, double>(dense, count, n);
    case ColumnType::Utf8:
    case ColumnType::Binary: {
      // INT96 and FIXED_LEN_BYTE_ARRAY as bytes.
      ByteArrays& b = std::get<ByteArrays>(out_.values);
      const std::uint8_t* valid = out_.validity.data() + row_;
      std::size_t at = b.bytes.size();
      b.bytes.resize(at + count * width_);
      for (std::size_t i = 0, k = 0; i < n; ++i) {
        if (valid[i]) {
          std::memcpy(b.bytes.data() + at, dense + (k++) * width_, width_);
          at += width_;
        }
        // The offset is written for null rows too, which gives them an empty range. With 12-byte
        // values, validity 1 0 1 and nothing stored before, the end offsets are 12, 12, 24.
        b.offsets[row_ + i + 1] = at;
      }
      if (out_.type == ColumnType::Utf8) check_text(n, b.bytes.size() - count * width_);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Records the first row of the page's text that is not UTF-8; the column is
// refused once all its pages have decoded.
void ChunkDecoder::check_text(std::size_t n, std::size_t first_byte) {
  // Only the first bad row of the column is reported, so later pages skip the work once one is
  // found. The page's offsets must be written before this runs, and row_ must still be its first
  // row.
  if (bad_text_) return;
  const ByteArrays& b = std::get<ByteArrays>(out_.values);
  // ASCII text is valid UTF-8 however it is cut, so one pass over the page's new bytes usually
  // settles it.
  if (is_ascii(b.bytes.data() + first_byte, b.bytes.size() - first_byte)) return;
  // Otherwise each value is checked by itself. A character split over two neighbouring values
  // would look valid in the joined bytes although neither value is.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = row_ + i;
    const std::string_view s(reinterpret_cast<const char*>(b.bytes.data() + b.offsets[r]),
                             static_cast<std::size_t>(b.offsets[r + 1] - b.offsets[r]));
    if (auto bad = text::check_utf8(s)) {
      bad_text_ = ParquetError(Kind::Value, "text in row " + std::to_string(r) + " is not UTF-8: " + bad->to_string());
      return;
    }
  }
}

std::optional<ParquetError> ChunkDecoder::plain_byte_arrays(std::span<const std::uint8_t> in, std::size_t count,
                                                            std::size_t n) {
  // Each value needs at least its 4-byte length: a count the section cannot
  // hold is refused before anything is read.
  if (count > in.size() / 4) {
    return format("PLAIN BYTE_ARRAY section of " + std::to_string(in.size()) + " bytes cannot hold " +
                  std::to_string(count) + " values");
  }
  // First every length against the section, then one copy.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (in.size() - pos < 4) {
      return format("BYTE_ARRAY length needs 4 bytes but " + std::to_string(in.size() - pos) + " remain");
    }
    const std::uint32_t len = load_u32le(in.data() + pos);
    pos += 4;
    // The length is compared with what remains rather than added to pos first. pos never passes
    // the end of the section, so the subtraction cannot wrap.
    if (len > in.size() - pos) {
      return format("BYTE_ARRAY value needs " + std::to_string(len) + " bytes but " + std::to_string(in.size() - pos) +
                    " remain");
    }
    pos += len;
  }
  ByteArrays& b = std::get<ByteArrays>(out_.values);
  const std::size_t first = b.bytes.size();
  // Each page is within the limit, but a column's pages add up.
  const std::uint64_t total = first + (pos - 4 * count);
  if (total > limit_) {
    return ParquetError(Kind::Limit, "decoded text of " + std::to_string(total) +
                                         " bytes exceeds the decoded-size limit of " + std::to_string(limit_) +
                                         " bytes");
  }
  // The slack gives the last short copies room for their 16 bytes; the resize after the loop takes
  // it off again, so the next page's text follows directly.
  b.bytes.resize(static_cast<std::size_t>(total) + kCopySlack);
  const std::uint8_t* valid = out_.validity.data() + row_;
  std::uint8_t* dst = b.bytes.data();
  std::size_t at = first;
  pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (valid[i]) {
      // Read without bounds checks, because the first pass went over the same lengths. This needs
      // exactly `count` validity bytes set among the n rows; one more would read past the checked
      // values.
      const std::uint32_t len = load_u32le(in.data() + pos);
      copy_short(dst + at, in.data() + pos + 4, len, in.size() - pos - 4);
      pos += 4 + std::size_t{len};
      at += len;
    }
    b.offsets[row_ + i + 1] = at;
  }
  b.bytes.resize(static_cast<std::size_t>(total));
  if (out_.type == ColumnType::Utf8) check_text(n, first);
  return std::nullopt;
}

std::optional<ParquetError> ChunkDecoder::dictionary_byte_arrays(std::span<const std::uint32_t> indices,
                                                                 std::size_t n) {
  ByteArrays& b = std::get<ByteArrays>(out_.values);
  const std::size_t first = b.bytes.size();
  // A long dictionary entry repeated by a cheap run of indices could ask for
  // far more memory than the file holds: the total is checked first.
  std::uint64_t total = first;
  // Looks up offsets[i + 1] unchecked, so each index must be below dict_count_.
  for (std::uint32_t i : indices) total += dict_var_.offsets[i + 1] - dict_var_.offsets[i];
  if (total > limit_) {
    return ParquetError(Kind::Limit, "dictionary-decoded text of " + std::to_string(total) +
                                         " bytes exceeds the decoded-size limit of " + std::to_string(limit_) +
                                         " bytes");
  }
  b.bytes.resize(static_cast<std::size_t>(total) + kCopySlack);
  const std::uint8_t* valid = out_.validity.data() + row_;
  std::uint8_t* dst = b.bytes.data();
  const std::uint8_t* dict = dict_var_.bytes.data();
  const std::size_t dict_size = dict_var_.bytes.size();
  std::size_t at = first;
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    if (valid[i]) {
      // k moves only on present rows, as null rows have no index. With indices 2, 0 and validity 1
      // 0 1, row 0 takes entry 2, row 1 stays empty and row 2 takes entry 0.
      const std::uint32_t d = indices[k++];
      const std::size_t from = static_cast<std::size_t>(dict_var_.offsets[d]);
      const std::size_t len = static_cast<std::size_t>(dict_var_.offsets[d + 1]) - from;
      copy_short(dst + at, dict + from, len, dict_size - from);
      at += len;
    }
    b.offsets[row_ + i + 1] = at;
  }
  b.bytes.resize(static_cast<std::size_t>(total));
  if (out_.type == ColumnType::Utf8) check_text(n, first);
  return std::nullopt;
}

// The page's `count` non-null values, in encoding `enc`, to its n rows
// (whose validity is already in place).
std::optional<ParquetError> ChunkDecoder::values(Encoding enc, std::span<const std::uint8_t> in, std::size_t count,
                                                 std::size_t n) {
  const bool is_bytes = col_.physical == PhysicalType::ByteArray;
  const bool is_bool = col_.physical == PhysicalType::Boolean;
  // Fixed-width values take their width each once decoded, booleans a byte:
  // a count a few bytes can declare must not ask for more than the limit.
  if (!is_bytes) {
    const std::uint64_t unit = is_bool ? 1 : width_;
    // Counts the earlier pages as well. With a limit of 1000 bytes, 8-byte values and 100 decoded
    // so far, a page of 25 values just fits (1000) and one of 26 (1008) is refused. BYTE_ARRAY
    // text is measured from its lengths in its own methods.
    if ((decoded_ + count) * unit > limit_) {
      return ParquetError(Kind::Limit, "decoded values of " + std::to_string((decoded_ + count) * unit) +
                                           " bytes exceed the decoded-size limit of " + std::to_string(limit_) +
                                           " bytes");
    }
  }
  switch (enc) {
    case Encoding::Plain: {
      if (is_bytes) {
        if (auto f = plain_byte_arrays(in, count, n)) return f;
        break;
      }
      if (is_bool) {
        // Plain booleans take one bit each, so 3 bytes hold at most 24 values.
        if (count > in.size() * 8) {
          return format("PLAIN BOOLEAN section too short for " + std::to_string(count) + " values");
        }
        // Bits are first unpacked to one byte each, the form spread expects.
        std::uint8_t* tmp = scratch_.values.get(count);
        auto r = decode_plain_booleans(in, count, tmp);
        if (!r) return from_fault(std::move(r).error());
        if (auto f = spread(tmp, count, n)) return f;
        break;
      }
      // Dividing the section's size avoids a product that a large count could overflow.
      if (count > in.size() / width_) {
        return format("PLAIN section of " + std::to_string(in.size()) + " bytes holds fewer than " +
                      std::to_string(count) + " values");
      }
      // Straight from the page to the rows.
      if (auto f = spread(in.data(), count, n)) return f;
      break;
    }
    case Encoding::PlainDictionary:
    // Both encodings store the page's values as dictionary indices, so they share one path.
    case Encoding::RleDictionary: {
      if (!have_dictionary_) return format("dictionary-encoded page without a dictionary page");
      std::vector<std::uint32_t>& idx = scratch_.indices;
      idx.resize(count);
      // The dictionary's size is passed along because the lookups below do not test the indices
      // again.
      if (auto f = decode_dictionary_indices(in, dict_count_, idx)) return from_fault(std::move(*f));
      if (is_bytes) {
        if (auto f = dictionary_byte_arrays(idx, n)) return f;
      } else {
        // Looks up each index to get dense values, then uses the same path as plain data, so nulls
        // and integer ranges are handled in one place.
        std::uint8_t* tmp = scratch_.values.get(count * width_);
        gather_fixed(dict_fixed_, width_, idx, tmp);
        if (auto f = spread(tmp, count, n)) return f;
      }
      break;
    }
    case Encoding::Rle: {
      // RLE as a value encoding is accepted for booleans only; for other types it is used for
      // levels, not values.
      if (!is_bool) return format("encoding RLE is not valid for values of a non-boolean column");
      std::uint8_t* tmp = scratch_.values.get(count);
      if (auto f = decode_rle_booleans(in, count, tmp)) return from_fault(std::move(*f));
      if (auto f = spread(tmp, count, n)) return f;
      break;
    }
    case Encoding::ByteStreamSplit: {
      if (is_bytes || is_bool || col_.physical == PhysicalType::Int96) {
        return format("encoding BYTE_STREAM_SPLIT is not valid for this column's type");
      }
      if (count > in.size() / width_) {
        return format("BYTE_STREAM_SPLIT section too short for " + std::to_string(count) + " values");
      }
      // This encoding stores the first bytes of all values, then all the second bytes, and so on.
      // Two floats A and B lie as A0 B0 A1 B1 A2 B2 A3 B3, so they must be put back together
      // before they can go to rows.
      std::uint8_t* tmp = scratch_.values.get(count * width_);
      if (auto f = decode_byte_stream_split(in, count, width_, tmp)) return from_fault(std::move(*f));
      if (auto f = spread(tmp, count, n)) return f;
      break;
    }
    case Encoding::DeltaBinaryPacked:
    case Encoding::DeltaLengthByteArray:
    case Encoding::DeltaByteArray:
      // These are valid Parquet encodings that the reader does not decode, hence Unsupported; the
      // default case reports a Format error instead.
      return ParquetError(Kind::Unsupported, std::string("encoding ") + encoding_name(enc) + " is unsupported");
    default:
      return format(std::string("encoding ") + encoding_name(enc) + " is not valid for values");
  }
  // Reached only when the page's values were stored.
  decoded_ += count;
  return std::nullopt;
}

std::optional<ParquetError> ChunkDecoder::dictionary(const PageHeader& h, std::span<const std::uint8_t> bytes) {
  // A second dictionary, or one after data pages, would change what indices mean in the middle of
  // the chunk.
  if (have_dictionary_ || seen_data_) return format("dictionary page is not the first page of its column chunk");
  const DictionaryPageHeader& dh = *h.dictionary_page_header;
  // PLAIN_DICTIONARY is accepted as another label here; the entries are decoded as plain values
  // either way.
  if (dh.encoding != Encoding::Plain && dh.encoding != Encoding::PlainDictionary) {
    return format(std::string("dictionary page encoding ") + encoding_name(dh.encoding) + " is not PLAIN");
  }
  if (dh.num_values < 0) return format("negative dictionary size " + std::to_string(dh.num_values));
  auto data = inflate(bytes, h.uncompressed_page_size);
  if (!data) return std::move(data).error();
  const auto n = static_cast<std::size_t>(dh.num_values);
  const std::span<const std::uint8_t> in = *data;
  if (col_.physical == PhysicalType::ByteArray) {
    auto r = decode_plain_byte_arrays(in, n, dict_var_);
    if (!r) return from_fault(std::move(r).error());
    if (dict_var_.bytes.size() > limit_) {
      return ParquetError(Kind::Limit, "decoded text of " + std::to_string(dict_var_.bytes.size()) +
                                           " bytes exceeds the decoded-size limit of " + std::to_string(limit_) +
                                           " bytes");
    }
  } else {
    const bool is_bool = col_.physical == PhysicalType::Boolean;
    const std::uint64_t unit = is_bool ? 1 : width_;
    // The page's own size was checked in inflate, but booleans grow from one bit to one byte. A
    // page within the limit could still decode to eight times its size.
    if (static_cast<std::uint64_t>(n) * unit > limit_) {
      return ParquetError(Kind::Limit, "decoded values of " + std::to_string(n * unit) +
                                           " bytes exceed the decoded-size limit of " + std::to_string(limit_) +
                                           " bytes");
    }
    if (is_bool) {
      if (n > in.size() * 8) return format("PLAIN BOOLEAN section too short for " + std::to_string(n) + " values");
      dict_fixed_.resize(n);
      auto r = decode_plain_booleans(in, n, dict_fixed_.data());
      if (!r) return from_fault(std::move(r).error());
    } else {
      if (n > in.size() / width_) {
        return format("PLAIN section of " + std::to_string(in.size()) + " bytes holds fewer than " +
                      std::to_string(n) + " values");
      }
      dict_fixed_.resize(n * width_);
      auto r = decode_plain_fixed(in, n, width_, dict_fixed_.data());
      if (!r) return from_fault(std::move(r).error());
    }
  }
  // Set last, so a dictionary that failed to decode never counts as present.
  dict_count_ = n;
  have_dictionary_ = true;
  return std::nullopt;
}

std::optional<ParquetError> ChunkDecoder::page(const PageHeader& h, std::span<const std::uint8_t> bytes) {
  if (h.type == PageType::DictionaryPage) return dictionary(h, bytes);
  // Skipped pages add no rows and do not count as data, so a dictionary may still follow one.
  if (h.type != PageType::DataPage && h.type != PageType::DataPageV2) return std::nullopt;  // index pages
  seen_data_ = true;
  const bool v2 = h.type == PageType::DataPageV2;
  const std::int32_t declared_n = v2 ? h.data_page_header_v2->num_values : h.data_page_header->num_values;
  if (declared_n < 0) return format("negative value count " + std::to_string(declared_n));
  const auto n = static_cast<std::size_t>(declared_n);
  const std::size_t rows_left = rows_ - row_;
  // The column's vectors already have their final size, so this check keeps the page's writes
  // inside them. Too few rows are caught later in read_column.
  if (n > rows_left) {
    return format("page holds " + std::to_string(n) + " values but only " + std::to_string(rows_left) +
                  " rows of the row group remain");
  }
  const std::uint32_t max_def = static_cast<std::uint32_t>(col_.max_def_level);
  // A view into the output: the level decoders write the page's validity straight into the column.
  const std::span<std::uint8_t> valid(out_.validity.data() + row_, n);
  // Stays n for a required column, which has no definition levels and so no nulls.
  std::size_t present = n;
  std::span<const std::uint8_t> section;
  Encoding enc;
  if (!v2) {
    const DataPageHeader& d = *h.data_page_header;
    enc = d.encoding;
    // In a version 1 page the levels and values are compressed together, so everything is
    // decompressed before the levels can be read.
    auto data = inflate(bytes, h.uncompressed_page_size);
    if (!data) return std::move(data).error();
    section = *data;
    if (max_def > 0) {
      if (d.definition_level_encoding != Encoding::Rle) {
        return ParquetError(Kind::Unsupported, std::string("definition level encoding ") +
                                                   encoding_name(d.definition_level_encoding) + " is unsupported");
      }
      // Receives the number of bytes the levels took; the values begin right after them.
      std::size_t used = 0;
      auto p = decode_validity_v1(section, max_def, valid, used);
      if (!p) return from_fault(std::move(p).error());
      present = *p;
      section = section.subspan(used);
    }
  } else {
    const DataPageHeaderV2& d = *h.data_page_header_v2;
    enc = d.encoding;
    if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0) {
      return format("negative level section length in a version 2 data page");
    }
    const auto rep_len = static_cast<std::size_t>(d.repetition_levels_byte_length);
    const auto def_len = static_cast<std::size_t>(d.definition_levels_byte_length);
    // The first test guards the subtraction in the second, so neither length can make it wrap.
    if (rep_len > bytes.size() || def_len > bytes.size() - rep_len) {
      return format("level sections of " + std::to_string(rep_len + def_len) + " bytes exceed the page's " +
                    std::to_string(bytes.size()));
    }
    // A flat column has one value, possibly null, per row, so the two counts must agree.
    if (d.num_rows != declared_n) {
      return format("version 2 data page of a flat column declares " + std::to_string(d.num_rows) + " rows and " +
                    std::to_string(declared_n) + " values");
    }
    const auto def_section = bytes.subspan(rep_len, def_len);
    const auto rest = bytes.subspan(rep_len + def_len);
    // Version 2 keeps its levels uncompressed in front of the values, while the declared page size
    // covers both. A page of 1000 bytes with 40 bytes of levels leaves 960 for the values. The
    // signed 64-bit result may be negative when the header is inconsistent, and both branches
    // below refuse that.
    const std::int64_t declared = std::int64_t{h.uncompressed_page_size} - static_cast<std::int64_t>(rep_len + def_len);
    if (d.is_compressed) {
      auto data = inflate(rest, declared);
      if (!data) return std::move(data).error();
      section = *data;
    } else {
      if (declared < 0 || rest.size() != static_cast<std::uint64_t>(declared)) {
        return format("uncompressed values section of " + std::to_string(rest.size()) + " bytes declares " +
                      std::to_string(declared));
      }
      section = rest;
    }
    if (max_def > 0) {
      auto p = decode_validity_v2(def_section, max_def, valid);
      if (!p) return from_fault(std::move(p).error());
      present = *p;
    }
  }
  // Without definition levels nothing has written the validity yet, and the spread code needs a 1
  // for each present row.
  if (max_def == 0 && n != 0) std::memset(valid.data(), 1, n);
  // A negative null count becomes huge in the cast and so fails the comparison as well.
  if (v2 && static_cast<std::size_t>(h.data_page_header_v2->num_nulls) != n - present) {
    return format("version 2 data page declares " + std::to_string(h.data_page_header_v2->num_nulls) +
                  " nulls but its levels hold " + std::to_string(n - present));
  }
  // Must follow the validity, because it decides which row each value goes to.
  if (auto f = values(enc, section, present, n)) return f;
  // Moves on only now: the value, offset and text code above all treat row_ as the first row of
  // this page.
  row_ += n;
  return std::nullopt;
}

// Moves the column or the stored error out, so it can be called only once, after the last page.
Result<Column, ParquetError> ChunkDecoder::finish() {
  if (bad_text_) return err(std::move(*bad_text_));
  return std::move(out_);
}

// A column of no rows with the value vector of its type.
Column empty_column(Column c) {
  switch (c.type) {
    case ColumnType::Boolean: c.values = LargeVector<std::uint8_t>{}; break;
    case ColumnType::Int8: c.values = LargeVector<std::int8_t>{}; break;
    case ColumnType::Int16: c.values = LargeVector<std::int16_t>{}; break;
    case ColumnType::Int32: c.values = LargeVector<std::int32_t>{}; break;
    case ColumnType::Int64: c.values = LargeVector<std::int64_t>{}; break;
    case ColumnType::UInt8: c.values = LargeVector<std::uint8_t>{}; break;
    case ColumnType::UInt16: c.values = LargeVector<std::uint16_t>{}; break;
    case ColumnType::UInt32: c.values = LargeVector<std::uint32_t>{}; break;
    case ColumnType::UInt64: c.values = LargeVector<std::uint64_t>{}; break;
    case ColumnType::Float32: c.values = LargeVector<float>{}; break;
    case ColumnType::Float64: c.values = LargeVector<double>{}; break;
    case ColumnType::Utf8:
    case ColumnType::Binary: c.values = ByteArrays{}; break;
  }
  return c;
}

}  // namespace

const char* column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Boolean: return "Boolean";
    case ColumnType::Int8: return "Int8";
    case ColumnType::Int16: return "Int16";
    case ColumnType::Int32: return "Int32";
    case ColumnType::Int64: return "Int64";
    case ColumnType::UInt8: return "UInt8";
    case ColumnType::UInt16: return "UInt16";
    case ColumnType::UInt32: return "UInt32";
    case ColumnType::UInt64: return "UInt64";
    case ColumnType::Float32: return "Float32";
    case ColumnType::Float64: return "Float64";
    case ColumnType::Utf8: return "Utf8";
    case ColumnType::Binary: return "Binary";
  }
  return "unknown";
}

ColumnType column_type_of(const ColumnDescriptor& c) {
  const SchemaElement& e = *c.element;
  const std::optional<LogicalType>& lt = e.logical_type;
  // An annotation this layer does not know leaves the physical type.
  const bool unknown_logical = lt && lt->kind == LogicalType::Kind::Other;
  std::optional<ConvertedType> ct = unknown_logical ? std::nullopt : e.converted_type;
  // Maps a width and sign to an integer type. Other widths give no result, and the column then
  // keeps its physical type.
  auto integer = [&](int bits, bool is_signed) -> std::optional<ColumnType> {
    if (is_signed) {
      if (bits == 8) return ColumnType::Int8;
      if (bits == 16) return ColumnType::Int16;
      if (bits == 32) return ColumnType::Int32;
      if (bits == 64) return ColumnType::Int64;
    } else {
      if (bits == 8) return ColumnType::UInt8;
      if (bits == 16) return ColumnType::UInt16;
      if (bits == 32) return ColumnType::UInt32;
      if (bits == 64) return ColumnType::UInt64;
    }
    return std::nullopt;
  };
  std::optional<ColumnType> annotated;
  if (lt && lt->kind == LogicalType::Kind::Integer) {
    // The logical type wins when both annotations are present; the converted type is looked at
    // only without one.
    annotated = integer(lt->bit_width, lt->is_signed);
  } else if (ct && !lt) {
    switch (*ct) {
      case ConvertedType::Int8: annotated = ColumnType::Int8; break;
      case ConvertedType::Int16: annotated = ColumnType::Int16; break;
      case ConvertedType::Int32: annotated = ColumnType::Int32; break;
      case ConvertedType::Int64: annotated = ColumnType::Int64; break;
      case ConvertedType::Uint8: annotated = ColumnType::UInt8; break;
      case ConvertedType::Uint16: annotated = ColumnType::UInt16; break;
      case ConvertedType::Uint32: annotated = ColumnType::UInt32; break;
      case ConvertedType::Uint64: annotated = ColumnType::UInt64; break;
      // Other converted types do not name a plain integer, so the physical type decides below.
      default: break;
    }
  }
  switch (c.physical) {
    case PhysicalType::Boolean: return ColumnType::Boolean;
    case PhysicalType::Int32:
      // A 64-bit annotation on an INT32 column is ignored, because the stored values have only 32
      // bits.
      if (annotated && *annotated != ColumnType::Int64 && *annotated != ColumnType::UInt64) return *annotated;
      return ColumnType::Int32;
    case PhysicalType::Int64:
      // Any narrower annotation on INT64 is ignored, so such a column reads as Int64.
      if (annotated == ColumnType::UInt64) return ColumnType::UInt64;
      return ColumnType::Int64;
    case PhysicalType::Float: return ColumnType::Float32;
    case PhysicalType::Double: return ColumnType::Float64;
    case PhysicalType::ByteArray: {
      // A logical type, if there is one, decides alone: one of another kind gives Binary even
      // beside a converted type of UTF8.
      const bool text = lt ? (lt->kind == LogicalType::Kind::String || lt->kind == LogicalType::Kind::Json ||
                              lt->kind == LogicalType::Kind::Enum)
                           : (ct == ConvertedType::Utf8 || ct == ConvertedType::Json || ct == ConvertedType::Enum);
      return text ? ColumnType::Utf8 : ColumnType::Binary;
    }
    case PhysicalType::Int96:
    case PhysicalType::FixedLenByteArray: return ColumnType::Binary;
  }
  return ColumnType::Binary;
}

ParquetReader::Descriptor& ParquetReader::Descriptor::operator=(Descriptor&& o) noexcept {
  // Self-assignment would otherwise close the descriptor and then lose its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source gives up ownership, so its destructor will not close the same descriptor again.
    o.fd_ = -1;
  }
  return *this;
}

ParquetReader::Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns n bytes at a file offset, as a view of the file in memory or through scratch.chunk when
// a descriptor is used. The second kind is valid only until the next call with the same scratch.
// Callers must first check that the range lies inside the file.
Result<std::span<const std::uint8_t>, ParquetError> ParquetReader::bytes_at(std::uint64_t offset, std::size_t n,
                                                                           ReadScratch& scratch) const {
  if (fd_.get() < 0) return std::span<const std::uint8_t>(file_).subspan(static_cast<std::size_t>(offset), n);
  std::uint8_t* out = scratch.chunk.get(n);
  std::size_t at = 0;
  while (at < n) {
    // pread may return fewer bytes than asked, so the loop continues from what has arrived. It
    // takes its own offset and leaves the descriptor's file position alone.
    const ssize_t k = ::pread(fd_.get(), out + at, n - at, static_cast<off_t>(offset + at));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      return err(ParquetError(Kind::Io, std::string("cannot read the file: ") + std::strerror(errno))
                     .at_offset(offset + at));
    }
    if (k == 0) {
      // The file shrank since it was opened.
      return err(ParquetError(Kind::Io, "the file ends before the " + std::to_string(n) + " bytes at offset " +
                                            std::to_string(offset) + " that its footer describes"));
    }
    at += static_cast<std::size_t>(k);
  }
  return std::span<const std::uint8_t>(out, n);
}

// The magic at both ends, the footer's length and the footer itself.
std::optional<ParquetError> ParquetReader::load_footer() {
  const std::uint64_t size = size_;
  // The smallest layout is 4 bytes of magic, an empty footer, 4 bytes of length and 4 of magic.
  if (size < 12) return format("file of " + std::to_string(size) + " bytes is too short to be Parquet");
  ReadScratch scratch;
  auto head = bytes_at(0, 4, scratch);
  if (!head) return std::move(head).error();
  if (std::memcmp(head->data(), "PAR1", 4) != 0) return format("file does not start with the magic PAR1").at_offset(0);
  // Reuses the buffer behind `head`, so the leading magic has to be compared before this call.
  auto end = bytes_at(size - 8, 8, scratch);
  if (!end) return std::move(end).error();
  const std::uint64_t tail = size - 4;
  if (std::memcmp(end->data() + 4, "PARE", 4) == 0) {
    return ParquetError(Kind::Unsupported, "encrypted footer is unsupported").at_offset(tail);
  }
  if (std::memcmp(end->data() + 4, "PAR1", 4) != 0) {
    return format("file does not end with the magic PAR1").at_offset(tail);
  }
  const std::uint32_t footer_len = load_u32le(end->data());
  // The 12 bytes are the two magics and the length. For a file of 1000 bytes the footer may be at
  // most 988 long, which would place its start at offset 4, right after the first magic.
  if (footer_len > size - 12) {
    return format("footer length " + std::to_string(footer_len) + " exceeds the file").at_offset(size - 8);
  }
  // A footer of 100 bytes in a 1000-byte file starts at 892. read_column also uses this as the end
  // of the region where column data may lie.
  footer_start_ = size - 8 - footer_len;
  auto footer = bytes_at(footer_start_, footer_len, scratch);
  if (!footer) return std::move(footer).error();
  auto meta = read_file_metadata(*footer, footer_start_);
  if (!meta) return std::move(meta).error();
  // The metadata is on the heap before the schema tree is built from it. Moving the reader then
  // moves only the pointer, and the schema keeps its address.
  meta_ = std::make_unique<FileMetaData>(std::move(*meta));
  auto tree = SchemaTree::build(meta_->schema);
  if (!tree) return std::move(tree).error();
  schema_ = std::make_unique<SchemaTree>(std::move(*tree));
  return std::nullopt;
}

Result<ParquetReader, ParquetError> ParquetReader::open(std::vector<std::uint8_t> file, ReaderOptions options) {
  ParquetReader r;
  r.file_ = std::move(file);
  r.size_ = r.file_.size();
  r.options_ = options;
  if (auto f = r.load_footer()) return err(std::move(*f));
  return r;
}

Result<ParquetReader, ParquetError> ParquetReader::open_fd(int fd, std::uint64_t size, ReaderOptions options) {
  ParquetReader r;
  // The reader owns the descriptor from here on, so it is closed even when the footer is refused.
  // `size` must be the file's length, as the footer is located from the end.
  r.fd_ = Descriptor(fd);
  r.size_ = size;
  r.options_ = options;
  if (auto f = r.load_footer()) return err(std::move(*f));
  return r;
}

Result<ParquetReader, ParquetError> ParquetReader::open_file(const std::string& path, ReaderOptions options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(ParquetError(Kind::Io, "cannot open " + path));
  // Read in large blocks: a character-at-a-time stream iterator took
  // seconds on files of a million rows.
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (;;) {
    const std::size_t have = bytes.size();
    bytes.resize(have + kBlock);
    in.read(reinterpret_cast<char*>(bytes.data() + have), static_cast<std::streamsize>(kBlock));
    // Trims the block to what was read. A file of 2.5 MiB takes reads of 1, 1 and 0.5 MiB; the
    // short one sets the stream's fail state, and its bytes are kept before the loop ends.
    bytes.resize(have + static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  // Reaching the end sets eof and fail but not bad, so only a real read error is reported here.
  if (in.bad()) return err(ParquetError(Kind::Io, "cannot read " + path));
  return open(std::move(bytes), options);
}

// Columns come back in the order asked for, and an index given twice is decoded twice. One failing
// column fails the whole call and no partial batch is returned.
Result<RecordBatch, ParquetError> ParquetReader::read_row_group(std::size_t row_group,
                                                                std::span<const std::size_t> columns) const {
  if (row_group >= meta_->row_groups.size()) {
    return err(ParquetError(Kind::Value, "row group " + std::to_string(row_group) + " does not exist"));
  }
  const RowGroup& rg = meta_->row_groups[row_group];
  if (rg.num_rows < 0) {
    return err(format("negative row count " + std::to_string(rg.num_rows)).at_row_group(row_group));
  }
  RecordBatch batch;
  batch.num_rows = static_cast<std::size_t>(rg.num_rows);
  batch.column_indices.reserve(columns.size());
  batch.columns.reserve(columns.size());
  // Shared by the loop's columns, so buffers grown for one serve the next. It belongs to this call
  // and not to the reader.
  ReadScratch scratch;
  for (std::size_t c : columns) {
    if (c >= this->columns().size()) {
      return err(ParquetError(Kind::Value, "column " + std::to_string(c) + " does not exist"));
    }
    auto col = read_column(row_group, c, scratch);
    if (!col) {
      ParquetError e = std::move(col).error().at_row_group(row_group);
      // Keeps a column name that a lower layer has already set.
      if (!e.column()) e = e.at_column(this->columns()[c].dotted_path());
      return err(std::move(e));
    }
    batch.column_indices.push_back(c);
    batch.columns.push_back(std::move(*col));
  }
  return batch;
}

Result<Column, ParquetError> ParquetReader::read_column(std::size_t row_group, std::size_t column,
                                                       ReadScratch& scratch) const {
  const ColumnDescriptor& desc = columns()[column];
  if (desc.repeated) {
    return err(ParquetError(Kind::Unsupported, "repeated column (list or map) is unsupported"));
  }
  const RowGroup& rg = meta_->row_groups[row_group];
  // Chunks are matched to schema columns by position, so the counts must agree before the index is
  // used.
  if (rg.columns.size() != columns().size()) {
    return err(format("row group has " + std::to_string(rg.columns.size()) + " column chunks for " +
                      std::to_string(columns().size()) + " columns"));
  }
  const ColumnChunk& cc = rg.columns[column];
  if (cc.file_path) return err(ParquetError(Kind::Unsupported, "column data in another file is unsupported"));
  if (!cc.meta_data) return err(ParquetError(Kind::Unsupported, "column chunk without metadata is unsupported"));
  const ColumnMetaData& md = *cc.meta_data;
  // The decoder takes its value width from the schema, so a chunk of another type would be cut up
  // wrongly.
  if (md.type != desc.physical) return err(format("column chunk's physical type differs from the schema's"));
  const auto rows = static_cast<std::size_t>(rg.num_rows);
  // Counts at least 8 bytes a row, the size of a text offset, plus one for validity below. For
  // doubles and a limit of 1,000,000 bytes that allows 1,000,000 / 9 = 111,111 rows.
  const std::size_t width = std::max<std::size_t>(physical_width(desc), 8);
  // The decoded column (values, validity, offsets) must fit the limit.
  if (static_cast<std::uint64_t>(rows) > options_.max_decoded_size / (width + 1)) {
    return err(ParquetError(Kind::Limit, "row group of " + std::to_string(rows) +
                                             " rows exceeds the decoded-size limit of " +
                                             std::to_string(options_.max_decoded_size) + " bytes"));
  }
  // num_values includes nulls, so in a flat column it equals the row count.
  if (md.num_values != rg.num_rows) {
    return err(format("column chunk holds " + std::to_string(md.num_values) + " values but the row group has " +
                      std::to_string(rg.num_rows) + " rows"));
  }
  Column out;
  out.type = column_type_of(desc);
  if (rows == 0) {
    // A row group without rows has nothing to decode; writers leave its
    // chunks' offsets at odd values (a data page offset of 0 beside a lone
    // dictionary page, for one).
    return empty_column(std::move(out));
  }
  std::int64_t start = md.data_page_offset;
  // Some writers store a dictionary offset of 0 for "none".
  if (md.dictionary_page_offset && *md.dictionary_page_offset > 0 && *md.dictionary_page_offset < start) {
    start = *md.dictionary_page_offset;
  }
  // The first 4 bytes are the magic, and column data must end before the footer.
  if (start < 4 || static_cast<std::uint64_t>(start) >= footer_start_) {
    return err(format("column chunk offset " + std::to_string(start) + " lies outside the file's data"));
  }
  // The size is compared with the space left after `start`, which the check above made positive.
  // This avoids adding two numbers from the file before they are known to fit.
  if (md.total_compressed_size < 0 ||
      static_cast<std::uint64_t>(md.total_compressed_size) > footer_start_ - static_cast<std::uint64_t>(start)) {
    return err(format("column chunk of " + std::to_string(md.total_compressed_size) + " bytes at offset " +
                      std::to_string(start) + " runs past the file's data")
                   .at_offset(static_cast<std::uint64_t>(start)));
  }
  const std::size_t end = static_cast<std::size_t>(start + md.total_compressed_size);
  std::size_t pos = static_cast<std::size_t>(start);
  // Reads the chunk in one go. The view stays valid through the page loop, because the decoder
  // uses the other scratch buffers and not chunk.
  auto chunk = bytes_at(static_cast<std::uint64_t>(start), end - pos, scratch);
  if (!chunk) return err(std::move(chunk).error());
  // Offsets stay the file's; the chunk's bytes start at `start`.
  const std::size_t pos0 = pos;
  // Turns a file offset into a view of the chunk: with the chunk at 1000, offset 1040 means byte
  // 40.
  const auto in_chunk = [&](std::size_t at, std::size_t n) { return chunk->subspan(at - pos0, n); };
  ChunkDecoder dec(desc, out.type, md.codec, options_.max_decoded_size, rows, scratch);
  // Numbers all pages from 0, so a dictionary page takes number 0 and the first data page after it
  // is 1.
  for (std::size_t page = 0; pos < end; ++page) {
    std::size_t consumed = 0;
    auto h = read_page_header(in_chunk(pos, end - pos), consumed, pos);
    if (!h) return err(std::move(h).error().at_page(page));
    // The page's bytes follow its header, whose length the header reader reports in `consumed`.
    const std::size_t data = pos + consumed;
    if (h->compressed_page_size < 0 || static_cast<std::size_t>(h->compressed_page_size) > end - data) {
      return err(format("page of " + std::to_string(h->compressed_page_size) + " bytes runs past its column chunk")
                     .at_offset(pos)
                     .at_page(page));
    }
    const auto bytes = in_chunk(data, static_cast<std::size_t>(h->compressed_page_size));
    // The CRC covers the bytes as stored, so it is compared before decompression and damage shows
    // up as Checksum rather than as a codec failure. The header holds it as a signed number, hence
    // the cast. Pages without a CRC are not checked.
    if (h->crc && page_crc32(bytes) != static_cast<std::uint32_t>(*h->crc)) {
      return err(ParquetError(Kind::Checksum, "page CRC does not match its bytes").at_offset(pos).at_page(page));
    }
    // The offset reported is that of the page's header, not of the faulty byte.
    if (auto f = dec.page(*h, bytes)) return err(f->at_offset(pos).at_page(page));
    // Header at 1000, 20 bytes long, with 300 bytes of data: the next page starts at 1320.
    pos = data + bytes.size();
  }
  // Must come before finish(), which does not check whether rows at the end were left unwritten.
  if (dec.rows_read() != rows) {
    return err(format("column chunk's pages hold " + std::to_string(dec.rows_read()) + " values for " +
                      std::to_string(rows) + " rows"));
  }
  return dec.finish();
}

}  // namespace trelline::io::parquet
