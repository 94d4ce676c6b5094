/*
 * Checks the Parquet writer by decoding its output with the project's own metadata and page header
 * readers. table() builds a five-column input whose values depend only on the row number,
 * write_parquet turns it into bytes, and footer() finds and decodes the metadata that the layout
 * and schema tests compare. Further tests pin the exact error for each kind of inconsistent
 * column, the framing of the Arrow schema message and the base64 text. The last one requires the
 * file form to give the same bytes as the memory form and to leave nothing behind for a refused
 * table.
 */
#include "trelline/io/parquet/writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "trelline/io/parquet/metadata.hpp"
#include "trelline/io/parquet/schema.hpp"

namespace trelline::io::parquet {
namespace { namespace TARSEL_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

WriteColumn column(const char* name, WriteType type, bool nullable) {
  WriteColumn c;
  c.name = name;
  c.type = type;
  c.nullable = nullable;
  return c;
}

// Columns a, c and e are nullable but only a gets validity flags, so the writer meets a nullable
// column both with flags and with none. The vectors filled here must stay equal in length to the
// row count, since the writer refuses a column that disagrees with the table.
std::vector<WriteColumn> table(std::size_t rows) {
  WriteColumn a = column("a", WriteType::Float64, true);
  WriteColumn b = column("b", WriteType::Utf8, false);
  WriteColumn c = column("c", WriteType::UInt8, true);
  WriteColumn d = column("d", WriteType::Int32, false);
  WriteColumn e = column("e", WriteType::Boolean, true);
  for (std::size_t r = 0; r < rows; ++r) {
    a.f64.push_back(r * 0.5);
    // Rows 0, 5, 10 and so on are null, yet a value was pushed for them as well: the value vector
    // has one entry per row, null or not.
    a.valid.push_back(r % 5 != 0);
    b.text.push_back("r" + std::to_string(r));
    c.u8.push_back(static_cast<std::uint8_t>(r));
    // Starts at -3, so the first three rows carry negative numbers.
    d.i32.push_back(static_cast<std::int32_t>(r) - 3);
    e.u8.push_back(r % 2);
  }
  return {a, b, c, d, e};
}

// The footer as the file's own structure: magic at both ends, the length
// before the trailing magic, and metadata that our reader accepts.
FileMetaData footer(const Bytes& file) {
  // Twelve bytes are the two 4-byte magics plus the 4-byte length, the least that the reads below
  // touch. EXPECT is used because the ASSERT macros can't stand in a function that returns a
  // value.
  EXPECT_GE(file.size(), 12u);
  EXPECT_EQ(std::memcmp(file.data(), "PAR1", 4), 0);
  EXPECT_EQ(std::memcmp(file.data() + file.size() - 4, "PAR1", 4), 0);
  std::uint32_t len = 0;
  std::memcpy(&len, file.data() + file.size() - 8, 4);
  EXPECT_LE(len + 12u, file.size());
  // The metadata ends 8 bytes before the end of the file, ahead of its length and the magic. In a
  // file of 500 bytes with a length of 100 it starts at 500 - 8 - 100 = 392.
  auto m = read_file_metadata(std::span(file).subspan(file.size() - 8 - len, len));
  EXPECT_TRUE(m) << m.error().debug_string();
  return m ? *m : FileMetaData{};
}

// Row groups and pages split where the limits say, every page header lies
// where the chunk says and the pages of a chunk cover its rows exactly.
TEST(ParquetWriter, SplitsRowGroupsAndPages) {
  struct Case {
    std::size_t rows, group, page;
    std::vector<std::size_t> group_rows;
  };
  // With 23 rows and groups of 10, the groups hold 10, 10 and 3 rows. An empty table must give no
  // row group at all, not one with zero rows, and still carry its schema and key-value metadata.
  const Case cases[] = {
      {0, 10, 3, {}},
      {1, 10, 3, {1}},
      {10, 10, 3, {10}},
      {23, 10, 3, {10, 10, 3}},
  };
  for (const auto& k : cases) {
    const auto cols = table(k.rows);
    WriteLimits limits;
    limits.rows_per_row_group = k.group;
    limits.rows_per_page = k.page;
    auto file = write_parquet(cols, limits);
    ASSERT_TRUE(file) << file.error().debug_string();
    const auto m = footer(*file);
    EXPECT_EQ(m.num_rows, static_cast<std::int64_t>(k.rows));
    EXPECT_EQ(m.created_by, "tarsel");
    ASSERT_EQ(m.row_groups.size(), k.group_rows.size()) << k.rows;
    auto tree = SchemaTree::build(m.schema);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->columns().size(), 5u);
    // In a flat schema a nullable column has one definition level to tell null from present, and a
    // required column has none.
    EXPECT_EQ(tree->columns()[0].max_def_level, 1);
    EXPECT_EQ(tree->columns()[1].max_def_level, 0);
    for (std::size_t g = 0; g < m.row_groups.size(); ++g) {
      const auto& rg = m.row_groups[g];
      EXPECT_EQ(rg.num_rows, static_cast<std::int64_t>(k.group_rows[g]));
      for (const auto& cc : rg.columns) {
        const auto& cm = *cc.meta_data;
        std::size_t at = static_cast<std::size_t>(cm.data_page_offset);
        // The chunk's size counts page headers as well as page bodies, so the walk below must land
        // exactly on this offset.
        const std::size_t end = at + static_cast<std::size_t>(cm.total_compressed_size);
        std::int64_t values = 0;
        while (at < end) {
          std::size_t used = 0;
          // The span stops at the chunk's end, so a header that ran over into the next chunk would
          // fail to read. The call reports the header's own length in used, which is needed to
          // step over it.
          auto h = read_page_header(std::span(*file).subspan(at, end - at), used);
          ASSERT_TRUE(h) << h.error().debug_string();
          ASSERT_TRUE(h->data_page_header);
          EXPECT_LE(h->data_page_header->num_values, static_cast<std::int32_t>(k.page));
          values += h->data_page_header->num_values;
          at += used + static_cast<std::size_t>(h->compressed_page_size);
        }
        EXPECT_EQ(at, end);
        // Page value counts include nulls: column a has a null in every non-empty table, yet its
        // pages must still add up to the group's row count.
        EXPECT_EQ(values, rg.num_rows);
        EXPECT_EQ(cm.num_values, rg.num_rows);
      }
    }
    ASSERT_EQ(m.key_value_metadata.size(), 1u);
    EXPECT_EQ(m.key_value_metadata[0].key, "ARROW:schema");
  }
}

TEST(ParquetWriter, SchemaAnnotations) {
  auto file = write_parquet(table(3));
  ASSERT_TRUE(file);
  const auto m = footer(*file);
  // The schema is a flat list with the root first and its five columns after it, which is why the
  // loop below reads entry i + 1 for column i.
  ASSERT_EQ(m.schema.size(), 6u);
  EXPECT_EQ(m.schema[0].num_children, 5);
  struct Expected {
    PhysicalType type;
    Repetition rep;
    std::optional<ConvertedType> converted;
  };
  const Expected expected[] = {
      {PhysicalType::Double, Repetition::Optional, std::nullopt},
      {PhysicalType::ByteArray, Repetition::Required, ConvertedType::Utf8},
      {PhysicalType::Int32, Repetition::Optional, ConvertedType::Uint8},
      {PhysicalType::Int32, Repetition::Required, std::nullopt},
      {PhysicalType::Boolean, Repetition::Optional, std::nullopt},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(m.schema[i + 1].type, expected[i].type) << i;
    EXPECT_EQ(m.schema[i + 1].repetition, expected[i].rep) << i;
    EXPECT_EQ(m.schema[i + 1].converted_type, expected[i].converted) << i;
  }
  // Entry 3 is column c. Its physical type is a 32-bit integer, so the logical type has to
  // preserve that the values are 8 bits wide and unsigned.
  ASSERT_TRUE(m.schema[3].logical_type);
  EXPECT_EQ(m.schema[3].logical_type->kind, LogicalType::Kind::Integer);
  EXPECT_EQ(m.schema[3].logical_type->bit_width, 8);
  EXPECT_FALSE(m.schema[3].logical_type->is_signed);
}

TEST(ParquetWriter, RefusesInconsistentTables) {
  struct Case {
    const char* name;
    std::vector<WriteColumn> columns;
    ParquetError error;
  };
  // Each case below copies this sound table and spoils one thing, so the expected error can have
  // only one cause.
  auto cols = table(4);
  auto short_column = cols;
  short_column[3].i32.pop_back();
  auto short_valid = cols;
  short_valid[0].valid.pop_back();
  auto null_required = cols;
  null_required[1].valid = {1, 1, 0, 1};
  auto bad_text = cols;
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  bad_text[1].text[2] = "\xc3\x28";
  auto overlong = cols;
  // Two bytes that would decode to "/" (0x2F), which UTF-8 allows only in its one-byte form.
  overlong[1].text[0] = "\xc0\xaf";
  auto surrogate = cols;
  // These bytes would decode to U+D800, a surrogate, which UTF-8 excludes although the byte
  // pattern is otherwise well formed.
  surrogate[1].text[1] = "\xed\xa0\x80";
  auto null_bad_text = cols;  // a null row's value is never written
  null_bad_text[1].nullable = true;
  null_bad_text[1].valid = {1, 0, 1, 1};
  null_bad_text[1].text[1] = "\xff";
  using K = ParquetError::Kind;
  const Case cases[] = {
      {"short column", short_column, ParquetError(K::Value, "the column holds 3 values where the table has 4 rows").at_column("d")},
      {"short validity", short_valid, ParquetError(K::Value, "the validity holds 3 flags for 4 rows").at_column("a")},
      {"null in required", null_required,
       ParquetError(K::Value, "row 2 is null in a column that is not nullable").at_column("b")},
      {"invalid UTF-8", bad_text, ParquetError(K::Value, "row 2 is not UTF-8").at_column("b")},
      {"overlong UTF-8", overlong, ParquetError(K::Value, "row 0 is not UTF-8").at_column("b")},
      {"surrogate", surrogate, ParquetError(K::Value, "row 1 is not UTF-8").at_column("b")},
  };
  for (const auto& c : cases) {
    auto r = write_parquet(c.columns);
    ASSERT_FALSE(r) << c.name;
    // Compares the whole error, column and wording included, so a changed message in the writer
    // fails here too.
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug_string();
  }
  EXPECT_TRUE(write_parquet(null_bad_text));
}

TEST(ParquetWriter, Base64) {
  // The test vectors of RFC 4648.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) {
    const std::string s = in;
    EXPECT_EQ(base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), out) << in;
  }
}

