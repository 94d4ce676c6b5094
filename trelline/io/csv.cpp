/*
 * Turns bytes from a descriptor into records and records back into bytes. Reading works through
 * one fixed buffer that refill() overwrites once its bytes are used up, so next() copies field
 * text into the record before it asks for more. The byte, line and record counters move along with
 * the cursor and give each record its position. Writing gathers cells in a growing buffer;
 * end_record() checks and closes them, and flush() hands the bytes to the descriptor. The last
 * records reach the file only through a final flush().
 */
#include "trelline/io/csv.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "trelline/io_error.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline::io {

namespace {

// Multiplying by a byte value copies it into all eight bytes: kOnes * ',' is 0x2C2C2C2C2C2C2C2C.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Copies the bytes because p may have any alignment.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first of ',', '\r' and '\n' in [p, end), or end. Sixteen bytes at a
// time where the processor compares bytes in parallel; else eight at a time:
// a byte equal to the sought one is zero after the xor, and the lowest zero
// byte of a word is exactly the lowest byte flagged by (v - 1s) & ~v & 80s.
const char* find_field_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, comma), _mm_cmpeq_epi8(w, cr)), _mm_cmpeq_epi8(w, lf));
    // Bit i stands for byte i, so a first comma at p[2] gives two trailing zeros and the result p
    // + 2.
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  // Counting from the low end finds the first byte in memory only on little-endian machines;
  // others use the byte loop below.
  if constexpr (std::endian::native == std::endian::little) {
    const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
    while (end - p >= 8) {
      const std::uint64_t w = load8(p);
      // A false flag can only lie above a true one in its own term, so the lowest flag of the
      // combined word is still exact.
      const std::uint64_t m =
          zero_bytes(w ^ (kOnes * ',')) | zero_bytes(w ^ (kOnes * '\r')) | zero_bytes(w ^ (kOnes * '\n'));
      // The flag is the top bit of its byte: a hit in byte 2 sets bit 23, and 23 / 8 = 2.
      if (m != 0) return p + std::countr_zero(m) / 8;
      p += 8;
    }
  }
  while (p < end && *p != ',' && *p != '\r' && *p != '\n') ++p;
  return p;
}

// Plain ASCII, which needs no closer look to be UTF-8.
bool is_ascii(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) any |= load8(s.data() + i);
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & kHighBits) == 0;
}

}  // namespace

bool CsvReader::refill() {
  if (eof_ || error_) return false;
  // Emptied before the read, so that after a failure or the end peek() finds no stale bytes.
  pos_ = 0;
  len_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), capacity_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = CsvError(CsvError::Kind::Io, CsvPosition{byte_, line_, record_}, std::nullopt,
                        IoError::from_errno(errno).to_string());
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    len_ = static_cast<std::size_t>(n);
    return true;
  }
}

// Bytes come back as 0 to 255, so 0xFF cannot be taken for the -1 of the end.
int CsvReader::peek() {
  if (pos_ < len_) return static_cast<unsigned char>(buffer_[pos_]);
  if (!refill()) return -1;
  return static_cast<unsigned char>(buffer_[pos_]);
}

