// The CSV layer of orbit files. Dialect: comma separators; records end at a
// carriage return, a line feed or both on reading and with a line feed on
// writing; empty lines are skipped; a field is quoted only when it holds a
// comma, a double quote, a carriage return or a line feed, and a quote inside
// a quoted field is doubled; quoted fields may span lines. Cells are taken
// unchanged (no trimming), text is UTF-8, and a byte-order mark at the very
// start of a file is skipped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/io/csv_error.hpp"
#include "trelline/result.hpp"

namespace trelline::io {

// One record's cells, kept in one buffer so that reading a file reuses it.
class CsvRecord {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(begin, ends_[i] - begin);
  }
  // Where the record starts in its file.
  const CsvPosition& position() const { return position_; }

  void clear() {
    data_.clear();
    ends_.clear();
  }
  void push_cell(std::string_view cell) {
    data_.append(cell);
    ends_.push_back(data_.size());
  }

 private:
  friend class CsvReader;
  std::string data_;
  std::vector<std::size_t> ends_;
  CsvPosition position_;
};

// Reads records from a descriptor it does not own, through a buffer of
// kDefaultBufferBytes (at least kMinBufferBytes when a size is given). Every
// record after the first must be as wide as the first (the header).
class CsvReader {
 public:
  static constexpr std::size_t kDefaultBufferBytes = 64 * 1024;
  // Room for a whole byte-order mark in the first read.
  static constexpr std::size_t kMinBufferBytes = 4;

  explicit CsvReader(int fd, std::size_t buffer_bytes = kDefaultBufferBytes)
      : fd_(fd),
        capacity_(buffer_bytes < kMinBufferBytes ? kMinBufferBytes : buffer_bytes),
        buffer_(new char[capacity_]) {}

  // The next record into `record`; false at the end of the file. Fails with an
  // Io error, a Utf8 error (record text that is not UTF-8) or UnequalLengths.
  Result<bool, CsvError> next(CsvRecord& record);

 private:
  // The next byte, or -1 at the end; read failures are kept in error_.
  int peek();
  void advance() {
    ++pos_;
    ++byte_;
  }
  bool refill();

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool started_ = false;
  std::optional<CsvError> error_;
  std::uint64_t byte_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t record_ = 0;
  std::optional<std::size_t> width_;
};

// Whether a cell must be enclosed in quotes.
bool csv_needs_quotes(std::string_view cell);
// Appends a cell, quoted when needed.
void append_csv_cell(std::string& out, std::string_view cell);

// Writes records to a descriptor it does not own through a buffer of 64 KiB
// unless told otherwise: the buffer goes out once a whole record fills it, so
// a record longer than the buffer is written whole. Cells are appended one at
// a time; end_record() checks the record's width against the first record's
// and puts the line out.
class CsvWriter {
 public:
  static constexpr std::size_t kDefaultBufferBytes = 64 * 1024;
  explicit CsvWriter(int fd, std::size_t buffer_bytes = kDefaultBufferBytes)
      : fd_(fd), buffer_bytes_(buffer_bytes) {
    buffer_.reserve(2 * buffer_bytes_);
  }

  // A text cell, quoted when needed.
  void text(std::string_view cell);
  // A cell written by the caller: the text must need no quotes.
  void raw(std::string_view cell);
  // The buffer to append one unquoted cell to; call after begin_cell().
  std::string& begin_cell();
  void empty() { begin_cell(); }

  // Ends the record with a line feed. A width other than the first record's
  // fails with UnequalLengths and drops the record; a failed write of the
  // buffer fails with Io.
  Result<Unit, CsvError> end_record();
  // Writes what is buffered.
  Result<Unit, CsvError> flush();

  std::uint64_t records() const { return records_; }

 private:
  int fd_;
  std::size_t buffer_bytes_;
  std::string buffer_;
  std::size_t record_start_ = 0;
  std::size_t cells_ = 0;
  std::optional<std::size_t> width_;
  std::uint64_t records_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t byte_ = 0;
};

}  // namespace trelline::io
