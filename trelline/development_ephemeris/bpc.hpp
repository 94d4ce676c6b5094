// Binary PCK orientation kernels (PCK segment type 2): three Euler angles of
// a body-fixed frame relative to a reference frame, each a Chebyshev series
// per interval. Angles in radians, rates in radians per second, epochs TDB
// seconds past J2000 inside segments.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "trelline/data_errors.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/result.hpp"

namespace trelline {

struct EulerAngles {
  std::array<double, 3> angles{};  // radians
  std::array<double, 3> rates{};   // radians per second
};

struct BpcPair {
  std::int32_t body_frame = 0;
  std::int32_t reference_frame = 0;
  bool operator==(const BpcPair&) const = default;
};

// Why an orientation could not be evaluated. Users word their own messages,
// except for a segment that cannot be evaluated at all (`Malformed`).
struct BpcError {
  enum class Kind : std::uint8_t { NotCovered, MissingPair, Malformed };
  Kind kind = Kind::NotCovered;
  BpcPair pair;
  double mjd_tdb = 0.0;
  std::string message;  // Malformed
};

class BpcSegment {
 public:
  // From a type 2 segment array; malformed arrays are refused, among them
  // records without coefficients and records whose MID, RADIUS or
  // coefficients are not finite or whose RADIUS is not positive. The
  // segment evaluates from the array's own words.
  static Result<BpcSegment, std::string> build(ArrayWords a);
  static Result<BpcSegment, std::string> build(const std::vector<double>& a) { return build(ArrayWords::copy_of(a)); }

  // Angles and rates at t (TDB seconds, from mjd_tdb). A t outside its
  // record by more than the rounding of an epoch is refused (Malformed).
  Result<EulerAngles, BpcError> evaluate(double t, BpcPair pair, double mjd_tdb) const;

  double init() const { return init_; }
  // INIT + N * INTLEN: where the records end (TDB seconds).
  double records_end() const { return init_ + static_cast<double>(n_) * intlen_; }

 private:
  // Copies share the array, so that summaries naming one array hold it
  // once; the raw pointer keeps the evaluation as direct as an owned vector.
  std::shared_ptr<const double[]> words_;
  const double* records_ = nullptr;  // record i at records_ + i * rsize_
  std::size_t ncoef_ = 0;
  double init_ = 0.0;
  double intlen_ = 0.0;
  std::uint64_t rsize_ = 0;
  std::uint64_t n_ = 0;
};

struct BpcPairEntry {
  std::vector<double> starts;
  std::vector<double> ends;
  std::vector<BpcSegment> segments;
  BpcPair pair;
};

struct BpcFile {
  std::vector<BpcPairEntry> entries;
};

class BPCSet {
 public:
  // Reads a binary PCK (identification word "DAF/PCK"); type 2 segments are
  // kept, other types skipped silently.
  static Result<BpcFile, DafError> load_file(DafFile daf);
  static Result<BpcFile, DafError> load_path(const std::string& path);

  static BPCSet from_file(BpcFile file);
  // Appends the file's segments after those already held for each pair: the
  // most recently loaded covering segment answers.
  void merge_file(BpcFile file);

  const BpcPairEntry* entry(std::int32_t body_frame, std::int32_t reference_frame) const;

  // The covering segment scanned from the last loaded; NotCovered when none.
  static Result<EulerAngles, BpcError> euler_angles_at(const BpcPairEntry& entry, double mjd_tdb);

 private:
  static std::uint64_t key(std::int32_t a, std::int32_t b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
  }
  std::unordered_map<std::uint64_t, BpcPairEntry> entries_;
};

}  // namespace trelline