// Only I/O failures are kept in error_ and repeat on later calls. A width or UTF-8 failure comes
// after the whole record was consumed, so a further call goes on with the following record.
Result<bool, CsvError> CsvReader::next(CsvRecord& record) {
  record.clear();
  if (!started_) {
    started_ = true;
    // A byte-order mark is skipped, only at the very start and only whole.
    static constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
    // peek() must run first: it fills the buffer that the other tests look into.
    if (peek() == kBom[0] && len_ - pos_ >= 3 && static_cast<unsigned char>(buffer_[pos_ + 1]) == kBom[1] &&
        static_cast<unsigned char>(buffer_[pos_ + 2]) == kBom[2]) {
      advance();
      advance();
      advance();
    }
  }
  // Empty lines are skipped.
  for (;;) {
    const int c = peek();
    if (c == '\r' || c == '\n') {
      advance();
      // Looking through peek() finds the line feed even when the pair is split between two
      // buffers; the pair counts as one line.
      if (c == '\r' && peek() == '\n') advance();
      ++line_;
      continue;
    }
    if (c < 0) {
      if (error_) return err(*error_);
      return false;
    }
    break;
  }
  ++record_;
  record.position_ = CsvPosition{byte_, line_, record_};
  std::string& data = record.data_;
  for (;;) {
    // One field.
    int c = peek();
    // A quote opens a quoted part only as the field's first byte; in ab"c it stays ordinary text.
    if (c == '"') {
      advance();
      for (;;) {
        c = peek();
        if (c < 0) break;  // an unclosed quote ends with the file
        advance();
        if (c == '"') {
          if (peek() == '"') {
            advance();
            data += '"';
            continue;
          }
          break;
        }
        // Counts a carriage return only when no line feed follows, so a quoted CRLF adds one line,
        // not two.
        if (c == '\n' || (c == '\r' && peek() != '\n')) ++line_;
        data += static_cast<char>(c);
      }
    }
    // Unquoted text, or what follows a closing quote, up to the field's end.
    for (;;) {
      // The refill must come before the pointers are taken, since it replaces the buffer's
      // contents.
      if (pos_ >= len_ && peek() < 0) break;
      const char* from = buffer_.get() + pos_;
      const char* to = find_field_end(from, buffer_.get() + len_);
      const auto n = static_cast<std::size_t>(to - from);
      data.append(from, n);
      byte_ += n;
      pos_ += n;
      // Bytes left over mean a separator was found; a used-up buffer means the field may go on in
      // the next one.
      if (pos_ < len_) break;
    }
    // Ends are offsets into the joined text: a,,b is kept as "ab" with ends 1, 1, 2.
    record.ends_.push_back(data.size());
    c = peek();
    if (c == ',') {
      advance();
      continue;
    }
    if (c == '\r' || c == '\n') {
      advance();
      if (c == '\r' && peek() == '\n') advance();
      ++line_;
    }
    break;
  }
  // A read failure looks like the end of the file to the loops above; this keeps a cut-off record
  // from being returned as whole.
  if (error_) return err(*error_);
  if (auto bad = is_ascii(data) ? std::nullopt : text::check_utf8(data)) {
    return err(CsvError(CsvError::Kind::Utf8, record.position_, std::nullopt,
                        text::format("invalid UTF-8 in record: {}", bad->to_string())));
  }
  if (!width_) {
    width_ = record.size();
  } else if (record.size() != *width_) {
    return err(CsvError(CsvError::Kind::UnequalLengths, record.position_, std::nullopt,
                        text::format("found record with {} fields, but the previous record has {} fields",
                                     record.size(), *width_)));
  }
  return true;
}

bool csv_needs_quotes(std::string_view cell) { return cell.find_first_of(",\"\r\n") != std::string_view::npos; }

void append_csv_cell(std::string& out, std::string_view cell) {
  if (!csv_needs_quotes(cell)) {
    out.append(cell);
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string& CsvWriter::begin_cell() {
  if (cells_ > 0) buffer_ += ',';
  ++cells_;
  return buffer_;
}

void CsvWriter::text(std::string_view cell) { append_csv_cell(begin_cell(), cell); }

void CsvWriter::raw(std::string_view cell) { begin_cell().append(cell); }

Result<Unit, CsvError> CsvWriter::end_record() {
  const std::size_t cells = cells_;
  // Reset before the width check, so a refused record does not add its cells to the following one.
  cells_ = 0;
  ++records_;
  if (!width_) {
    width_ = cells;
  } else if (cells != *width_) {
    // Cuts the refused cells off. byte_ and line_ have not moved yet, so the next record takes
    // over this position.
    buffer_.resize(record_start_);
    return err(CsvError(CsvError::Kind::UnequalLengths, CsvPosition{byte_, line_, records_}, std::nullopt,
                        text::format("found record with {} fields, but the previous record has {} fields", cells,
                                     *width_)));
  }
  buffer_ += '\n';
  // Lines inside quoted cells count as lines of the file.
  const char* const end = buffer_.data() + buffer_.size();
  for (const char* p = buffer_.data() + record_start_;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++line_;
  }
  byte_ += buffer_.size() - record_start_;
  if (buffer_.size() >= buffer_bytes_) {
    if (auto f = flush(); !f.ok()) return f;
  }
  record_start_ = buffer_.size();
  return Unit{};
}

// Call it between records: once cells of an open record are written, end_record() can no longer
// drop them.
Result<Unit, CsvError> CsvWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the calls below may change errno.
      const int code = errno;
      // Drops what was already written, so a repeated flush() continues where this one stopped.
      buffer_.erase(0, done);
      record_start_ = buffer_.size();
      return err(CsvError(CsvError::Kind::Io, CsvPosition{byte_, line_, records_}, std::nullopt,
                          IoError::from_errno(code).to_string()));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  record_start_ = 0;
  return Unit{};
}

}  // namespace trelline::io
