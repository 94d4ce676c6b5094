// SPK ephemeris kernels: segment types 2 (Chebyshev position polynomials per
// fixed-length interval) and 13 (Hermite interpolation of unequally spaced
// states), and the store that answers the state of a target relative to a
// centre. States are km and km/s as the kernels hold them; epochs enter as
// MJD TDB and are TDB seconds past J2000 inside segments:
//   t = (mjd_tdb - 51544.5) * 86400.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "trelline/data_errors.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/development_ephemeris/spk_error.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Position (km) and velocity (km/s).
struct SpkState {
  double x = 0, y = 0, z = 0, vx = 0, vy = 0, vz = 0;
  SpkState operator-() const { return {-x, -y, -z, -vx, -vy, -vz}; }
  SpkState& operator+=(const SpkState& o) {
    x += o.x, y += o.y, z += o.z, vx += o.vx, vy += o.vy, vz += o.vz;
    return *this;
  }
  SpkState& operator-=(const SpkState& o) {
    x -= o.x, y -= o.y, z -= o.z, vx -= o.vx, vy -= o.vy, vz -= o.vz;
    return *this;
  }
};
inline SpkState operator-(SpkState a, const SpkState& b) { return a -= b; }

// One Chebyshev record: n coefficients of each position component, the
// record's midpoint and half-length (TDB seconds). Borrowed from its segment.
struct RecordView {
  const double* x = nullptr;
  const double* y = nullptr;
  const double* z = nullptr;
  std::size_t n = 0;
  double mid = 0.0;
  double radius = 0.0;
};

// Position and velocity from Chebyshev coefficients at t (TDB seconds):
// positions by the Clenshaw recurrence, velocities by the Chebyshev
// polynomials of the second kind, divided by the radius.
SpkState chebyshev_state(const RecordView& r, double t);

class ChebyshevSegment {
 public:
  // From a type 2 segment array; malformed arrays are refused, among them
  // records whose MID, RADIUS or coefficients are not finite or whose RADIUS
  // is not positive. The segment evaluates from the array's own words.
  static Result<ChebyshevSegment, std::string> build(ArrayWords a);
  static Result<ChebyshevSegment, std::string> build(const std::vector<double>& a) {
    return build(ArrayWords::copy_of(a));
  }
  // From the type 2 array of `m` words at word `first` (0-based) of a large
  // kernel, whose last four words (m >= 4) are `trailer`: every record is
  // read and checked as build() checks it, and evaluated from the store,
  // which reads it again on first use. Refusals of the array are
  // DafError::invalid_format with `context` before the text.
  static Result<ChebyshevSegment, DafError> read_on_use(const std::shared_ptr<KernelWords>& store, std::size_t first,
                                                        std::size_t m, const double* trailer,
                                                        const std::string& context);

  Result<SpkState, SPKError> state_at(double mjd_tdb) const;
  Result<RecordView, SPKError> resolve_record(double mjd_tdb) const;

  double init() const { return init_; }
  double intlen() const { return intlen_; }
  std::int64_t rsize() const { return rsize_; }
  std::int64_t n() const { return n_; }
  std::size_t ncoef() const { return ncoef_; }
  // INIT + N * INTLEN: where the records end (TDB seconds).
  double records_end() const { return init_ + static_cast<double>(n_) * intlen_; }

 private:
  // The record for t and the time to evaluate it at (clamped onto the record
  // when t lies a few rounding units outside it).
  Result<std::pair<RecordView, double>, SPKError> record_at(double t, double mjd_tdb) const;
  RecordView view(std::size_t i) const;

  // The trailer's fields, checked; the records are not yet looked at.
  static Result<ChebyshevSegment, std::string> from_trailer(const double* trailer, std::size_t m);

  // NOTE: copies of a segment share its array: every summary of a kernel
  // that names the same array gets a copy, and repeating a summary must not
  // repeat its array in memory. The raw pointer into the records keeps the
  // lookup as direct as an owned vector would.
  std::shared_ptr<const double[]> words_;
  const double* records_ = nullptr;  // record i at records_ + i * stride_
  // For a segment read on first use: the store (kept alive by words_, an
  // alias of it) and the store's index of records_[0]. Null otherwise.
  const KernelWords* store_ = nullptr;
  std::size_t store_first_ = 0;
  std::size_t stride_ = 0;
  std::size_t ncoef_ = 0;
  double init_ = 0.0;
  double intlen_ = 0.0;
  std::int64_t rsize_ = 0;
  std::int64_t n_ = 0;
};

class HermiteSegment {
 public:
  // From a type 13 segment array; `context` (the segment's name) leads the
  // text of a refused state that is not finite. The segment interpolates
  // from the array's own words.
  static Result<HermiteSegment, std::string> build(ArrayWords a, const std::string& context = {});
  static Result<HermiteSegment, std::string> build(const std::vector<double>& a, const std::string& context = {}) {
    return build(ArrayWords::copy_of(a), context);
  }

