#include "trelline/development_ephemeris/daf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "trelline/regular_file.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace daf_bytes {

double read_f64(const unsigned char* p, bool little_endian) {
  std::uint64_t bits;
  std::memcpy(&bits, p, 8);
  if (little_endian != (std::endian::native == std::endian::little)) bits = __builtin_bswap64(bits);
  return std::bit_cast<double>(bits);
}

std::int32_t read_i32(const unsigned char* p, bool little_endian) {
  std::uint32_t bits;
  std::memcpy(&bits, p, 4);
  if (little_endian != (std::endian::native == std::endian::little)) bits = __builtin_bswap32(bits);
  return std::bit_cast<std::int32_t>(bits);
}

std::uint32_t clamp_u32(double v) {
  if (!(v > 0.0)) return 0;  // NaN, zero and negatives
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::uint64_t clamp_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t clamp_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::size_t first_non_finite(const double* p, std::size_t n) {
  constexpr std::size_t kBlock = 256;
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t e = std::min(n, b + kBlock);
    // Branch-free over a block, so that the loop vectorises: x - x is 0 for
    // a finite x and NaN for an infinity or a NaN. The scan for the index
    // runs only in a block that holds one.
    std::uint64_t any = 0;
    for (std::size_t i = b; i < e; ++i) {
      const double d = p[i] - p[i];
      any |= static_cast<std::uint64_t>(d != d);
    }
    if (any == 0) continue;
    for (std::size_t i = b; i < e; ++i) {
      if (!std::isfinite(p[i])) return i;
    }
  }
  return n;
}

}  // namespace daf_bytes

ChebyshevRecordCheck::ChebyshevRecordCheck(std::size_t rsize, std::size_t ncoef, double init, double intlen)
    : rsize_(rsize), ncoef_(ncoef), init_(init), intlen_(intlen) {
  if (!std::isfinite(init) || !(intlen > 0.0) || !std::isfinite(intlen)) {
    fault_[0] = text::format(
        "type 2 segment has INIT {} and INTLEN {}; records need a finite start and a positive length", init, intlen);
  }
}

void ChebyshevRecordCheck::add(const double* records, std::size_t first, std::size_t n) {
  if (settled()) return;
  const std::size_t rsize = rsize_;
  // NaN or infinity in a record would come out of every evaluation on it.
  // Words of a record past its coefficients are never read and not checked.
  const std::size_t words = n * rsize;
  for (std::size_t from = 0; from < words;) {
    const std::size_t at = from + daf_bytes::first_non_finite(records + from, words - from);
    if (at == words) break;
    const std::size_t record = first + at / rsize, word = at % rsize;
    if (word == 0) {
      fault_[1] = text::format("type 2 record {} has MID {}, which is not finite", record, records[at]);
      return;
    }
    if (word == 1) {
      fault_[1] = text::format("type 2 record {} has RADIUS {}, which is not a positive number", record, records[at]);
      return;
    }
    if (word < 2 + 3 * ncoef_) {
      fault_[1] = text::format("type 2 record {} has coefficient {} (word {} of the record), which is not finite",
                               record, records[at], word);
      return;
    }
    from = at + 1;
  }
  // A RADIUS of zero divides the time argument by zero.
  for (std::size_t i = 0; i < n && !fault_[2]; ++i) {
    const double radius = records[i * rsize + 1];
    if (!(radius > 0.0)) {
      fault_[2] = text::format("type 2 record {} has RADIUS {}, which is not a positive number", first + i, radius);
    }
  }
  // Record i covers INIT + i INTLEN to INIT + (i + 1) INTLEN: the lookup picks
  // it by that slot and the coverage check trusts it, so a MID or RADIUS off
  // its slot would be evaluated far outside [-1, 1] (a tiny RADIUS turns
  // every answer into Inf). Real kernels store them to an ulp of the epoch;
  // a millionth of the record length allows any rounding.
  const double tolerance = 1e-6 * intlen_;
  for (std::size_t i = 0; i < n && !fault_[3]; ++i) {
    const double mid = records[i * rsize], radius = records[i * rsize + 1];
    const double slot_mid = init_ + (static_cast<double>(first + i) + 0.5) * intlen_;
    if (!(std::abs(radius - 0.5 * intlen_) <= tolerance) || !(std::abs(mid - slot_mid) <= tolerance)) {
      fault_[3] = text::format("type 2 record {} has MID {} and RADIUS {}, off its slot of {} +- {} seconds",
                               first + i, mid, radius, slot_mid, 0.5 * intlen_);
    }
  }
}

