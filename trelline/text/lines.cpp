#include "trelline/text/lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trelline/text/utf8.hpp"

namespace trelline::text {

Result<LineReader, IoError> LineReader::open(const std::string& path, std::uint64_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return err(std::move(opened).error());
  if (opened->size > max_bytes) {
    ::close(opened->fd);
    return err(file_too_large(path, max_bytes));
  }
  std::FILE* f = ::fdopen(opened->fd, "rb");
  if (f == nullptr) {
    const int e = errno;
    ::close(opened->fd);
    return err(IoError::from_errno(e));
  }
  return LineReader(f, path, max_bytes);
}

LineReader::LineReader(LineReader&& o) noexcept
    : file_(o.file_),
      path_(std::move(o.path_)),
      max_bytes_(o.max_bytes_),
      bytes_read_(o.bytes_read_),
      too_large_(o.too_large_),
      pos_(o.pos_),
      end_(o.end_),
      eof_(o.eof_),
      skip_lf_(o.skip_lf_),
      line_number_(o.line_number_) {
  std::memcpy(buffer_ + pos_, o.buffer_ + pos_, end_ - pos_);
  o.file_ = nullptr;
}

LineReader::~LineReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LineReader::refill() {
  if (eof_) return false;
  errno = 0;
  end_ = std::fread(buffer_, 1, sizeof buffer_, file_);
  pos_ = 0;
  bytes_read_ += end_;
  // A file that grew past the cap after it was opened (or whose size the
  // file system does not report) ends here, as a failure.
  if (bytes_read_ > max_bytes_) {
    too_large_ = true;
    end_ = 0;
  }
  if (end_ == 0) eof_ = true;
  return end_ != 0;
}

Result<bool, IoError> LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (pos_ == end_ && !refill()) {
      if (too_large_) return err(file_too_large(path_, max_bytes_));
      if (std::ferror(file_)) return err(IoError::from_errno(errno != 0 ? errno : EIO));
      break;
    }
    // NOTE: the "\n" of a "\r\n" may arrive in the next buffer; it belongs to
    // the line the "\r" ended and opens no line of its own.
    if (skip_lf_) {
      skip_lf_ = false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    any = true;
    const char* start = buffer_ + pos_;
    const char* stop = buffer_ + end_;
    const char* p = start;
    while (p != stop && *p != '\n' && *p != '\r') ++p;
    line.append(start, p);
    pos_ = static_cast<std::size_t>(p - buffer_);
    if (p != stop) {
      skip_lf_ = *p == '\r';
      ++pos_;
      break;
    }
  }
  if (!any) return false;
  ++line_number_;
  if (check_utf8(line)) return err(IoError::other("stream did not contain valid UTF-8"));
  return true;
}

}  // namespace trelline::text
