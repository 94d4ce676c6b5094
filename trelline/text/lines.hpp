// Reading a text file line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "trelline/io_error.hpp"
#include "trelline/regular_file.hpp"
#include "trelline/result.hpp"

namespace trelline::text {

// Lines of a text file, read through an 8 KiB buffer: a line ends at "\n",
// "\r\n" or a lone "\r" (files written with any of the three conventions read
// alike), and a line that is not UTF-8 is an I/O error. Lines are numbered
// from 1 over the whole file. Only a regular file opens (see
// open_regular_file), and one holding more than `max_bytes` is refused, at the
// open when its size shows it, else at the read that passes the cap.
class LineReader {
 public:
  static Result<LineReader, IoError> open(const std::string& path, std::uint64_t max_bytes = kTextFileMaxBytes);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  ~LineReader();

  // The next line into `line`: true, false at the end of the file, or the
  // read or UTF-8 failure.
  Result<bool, IoError> next(std::string& line);
  std::size_t line_number() const noexcept { return line_number_; }

 private:
  LineReader(std::FILE* f, std::string path, std::uint64_t max_bytes)
      : file_(f), path_(std::move(path)), max_bytes_(max_bytes) {}
  bool refill();
  std::FILE* file_;
  std::string path_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_read_ = 0;
  bool too_large_ = false;
  char buffer_[8192] = {};
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool skip_lf_ = false;  // the last line ended at "\r"; a "\n" next ends nothing
  std::size_t line_number_ = 0;
};

}  // namespace trelline::text