std::optional<std::string> ChebyshevRecordCheck::fault() const {
  for (const auto& f : fault_) {
    if (f) return f;
  }
  return std::nullopt;
}

std::optional<std::string> chebyshev_record_fault(const double* records, std::size_t n, std::size_t rsize,
                                                  std::size_t ncoef, double init, double intlen) {
  ChebyshevRecordCheck check(rsize, ncoef, init, intlen);
  check.add(records, 0, n);
  return check.fault();
}

ArrayWords ArrayWords::copy_of(const std::vector<double>& v) {
  auto words = std::make_shared_for_overwrite<double[]>(v.size());
  std::copy(v.begin(), v.end(), words.get());
  return ArrayWords{std::move(words), v.size()};
}

bool records_cover(double first, double last, double start, double end) {
  const double below = 0.5 * epoch_rounding_seconds(first, first, mjd_tdb_from_seconds(first));
  const double above = 0.5 * epoch_rounding_seconds(last, first, mjd_tdb_from_seconds(last));
  return std::isfinite(first) && std::isfinite(last) && std::isfinite(start) && std::isfinite(end) &&
         start >= first - below && end <= last + above;
}

namespace {

using daf_bytes::read_f64;
using daf_bytes::read_i32;

constexpr std::uint64_t kRecordBytes = 1024;

std::string_view bytes_at(const unsigned char* data, std::size_t offset, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(data) + offset, n);
}

// Checks that a byte range is UTF-8 and made only of NUL characters.
std::optional<DafError> check_nul_area(const unsigned char* data, std::size_t offset, std::size_t n,
                                       const char* what) {
  const std::string_view area = bytes_at(data, offset, n);
  if (const auto bad = text::check_utf8(area)) return DafError::utf8(bad->valid_up_to, bad->error_length);
  for (char c : area) {
    if (c != '\0') return DafError::invalid_format(text::format("{} is not all zeros.", what));
  }
  return std::nullopt;
}

}  // namespace

Result<DafFile, DafError> DafFile::open_path(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file.ok()) return err(DafError::io(std::move(file).error()));
  auto daf = open(file->fd);
  if (daf.ok()) daf.value().path_ = path;
  return daf;
}

