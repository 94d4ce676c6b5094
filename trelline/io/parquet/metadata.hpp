// The footer and page-header structures of a Parquet file, as far as this
// layer reads and writes them, with their Thrift field numbers in the
// readers and writers of metadata.cpp. Fields not kept here (statistics,
// sort orders, indexes, encryption) are skipped when read and not written.
//
// Enumerations are checked when read: a value outside the format's range is
// an error, not a value carried along.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelline/io/parquet/parquet_error.hpp"
#include "trelline/result.hpp"

namespace trelline::io::parquet {

enum class PhysicalType : std::int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

enum class Repetition : std::int32_t { Required = 0, Optional = 1, Repeated = 2 };

enum class ConvertedType : std::int32_t {
  Utf8 = 0,
  Map = 1,
  MapKeyValue = 2,
  List = 3,
  Enum = 4,
  Decimal = 5,
  Date = 6,
  TimeMillis = 7,
  TimeMicros = 8,
  TimestampMillis = 9,
  TimestampMicros = 10,
  Uint8 = 11,
  Uint16 = 12,
  Uint32 = 13,
  Uint64 = 14,
  Int8 = 15,
  Int16 = 16,
  Int32 = 17,
  Int64 = 18,
  Json = 19,
  Bson = 20,
  Interval = 21,
};

enum class Encoding : std::int32_t {
  Plain = 0,
  GroupVarInt = 1,  // never used by writers; kept so the numbering is whole
  PlainDictionary = 2,
  Rle = 3,
  BitPacked = 4,
  DeltaBinaryPacked = 5,
  DeltaLengthByteArray = 6,
  DeltaByteArray = 7,
  RleDictionary = 8,
  ByteStreamSplit = 9,
};

enum class Codec : std::int32_t {
  Uncompressed = 0,
  Snappy = 1,
  Gzip = 2,
  Lzo = 3,
  Brotli = 4,
  Lz4 = 5,
  Zstd = 6,
  Lz4Raw = 7,
};

enum class PageType : std::int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

enum class TimeUnit : std::uint8_t { Millis, Micros, Nanos };

// The logical-type union. Members this layer does not know read as Other,
// which means "the physical type".
struct LogicalType {
  enum class Kind : std::uint8_t {
    String,
    Map,
    List,
    Enum,
    Decimal,
    Date,
    Time,
    Timestamp,
    Integer,
    Null,
    Json,
    Bson,
    Uuid,
    Float16,
    Other,
  };
  Kind kind = Kind::Other;
  std::int32_t decimal_scale = 0;
  std::int32_t decimal_precision = 0;
  bool adjusted_to_utc = false;  // Time, Timestamp
  TimeUnit unit = TimeUnit::Millis;
  std::int8_t bit_width = 0;  // Integer: 8, 16, 32 or 64
  bool is_signed = true;
  bool operator==(const LogicalType&) const = default;
};

struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<std::int32_t> type_length;
  std::optional<Repetition> repetition;
  std::string name;
  std::optional<std::int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<std::int32_t> scale;
  std::optional<std::int32_t> precision;
  std::optional<std::int32_t> field_id;
  std::optional<LogicalType> logical_type;
  bool operator==(const SchemaElement&) const = default;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const KeyValue&) const = default;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Boolean;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  Codec codec = Codec::Uncompressed;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  std::vector<KeyValue> key_value_metadata;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> index_page_offset;
  std::optional<std::int64_t> dictionary_page_offset;
  bool operator==(const ColumnMetaData&) const = default;
};

struct ColumnChunk {
  std::optional<std::string> file_path;  // set: the data lives in another file
  std::int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;  // absent only in encrypted files
  bool operator==(const ColumnChunk&) const = default;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
  std::optional<std::int64_t> file_offset;
  std::optional<std::int64_t> total_compressed_size;
  std::optional<std::int16_t> ordinal;
  bool operator==(const RowGroup&) const = default;
};

struct FileMetaData {
  std::int32_t version = 1;
  std::vector<SchemaElement> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::optional<std::string> created_by;
  bool operator==(const FileMetaData&) const = default;
};

struct DataPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  Encoding definition_level_encoding = Encoding::Rle;
  Encoding repetition_level_encoding = Encoding::Rle;
  bool operator==(const DataPageHeader&) const = default;
};

struct DictionaryPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  std::optional<bool> is_sorted;
  bool operator==(const DictionaryPageHeader&) const = default;
};

struct DataPageHeaderV2 {
  std::int32_t num_values = 0;
  std::int32_t num_nulls = 0;
  std::int32_t num_rows = 0;
  Encoding encoding = Encoding::Plain;
  std::int32_t definition_levels_byte_length = 0;
  std::int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;  // the format's default when absent
  bool operator==(const DataPageHeaderV2&) const = default;
};

struct PageHeader {
  PageType type = PageType::DataPage;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  std::optional<std::int32_t> crc;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
  std::optional<DataPageHeaderV2> data_page_header_v2;
  bool operator==(const PageHeader&) const = default;
};

// Reads the footer's metadata from exactly `bytes`; `base` is the file
// offset of bytes[0], used in errors. Trailing bytes after the struct are an
// error (the footer length must match).
Result<FileMetaData, ParquetError> read_file_metadata(std::span<const std::uint8_t> bytes, std::uint64_t base = 0);

// Reads one page header from the start of `bytes` and reports in `consumed`
// how many bytes it took. The sizes are checked to be non-negative and the
// header of the page's type to be present.
Result<PageHeader, ParquetError> read_page_header(std::span<const std::uint8_t> bytes, std::size_t& consumed,
                                                  std::uint64_t base = 0);

// Appends the Thrift form of the structures.
void write_file_metadata(const FileMetaData& m, std::vector<std::uint8_t>& out);
void write_page_header(const PageHeader& h, std::vector<std::uint8_t>& out);

}  // namespace trelline::io::parquet