  Result<SpkState, SPKError> state_at(double mjd_tdb) const;
  Result<RecordView, SPKError> resolve_record(double mjd_tdb) const;
  std::uint64_t degree() const { return degree_; }
  // The first and last epochs of the states (TDB seconds).
  double first_epoch() const { return epochs_[0]; }
  double last_epoch() const { return epochs_[n_ - 1]; }

 private:
  // Shared by copies, as ChebyshevSegment's array is: the n states (six
  // words each) followed by their n epochs, as the kernel lays them out.
  std::shared_ptr<const double[]> words_;
  const double* states_ = nullptr;  // state i at states_ + 6 * i
  const double* epochs_ = nullptr;
  std::size_t n_ = 0;
  std::uint64_t degree_ = 0;
};

// A segment of either supported type.
class SpkSegment {
 public:
  explicit SpkSegment(ChebyshevSegment s) : v_(std::move(s)) {}
  explicit SpkSegment(HermiteSegment s) : v_(std::move(s)) {}
  Result<SpkState, SPKError> state_at(double mjd_tdb) const;
  Result<RecordView, SPKError> resolve_record(double mjd_tdb) const;
  const ChebyshevSegment* chebyshev() const { return std::get_if<ChebyshevSegment>(&v_); }
  const HermiteSegment* hermite() const { return std::get_if<HermiteSegment>(&v_); }

 private:
  std::variant<ChebyshevSegment, HermiteSegment> v_;
};

struct SpkPair {
  std::int32_t target = 0;
  std::int32_t center = 0;
  bool operator==(const SpkPair&) const = default;
};

// The segments of one (target, center) pair in file order.
struct SpkPairEntry {
  std::vector<double> starts;  // TDB seconds past J2000
  std::vector<double> ends;
  std::vector<SpkSegment> segments;
  SpkPair pair;

  // The first segment covering t (inclusive at both ends), or nullptr.
  const SpkSegment* covering(double t) const;
};

// The segments read from one kernel, before they join a set.
struct SpkFile {
  std::vector<SpkPairEntry> entries;  // in order of first appearance
};

class SPKSet {
 public:
  SPKSet() = default;
  // The chain index points into the entries, so a set moves but is never
  // copied (it is shared instead).
  SPKSet(SPKSet&&) = default;
  SPKSet& operator=(SPKSet&&) = default;
  SPKSet(const SPKSet&) = delete;
  SPKSet& operator=(const SPKSet&) = delete;

  // Reads a kernel. Segment types other than 2 and 13 are skipped with a
  // line on standard error; malformed segments fail the whole load. The
  // type 2 records of a kernel of `read_on_use_bytes` or more are checked
  // at load and read again on first use (KernelWords); those of a smaller
  // one are kept in memory.
  static constexpr std::uint64_t kReadOnUseBytes = std::uint64_t{2} << 20;
  static Result<SpkFile, DafError> load_file(DafFile daf, std::uint64_t read_on_use_bytes = kReadOnUseBytes);
  static Result<SpkFile, DafError> load_path(const std::string& path);

  static SPKSet from_file(SpkFile file);
  // Moves the file's entries in, each replacing any entry of the same pair:
  // the kernel merged last supplies a pair at every epoch.
  void merge_file(SpkFile file);

  // The state of target relative to center at mjd_tdb: a direct entry, the
  // reversed entry negated, or the difference of both chains to the
  // solar-system barycentre.
  Result<SpkState, SPKError> relative_state(std::int32_t target, std::int32_t center, double mjd_tdb) const;
  // The state of a body relative to the solar-system barycentre (id 0).
  Result<SpkState, SPKError> ssb_state(std::int32_t body, double mjd_tdb) const;

  const SpkPairEntry* entry(std::int32_t target, std::int32_t center) const;
  std::vector<SpkPair> pairs() const;
  bool empty() const { return entries_.empty(); }

 private:
  static std::uint64_t key(std::int32_t target, std::int32_t center) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(target)) << 32) |
           static_cast<std::uint32_t>(center);
  }
  void reindex();
  Result<SpkState, SPKError> first_covering_state(const SpkPairEntry& e, double mjd_tdb) const;
  const SpkPairEntry* by_target(std::int32_t body) const;
  const SpkPairEntry* by_center(std::int32_t body) const;

  // A kernel set holds tens of pairs: sorted flat indexes answer a lookup in
  // a few comparisons, cheaper than hashing.
  std::vector<SpkPairEntry> entries_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_key_;  // sorted by key
  // One entry per body as target and as centre, for the chain walk.
  std::vector<std::pair<std::int32_t, std::uint32_t>> by_target_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> by_center_;
};

}  // namespace trelline