Result<DafFile, DafError> DafFile::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return err(DafError::io(IoError::from_errno(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(DafError::io(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
  }
  DafFile f;
  f.fd_ = fd;
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  // From here on the destructor closes the descriptor on every failure.

  if (f.size_ < kRecordBytes) {
    return err(DafError::invalid_format("File is smaller than one DAF record (1024 bytes)."));
  }
  std::array<unsigned char, kRecordBytes> record;
  if (auto e = f.read_bytes(0, record.data(), kRecordBytes)) return err(std::move(*e));
  const unsigned char* d = record.data();

  const std::string_view locfmt = bytes_at(d, 88, 8);
  const bool old_word = bytes_at(d, 0, 8) == "NAIF/DAF";
  if (const auto bad = text::check_utf8(locfmt)) return err(DafError::utf8(bad->valid_up_to, bad->error_length));
  if (locfmt == "LTL-IEEE") {
    f.little_endian_ = true;
  } else if (locfmt == "BIG-IEEE") {
    f.little_endian_ = false;
  } else if (old_word && locfmt.find_first_not_of('\0') == std::string_view::npos) {
    // Kernels written before the format word existed ("NAIF/DAF", LOCFMT
    // left empty): the byte order is the one in which ND and NI read as the
    // small counts they are.
    const auto plausible = [&](bool le) {
      const std::int32_t nd = read_i32(d + 8, le);
      const std::int32_t ni = read_i32(d + 12, le);
      return nd >= 1 && nd <= 124 && ni >= 2 && ni <= 250;
    };
    if (plausible(true)) {
      f.little_endian_ = true;
    } else if (plausible(false)) {
      f.little_endian_ = false;
    } else {
      return err(DafError::invalid_format(
          "LOCFMT is empty and neither byte order gives plausible ND and NI counts."));
    }
  } else {
    return err(DafError::invalid_format("LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."));
  }
  const bool le = f.little_endian_;
  f.record_.locidw = std::string(bytes_at(d, 0, 8));
  f.record_.nd = read_i32(d + 8, le);
  f.record_.ni = read_i32(d + 12, le);
  f.record_.locifn = std::string(bytes_at(d, 16, 60));
  f.record_.fward = read_i32(d + 76, le);
  f.record_.bward = read_i32(d + 80, le);
  f.record_.free = read_i32(d + 84, le);
  f.record_.locfmt = std::string(locfmt);

  if (const auto bad = text::check_utf8(f.record_.locidw)) {
    return err(DafError::utf8(bad->valid_up_to, bad->error_length));
  }
  if (f.record_.locidw.rfind("DAF/", 0) != 0 && !old_word) {
    return err(DafError::invalid_format("LOCIDW does not start with 'DAF/'."));
  }
  if (auto e = check_nul_area(d, 96, 603, "PRENUL")) return err(std::move(*e));
  if (auto e = check_nul_area(d, 727, 297, "PSTNUL")) return err(std::move(*e));

  const auto nd = static_cast<std::uint32_t>(f.record_.nd);
  const auto ni = static_cast<std::uint32_t>(f.record_.ni);
  f.summary_doubles_ = (ni & 1u) + nd + ni / 2u;
  return f;
}

DafFile::DafFile(DafFile&& o) noexcept
    : fd_(o.fd_),
      size_(o.size_),
      little_endian_(o.little_endian_),
      record_(std::move(o.record_)),
      summary_doubles_(o.summary_doubles_),
      path_(std::move(o.path_)) {
  o.fd_ = -1;
}

DafFile& DafFile::operator=(DafFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    size_ = o.size_;
    little_endian_ = o.little_endian_;
    record_ = std::move(o.record_);
    summary_doubles_ = o.summary_doubles_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

DafFile::~DafFile() { release(); }

void DafFile::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {
namespace TARSEL_UNITY_ID {

// Reads n bytes at offset into out, retrying interrupted reads; pread never
// moves the descriptor's offset, so threads and forked processes share it
// safely. The bytes read before the end of the file or an error.
struct ReadAll {
  std::size_t done = 0;
  int error = 0;  // errno of a failed read, 0 when none failed
};
ReadAll read_all(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) {
  ReadAll r;
  while (r.done < n) {
    const ssize_t got = ::pread(fd, out + r.done, n - r.done, static_cast<off_t>(offset + r.done));
    if (got < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    if (got == 0) return r;
    r.done += static_cast<std::size_t>(got);
  }
  return r;
}

// What a load makes of read_all's answer for n bytes at offset of a file of
// size bytes: nothing when all were read.
std::optional<DafError> load_read_error(const ReadAll& r, std::uint64_t size, std::uint64_t offset, std::size_t n) {
  if (r.error != 0) return DafError::io(IoError::from_errno(r.error));
  if (r.done < n) {
    // The file was cut after it was opened (another process rewriting
    // it): an error, where a mapping would have been a bus error.
    return DafError::io(IoError::other(
        text::format("File shrank after it was opened ({} bytes): reading bytes {}..{} stopped at byte {}", size,
                     offset, offset + n, offset + r.done)));
  }
  return std::nullopt;
}

}  // namespace TARSEL_UNITY_ID
}  // namespace

std::optional<DafError> DafFile::read_bytes(std::uint64_t offset, unsigned char* out, std::size_t n) const {
  return TARSEL_UNITY_ID::load_read_error(TARSEL_UNITY_ID::read_all(fd_, offset, out, n), size_, offset, n);
}

Result<std::vector<SummaryRecord>, DafError> DafFile::summary_records() const {
  std::vector<SummaryRecord> out;
  if (fd_ < 0) return out;
  // NOTE: a NEXT pointer that leads back to a visited record would make the
  // walk endless; every record is visited at most once.
  const std::uint64_t n_records = size_ / kRecordBytes;
  std::vector<bool> visited(static_cast<std::size_t>(n_records) + 1, false);
  std::uint32_t n = static_cast<std::uint32_t>(record_.fward);
  while (n != 0) {
    const std::uint64_t start = (static_cast<std::uint64_t>(n) - 1) * kRecordBytes;
    const std::uint64_t end = static_cast<std::uint64_t>(n) * kRecordBytes;
    if (end > size_) {
      return err(DafError::invalid_format(
          text::format("Record {} at offset {}..{} exceeds file size {}", n, start, end, size_)));
    }
    if (visited[n]) {
      return err(DafError::invalid_format(
          text::format("Summary record chain returns to record {}; the chain would never end", n)));
    }
    visited[n] = true;
    SummaryRecord r;
    if (auto e = read_bytes(start, r.bytes.data(), kRecordBytes)) return err(std::move(*e));
    r.next = read_f64(r.bytes.data(), little_endian_);
    r.prev = read_f64(r.bytes.data() + 8, little_endian_);
    r.nsum = read_f64(r.bytes.data() + 16, little_endian_);
    n = daf_bytes::clamp_u32(r.next);
    out.push_back(r);
  }
  return out;
}

Result<std::vector<SegmentSummary>, DafError> decode_summaries(const SummaryRecord& record, bool little_endian) {
  const std::uint32_t count = daf_bytes::clamp_u32(record.nsum);
  std::vector<SegmentSummary> out;
  if (count > 25) {
    return err(DafError::decode(
        "unexpected end of the summary record: 8 more bytes needed for the first double of summary 26"));
  }
  out.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const unsigned char* p = record.bytes.data() + 24 + 40 * k;
    SegmentSummary s;
    s.start = read_f64(p, little_endian);
    s.end = read_f64(p + 8, little_endian);
    for (int i = 0; i < 6; ++i) s.ints[i] = read_i32(p + 16 + 4 * i, little_endian);
    out.push_back(s);
  }
  return out;
}

Result<std::vector<SegmentSummary>, DafError> DafFile::all_summaries() const {
  const auto records = summary_records();
  if (!records.ok()) return err(records.error());
  std::vector<SegmentSummary> out;
  for (const SummaryRecord& rec : records.value()) {
    auto summaries = decode_summaries(rec, little_endian_);
    if (!summaries.ok()) return err(summaries.error());
    out.insert(out.end(), summaries.value().begin(), summaries.value().end());
  }
  return out;
}

std::optional<DafError> DafFile::check_array(std::int32_t start, std::int32_t end) const {
  const std::int64_t start_byte = (static_cast<std::int64_t>(start) - 1) * 8;
  const std::int64_t end_byte = static_cast<std::int64_t>(end) * 8;
  if (end_byte > 0 && static_cast<std::uint64_t>(end_byte) > size_) {
    return DafError::invalid_format(text::format("Array range {}..{} (bytes {}..{}) exceeds file size {}", start, end,
                                                 start_byte, end_byte, size_));
  }
  if (start < 1 || end_byte < start_byte) {
    return DafError::invalid_format(
        text::format("Array range {}..{} is reversed or starts before the first word", start, end));
  }
  return std::nullopt;
}

std::optional<DafError> DafFile::read_doubles(std::uint64_t offset, double* out, std::size_t n) const {
  if (n == 0) return std::nullopt;
  if (fd_ < 0) return DafError::io(IoError::from_errno(EBADF));
  unsigned char* bytes = reinterpret_cast<unsigned char*>(out);
  if (auto e = read_bytes(offset, bytes, 8 * n)) return e;
  if (little_endian_ != (std::endian::native == std::endian::little)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = read_f64(bytes + 8 * i, little_endian_);
  }
  return std::nullopt;
}

Result<std::vector<double>, DafError> DafFile::read_array(std::int32_t start, std::int32_t end) const {
  if (auto e = check_array(start, end)) return err(std::move(*e));
  const std::int64_t start_byte = (static_cast<std::int64_t>(start) - 1) * 8;
  const auto n = static_cast<std::size_t>(end - static_cast<std::int64_t>(start) + 1);
  std::vector<double> out(n);
  if (auto e = read_doubles(static_cast<std::uint64_t>(start_byte), out.data(), n)) return err(std::move(*e));
  return out;
}

namespace {
namespace TARSEL_UNITY_ID {

// NOTE: an array of a megabyte or more that does not come from a block (a
// kernel below one huge page, or a block already full) would take a page
// fault for every 4 KB page the read fills; mapped with MAP_POPULATE, the
// kernel supplies all the pages in one call. Smaller arrays come from the
// heap.
constexpr std::size_t kPopulatedBytes = std::size_t{1} << 20;

struct Unmap {
  std::size_t bytes = 0;
  void operator()(double* p) const { ::munmap(p, bytes); }
};

// Room for n words in pages the kernel has already supplied, or empty (a
// small array, or no such mapping to be had: the heap serves instead).
std::shared_ptr<double[]> populated_words(std::size_t n) {
  const std::size_t bytes = 8 * n;
  if (bytes < kPopulatedBytes) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Should the owner's control block fail to allocate, the constructor
  // itself unmaps: unmapping again could remove another thread's mapping
  // made at the same address in between.
  return std::shared_ptr<double[]>(static_cast<double*>(p), Unmap{bytes});
}

// Blocks start on a huge-page boundary so that every whole 2 MB of them can
// be one page; kernels below one such page gain nothing from a block.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Each array starts on a cache line of its own, as a mapping of its own did.
constexpr std::size_t kLineWords = 8;
constexpr std::size_t kPadArrays = 64;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// `bytes` (a whole number of pages) of anonymous memory starting on a huge
// page boundary, advised for huge pages; null when not to be had.
void* huge_page_block(std::size_t bytes) {
  void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(base, kHugePage);
  if (aligned > base) ::munmap(raw, aligned - base);
  const std::uintptr_t end = aligned + bytes, raw_end = base + bytes + kHugePage;
  if (raw_end > end) ::munmap(reinterpret_cast<void*>(end), raw_end - end);
  void* block = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages (turned off, or none free) the block
  // is ordinary memory and everything works as before.
  ::madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

}  // namespace TARSEL_UNITY_ID
}  // namespace

WordArena::WordArena(std::uint64_t file_bytes) {
  // The arrays of one kernel lie inside it, so its size bounds what they
  // need when they do not overlap. The padding to cache lines fits as well:
  // the summary and name records, which no array holds, take more words
  // than it (the room for 64 paddings is for files laid out otherwise).
  if (file_bytes >= TARSEL_UNITY_ID::kHugePage) {
    words_ = static_cast<std::size_t>(file_bytes / 8) + TARSEL_UNITY_ID::kLineWords * TARSEL_UNITY_ID::kPadArrays;
  }
}

std::shared_ptr<double[]> WordArena::take(std::size_t n) {
  using namespace TARSEL_UNITY_ID;
  if (words_ == 0 || n == 0) return nullptr;
  if (!block_) {
    // Made on the first array; a block that cannot be mapped leaves no room
    // (words_ 0), so it is tried once.
    const std::size_t bytes = round_up(8 * words_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    void* p = huge_page_block(bytes);
    if (!p) {
      words_ = 0;
      return nullptr;
    }
    block_ = std::shared_ptr<double[]>(static_cast<double*>(p), Unmap{bytes});  // unmaps itself on failure
    words_ = bytes / 8;
  }
  if (n > words_ - used_) return nullptr;
  double* words = block_.get() + used_;
  used_ = std::min(words_, round_up(used_ + n, kLineWords));
#ifdef MADV_POPULATE_WRITE
  // Supplying the pages up front costs one fault per huge page, where
  // leaving the read to fault them in was measured several times slower.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(words) / page * page;
  const auto last = round_up(reinterpret_cast<std::uintptr_t>(words + n), page);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
  // An alias: the array keeps the whole block alive, the block is unmapped
  // with the last array that uses it.
  return std::shared_ptr<double[]>(block_, words);
}

Result<ArrayWords, DafError> DafFile::read_words(std::int32_t start, std::int32_t end, WordArena* arena) const {
  if (auto e = check_array(start, end)) return err(std::move(*e));
  const std::int64_t start_byte = (static_cast<std::int64_t>(start) - 1) * 8;
  const auto n = static_cast<std::size_t>(end - static_cast<std::int64_t>(start) + 1);
  // check_array bounds n by the file's size, so a hostile summary cannot ask
  // for more memory than the file holds.
  std::shared_ptr<double[]> words = arena ? arena->take(n) : nullptr;
  if (!words) words = TARSEL_UNITY_ID::populated_words(n);
  if (!words) words = std::make_shared_for_overwrite<double[]>(n);
  if (auto e = read_doubles(static_cast<std::uint64_t>(start_byte), words.get(), n)) return err(std::move(*e));
  return ArrayWords{std::move(words), n};
}

namespace {
namespace TARSEL_UNITY_ID {

// A checksum of the raw words of a block: sums of the words and of the
// running sums in four lanes, so that a changed word and words moved from
// their places both show. It guards against a kernel rewritten by accident,
// not by an adversary who can write the kernel anyway.
std::uint64_t block_checksum(const unsigned char* bytes, std::size_t n) {
  // Lanes 0 and 1 in one register, 2 and 3 in another.
  using Lanes = std::uint64_t __attribute__((vector_size(16)));
  Lanes a01 = {0, 0}, a23 = {0, 0}, b01 = {0, 0}, b23 = {0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes w01, w23;
    std::memcpy(&w01, bytes + 8 * i, 16);
    std::memcpy(&w23, bytes + 8 * i + 16, 16);
    a01 += w01;
    a23 += w23;
    b01 += a01;
    b23 += a23;
  }
  std::uint64_t a[4] = {a01[0], a01[1], a23[0], a23[1]}, b[4] = {b01[0], b01[1], b23[0], b23[1]};
  for (; i < n; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes + 8 * i, 8);
    a[0] += w;
    b[0] += a[0];
  }
  std::uint64_t h = n;
  for (std::size_t j = 0; j < 4; ++j) h = (h ^ a[j]) * 0x9E3779B97F4A7C15ull ^ std::rotl(b[j], 29);
  return h;
}

void to_host_order(double* words, std::size_t n, bool little_endian) {
  if (little_endian == (std::endian::native == std::endian::little)) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  for (std::size_t i = 0; i < n; ++i) words[i] = daf_bytes::read_f64(bytes + 8 * i, little_endian);
}

}  // namespace TARSEL_UNITY_ID
}  // namespace

Result<std::shared_ptr<KernelWords>, DafError> KernelWords::open(const DafFile& file) {
  std::shared_ptr<KernelWords> w(new KernelWords());
  w->fd_ = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (w->fd_ < 0) return err(DafError::io(IoError::from_errno(errno)));
  w->little_endian_ = file.little_endian();
  w->path_ = file.path();
  w->file_bytes_ = file.size();
  w->words_ = static_cast<std::size_t>(file.size() / 8);
  w->blocks_ = (w->words_ + kBlockWords - 1) / kBlockWords;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  w->reserved_bytes_ = TARSEL_UNITY_ID::round_up(8 * std::max<std::size_t>(w->words_, 1), page);
  // Address space only: a page costs memory once a block is read into it.
  void* p = ::mmap(nullptr, w->reserved_bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return err(DafError::io(IoError::from_errno(errno)));
  w->base_ = static_cast<double*>(p);
  // A huge page would bring in 2 MB of words around the first one read.
  ::madvise(p, w->reserved_bytes_, MADV_NOHUGEPAGE);
  w->state_ = std::make_unique<std::atomic<std::uint8_t>[]>(w->blocks_);
  w->sums_ = std::make_unique<std::uint64_t[]>(w->blocks_);
  return w;
}

KernelWords::~KernelWords() {
  end_staging();
  if (base_ != nullptr) ::munmap(base_, reserved_bytes_);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t KernelWords::block_words(std::size_t b) const { return std::min(kBlockWords, words_ - b * kBlockWords); }

std::string KernelWords::changed(const std::string& why) const {
  return text::format("kernel file {} changed on disk after it was loaded: {}; load it again",
                      path_.empty() ? std::string("(opened from a descriptor)") : path_, why);
}

Result<const double*, DafError> KernelWords::stage(std::size_t first, std::size_t n) {
  using namespace TARSEL_UNITY_ID;
  if (scratch_ == nullptr) {
    // Mapped rather than allocated, so that its pages go back to the
    // system with it instead of staying in the allocator's heap; supplied
    // in one call rather than a fault a page.
    void* p = ::mmap(nullptr, 8 * kStageBlocks * kBlockWords, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return err(DafError::io(IoError::from_errno(errno)));
    scratch_ = static_cast<double*>(p);
    staged_count_ = 0;
  }
  if (n == 0) return static_cast<const double*>(scratch_);
  const std::size_t b0 = first / kBlockWords, b1 = (first + n - 1) / kBlockWords;
  if (b1 - b0 >= kStageBlocks || b1 >= blocks_) {
    return err(DafError::io(IoError::other(text::format("words {}..{} do not fit the staging buffer", first + 1,
                                                        first + n))));
  }
  // Blocks the buffer already holds from the last call (the records of one
  // array run on from where the last run ended) move to its front; the
  // rest are read in one call.
  std::size_t kept = 0;
  if (b0 >= staged_first_ && b0 < staged_first_ + staged_count_) {
    kept = std::min(staged_first_ + staged_count_, b1 + 1) - b0;
    if (b0 > staged_first_) {
      std::memmove(scratch_, scratch_ + (b0 - staged_first_) * kBlockWords, 8 * kept * kBlockWords);
    }
  }
  staged_first_ = b0;
  staged_count_ = kept;
  if (b0 + kept <= b1) {
    const std::size_t from = b0 + kept;
    const std::uint64_t offset = 8 * static_cast<std::uint64_t>(from * kBlockWords);
    const std::size_t words = (b1 - from) * kBlockWords + block_words(b1);
    auto* bytes = reinterpret_cast<unsigned char*>(scratch_ + kept * kBlockWords);
    if (auto e = load_read_error(read_all(fd_, offset, bytes, 8 * words), file_bytes_, offset, 8 * words)) {
      return err(std::move(*e));
    }
    for (std::size_t b = from; b <= b1; ++b) {
      double* block = scratch_ + (b - b0) * kBlockWords;
      const std::size_t m = block_words(b);
      const std::uint64_t sum = block_checksum(reinterpret_cast<const unsigned char*>(block), m);
      if (state_[b].load(std::memory_order_relaxed) == kUnseen) {
        sums_[b] = sum;
        state_[b].store(kSeen, std::memory_order_relaxed);
      } else if (sums_[b] != sum) {
        return err(DafError::io(IoError::other(text::format(
            "File changed while it was read: words {}..{} read differently twice", b * kBlockWords + 1,
            b * kBlockWords + m))));
      }
      to_host_order(block, m, little_endian_);
    }
    staged_count_ = b1 - b0 + 1;
  }
  return static_cast<const double*>(scratch_ + (first - b0 * kBlockWords));
}

void KernelWords::end_staging() {
  if (scratch_ != nullptr) ::munmap(scratch_, 8 * kStageBlocks * kBlockWords);
  scratch_ = nullptr;
  staged_count_ = 0;
}

std::optional<std::string> KernelWords::read_blocks(std::size_t b0, std::size_t b1) const {
  using namespace TARSEL_UNITY_ID;
  // One reader at a time: threads that ask for a block being read wait for
  // it and then find it read.
  const std::lock_guard<std::mutex> lock(read_lock_);
  for (std::size_t b = b0; b <= b1; ++b) {
    const std::uint8_t state = b < blocks_ ? state_[b].load(std::memory_order_relaxed) : std::uint8_t{kUnseen};
    if (state == kRead) continue;
    const std::size_t m = b < blocks_ ? block_words(b) : 0;
    const std::size_t first_word = b * kBlockWords + 1, last_word = b * kBlockWords + m;
    // Only words a load checked are asked for; anything else is a fault of
    // the caller, answered as an error rather than with unchecked words.
    if (state != kSeen) return changed(text::format("words {}..{} were not read at load", first_word, last_word));
    double* to = base_ + b * kBlockWords;
    auto* bytes = reinterpret_cast<unsigned char*>(to);
#ifdef MADV_POPULATE_WRITE
    // One call supplies the block's pages, where the read would fault each in.
    ::madvise(to, 8 * m, MADV_POPULATE_WRITE);
#endif
    const std::uint64_t offset = 8 * static_cast<std::uint64_t>(b * kBlockWords);
    const ReadAll r = read_all(fd_, offset, bytes, 8 * m);
    std::optional<std::string> why;
    if (r.error != 0) {
      why = text::format("reading words {}..{} failed: {}", first_word, last_word,
                         IoError::from_errno(r.error).to_string());
    } else if (r.done < 8 * m) {
      struct stat st {};
      why = ::fstat(fd_, &st) == 0
                ? text::format("it now ends at byte {}, short of words {}..{}", st.st_size, first_word, last_word)
                : text::format("it now ends before byte {}, short of words {}..{}", offset + r.done, first_word,
                               last_word);
    } else if (block_checksum(bytes, m) != sums_[b]) {
      why = text::format("words {}..{} no longer hold what was read at load", first_word, last_word);
    }
    if (why) {
      // The pages hold nothing anyone may read; give them back.
      ::madvise(to, 8 * m, MADV_DONTNEED);
      return changed(*why);
    }
    to_host_order(to, m, little_endian_);
    state_[b].store(kRead, std::memory_order_release);
  }
  return std::nullopt;
}

}  // namespace trelline