// The schema message: continuation marker, a length that covers the
// flatbuffer exactly, and 8-byte alignment throughout.
TEST(ParquetWriter, ArrowSchemaMessageFraming) {
  const auto cols = table(1);
  const auto msg = arrow_schema_message(cols);
  // Stops the test on a short message, since the reads below go as far as byte 11.
  ASSERT_GE(msg.size(), 16u);
  EXPECT_EQ(msg[0], 0xff);
  EXPECT_EQ(msg[3], 0xff);
  std::uint32_t len = 0;
  std::memcpy(&len, msg.data() + 4, 4);
  // The length leaves out the 8 bytes of marker and length before the flatbuffer.
  EXPECT_EQ(len + 8u, msg.size());
  EXPECT_EQ(len % 8, 0u);
  // The root offset points inside the flatbuffer.
  std::uint32_t root = 0;
  std::memcpy(&root, msg.data() + 8, 4);
  EXPECT_LT(root, len);
}

TEST(ParquetWriter, WritesAFile) {
  // The process id keeps test runs that happen at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("pqw_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Enough rows for several pages and row groups: the file streams them
  // through one page buffer and must hold the same bytes as the memory form.
  const auto cols = table(50);
  WriteLimits limits;
  // 50 rows make groups of 20, 20 and 10, with at most 7 rows to a page, so both limits leave a
  // short last piece.
  limits.rows_per_row_group = 20;
  limits.rows_per_page = 7;
  ASSERT_TRUE(write_parquet_file(dir / "t.parquet", cols, limits));
  std::ifstream in(dir / "t.parquet", std::ios::binary);
  const Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, *write_parquet(cols, limits));

  // A refused table leaves no file.
  auto refused = cols;
  refused[1].text[3] = "\xff";
  ASSERT_FALSE(write_parquet_file(dir / "refused.parquet", refused));
  EXPECT_FALSE(std::filesystem::exists(dir / "refused.parquet"));
  // The parent directory does not exist and the writer is expected to report that as an Io error,
  // not to create it.
  auto r = write_parquet_file(dir / "missing" / "t.parquet", cols);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ParquetError::Kind::Io);
  std::filesystem::remove_all(dir);
}

}}  // namespace
}  // namespace trelline::io::parquet
