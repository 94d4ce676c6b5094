// The NAIF DAF container (Double precision Array File) shared by SPK and
// binary PCK kernels: a 1024-byte file record, a chain of summary records,
// and arrays of doubles addressed by 1-based word addresses. The file is
// read (never mapped); a small kernel is read for the duration of one load
// and callers copy what they keep, a large one keeps a descriptor and its
// records are read a block at a time when a lookup first needs them
// (KernelWords).
// NOTE: a mapping would turn a kernel cut short by another process into a
// bus error that ends the program, and one rewritten in place would change
// the numbers under a caller after the load validated them; a read of it
// ends in an error. Reading costs no more than mapping: every word a load
// keeps is copied out of the file either way, and reading saves setting up
// and tearing down the mapping (measured on kernels of 10 kB to 80 MB, loads
// took from 40 % less time to 6 % more, 5 % less over the test kernels).
// NOTE: the records of a planetary kernel span a century, and a
// propagation of years reads a tenth of them: holding all of DE405's 11 MB
// in memory made up half the peak memory of a thousand-orbit run. Read on
// first use, the other blocks cost no memory. Every word is still read and
// checked at load, so a kernel is refused then or never; each block's
// checksum, taken at load, is compared when the block is read again, so a
// kernel rewritten since answers with an error that names it, never with
// other numbers.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trelline/data_errors.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Kernel epochs are TDB seconds past J2000 (MJD 51544.5).
inline double seconds_past_j2000(double mjd_tdb) { return (mjd_tdb - 51544.5) * 86400.0; }
inline double mjd_tdb_from_seconds(double seconds) { return seconds / 86400.0 + 51544.5; }

// The rounding an epoch t (TDB seconds past J2000) carries into a segment
// whose time origin (INIT, or the first epoch) is `origin`, in seconds: four
// units in the last place of t - origin and of t as computed from the
// caller's MJD (86400 |mjd| seconds).
inline double epoch_rounding_seconds(double t, double origin, double mjd_tdb) {
  constexpr double kEps = 2.220446049250313e-16;
  return 4.0 * kEps * (std::fabs(t - origin) + 86400.0 * std::fabs(mjd_tdb));
}

// Whether records spanning [first, last] (TDB seconds past J2000) cover a
// summary's [start, end]: all four finite, and the summary past the records
// by no more than half the rounding allowance of an epoch at their ends.
// NOTE: half, so that an epoch at either end of an accepted summary lies
// within the evaluation's allowance (the whole of epoch_rounding_seconds)
// even when the stored last record ends short of INIT + N * INTLEN by as much
// again. Real kernels claim no more than their records hold (the summaries
// of the test kernels lie inside them exactly); the allowance is a few
// units in the last place of the epochs, microseconds for present-day ones.
bool records_cover(double first, double last, double start, double end);

struct DafFileRecord {
  std::string locidw;  // identification word, 8 bytes
  std::int32_t nd = 0;
  std::int32_t ni = 0;
  std::string locifn;  // internal file name, 60 bytes
  std::int32_t fward = 0;
  std::int32_t bward = 0;
  std::int32_t free = 0;
  std::string locfmt;  // "LTL-IEEE" or "BIG-IEEE"
};

struct SummaryRecord {
  double next = 0.0;
  double prev = 0.0;
  double nsum = 0.0;
  std::array<unsigned char, 1024> bytes{};  // the whole record, in file byte order
};

// A segment summary as both kernel readers decode it (ND = 2, NI = 5 or 6):
// two epochs (TDB seconds past J2000) and six integers.
struct SegmentSummary {
  double start = 0.0;
  double end = 0.0;
  std::array<std::int32_t, 6> ints{};
};

// The words of one array as read from its kernel, in host order. Segments
// evaluate straight from them (a type 2 record is MID, RADIUS, then the x, y
// and z coefficients, as the kernel lays it out) and hold them by shared
// pointer, so that every summary naming one array shares one copy and a
// kernel costs its arrays' size in memory once.
struct ArrayWords {
  std::shared_ptr<const double[]> words;
  std::size_t size = 0;
  const double* data() const { return words.get(); }
  // A copy of words already in memory (arrays made rather than read).
  static ArrayWords copy_of(const std::vector<double>& v);
};

