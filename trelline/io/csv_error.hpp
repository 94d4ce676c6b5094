// The failures of the orbit CSV layer: a record that cannot be read (I/O, text
// that is not UTF-8, a record wider or narrower than the header), a cell that
// does not decode into its field, or a record the writer cannot put out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trelline::io {

// Where a record starts: its 1-based record number (the header is record 1),
// its 1-based line and its 0-based byte offset in the file.
struct CsvPosition {
  std::uint64_t byte = 0;
  std::uint64_t line = 0;
  std::uint64_t record = 0;
  bool operator==(const CsvPosition&) const = default;
};

class CsvError {
 public:
  enum class Kind : std::uint8_t { Io, Utf8, UnequalLengths, Deserialize };

  CsvError(Kind kind, std::optional<CsvPosition> position, std::optional<std::size_t> field, std::string message)
      : kind_(kind), position_(position), field_(field), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::optional<CsvPosition>& position() const { return position_; }
  // The 0-based index of the cell at fault, when one is.
  const std::optional<std::size_t>& field() const { return field_; }
  const std::string& message() const { return message_; }

  // A copy placed at a record (the row decoders know no positions).
  CsvError at(CsvPosition p) const {
    CsvError e = *this;
    e.position_ = p;
    return e;
  }

  // Kind { pos: Some(Position { byte: 0, line: 2, record: 1 }), field: Some(4),
  // message: "..." }: the diagnostic form that orbit-file errors embed.
  std::string debug_string() const;
  bool operator==(const CsvError&) const = default;

 private:
  Kind kind_;
  std::optional<CsvPosition> position_;
  std::optional<std::size_t> field_;
  std::string message_;
};

}  // namespace trelline::io
