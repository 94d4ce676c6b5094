// The failure of an SPK lookup.
#pragma once

#include <cstdint>
#include <string>

namespace trelline {

class SPKError {
 public:
  enum class Kind : std::uint8_t {
    EpochOutOfRange,
    NoPath,
    MissingSegment,
    RecordNormalizationOutOfRange,
    SegmentFailure,
    KernelFileChanged,
  };

  static SPKError epoch_out_of_range(double mjd_tdb, std::int32_t target, std::int32_t center) {
    SPKError e(Kind::EpochOutOfRange);
    e.mjd_tdb_ = mjd_tdb;
    e.target_ = target;
    e.center_ = center;
    return e;
  }
  static SPKError no_path(std::int32_t target, std::int32_t center) {
    SPKError e(Kind::NoPath);
    e.target_ = target;
    e.center_ = center;
    return e;
  }
  // A pair that a caller requires (for `body`) is absent from every kernel.
  static SPKError missing_segment(std::string body, std::int32_t target, std::int32_t center) {
    SPKError e(Kind::MissingSegment);
    e.body_ = std::move(body);
    e.target_ = target;
    e.center_ = center;
    return e;
  }
  static SPKError record_normalization_out_of_range(double mjd_tdb, double normalized) {
    SPKError e(Kind::RecordNormalizationOutOfRange);
    e.mjd_tdb_ = mjd_tdb;
    e.normalized_ = normalized;
    return e;
  }

  // A segment that cannot be evaluated as asked (a Hermite window wider than
  // 64 nodes, a record request to a type 13 segment); the text says why.
  static SPKError segment_failure(std::string message) {
    SPKError e(Kind::SegmentFailure);
    e.body_ = std::move(message);
    return e;
  }

  // A kernel whose records are read on first use no longer holds, on disk,
  // what its load read and checked (cut short, rewritten in place or
  // unreadable); the text names the file and says what was found.
  static SPKError kernel_file_changed(std::string message) {
    SPKError e(Kind::KernelFileChanged);
    e.body_ = std::move(message);
    return e;
  }

  Kind kind() const { return kind_; }
  std::int32_t target() const { return target_; }
  std::int32_t center() const { return center_; }
  double mjd_tdb() const { return mjd_tdb_; }
  std::string to_string() const;
  // Alternate: the multi-line diagnostic form (text::DebugStruct).
  std::string debug_string(bool alternate = false) const;
  bool operator==(const SPKError&) const = default;

 private:
  explicit SPKError(Kind k) : kind_(k) {}
  Kind kind_;
  double mjd_tdb_ = 0.0;
  double normalized_ = 0.0;
  std::int32_t target_ = 0;
  std::int32_t center_ = 0;
  std::string body_;
};

}  // namespace trelline
