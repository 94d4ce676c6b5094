// The one error type of the Parquet layer. It names what went wrong and,
// where known, where: the byte offset in the file, the row group, the column
// (its dotted path) and the page (0-based within its column chunk). Lower
// layers that know no position leave the fields empty; the reader fills in
// what it knows with the at_* copies as the error travels up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace trelline::io::parquet {

class ParquetError {
 public:
  enum class Kind : std::uint8_t {
    Io,           // the file cannot be opened, read or written
    Format,       // the bytes do not hold a valid Parquet structure
    Unsupported,  // valid Parquet that this layer does not read or write
    Checksum,     // a page's CRC disagrees with its bytes
    Limit,        // a declared size exceeds a configured limit
    Value,        // a value the writer cannot store (or the reader cannot convert)
  };

  ParquetError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<std::uint64_t>& offset() const { return offset_; }
  const std::optional<std::size_t>& row_group() const { return row_group_; }
  const std::optional<std::string>& column() const { return column_; }
  const std::optional<std::size_t>& page() const { return page_; }

  ParquetError at_offset(std::uint64_t offset) const {
    ParquetError e = *this;
    e.offset_ = offset;
    return e;
  }
  ParquetError at_row_group(std::size_t row_group) const {
    ParquetError e = *this;
    e.row_group_ = row_group;
    return e;
  }
  ParquetError at_column(std::string column) const {
    ParquetError e = *this;
    e.column_ = std::move(column);
    return e;
  }
  ParquetError at_page(std::size_t page) const {
    ParquetError e = *this;
    e.page_ = page;
    return e;
  }

  // Format { message: "...", offset: Some(12), row_group: None, column:
  // Some("a.b"), page: None }: the diagnostic form wrapping errors embed.
  std::string debug_string() const;

  bool operator==(const ParquetError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  std::optional<std::uint64_t> offset_;
  std::optional<std::size_t> row_group_;
  std::optional<std::string> column_;
  std::optional<std::size_t> page_;
};

const char* kind_name(ParquetError::Kind kind);

}  // namespace trelline::io::parquet