// One block for the arrays a load keeps in memory from a large kernel (a
// binary PCK's, an SPK's type 13 states, or type 2 records when they are
// not to be read on first use), handed out in turn. The block is laid out
// for the kernel's transparent huge pages: on a machine where every 4 KB
// page touched first costs microseconds (virtual machines pay for each
// twice, once for the read that fills it and once when the records are
// first scanned), a kernel of ten megabytes spent more time in those faults
// than in reading and validating its words. Segments hold their words by
// aliases of the block, which is unmapped with the last of them. A small
// kernel, or an array that no longer fits (overlapping arrays may read more
// words than the file holds), takes its own buffer.
class WordArena {
 public:
  explicit WordArena(std::uint64_t file_bytes);
  // Room for n words, or empty when the block is not to be had or is full.
  std::shared_ptr<double[]> take(std::size_t n);

 private:
  std::size_t words_ = 0;  // the room: wanted until the block is made, then its size
  std::size_t used_ = 0;
  std::shared_ptr<double[]> block_;
};

class DafFile {
 public:
  // Opens and validates a kernel. `open` takes over the descriptor; the file
  // keeps it until release().
  static Result<DafFile, DafError> open(int fd);
  static Result<DafFile, DafError> open_path(const std::string& path);

  DafFile(DafFile&& other) noexcept;
  DafFile& operator=(DafFile&& other) noexcept;
  DafFile(const DafFile&) = delete;
  DafFile& operator=(const DafFile&) = delete;
  ~DafFile();

  const DafFileRecord& file_record() const { return record_; }
  bool little_endian() const { return little_endian_; }
  std::uint64_t size() const { return size_; }
  std::uint32_t summary_doubles() const { return summary_doubles_; }
  // The path the file was opened at; empty when opened from a descriptor.
  const std::string& path() const { return path_; }
  // The open descriptor (-1 once released); the file keeps owning it.
  int descriptor() const { return fd_; }

  // The summary records in chain order. A chain that leaves the file or
  // comes back to a record it has visited is refused.
  Result<std::vector<SummaryRecord>, DafError> summary_records() const;

  // Every segment summary of the file: records in chain order, summaries in
  // record order.
  Result<std::vector<SegmentSummary>, DafError> all_summaries() const;

  // Words start..end (1-based, inclusive) as host-order doubles.
  Result<std::vector<double>, DafError> read_array(std::int32_t start, std::int32_t end) const;
  // The same words in a buffer that nothing fills before the read: what a
  // segment keeps, without zeroing megabytes only to overwrite them.
  // With an arena, the buffer comes from its block where there is room.
  Result<ArrayWords, DafError> read_words(std::int32_t start, std::int32_t end, WordArena* arena = nullptr) const;
  // The refusal read_array gives for words start..end, without reading them.
  std::optional<DafError> check_array(std::int32_t start, std::int32_t end) const;

  // Closes the file; the object is then empty.
  void release();

 private:
  DafFile() = default;
  // n bytes from offset; a file shorter than when it was opened is an error.
  std::optional<DafError> read_bytes(std::uint64_t offset, unsigned char* out, std::size_t n) const;
  // n words from byte offset into out, in host order.
  std::optional<DafError> read_doubles(std::uint64_t offset, double* out, std::size_t n) const;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool little_endian_ = true;
  DafFileRecord record_;
  std::uint32_t summary_doubles_ = 0;
  std::string path_;
};

// The words of a large kernel, laid out as in the file (word w, 0-based,
// at base()[w], in host order) in an anonymous reservation of the file's
// size, and read into it a block at a time on first use. A load reads every
// word it keeps through stage() and checks it there; stage() takes each
// block's checksum as it goes. A lookup calls ensure() on the words of the
// record it evaluates: a block read before answers at once, a block not yet
// read is read under a lock, compared with its checksum and published. A
// block once read stays, so pointers into the words stay valid for the
// life of the store; segments hold it by shared pointer.
class KernelWords {
 public:
  static constexpr std::size_t kBlockWords = 8192;  // 64 KiB
  // Blocks stage() holds at once; a record of any allowed size spans two.
  static constexpr std::size_t kStageBlocks = 8;

  // A store over `file`, reading through a descriptor of its own. Empty
  // (with the error) when the descriptor or the reservation cannot be had.
  static Result<std::shared_ptr<KernelWords>, DafError> open(const DafFile& file);
  KernelWords(const KernelWords&) = delete;
  KernelWords& operator=(const KernelWords&) = delete;
  ~KernelWords();

  const double* base() const { return base_; }

  // At load: words first..first + n - 1 (0-based, spanning at most
  // kStageBlocks blocks) in host order, read through a scratch buffer that
  // the next call reuses; each block read has its checksum kept. A block
  // that reads differently from an earlier stage() of it is an error (the
  // file changed during the load).
  Result<const double*, DafError> stage(std::size_t first, std::size_t n);
  // Frees the scratch buffer once the load is done.
  void end_staging();

