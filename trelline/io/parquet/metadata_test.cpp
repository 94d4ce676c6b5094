/*
 * Checks the footer and page-header reader and writer against each other and against bytes put
 * together by hand. Round trips write a structure, read it back and compare with the defaulted
 * equality, so a lost optional or a changed number shows up. Cases the structures cannot express,
 * such as out-of-range enumerations, unknown fields and missing required ones, are written field
 * by field with thrift::Writer. The sample footer built here also feeds the truncation and
 * byte-change tests, so extending it widens those as well.
 */
#include "trelline/io/parquet/metadata.hpp"

#include <gtest/gtest.h>

#include <random>

#include "trelline/io/parquet/thrift_compact.hpp"

namespace trelline::io::parquet {
namespace { namespace TARSEL_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

// The schema is a flat depth-first list: the root comes first and its num_children of 3 must match
// the elements after it. The converted and logical types on a and b agree with each other, while c
// has a logical type alone, since ConvertedType has no nanosecond timestamp.
FileMetaData sample_metadata() {
  FileMetaData m;
  m.version = 2;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 3;
  SchemaElement a;
  a.name = "a";
  a.type = PhysicalType::ByteArray;
  a.repetition = Repetition::Optional;
  a.converted_type = ConvertedType::Utf8;
  a.logical_type = LogicalType{.kind = LogicalType::Kind::String};
  SchemaElement b;
  b.name = "b";
  b.type = PhysicalType::Int32;
  b.repetition = Repetition::Required;
  b.converted_type = ConvertedType::Uint8;
  b.logical_type = LogicalType{.kind = LogicalType::Kind::Integer, .bit_width = 8, .is_signed = false};
  SchemaElement c;
  c.name = "c";
  c.type = PhysicalType::Int64;
  c.repetition = Repetition::Optional;
  c.logical_type = LogicalType{.kind = LogicalType::Kind::Timestamp, .adjusted_to_utc = true,
                               .unit = TimeUnit::Nanos};
  c.field_id = 7;
  m.schema = {root, a, b, c};
  m.num_rows = 3;
  for (int g = 0; g < 2; ++g) {
    RowGroup rg;
    // The two groups hold 2 and 1 rows, which add up to the footer's num_rows of 3.
    rg.num_rows = g == 0 ? 2 : 1;
    rg.total_byte_size = 1000 + g;
    rg.file_offset = 4;
    rg.ordinal = static_cast<std::int16_t>(g);
    for (int k = 0; k < 3; ++k) {
      ColumnChunk cc;
      cc.file_offset = 4 + 100 * k;
      ColumnMetaData cm;
      // Index 0 is the root, which has no physical type, so column k is described by element k +
      // 1; value() would throw on the root.
      cm.type = m.schema[k + 1].type.value();
      cm.encodings = {Encoding::Plain, Encoding::Rle, Encoding::RleDictionary};
      cm.path_in_schema = {m.schema[k + 1].name};
      cm.codec = k == 0 ? Codec::Snappy : Codec::Uncompressed;
      cm.num_values = rg.num_rows;
      cm.total_uncompressed_size = 50;
      cm.total_compressed_size = 40;
      // For k = 0, 1, 2 the chunks start at 4, 104 and 204 and their data pages at 24, 124 and
      // 224. Column 0 alone has a dictionary page, at 4, so both states of that optional are
      // written. Offset 4 is the first byte after the file's leading magic.
      cm.data_page_offset = 4 + 100 * k + 20;
      if (k == 0) cm.dictionary_page_offset = 4;
      cc.meta_data = cm;
      rg.columns.push_back(cc);
    }
    m.row_groups.push_back(rg);
  }
  // The second entry has no value at all, which must come back as nullopt and not as an empty
  // string.
  m.key_value_metadata = {{"ARROW:schema", "/////w=="}, {"no value", std::nullopt}};
  m.created_by = "tarsel";
  return m;
}

PageHeader v2_header() {
  PageHeader h;
  h.type = PageType::DataPageV2;
  h.uncompressed_page_size = 9;
  h.compressed_page_size = 5;
  // The initialiser is positional: 4 values, 1 null, 4 rows, the encoding, 2 bytes of definition
  // levels, 0 of repetition levels, not compressed. False differs from the default for
  // is_compressed, so a writer that dropped the field would fail the round trip.
  h.data_page_header_v2 = DataPageHeaderV2{4, 1, 4, Encoding::ByteStreamSplit, 2, 0, false};
  return h;
}

TEST(ParquetMetadata, FileMetaDataRoundTrips) {
  const FileMetaData m = sample_metadata();
  Bytes bytes;
  write_file_metadata(m, bytes);
  auto back = read_file_metadata(bytes);
  ASSERT_TRUE(back) << back.error().debug_string();
  EXPECT_EQ(*back, m);
}

TEST(ParquetMetadata, PageHeadersRoundTrip) {
  PageHeader v1;
  v1.type = PageType::DataPage;
  v1.uncompressed_page_size = 100;
  v1.compressed_page_size = 80;
  // The checksum is a signed 32-bit field, so a negative value has to survive.
  v1.crc = -12345;
  v1.data_page_header = DataPageHeader{20000, Encoding::Plain, Encoding::Rle, Encoding::BitPacked};
  PageHeader dict;
  dict.type = PageType::DictionaryPage;
  dict.uncompressed_page_size = 7;
  dict.compressed_page_size = 7;
  // is_sorted is set to false, which must stay distinct from absent.
  dict.dictionary_page_header = DictionaryPageHeader{3, Encoding::PlainDictionary, false};
  PageHeader v2 = v2_header();
  for (const auto& h : {v1, dict, v2}) {
    Bytes bytes;
    write_page_header(h, bytes);
    // Taken before the page data is appended, so consumed can be compared with the header's own
    // length.
    const std::size_t header_size = bytes.size();
    bytes.insert(bytes.end(), {1, 2, 3});  // page data follows the header
    std::size_t consumed = 0;
    auto back = read_page_header(bytes, consumed);
    ASSERT_TRUE(back) << back.error().debug_string();
    EXPECT_EQ(*back, h);
    EXPECT_EQ(consumed, header_size);
  }
}

// Fields of later format versions, and union members this reader does not
// know, are skipped; an unknown logical type reads as Other.
TEST(ParquetMetadata, UnknownFieldsAndUnionMembersAreSkipped) {
  Bytes bytes;
  thrift::Writer w(bytes);
  w.begin_struct();
  w.field_i32(1, 1);
  // The list header announces two elements; the two structs that follow are those elements and
  // carry no field numbers of their own.
  w.field_list(2, thrift::Type::Struct, 2);
  w.begin_struct();
  w.field_string(4, "root");
  w.field_i32(5, 1);
  w.end_struct();
  w.begin_struct();
  w.field_i32(1, 5);
  w.field_string(4, "x");
  w.field_struct(10);  // logicalType
  // Skipping this member means walking its nested content up to its stop. If the reader lost its
  // place, the field numbers after it would be misread.
  w.field_struct(99);  // a member added later, with content
  w.field_i32(1, 4);
  w.end_struct();
  w.end_struct();
  w.field_string(77, "a field from the future");
  w.end_struct();
  w.field_i64(3, 0);
  w.field_list(4, thrift::Type::Struct, 0);
  w.field_list(7, thrift::Type::Struct, 1);  // column orders, not kept
  w.begin_struct();
  w.field_struct(1);
  w.end_struct();
  w.end_struct();
  w.field_struct(8);  // encryption algorithm, not kept
  w.field_binary(3, std::vector<std::uint8_t>{9, 9});
  w.end_struct();
  w.end_struct();

  auto m = read_file_metadata(bytes);
  ASSERT_TRUE(m) << m.error().debug_string();
  ASSERT_EQ(m->schema.size(), 2u);
  EXPECT_EQ(m->schema[1].name, "x");
  ASSERT_TRUE(m->schema[1].logical_type);
  EXPECT_EQ(m->schema[1].logical_type->kind, LogicalType::Kind::Other);
}

ParquetError read_error(const Bytes& bytes) {
  auto m = read_file_metadata(bytes, 1000);
  EXPECT_FALSE(m);
  return m ? ParquetError(ParquetError::Kind::Io, "read succeeded") : m.error();
}

TEST(ParquetMetadata, InvalidFooterIsAnError) {
  Bytes good;
  write_file_metadata(sample_metadata(), good);

  // Cut at every length: always an error at a file offset inside the cut.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The cut at n = 0 covers an empty footer. For n = 10 the reported offset may be at most 1010,
    // the end of the bytes given.
    auto e = read_error(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(e.kind(), ParquetError::Kind::Format);
    ASSERT_TRUE(e.offset());
    EXPECT_LE(*e.offset(), 1000 + n);
  }
  Bytes trailing = good;
  // A zero is also Thrift's stop byte, but the struct has already ended, so it counts as left
  // over.
  trailing.push_back(0);
  EXPECT_EQ(read_error(trailing).message(), "the footer holds bytes after its metadata");

  // Out-of-range enumerations and missing required fields, by hand.
  auto one_field = [](auto&& fill) {
    // Wraps the fields written by fill, which may be several, in one struct with its stop byte.
    Bytes b;
    thrift::Writer w(b);
    w.begin_struct();
    fill(w);
    w.end_struct();
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // None of these footers writes the version, so the expected messages rely on its absence not
  // being reported first. The enumeration cases also lack num_rows, so a bad value must be
  // reported before missing fields.
  const Case cases[] = {
      {"no schema", one_field([](thrift::Writer& w) { w.field_i64(3, 0); w.field_list(4, thrift::Type::Struct, 0); }),
       "required field FileMetaData.schema is missing"},
      {"no rows", one_field([](thrift::Writer& w) { w.field_list(2, thrift::Type::Struct, 0); w.field_list(4, thrift::Type::Struct, 0); }),
       "required field FileMetaData.num_rows is missing"},
      {"physical type 8",
       one_field([](thrift::Writer& w) {
         w.field_list(2, thrift::Type::Struct, 1);
         w.begin_struct();
         w.field_i32(1, 8);
         w.end_struct();
       }),
       "SchemaElement.type has the out-of-range value 8"},
      {"negative repetition",
       one_field([](thrift::Writer& w) {
         w.field_list(2, thrift::Type::Struct, 1);
         w.begin_struct();
         w.field_i32(3, -1);
         w.end_struct();
       }),
       "SchemaElement.repetition_type has the out-of-range value -1"},
      {"wrong thrift type", one_field([](thrift::Writer& w) { w.field_string(3, "1"); }),
       "FileMetaData.num_rows has the wrong thrift type 8"},
      {"negative rows",
       one_field([](thrift::Writer& w) {
         w.field_list(2, thrift::Type::Struct, 0);
         w.field_i64(3, -1);
         w.field_list(4, thrift::Type::Struct, 0);
       }),
       "FileMetaData.num_rows is negative"},
      {"list of the wrong element type",
       one_field([](thrift::Writer& w) {
         // The element type sits in the list header, so the mismatch can be found before an
         // element is read.
         w.field_list(2, thrift::Type::I32, 1);
         w.i32(0);
       }),
       "FileMetaData.schema holds elements of the wrong thrift type"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes).message(), c.message) << c.name;
}

TEST(ParquetMetadata, InvalidPageHeaderIsAnError) {
  auto header = [](auto&& fill) {
    Bytes b;
    thrift::Writer w(b);
    w.begin_struct();
    fill(w);
    w.end_struct();
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"page type 4", header([](thrift::Writer& w) { w.field_i32(1, 4); }),
       "PageHeader.type has the out-of-range value 4"},
      {"no sizes", header([](thrift::Writer& w) { w.field_i32(1, 0); }),
       "required field PageHeader.uncompressed_page_size is missing"},
      {"negative size",
       header([](thrift::Writer& w) {
         // The data page header is missing here too, so the size check has to come before that
         // one.
         w.field_i32(1, 0);
         w.field_i32(2, -1);
         w.field_i32(3, 0);
       }),
       "PageHeader has a negative page size"},
      {"data page without its header",
       header([](thrift::Writer& w) {
         w.field_i32(1, 0);
         w.field_i32(2, 0);
         w.field_i32(3, 0);
       }),
       "required field PageHeader.data_page_header is missing"},
      {"encoding 10",
       header([](thrift::Writer& w) {
         w.field_i32(1, 0);
         w.field_i32(2, 0);
         w.field_i32(3, 0);
         w.field_struct(5);
         w.field_i32(1, 1);
         // One past ByteStreamSplit, the last encoding, which is 9.
         w.field_i32(2, 10);
         w.end_struct();
       }),
       "DataPageHeader.encoding has the out-of-range value 10"},
      {"negative v2 level length",
       header([](thrift::Writer& w) {
         w.field_i32(1, 3);
         w.field_i32(2, 0);
         w.field_i32(3, 0);
         w.field_struct(8);
         w.field_i32(1, 1);
         w.field_i32(2, 0);
         w.field_i32(3, 1);
         w.field_i32(4, 0);
         // Field 6, the repetition level length, is left out, so the negative length must be
         // reported ahead of a missing field.
         w.field_i32(5, -4);
         w.end_struct();
       }),
       "DataPageHeaderV2.definition_levels_byte_length is negative"},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 0;
    auto h = read_page_header(c.bytes, consumed);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message(), c.message) << c.name;
  }
}

// Single changed bytes in a footer and a page header give an error or a
// structure, never a crash or a read outside the bytes (run under the
// sanitisers).
TEST(ParquetMetadata, ChangedBytesNeverCrash) {
  Bytes footer;
  write_file_metadata(sample_metadata(), footer);
  Bytes page;
  write_page_header(v2_header(), page);
  // The fixed seed gives the same sequence of changes on every run, so a failure can be repeated.
  std::mt19937 rng(38);
  for (int trial = 0; trial < 4000; ++trial) {
    // Each trial starts from a fresh copy, so changes do not pile up. The new value can equal the
    // old one, leaving the bytes valid.
    Bytes f = footer;
    f[rng() % f.size()] = static_cast<std::uint8_t>(rng());
    (void)read_file_metadata(f);
    Bytes p = page;
    p[rng() % p.size()] = static_cast<std::uint8_t>(rng());
    std::size_t consumed = 0;
    auto h = read_page_header(p, consumed);
    // A changed header may still parse, for example when only a count differs; then consumed must
    // stay within the buffer.
    if (h) {
      EXPECT_LE(consumed, p.size());
    }
  }
}

}}  // namespace
}  // namespace trelline::io::parquet
