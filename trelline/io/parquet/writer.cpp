/*
 * Turns a flat table of columns into the bytes of a Parquet file and sends them to a memory
 * buffer, a file stream or an open descriptor. The public functions turn owned columns into views
 * where needed, and write_table lays out the file from those views through whichever sink it is
 * given. It checks the table first, because the later copying indexes values and flags by row
 * without bounds checks. Pages then go out group by group and column by column, and the footer
 * last, since it records offsets and sizes taken from the sink's running byte count. Nothing is
 * written backwards, so the output need not be seekable.
 */
#include "trelline/io/parquet/writer.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <type_traits>

#include "trelline/large_buffer.hpp"
#include "trelline/io/parquet/metadata.hpp"
#include "trelline/io_error.hpp"

namespace trelline::io::parquet {

namespace {

// Written at both ends of the file: first as the opening bytes, and again after the footer length.
constexpr std::uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

ParquetError value_error(const ColumnView& c, std::string message) {
  return ParquetError(ParquetError::Kind::Value, std::move(message)).at_column(std::string(c.name));
}

// Looks only at the vector that the column's type selects, so values left in the other vectors
// never affect the row count.
std::size_t value_count(const ColumnView& c) {
  switch (c.type) {
    case WriteType::Utf8:
      return c.text.size();
    case WriteType::Float64:
      return c.f64.size();
    case WriteType::Int32:
      return c.i32.size();
    case WriteType::UInt8:
    case WriteType::Boolean:
      return c.u8.size();
  }
  return 0;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time.
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, and the sequence at `i` is then
      // examined singly. The fast path is tried again after each such step.
      if ((w & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The range allowed for the second byte. Four lead bytes narrow it: after ED, for example, A0
    // is refused because ED A0 80 would decode to the surrogate U+D800. Later bytes take the full
    // 80 to BF range.
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the
    // string is refused here instead of being read past its end.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

// Returns the row count once every column agrees with it. The writers rely on this for indexing:
// each value vector has `rows` entries and each validity vector is either empty or just as long.
Result<std::size_t, ParquetError> check_table(std::span<const ColumnView> columns) {
  // The first column sets the row count, so a mismatch is reported against a later column. A table
  // without columns has no rows.
  std::size_t rows = columns.empty() ? 0 : value_count(columns[0]);
  for (const auto& c : columns) {
    if (value_count(c) != rows) {
      return err(value_error(c, "the column holds " + std::to_string(value_count(c)) + " values where the table has " +
                                    std::to_string(rows) + " rows"));
    }
    if (!c.valid.empty() && c.valid.size() != rows) {
      return err(value_error(c, "the validity holds " + std::to_string(c.valid.size()) + " flags for " +
                                    std::to_string(rows) + " rows"));
    }
    for (std::size_t r = 0; r < c.valid.size() && !c.nullable; ++r) {
      if (!c.valid[r]) {
        return err(value_error(c, "row " + std::to_string(r) + " is null in a column that is not nullable"));
      }
    }
    if (c.type == WriteType::Utf8) {
      for (std::size_t r = 0; r < rows; ++r) {
        // Text in a null row is not examined, since put_values skips it and it never reaches the
        // file.
        if ((c.valid.empty() || c.valid[r]) && !is_utf8(c.text[r])) {
          return err(value_error(c, "row " + std::to_string(r) + " is not UTF-8"));
        }
      }
    }
  }
  return rows;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint8_t* put_le32(std::uint8_t* out, std::uint32_t v) {
  std::memcpy(out, &v, 4);  // little-endian hosts only, as the format
  return out + 4;
}

// Seven bits per byte, lowest first, with the top bit set on every byte but the last. For 300 the
// bytes are AC 02: the low seven bits are 2C, marked with 80, and 300 >> 7 is 2. A 64-bit value
// takes at most ten bytes.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

// Eight validity flags (any non-zero byte is present) as eight bits, the
// first the least significant.
std::uint8_t pack_flags(const std::uint8_t* v) {
  // Adding 7F to the low seven bits of a byte reaches its top bit exactly when they are non-zero,
  // and at most gives FE, so nothing carries into the next byte. OR-ing in `w` covers bytes whose
  // only set bit is the top one. Flags 1,0,2,0,0,0,0,0 leave bits 0 and 16 after the shift; the
  // multiply moves them to 56 and 58, and the result is 5.
  std::uint64_t w;
  std::memcpy(&w, v, 8);
  // The top bit of each byte set where the byte is non-zero, moved to its
  // bottom bit; the multiply then gathers bit 8k to bit 56 + k.
  w = (((w & 0x7f7f7f7f7f7f7f7fu) + 0x7f7f7f7f7f7f7f7fu) | w) & 0x8080808080808080u;
  return static_cast<std::uint8_t>(((w >> 7) * 0x0102040810204080u) >> 56);
}

// Definition levels of width 1 in the RLE / bit-packed hybrid, behind their
// 4-byte length: one repeated run when all rows agree, else one bit-packed
// run (groups of eight, the last padded with zeros).
std::uint8_t* put_definition_levels(std::uint8_t* out, std::span<const std::uint8_t> valid, std::size_t begin,
                                    std::size_t end) {
  // At least one row is needed, because v[0] is read below; write_table only asks for non-empty
  // pages. Flags 1,0,1 give 02 00 00 00 03 05: a length of two, the header for one bit-packed
  // group, then the bits.
  const std::size_t n = end - begin;
  std::uint8_t* const start = out + 4;
  std::uint8_t* p = start;
  // An optional column may come without flags. All its rows are then present, and the levels
  // become a single repeated run of ones.
  const std::uint8_t* v = valid.empty() ? nullptr : valid.data() + begin;
  bool all_same = true;
  const bool first = v == nullptr || v[0] != 0;
  for (std::size_t i = 0; i < n && v != nullptr; ++i) {
    // Compares presence, not the raw bytes, so flags 1 and 2 count as the same level.
    if ((v[i] != 0) != first) {
      all_same = false;
      break;
    }
  }
  // The lowest bit of a run header tells the two kinds apart: 0 for a repeated run with the row
  // count above it, 1 for a bit-packed run with the number of groups of eight above it.
  if (all_same) {
    p = put_varint(p, std::uint64_t{n} << 1);
    *p++ = first ? 1 : 0;
  } else {
    const std::size_t groups = (n + 7) / 8;
    p = put_varint(p, (std::uint64_t{groups} << 1) | 1);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) *p++ = pack_flags(v + i);
    // The remaining one to seven flags are packed singly, because pack_flags loads eight bytes and
    // would read past the end of the page's flags.
    if (i < n) {
      std::uint8_t last = 0;
      for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint8_t>((v[i + k] != 0 ? 1u : 0u) << k);
      *p++ = last;
    }
  }
  // The length is known only now, so it goes into the four bytes left free at the start. It does
  // not count itself.
  put_le32(out, static_cast<std::uint32_t>(p - start));
  return p;
}

// Copies the values of the present rows of [begin, end) to `out`, each
// `width` bytes: every row's value is written and the cursor advances only
// past the present ones, so the loop does not branch on the validity. The
// buffer holds one value of slack for the last write.
template <class T, std::size_t Width>
std::uint8_t* compact(std::uint8_t* out, const T* values, std::span<const std::uint8_t> valid, std::size_t begin,
                      std::size_t end) {
  // Values may be widened but never narrowed: std::uint8_t with a width of 4 is stored as a
  // zero-extended 32-bit integer.
  static_assert(sizeof(T) <= Width);
  // With no flags and equal widths the rows are already laid out as the page needs them, so one
  // copy does. A widened type still goes through the loop.
  if (valid.empty()) {
    if constexpr (sizeof(T) == Width) {
      std::memcpy(out, values + begin, (end - begin) * Width);
      return out + (end - begin) * Width;
    }
  }
  for (std::size_t r = begin; r < end; ++r) {
    std::conditional_t<Width == 8, std::uint64_t, std::uint32_t> w{};
    if constexpr (sizeof(T) == Width) {
      std::memcpy(&w, values + r, Width);
    } else {
      w = values[r];
    }
    std::memcpy(out, &w, Width);
    // After a null row the cursor stays put and the next value overwrites what was just stored. A
    // value stored for a trailing null lies beyond the returned end and is not part of the page.
    out += valid.empty() || valid[r] != 0 ? Width : 0;
  }
  return out;
}

// PLAIN values of the non-null rows in [begin, end).
std::uint8_t* put_values(std::uint8_t* out, const ColumnView& c, std::size_t begin, std::size_t end) {
  auto present = [&](std::size_t r) { return c.valid.empty() || c.valid[r] != 0; };
  switch (c.type) {
    case WriteType::Float64: return compact<double, 8>(out, c.f64.data(), c.valid, begin, end);
    case WriteType::Int32: return compact<std::int32_t, 4>(out, c.i32.data(), c.valid, begin, end);
    case WriteType::UInt8: return compact<std::uint8_t, 4>(out, c.u8.data(), c.valid, begin, end);
    case WriteType::Boolean: {
      // Bit-packed, least significant bit first, one bit per present value.
      std::size_t k = 0;
      for (std::size_t r = begin; r < end; ++r) {
        if (!present(r)) continue;
        // The page buffer is not zeroed and may hold an earlier page, so each byte is cleared when
        // its first bit comes up. `k` counts present values, not rows: true, null, true packs to
        // binary 11.
        if (k % 8 == 0) out[k / 8] = 0;
        if (c.u8[r]) out[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
        ++k;
      }
      return out + (k + 7) / 8;
    }
    case WriteType::Utf8:
      for (std::size_t r = begin; r < end; ++r) {
        if (!present(r)) continue;
        const std::string_view t = c.text[r];
        // Each string is preceded by its byte length. The cast loses nothing because page_size has
        // already refused any page whose strings add up to more than a signed 32-bit size.
        out = put_le32(out, static_cast<std::uint32_t>(t.size()));
        if (!t.empty()) std::memcpy(out, t.data(), t.size());
        out += t.size();
      }
      return out;
  }
  return out;
}

// The page's byte size, refused past the 32-bit sizes of the page header.
Result<std::int32_t, ParquetError> page_size(const ColumnView& c, std::size_t begin, std::size_t end) {
  // Room for the definition levels: four bytes of length, ten for the longest run header, and one
  // bit per row rounded up. The single value byte of a repeated run fits in that last part, since
  // a page has at least one row.
  std::uint64_t size = c.nullable ? 4 + 10 + (end - begin + 7) / 8 : 0;
  switch (c.type) {
    case WriteType::Float64:
      size += 8 * (end - begin);
      break;
    case WriteType::Int32:
    case WriteType::UInt8:
      size += 4 * (end - begin);
      break;
    case WriteType::Boolean:
      size += (end - begin + 7) / 8;
      break;
    case WriteType::Utf8:
      for (std::size_t r = begin; r < end; ++r) size += 4 + c.text[r].size();
      break;
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return err(ParquetError(ParquetError::Kind::Limit,
                            "a page of rows " + std::to_string(begin) + " to " + std::to_string(end) +
                                " would exceed the format's 2 GiB page size")
                   .at_column(std::string(c.name)));
  }
  return static_cast<std::int32_t>(size);
}

// The types chosen here must match what put_values stores for the same column, as readers decode
// the pages by this schema.
SchemaElement schema_element(const ColumnView& c) {
  SchemaElement e;
  e.name = std::string(c.name);
  e.repetition = c.nullable ? Repetition::Optional : Repetition::Required;
  switch (c.type) {
    case WriteType::Utf8:
      e.type = PhysicalType::ByteArray;
      e.converted_type = ConvertedType::Utf8;
      e.logical_type = LogicalType{.kind = LogicalType::Kind::String};
      break;
    case WriteType::Float64:
      e.type = PhysicalType::Double;
      break;
    // Parquet has no 8-bit physical type, so the values travel as 32-bit integers and the
    // annotations tell readers their real width and sign.
    case WriteType::UInt8:
      e.type = PhysicalType::Int32;
      e.converted_type = ConvertedType::Uint8;
      e.logical_type = LogicalType{.kind = LogicalType::Kind::Integer, .bit_width = 8, .is_signed = false};
      break;
    case WriteType::Int32:
      e.type = PhysicalType::Int32;
      break;
    case WriteType::Boolean:
      e.type = PhysicalType::Boolean;
      break;
  }
  return e;
}

}  // namespace

namespace {

// Where the file's bytes go: a growing buffer, or a file through one reused
// page buffer (so that a large table costs no second copy in memory).
struct MemorySink {
  std::vector<std::uint8_t>& out;
  std::uint64_t offset() const { return out.size(); }
  void reserve(std::uint64_t n) {
    out.reserve(static_cast<std::size_t>(n));
    // Comes after the reserve, which may move the storage; an address taken earlier could be
    // stale.
    advise_large_buffer(out.data(), out.capacity());
  }
  void write(const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }
  void write(const std::vector<std::uint8_t>& b) { write(b.data(), b.size()); }
};

// Counts the bytes itself and does not look at the stream's state. A failed write stays recorded
// in the stream, where write_parquet_file checks it after closing.
struct FileSink {
  std::ofstream& f;
  std::uint64_t written = 0;
  std::uint64_t offset() const { return written; }
  void reserve(std::uint64_t) {}
  void write(const std::uint8_t* p, std::size_t n) {
    f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    written += n;
  }
  void write(const std::vector<std::uint8_t>& b) { write(b.data(), b.size()); }
};

// A descriptor written through a buffer; the first failed write is kept and
// reported when the table is done.
struct DescriptorSink {
  int fd;
  std::vector<std::uint8_t> buffer;
  // Counts bytes accepted, including those still in the buffer, because the footer's offsets need
  // the position in the file and not what has reached the descriptor.
  std::uint64_t written = 0;
  int error = 0;
  std::uint64_t offset() const { return written; }
  void reserve(std::uint64_t) {}
  // Repeats until everything is out, since one call may take only part of the bytes, and retries a
  // call interrupted by a signal. Once `error` is set it does nothing, so the first cause is the
  // one kept.
  void put(const std::uint8_t* p, std::size_t n) {
    std::size_t at = 0;
    while (error == 0 && at < n) {
      const ssize_t k = ::write(fd, p + at, n - at);
      if (k < 0) {
        if (errno == EINTR) continue;
        error = errno;
      } else {
        at += static_cast<std::size_t>(k);
      }
    }
  }
  void flush() {
    put(buffer.data(), buffer.size());
    // Clearing keeps the capacity, which write() uses as its threshold.
    buffer.clear();
  }
  void write(const std::uint8_t* p, std::size_t n) {
    written += n;
    // Flushing first keeps the bytes in order, also when the new ones then bypass the buffer. With
    // a 1 MiB buffer, pages of 160,000 bytes collect six at a time and the seventh triggers the
    // flush. The insert below therefore never reallocates.
    if (buffer.size() + n > buffer.capacity()) flush();
    if (n >= buffer.capacity()) {
      put(p, n);  // a large page goes out without a copy
      return;
    }
    buffer.insert(buffer.end(), p, p + n);
  }
  void write(const std::vector<std::uint8_t>& b) { write(b.data(), b.size()); }
};

// A sink has to offer offset(), reserve() and write(), and its offset must start at zero, since it
// is stored in the metadata as a file position. Success means the table was accepted and handed
// over; whether the bytes arrived is for the caller to ask of the sink.
template <class Sink>
Result<Unit, ParquetError> write_table(std::span<const ColumnView> columns, const WriteLimits& limits, Sink& sink) {
  auto rows_result = check_table(columns);
  if (!rows_result) return err(std::move(rows_result.error()));
  const std::size_t rows = *rows_result;
  // A limit of zero is raised to one, as the loops below advance by these amounts and would
  // otherwise never end.
  const std::size_t group_rows = std::max<std::size_t>(1, limits.rows_per_row_group);
  const std::size_t page_rows = std::max<std::size_t>(1, limits.rows_per_page);

  FileMetaData meta;
  meta.version = 1;
  meta.num_rows = static_cast<std::int64_t>(rows);
  SchemaElement root;
  root.name = "schema";
  // The schema is a flattened tree: the root comes first and its child count tells readers that
  // the elements after it are its columns, in table order.
  root.num_children = static_cast<std::int32_t>(columns.size());
  meta.schema.push_back(root);
  for (const auto& c : columns) meta.schema.push_back(schema_element(c));
  meta.key_value_metadata.push_back({"ARROW:schema", base64_encode(arrow_schema_message(columns))});
  meta.created_by = "tarsel";

  // Growing the file's buffer by doubling would copy it several times over;
  // an estimate of its size (values, levels, a generous page-header
  // allowance) sizes it once.
  std::uint64_t estimate = 4096;
  for (const auto& c : columns) {
    // For 1,000,000 rows in pages of 20,000 this adds 125,000 bytes of levels, 64 * 52 = 3,328 for
    // page headers and 256 for the column's metadata. It is only a hint; a larger file still grows
    // the buffer.
    estimate += (rows + 7) / 8 + 64 * (rows / page_rows + 2) + 256;
    switch (c.type) {
      case WriteType::Float64: estimate += 8 * std::uint64_t{rows}; break;
      case WriteType::Int32:
      case WriteType::UInt8: estimate += 4 * std::uint64_t{rows}; break;
      case WriteType::Boolean: estimate += (rows + 7) / 8; break;
      case WriteType::Utf8:
        for (const auto& t : c.text) estimate += 4 + t.size();
        break;
    }
  }
  sink.reserve(estimate);
  std::vector<std::uint8_t> bytes(kMagic, kMagic + 4);
  sink.write(bytes);
  // One page buffer for the whole table, grown to the largest page's bound
  // (plus the slack of the branch-free copies), never zero-filled.
  std::unique_ptr<std::uint8_t[]> page;
  std::size_t page_capacity = 0;
  // Without rows the loop does not run, and the footer follows the opening magic directly.
  for (std::size_t g0 = 0; g0 < rows; g0 += group_rows) {
    const std::size_t g1 = std::min(rows, g0 + group_rows);
    RowGroup rg;
    rg.num_rows = static_cast<std::int64_t>(g1 - g0);
    rg.file_offset = static_cast<std::int64_t>(sink.offset());
    // The ordinal is a 16-bit field, so groups after index 32,767 go without one rather than with
    // a wrapped number.
    if (meta.row_groups.size() <= INT16_MAX) rg.ordinal = static_cast<std::int16_t>(meta.row_groups.size());
    std::int64_t group_bytes = 0;
    for (const auto& c : columns) {
      ColumnMetaData cm;
      cm.type = *schema_element(c).type;
      cm.encodings = {Encoding::Plain, Encoding::Rle};
      cm.path_in_schema = {std::string(c.name)};
      cm.codec = Codec::Uncompressed;
      // Counts rows, nulls included; readers learn from the definition levels how many values are
      // really stored.
      cm.num_values = rg.num_rows;
      // Taken before the first page is written, so it points at that page's header.
      cm.data_page_offset = static_cast<std::int64_t>(sink.offset());
      const std::uint64_t chunk_start = sink.offset();
      // Pages never cross a row group. With the default limits a full group of 1,048,576 rows
      // makes 53 pages per column, the last one of 8,576 rows.
      for (std::size_t p0 = g0; p0 < g1; p0 += page_rows) {
        const std::size_t p1 = std::min(g1, p0 + page_rows);
        auto bound = page_size(c, p0, p1);
        // The group in progress is not in the metadata yet, so the number of finished groups is
        // its index.
        if (!bound) return err(std::move(bound.error()).at_row_group(meta.row_groups.size()));
        const std::size_t need = static_cast<std::size_t>(*bound) + 16;
        if (need > page_capacity) {
          // The old contents can be dropped, since the previous page has already been handed to
          // the sink.
          page.reset(new std::uint8_t[need]);
          page_capacity = need;
        }
        std::uint8_t* end = page.get();
        // The levels have to precede the values, and a required column has none.
        if (c.nullable) end = put_definition_levels(end, c.valid, p0, p1);
        end = put_values(end, c, p0, p1);
        const auto page_bytes = static_cast<std::size_t>(end - page.get());
        PageHeader h;
        h.type = PageType::DataPage;
        h.uncompressed_page_size = static_cast<std::int32_t>(page_bytes);
        h.compressed_page_size = h.uncompressed_page_size;
        h.data_page_header = DataPageHeader{.num_values = static_cast<std::int32_t>(p1 - p0),
                                            .encoding = Encoding::Plain,
                                            .definition_level_encoding = Encoding::Rle,
                                            .repetition_level_encoding = Encoding::Rle};
        bytes.clear();
        write_page_header(h, bytes);
        sink.write(bytes);
        sink.write(page.get(), page_bytes);
      }
      // The difference in offsets covers the page headers as well as the page bodies.
      cm.total_uncompressed_size = static_cast<std::int64_t>(sink.offset() - chunk_start);
      cm.total_compressed_size = cm.total_uncompressed_size;
      group_bytes += cm.total_uncompressed_size;
      ColumnChunk cc;
      cc.file_offset = static_cast<std::int64_t>(chunk_start);
      cc.meta_data = std::move(cm);
      rg.columns.push_back(std::move(cc));
    }
    rg.total_byte_size = group_bytes;
    rg.total_compressed_size = group_bytes;
    meta.row_groups.push_back(std::move(rg));
  }

  bytes.clear();
  write_file_metadata(meta, bytes);
  const std::size_t footer_size = bytes.size();
  if (footer_size > std::numeric_limits<std::uint32_t>::max()) {
    return err(ParquetError(ParquetError::Kind::Limit, "the footer exceeds the format's 4 GiB length"));
  }
  // The length counts the metadata alone, not these last eight bytes. Readers start from the end
  // of the file, take the length in front of the magic and step back by it to find the metadata.
  put_u32(bytes, static_cast<std::uint32_t>(footer_size));
  bytes.insert(bytes.end(), kMagic, kMagic + 4);
  sink.write(bytes);
  return Unit{};
}

// Views of owned columns; text rows are viewed through `texts`, which must
// outlive the views.
std::vector<ColumnView> views_of(std::span<const WriteColumn> columns,
                                 std::vector<std::vector<std::string_view>>& texts) {
  std::vector<ColumnView> views;
  views.reserve(columns.size());
  texts.reserve(columns.size());
  for (const auto& c : columns) {
    ColumnView v;
    v.name = c.name;
    v.type = c.type;
    v.nullable = c.nullable;
    v.f64 = c.f64;
    v.i32 = c.i32;
    v.u8 = c.u8;
    v.valid = c.valid;
    // The string views point into the caller's columns, so those must outlive the result too. An
    // empty text vector leaves an empty span and adds nothing to `texts`.
    if (!c.text.empty()) {
      auto& t = texts.emplace_back(c.text.begin(), c.text.end());
      v.text = t;
    }
    views.push_back(v);
  }
  return views;
}

}  // namespace

Result<std::vector<std::uint8_t>, ParquetError> write_parquet(std::span<const WriteColumn> columns,
                                                              const WriteLimits& limits) {
  std::vector<std::vector<std::string_view>> texts;
  const auto views = views_of(columns, texts);
  std::vector<std::uint8_t> out;
  MemorySink sink{out};
  auto r = write_table<MemorySink>(views, limits, sink);
  if (!r) return err(std::move(r.error()));
  return out;
}

Result<std::size_t, ParquetError> check_columns(std::span<const WriteColumn> columns) {
  std::vector<std::vector<std::string_view>> texts;
  // The temporary vector of views lives until the call returns, which is long enough because
  // check_table keeps no reference to it.
  return check_table(views_of(columns, texts));
}

Result<std::size_t, ParquetError> check_columns(std::span<const ColumnView> columns) { return check_table(columns); }

Result<Unit, ParquetError> write_parquet_fd(int fd, std::span<const ColumnView> columns, const WriteLimits& limits) {
  DescriptorSink sink{fd, {}, 0, 0};
  // Sets the capacity that decides when the sink flushes and which writes bypass the buffer.
  sink.buffer.reserve(std::size_t{1} << 20);
  auto r = write_table(columns, limits, sink);
  if (!r) return err(std::move(r.error()));
  // The footer is usually still in the buffer here, so the error can be judged only after this
  // flush.
  sink.flush();
  if (sink.error != 0) {
    return err(ParquetError(ParquetError::Kind::Io, IoError::from_errno(sink.error).to_string()));
  }
  return Unit{};
}

Result<Unit, ParquetError> write_parquet_fd(int fd, std::span<const WriteColumn> columns, const WriteLimits& limits) {
  std::vector<std::vector<std::string_view>> texts;
  return write_parquet_fd(fd, std::span<const ColumnView>(views_of(columns, texts)), limits);
}

Result<Unit, ParquetError> write_parquet_file(const std::filesystem::path& path, std::span<const WriteColumn> columns,
                                              const WriteLimits& limits) {
  std::vector<std::vector<std::string_view>> texts;
  const auto views = views_of(columns, texts);
  // A table the writer refuses leaves no file behind.
  auto checked = check_table(views);
  // Checked before the stream is opened, because opening truncates: a table refused here leaves an
  // existing file at `path` as it was.
  if (!checked) return err(std::move(checked.error()));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return err(ParquetError(ParquetError::Kind::Io, "cannot open " + path.string() + " for writing"));
  FileSink sink{f};
  auto r = write_table<FileSink>(views, limits, sink);
  // The check above does not cover size limits, so write_table can still refuse a page after
  // others have been written. The partial file is then removed; a failed removal is ignored so
  // that the caller gets the original error.
  if (!r) {
    f.close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return err(std::move(r.error()));
  }
  // Closing pushes out what the stream still buffers, so a full disk may show only now. The test
  // that follows also catches any earlier failed write.
  f.close();
  if (!f) return err(ParquetError(ParquetError::Kind::Io, "cannot write " + path.string()));
  return Unit{};
}

}  // namespace trelline::io::parquet