  // Makes words first..last (0-based, inclusive, taken by stage() at load)
  // readable from base(); the error text says why they cannot be (the file
  // was cut or rewritten since the load). Safe from any thread.
  std::optional<std::string> ensure(std::size_t first, std::size_t last) const {
    const std::size_t b0 = first / kBlockWords, b1 = last / kBlockWords;
    if (state_[b0].load(std::memory_order_acquire) == kRead &&
        (b0 == b1 || state_[b1].load(std::memory_order_acquire) == kRead)) [[likely]] {
      return std::nullopt;
    }
    return read_blocks(b0, b1);
  }

 private:
  enum : std::uint8_t { kUnseen = 0, kSeen = 1, kRead = 2 };
  KernelWords() = default;
  std::optional<std::string> read_blocks(std::size_t b0, std::size_t b1) const;
  std::size_t block_words(std::size_t b) const;
  std::string changed(const std::string& why) const;

  int fd_ = -1;
  bool little_endian_ = true;
  std::string path_;
  std::uint64_t file_bytes_ = 0;  // when the load opened it
  double* base_ = nullptr;
  std::size_t words_ = 0;
  std::size_t reserved_bytes_ = 0;
  std::size_t blocks_ = 0;
  // Per block: kUnseen (no stage() read it), kSeen (its checksum is kept)
  // or kRead (its words are in place).
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  std::unique_ptr<std::uint64_t[]> sums_;
  mutable std::mutex read_lock_;
  double* scratch_ = nullptr;  // kStageBlocks blocks while a load stages
  std::size_t staged_first_ = 0, staged_count_ = 0;  // the blocks it holds
};

// The largest Chebyshev coefficient count per coordinate (degree 31) that a
// type 2 record may hold: what a binary PCK evaluation and the integrator's
// ephemeris records take, and an SPK segment's bound at load. The real JPL
// kernels use far fewer: degree 13 at most in the planetary ephemerides
// (DE405 to DE441), 20 in the Earth-orientation predict kernels. The evaluation
// cost grows with the degree, so a hostile record of degree 21842 would cost
// half a millisecond per state instead of tens of nanoseconds.
inline constexpr std::size_t kMaxChebyshevCoeffs = 32;

// Why the records of a type 2 array (SPK positions or binary PCK angles,
// n records of rsize words: MID, RADIUS, then 3 * ncoef coefficients, laid
// end to end from INIT in steps of INTLEN TDB seconds) cannot be evaluated:
// a non-finite or non-positive INTLEN, the first MID, RADIUS or coefficient
// that is not finite, the first RADIUS that is not positive, or the first
// record that does not sit on its slot of INIT + i INTLEN. Empty when every
// record can be.
std::optional<std::string> chebyshev_record_fault(const double* records, std::size_t n, std::size_t rsize,
                                                  std::size_t ncoef, double init, double intlen);

// The same check over records handed in runs, in order: the fault found is
// the one chebyshev_record_fault gives for all of them at once.
class ChebyshevRecordCheck {
 public:
  ChebyshevRecordCheck(std::size_t rsize, std::size_t ncoef, double init, double intlen);
  // Records first..first + n - 1 of the array, at `records`.
  void add(const double* records, std::size_t first, std::size_t n);
  // Whether a later run can change the fault (once a word is found not
  // finite, none can).
  bool settled() const { return fault_[0].has_value() || fault_[1].has_value(); }
  std::optional<std::string> fault() const;

 private:
  std::size_t rsize_, ncoef_;
  double init_, intlen_;
  // The first fault of each kind, in the order they are reported: INIT or
  // INTLEN unusable, a word that is not finite, a RADIUS that is not
  // positive, a record off its slot.
  std::array<std::optional<std::string>, 4> fault_;
};

// The summaries of one record, at most 25.
Result<std::vector<SegmentSummary>, DafError> decode_summaries(const SummaryRecord& record, bool little_endian);

// Reading numbers in a file's byte order.
namespace daf_bytes {
double read_f64(const unsigned char* p, bool little_endian);
std::int32_t read_i32(const unsigned char* p, bool little_endian);
// NaN -> 0, clamped to [0, 2^32 - 1], truncated toward zero.
std::uint32_t clamp_u32(double v);
// The same for unsigned and signed 64-bit integers (signed: NaN -> 0,
// saturating at both ends).
std::uint64_t clamp_u64(double v);
std::int64_t clamp_i64(double v);
// The index of the first NaN or infinity among p[0..n), or n when all are
// finite. One pass over the bits, cheap enough to run over every array
// word a segment keeps.
std::size_t first_non_finite(const double* p, std::size_t n);
}  // namespace daf_bytes

}  // namespace trelline
