// The Parquet reader on files laid out here byte by byte (through the
// footer and page-header writers): values and validity, the type each
// annotation reads as, and the errors that name the fault and its place.
#include "trelline/io/parquet/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <limits>
#include <string>

#include "trelline/io/parquet/codecs.hpp"
#include "trelline/io/parquet/writer.hpp"
#include <random>

namespace trelline::io::parquet {
namespace { namespace TARSEL_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

// One optional DOUBLE column "x" in one row group, one v1 data page with
// RLE definition levels and PLAIN values; `tweak` may alter the headers.
struct Layout {
  std::vector<std::optional<double>> rows;
  std::optional<std::int32_t> page_values = std::nullopt;  // absent: the row count
  bool with_crc = false;
  bool corrupt_crc = false;
  Codec codec = Codec::Uncompressed;
  std::int32_t declared_size_delta = 0;
};

Bytes build(const Layout& l) {
  // Levels: one bit-packed run of ceil(n/8) groups at width 1.
  const std::size_t n = l.rows.size();
  Bytes levels;
  const std::size_t groups = (n + 7) / 8;
  levels.push_back(static_cast<std::uint8_t>((groups << 1) | 1));
  levels.resize(1 + groups, 0);
  Bytes values;
  for (std::size_t i = 0; i < n; ++i) {
    if (!l.rows[i]) continue;
    levels[1 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    std::uint8_t b[8];
    std::memcpy(b, &*l.rows[i], 8);
    values.insert(values.end(), b, b + 8);
  }
  Bytes page = {static_cast<std::uint8_t>(levels.size()), 0, 0, 0};
  page.insert(page.end(), levels.begin(), levels.end());
  page.insert(page.end(), values.begin(), values.end());

  PageHeader h;
  h.type = PageType::DataPage;
  h.uncompressed_page_size = static_cast<std::int32_t>(page.size()) + l.declared_size_delta;
  h.compressed_page_size = static_cast<std::int32_t>(page.size());
  DataPageHeader d;
  d.num_values = l.page_values.value_or(static_cast<std::int32_t>(n));
  d.encoding = Encoding::Plain;
  h.data_page_header = d;
  if (l.with_crc) h.crc = static_cast<std::int32_t>(page_crc32(page) ^ (l.corrupt_crc ? 1u : 0u));

  Bytes file = {'P', 'A', 'R', '1'};
  write_page_header(h, file);
  file.insert(file.end(), page.begin(), page.end());

  FileMetaData m;
  m.version = 1;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 1;
  SchemaElement x;
  x.name = "x";
  x.type = PhysicalType::Double;
  x.repetition = Repetition::Optional;
  m.schema = {root, x};
  m.num_rows = static_cast<std::int64_t>(n);
  RowGroup rg;
  rg.num_rows = static_cast<std::int64_t>(n);
  ColumnChunk cc;
  cc.file_offset = 4;
  ColumnMetaData cm;
  cm.type = PhysicalType::Double;
  cm.encodings = {Encoding::Plain, Encoding::Rle};
  cm.path_in_schema = {"x"};
  cm.codec = l.codec;
  cm.num_values = static_cast<std::int64_t>(n);
  cm.total_compressed_size = static_cast<std::int64_t>(file.size() - 4);
  cm.total_uncompressed_size = cm.total_compressed_size;
  cm.data_page_offset = 4;
  cc.meta_data = cm;
  rg.columns = {cc};
  rg.total_byte_size = cm.total_compressed_size;
  m.row_groups = {rg};
  Bytes footer;
  write_file_metadata(m, footer);
  file.insert(file.end(), footer.begin(), footer.end());
  const auto len = static_cast<std::uint32_t>(footer.size());
  for (int s = 0; s < 32; s += 8) file.push_back(static_cast<std::uint8_t>(len >> s));
  file.insert(file.end(), {'P', 'A', 'R', '1'});
  return file;
}

Result<RecordBatch, ParquetError> read_all(const Bytes& file, ReaderOptions o = {}) {
  auto r = ParquetReader::open(file, o);
  if (!r) return err(r.error());
  const std::size_t cols[] = {0};
  return r->read_row_group(0, cols);
}

// A descriptor of a temporary file holding `bytes`, for the reader to take.
// With `path`, the file keeps its name there (for the caller to change and
// remove); without, it is unnamed at once.
int descriptor_of(const Bytes& bytes, std::string* path = nullptr) {
  std::string name = (std::filesystem::temp_directory_path() / "tarsel_parquet_reader_XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return -1;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  if (path != nullptr) {
    *path = name;
  } else {
    ::unlink(name.c_str());
  }
  return fd;
}

const std::vector<std::optional<double>> kRows = {1.5, std::nullopt, -0.0, std::numeric_limits<double>::infinity(),
                                                  std::nullopt, std::nan(""), 2.0, std::nullopt, 1e300};

TEST(ParquetReader, ValuesAndValidityOfAnOptionalColumn) {
  for (bool crc : {false, true}) {
    auto batch = read_all(build({.rows = kRows, .with_crc = crc}));
    ASSERT_TRUE(batch) << batch.error().debug_string();
    ASSERT_EQ(batch->num_rows, kRows.size());
    const Column& c = batch->columns[0];
    ASSERT_EQ(c.type, ColumnType::Float64);
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      ASSERT_EQ(c.is_valid(i), kRows[i].has_value()) << i;
      if (!kRows[i]) continue;
      // Bit for bit: -0.0 and NaN included.
      std::uint64_t want, got;
      std::memcpy(&want, &*kRows[i], 8);
      std::memcpy(&got, &c.as<double>()[i], 8);
      EXPECT_EQ(got, want) << i;
    }
  }
}

TEST(ParquetReader, ErrorsNameTheFaultAndItsPlace) {
  struct Case {
    const char* name;
    Layout layout;
    ReaderOptions options;
    ParquetError::Kind kind;
    const char* message;
    std::optional<std::size_t> page;
  };
  const Case cases[] = {
      {"corrupt CRC", {.rows = kRows, .with_crc = true, .corrupt_crc = true}, {}, ParquetError::Kind::Checksum,
       "page CRC does not match its bytes", 0},
      {"more values than rows", {.rows = kRows, .page_values = 10}, {}, ParquetError::Kind::Format,
       "page holds 10 values but only 9 rows of the row group remain", 0},
      {"fewer values than rows", {.rows = kRows, .page_values = 8}, {}, ParquetError::Kind::Format,
       "column chunk's pages hold 8 values for 9 rows", std::nullopt},
      {"negative count", {.rows = kRows, .page_values = -5}, {}, ParquetError::Kind::Format,
       "DataPageHeader.num_values is negative", 0},
      {"declared size disagrees", {.rows = kRows, .declared_size_delta = 1}, {}, ParquetError::Kind::Format,
       "uncompressed page of 55 bytes declares 56", 0},
      {"decoded-size limit", {.rows = kRows}, {.max_decoded_size = 40}, ParquetError::Kind::Limit,
       "row group of 9 rows exceeds the decoded-size limit of 40 bytes", std::nullopt},
      {"LZO", {.rows = kRows, .codec = Codec::Lzo}, {}, ParquetError::Kind::Unsupported,
       "compression codec LZO is unsupported", 0},
      {"not snappy", {.rows = kRows, .codec = Codec::Snappy}, {}, ParquetError::Kind::Format, nullptr, 0},
  };
  for (const Case& c : cases) {
    auto batch = read_all(build(c.layout), c.options);
    ASSERT_FALSE(batch) << c.name;
    const ParquetError& e = batch.error();
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.debug_string();
    if (c.message) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
    EXPECT_EQ(e.column(), std::optional<std::string>("x")) << c.name;
    EXPECT_EQ(e.row_group(), std::optional<std::size_t>(0)) << c.name;
    EXPECT_EQ(e.page(), c.page) << c.name;
  }
}

// Every page of a text column is within the decoded-size limit, but the
// column's pages together are not: the column is refused, not built.
TEST(ParquetReader, TextPagesAddingUpPastTheLimitAreRefused) {
  WriteColumn text{.name = "t", .type = WriteType::Utf8};
  text.text.assign(3000, std::string(100, 'a'));
  const WriteColumn cols[] = {text};
  auto bytes = write_parquet(cols, {.rows_per_page = 1000});
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const Bytes file = std::move(bytes).value();
  // Three pages of 100,000 text bytes each (plus length prefixes).
  ASSERT_TRUE(read_all(file, {.max_decoded_size = 400'000}));
  auto refused = read_all(file, {.max_decoded_size = 250'000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ParquetError::Kind::Limit) << refused.error().debug_string();
  EXPECT_EQ(refused.error().message(), "decoded text of 300000 bytes exceeds the decoded-size limit of 250000 bytes")
      << "the third page would take it past the limit";
}

TEST(ParquetReader, OpenRefusesWhatIsNotParquet) {
  const Bytes good = build({.rows = kRows});
  struct Case {
    const char* name;
    Bytes bytes;
    ParquetError::Kind kind;
    const char* message;
  };
  Bytes bad_head = good;
  bad_head[0] = 'X';
  Bytes encrypted = good;
  encrypted[encrypted.size() - 1] = 'E';
  Bytes long_footer = good;
  long_footer[long_footer.size() - 5] = 0x7f;
  const Case cases[] = {
      {"short", Bytes{'P', 'A', 'R', '1', 'P', 'A', 'R', '1'}, ParquetError::Kind::Format,
       "file of 8 bytes is too short to be Parquet"},
      {"head", bad_head, ParquetError::Kind::Format, "file does not start with the magic PAR1"},
      {"encrypted", encrypted, ParquetError::Kind::Unsupported, "encrypted footer is unsupported"},
      {"footer length", long_footer, ParquetError::Kind::Format, nullptr},
  };
  for (const Case& c : cases) {
    // Held in memory and read through a descriptor, the same refusal.
    for (bool from_fd : {false, true}) {
      auto r = from_fd ? ParquetReader::open_fd(descriptor_of(c.bytes), c.bytes.size()) : ParquetReader::open(c.bytes);
      ASSERT_FALSE(r) << c.name << " " << from_fd;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name << " " << from_fd;
      if (c.message) {
        EXPECT_EQ(r.error().message(), c.message) << c.name << " " << from_fd;
      }
    }
  }
  // Every prefix of a good file is refused, none crashes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(read_all(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)))) << cut;
  }
}

TEST(ParquetReader, AnnotationsChooseTheType) {
  struct Case {
    PhysicalType physical;
    std::optional<ConvertedType> converted;
    std::optional<LogicalType> logical;
    ColumnType want;
  };
  using LK = LogicalType::Kind;
  const Case cases[] = {
      {PhysicalType::Int32, ConvertedType::Uint8, LogicalType{.kind = LK::Integer, .bit_width = 8, .is_signed = false},
       ColumnType::UInt8},
      {PhysicalType::Int32, ConvertedType::Int16, std::nullopt, ColumnType::Int16},
      {PhysicalType::Int32, std::nullopt, LogicalType{.kind = LK::Integer, .bit_width = 32, .is_signed = false},
       ColumnType::UInt32},
      {PhysicalType::Int32, ConvertedType::Date, LogicalType{.kind = LK::Date}, ColumnType::Int32},
      {PhysicalType::Int64, ConvertedType::Uint64, std::nullopt, ColumnType::UInt64},
      {PhysicalType::Int64, std::nullopt, LogicalType{.kind = LK::Timestamp}, ColumnType::Int64},
      {PhysicalType::ByteArray, ConvertedType::Utf8, std::nullopt, ColumnType::Utf8},
      {PhysicalType::ByteArray, std::nullopt, LogicalType{.kind = LK::String}, ColumnType::Utf8},
      {PhysicalType::ByteArray, std::nullopt, std::nullopt, ColumnType::Binary},
      // An annotation this reader does not know leaves the physical type.
      {PhysicalType::ByteArray, ConvertedType::Utf8, LogicalType{.kind = LK::Other}, ColumnType::Binary},
      {PhysicalType::Int96, std::nullopt, std::nullopt, ColumnType::Binary},
      {PhysicalType::FixedLenByteArray, std::nullopt, LogicalType{.kind = LK::Float16}, ColumnType::Binary},
      {PhysicalType::Float, std::nullopt, std::nullopt, ColumnType::Float32},
      {PhysicalType::Double, std::nullopt, std::nullopt, ColumnType::Float64},
      {PhysicalType::Boolean, std::nullopt, std::nullopt, ColumnType::Boolean},
  };
  for (const Case& c : cases) {
    SchemaElement e;
    e.name = "c";
    e.type = c.physical;
    e.converted_type = c.converted;
    e.logical_type = c.logical;
    ColumnDescriptor d;
    d.physical = c.physical;
    d.element = &e;
    EXPECT_EQ(column_type_of(d), c.want) << column_type_name(c.want);
  }
}

WriteColumn write_column(std::string name, WriteType type, bool nullable) {
  WriteColumn c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = nullable;
  return c;
}

// What the writer puts out reads back as the same values, bit for bit, over
// several row groups and pages, with every type, required and optional.
TEST(ParquetReader, ReadsBackTheWriter) {
  const std::size_t n = 2500;
  std::mt19937_64 rng(45);
  std::vector<WriteColumn> cols(7);
  cols[0] = write_column("x", WriteType::Float64, true);
  cols[1] = write_column("s", WriteType::Utf8, true);
  cols[2] = write_column("i", WriteType::Int32, false);
  cols[3] = write_column("u", WriteType::UInt8, true);
  cols[4] = write_column("b", WriteType::Boolean, true);
  cols[5] = write_column("all_null", WriteType::Float64, true);
  // Present and null in stretches longer than eight rows, and across page
  // edges, besides the row-by-row mixes above.
  cols[6] = write_column("stretches", WriteType::Float64, true);
  const double specials[] = {-0.0, std::nan(""), -std::numeric_limits<double>::infinity(), 5e-324};
  const char* words[] = {"", "a", "Ceres \xc3\xa9", "\xe5\xb0\x8f"};
  for (std::size_t r = 0; r < n; ++r) {
    cols[0].f64.push_back(r % 7 == 0 ? specials[r % 4] : std::ldexp(double(rng() >> 11), -20));
    cols[0].valid.push_back(rng() % 5 != 0);
    cols[1].text.push_back(std::string(words[rng() % 4]) + std::to_string(r % 13));
    cols[1].valid.push_back(rng() % 4 != 0);
    cols[2].i32.push_back(static_cast<std::int32_t>(rng()));
    cols[3].u8.push_back(static_cast<std::uint8_t>(rng()));
    cols[3].valid.push_back(rng() % 3 != 0);
    cols[4].u8.push_back(static_cast<std::uint8_t>(rng() % 2));
    cols[4].valid.push_back(rng() % 6 != 0);
    cols[5].f64.push_back(0.0);
    cols[5].valid.push_back(0);
    cols[6].f64.push_back(static_cast<double>(r) + 0.5);
    cols[6].valid.push_back((r / 37) % 3 != 1 ? 1 : 0);
  }
  auto bytes = write_parquet(cols, {.rows_per_row_group = 1000, .rows_per_page = 300});
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  const std::size_t all_columns[] = {0, 1, 2, 3, 4, 5, 6};
  // Held in memory, and read chunk by chunk through a descriptor.
  for (bool from_fd : {false, true}) {
    SCOPED_TRACE(from_fd ? "descriptor" : "memory");
    auto reader = from_fd ? ParquetReader::open_fd(descriptor_of(*bytes), bytes->size()) : ParquetReader::open(*bytes);
    ASSERT_TRUE(reader) << reader.error().debug_string();
    ASSERT_EQ(reader->num_row_groups(), 3u);
    std::size_t base = 0;
    for (std::size_t g = 0; g < 3; ++g) {
      auto batch = reader->read_row_group(g, all_columns);
      ASSERT_TRUE(batch) << batch.error().debug_string();
      const auto& c = batch->columns;
      EXPECT_EQ(c[0].type, ColumnType::Float64);
      EXPECT_EQ(c[1].type, ColumnType::Utf8);
      EXPECT_EQ(c[2].type, ColumnType::Int32);
      EXPECT_EQ(c[3].type, ColumnType::UInt8);
      EXPECT_EQ(c[4].type, ColumnType::Boolean);
      for (std::size_t r = 0; r < batch->num_rows; ++r) {
        const std::size_t k = base + r;
        ASSERT_EQ(c[0].is_valid(r), cols[0].valid[k] != 0) << k;
        if (cols[0].valid[k]) {
          std::uint64_t a, b;
          std::memcpy(&a, &c[0].as<double>()[r], 8);
          std::memcpy(&b, &cols[0].f64[k], 8);
          ASSERT_EQ(a, b) << k;
        }
        ASSERT_EQ(c[1].is_valid(r), cols[1].valid[k] != 0) << k;
        if (cols[1].valid[k]) {
          const auto v = c[1].bytes()[r];
          ASSERT_EQ(std::string(v.begin(), v.end()), cols[1].text[k]) << k;
        }
        ASSERT_EQ(c[2].as<std::int32_t>()[r], cols[2].i32[k]) << k;
        ASSERT_EQ(c[3].is_valid(r), cols[3].valid[k] != 0) << k;
        if (cols[3].valid[k]) {
          ASSERT_EQ(c[3].as<std::uint8_t>()[r], cols[3].u8[k]) << k;
        }
        ASSERT_EQ(c[4].is_valid(r), cols[4].valid[k] != 0) << k;
        if (cols[4].valid[k]) {
          ASSERT_EQ(c[4].as<std::uint8_t>()[r], cols[4].u8[k]) << k;
        }
        ASSERT_FALSE(c[5].is_valid(r)) << k;
        ASSERT_EQ(c[6].is_valid(r), cols[6].valid[k] != 0) << k;
        if (cols[6].valid[k]) {
          ASSERT_EQ(c[6].as<double>()[r], cols[6].f64[k]) << k;
        }
        // A null row holds a zero value (all bits clear) and empty text.
        const std::uint64_t zero = 0;
        for (int j : {0, 5, 6}) {
          if (!c[j].is_valid(r)) {
            ASSERT_EQ(std::memcmp(&c[j].as<double>()[r], &zero, 8), 0) << j << " " << k;
          }
        }
        if (!c[1].is_valid(r)) {
          ASSERT_TRUE(c[1].bytes()[r].empty()) << k;
        }
        if (!c[3].is_valid(r)) {
          ASSERT_EQ(c[3].as<std::uint8_t>()[r], 0) << k;
        }
        if (!c[4].is_valid(r)) {
          ASSERT_EQ(c[4].as<std::uint8_t>()[r], 0) << k;
        }
      }
      base += batch->num_rows;
    }
    EXPECT_EQ(base, n);
  }

  // A file that shrinks after its footer was read is refused when a chunk
  // past its new end is read, never read past.
  std::string path;
  auto reader = ParquetReader::open_fd(descriptor_of(*bytes, &path), bytes->size());
  ASSERT_TRUE(reader) << reader.error().debug_string();
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  ::unlink(path.c_str());
  auto cut = reader->read_row_group(2, all_columns);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ParquetError::Kind::Io) << cut.error().debug_string();
}

// Within a reuse scope a freed large block is handed out again to a request
// of its rounded size, and never to another size. Every kept block is freed
// with its scope (the sanitised build would report a leak or a double free),
// and scopes nest.
TEST(LargeBlockReuse, FreedBlocksServeRequestsOfTheirSize) {
  constexpr std::size_t kOneHuge = (std::size_t{2} << 20) / sizeof(double);
  LargeVector<double> before(kOneHuge / 2);  // freed inside the scope: kept, then freed by it
  {
    LargeBlockReuse reuse;
    const double* first = nullptr;
    const double* second = nullptr;
    {
      LargeVector<double> a(kOneHuge - 7), b(kOneHuge * 2);
      first = a.data();
      second = b.data();
    }
    LargeVector<double> c(kOneHuge);  // the same 2 MiB as a
    EXPECT_EQ(c.data(), first);
    LargeVector<double> d(kOneHuge + 1);  // 4 MiB, as b
    EXPECT_EQ(d.data(), second);
    LargeVector<double> e(kOneHuge);  // none kept of that size now
    EXPECT_NE(e.data(), first);
    {
      LargeBlockReuse inner;
      LargeVector<double>().swap(before);  // kept by the inner scope, freed with it
      EXPECT_EQ(LargeBlockReuse::current(), &inner);
    }
    EXPECT_EQ(LargeBlockReuse::current(), &reuse);
  }
  EXPECT_EQ(LargeBlockReuse::current(), nullptr);
}

}}  // namespace
}  // namespace trelline::io::parquet
