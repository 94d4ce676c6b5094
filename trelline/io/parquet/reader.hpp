// Reading a Parquet file, held in memory or read from its descriptor: the
// footer and schema at open, then one record batch per row group holding only
// the columns asked for, each a typed column with a validity flag per row.
//
// Types follow the file's annotations: BYTE_ARRAY marked as text is Utf8
// (checked as UTF-8), INT32/INT64 with an integer annotation are the signed
// or unsigned integer of that width, FLOAT is Float32, DOUBLE Float64,
// BOOLEAN Boolean; everything else reads as its physical values (INT96 and
// FIXED_LEN_BYTE_ARRAY as bytes, other BYTE_ARRAY as Binary, dates and
// timestamps as their integers).
//
// The file is untrusted: every offset, length and count is checked against
// the file and the structure around it before use. Columns under a repeated
// node (lists, maps) and the DELTA encodings are reported as unsupported when
// such a column is read; the file's other columns still read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "trelline/large_buffer.hpp"
#include "trelline/io/parquet/metadata.hpp"
#include "trelline/io/parquet/parquet_error.hpp"
#include "trelline/io/parquet/schema.hpp"
#include "trelline/io/parquet/values.hpp"
#include "trelline/result.hpp"

namespace trelline::io::parquet {

struct ReadScratch;

struct ReaderOptions {
  // The most bytes a page may decompress to, and the most a column of one
  // row group may take once decoded: a small file cannot claim more.
  std::uint64_t max_decoded_size = std::uint64_t{4} << 30;
};

enum class ColumnType : std::uint8_t {
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,
  Binary,  // BYTE_ARRAY without a text annotation, INT96, FIXED_LEN_BYTE_ARRAY
};

const char* column_type_name(ColumnType t);

// The type a column reads as; repeated columns have one too (their leaf's).
ColumnType column_type_of(const ColumnDescriptor& c);

// One column of a record batch. Null rows hold a zero value (an empty byte
// string) and a validity of 0.
struct Column {
  ColumnType type = ColumnType::Int32;
  LargeVector<std::uint8_t> validity;  // 1 per row with a value
  // Booleans are std::uint8_t 0/1; Utf8 and Binary are ByteArrays.
  std::variant<LargeVector<std::uint8_t>, LargeVector<std::int8_t>, LargeVector<std::int16_t>,
               LargeVector<std::int32_t>, LargeVector<std::int64_t>, LargeVector<std::uint16_t>,
               LargeVector<std::uint32_t>, LargeVector<std::uint64_t>, LargeVector<float>, LargeVector<double>,
               ByteArrays>
      values;

  std::size_t size() const { return validity.size(); }
  bool is_valid(std::size_t row) const { return validity[row] != 0; }
  template <class T>
  const LargeVector<T>& as() const {
    return std::get<LargeVector<T>>(values);
  }
  const ByteArrays& bytes() const { return std::get<ByteArrays>(values); }
};

struct RecordBatch {
  std::size_t num_rows = 0;
  std::vector<std::size_t> column_indices;  // into ParquetReader::columns()
  std::vector<Column> columns;
};

class ParquetReader {
 public:
  // Takes the whole file. Errors: not Parquet (magic, footer length), an
  // encrypted footer, a footer or schema that does not decode.
  static Result<ParquetReader, ParquetError> open(std::vector<std::uint8_t> file, ReaderOptions options = {});
  static Result<ParquetReader, ParquetError> open_file(const std::string& path, ReaderOptions options = {});
  // Takes an open descriptor of a regular file of `size` bytes, closed with
  // the reader (or at once when the open fails). Only the footer is read at
  // open and each column chunk as it is decoded, into one buffer a row
  // group's read reuses: a large file never sits in memory whole.
  static Result<ParquetReader, ParquetError> open_fd(int fd, std::uint64_t size, ReaderOptions options = {});

  const FileMetaData& metadata() const { return *meta_; }
  const std::vector<ColumnDescriptor>& columns() const { return schema_->columns(); }
  std::size_t num_row_groups() const { return meta_->row_groups.size(); }

  // Decodes the given columns (indices into columns()) of one row group.
  Result<RecordBatch, ParquetError> read_row_group(std::size_t row_group, std::span<const std::size_t> columns) const;

 private:
  ParquetReader() = default;
  Result<Column, ParquetError> read_column(std::size_t row_group, std::size_t column, ReadScratch& scratch) const;
  // The n bytes at `offset`, which the file holds (checked by the caller).
  Result<std::span<const std::uint8_t>, ParquetError> bytes_at(std::uint64_t offset, std::size_t n,
                                                                ReadScratch& scratch) const;
  std::optional<ParquetError> load_footer();

  class Descriptor {
   public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Descriptor& operator=(Descriptor&& o) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return fd_; }

   private:
    int fd_ = -1;
  };

  std::vector<std::uint8_t> file_;  // the whole file, unless read from fd_
  Descriptor fd_;
  std::uint64_t size_ = 0;
  std::uint64_t footer_start_ = 0;  // the data of column chunks lies before
  ReaderOptions options_;
  std::unique_ptr<FileMetaData> meta_;
  std::unique_ptr<SchemaTree> schema_;
};

}  // namespace trelline::io::parquet
