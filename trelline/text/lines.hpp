// Reading a text file line by line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "trelline/io_error.hpp"
#include "trelline/result.hpp"

namespace trelline::text {

// Lines of a text file, read through an 8 KiB buffer: a line ends at "\n",
// "\r\n" or a lone "\r" (files written with any of the three conventions read
// alike), and a line that is not UTF-8 is an I/O error. Lines are numbered
// from 1 over the whole file.
class LineReader {
 public:
  static Result<LineReader, IoError> open(const std::string& path);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  ~LineReader();

  // The next line into `line`: true, false at the end of the file, or the
  // read or UTF-8 failure.
  Result<bool, IoError> next(std::string& line);
  std::size_t line_number() const noexcept { return line_number_; }

 private:
  explicit LineReader(std::FILE* f) : file_(f) {}
  bool refill();
  std::FILE* file_;
  char buffer_[8192] = {};
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool skip_lf_ = false;  // the last line ended at "\r"; a "\n" next ends nothing
  std::size_t line_number_ = 0;
};

}  // namespace trelline::text
