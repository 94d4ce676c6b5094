// Writes flat tables as Parquet files that independent readers accept: one
// leaf per column (Utf8, Float64, UInt8, Int32, Boolean; required or
// optional), data pages v1 with PLAIN values and RLE definition levels,
// uncompressed, no statistics and no page index. Row groups hold at most
// 1,048,576 rows and pages 20,000; a table of no rows gives a file with the
// schema and no row group. The footer names tarsel as its creator and carries
// the Arrow schema of the table under "ARROW:schema", so that Arrow-based
// readers restore the same types and nullability.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/io/parquet/parquet_error.hpp"
#include "trelline/result.hpp"

namespace trelline::io::parquet {

enum class WriteType : std::uint8_t { Utf8, Float64, UInt8, Int32, Boolean };

// One column of the table. Only the vector of the column's type is read:
// `text` for Utf8, `f64` for Float64, `i32` for Int32, `u8` for UInt8 and
// Boolean (0 false, anything else true). `valid` is empty (every value
// present) or holds one flag per row; a null row's value is ignored.
struct WriteColumn {
  std::string name;
  WriteType type = WriteType::Float64;
  bool nullable = false;
  std::vector<std::string> text;
  std::vector<double> f64;
  std::vector<std::int32_t> i32;
  std::vector<std::uint8_t> u8;
  std::vector<std::uint8_t> valid;
};

// A column of a table whose values live elsewhere: the same rules as
// WriteColumn, the values viewed rather than owned, so that a caller can lay
// a whole table out in one buffer and point text at strings it already has.
struct ColumnView {
  std::string_view name;
  WriteType type = WriteType::Float64;
  bool nullable = false;
  std::span<const std::string_view> text;
  std::span<const double> f64;
  std::span<const std::int32_t> i32;
  std::span<const std::uint8_t> u8;
  std::span<const std::uint8_t> valid;
};

struct WriteLimits {
  std::size_t rows_per_row_group = 1'048'576;
  std::size_t rows_per_page = 20'000;
};

// The file's bytes. Errors (kind Value, naming the column): columns of
// unequal lengths, a validity vector of the wrong length, a null in a
// required column, text that is not UTF-8; (kind Limit) a page past the
// format's 32-bit sizes.
Result<std::vector<std::uint8_t>, ParquetError> write_parquet(std::span<const WriteColumn> columns,
                                                              const WriteLimits& limits = {});

// The same, written to `path` (kind Io when the file cannot be written).
Result<Unit, ParquetError> write_parquet_file(const std::filesystem::path& path,
                                              std::span<const WriteColumn> columns,
                                              const WriteLimits& limits = {});

// The refusals of the writers above, made before any byte is written: the
// table's row count, or the error write_parquet would give.
Result<std::size_t, ParquetError> check_columns(std::span<const WriteColumn> columns);

// The same file written to an open descriptor through a buffer of its own
// (kind Io, with the system's text, when a write fails). The descriptor
// stays open.
Result<Unit, ParquetError> write_parquet_fd(int fd, std::span<const WriteColumn> columns,
                                            const WriteLimits& limits = {});

// The same over views of the columns.
Result<std::size_t, ParquetError> check_columns(std::span<const ColumnView> columns);
Result<Unit, ParquetError> write_parquet_fd(int fd, std::span<const ColumnView> columns,
                                            const WriteLimits& limits = {});

// The Arrow IPC schema message of the columns (continuation marker, length,
// flatbuffer, padding to 8 bytes), and its base64 form as stored in the footer.
std::vector<std::uint8_t> arrow_schema_message(std::span<const WriteColumn> columns);
std::vector<std::uint8_t> arrow_schema_message(std::span<const ColumnView> columns);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace trelline::io::parquet
