// The orbit-determination configuration: what the observation preparation,
// the weighting, the debiasing, the initial orbit, the outlier rejection and
// the photometric fit of a determination read. A step that changes a setting
// works on its own copy; the caller's record is never changed, which is why
// the record is a plain value and the one large member (the debiasing table)
// is shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "morvek/debiasing.hpp"
#include "morvek/iod/settings.hpp"
#include "morvek/photometry/ladder.hpp"
#include "morvek/station_weights.hpp"

namespace morvek {

// How the fit sets outliers aside between its passes.
struct RejectionConfig {
  enum class Kind : std::uint8_t { None = 0, Adaptive = 1, Cmc2003 = 2 };
  Kind kind = Kind::Adaptive;
  // Adaptive: a kept observation's chi-square bound grows with the
  // information it carries, from chi2_base up to max_threshold.
  double chi2_base = 9.21;
  double lambda = 1.0;
  double max_threshold = 100.0;
  // Cmc2003: rejected above chi2_rej, readmitted below chi2_rec (the gap is
  // the hysteresis that stops observations flickering in and out).
  double chi2_rej = 8.0;
  double chi2_rec = 7.0;
  std::uint32_t max_passes = 4;

  static RejectionConfig none() { return RejectionConfig{.kind = Kind::None}; }
  static RejectionConfig adaptive(double chi2_base, double lambda, double max_threshold) {
    return RejectionConfig{.kind = Kind::Adaptive, .chi2_base = chi2_base, .lambda = lambda,
                           .max_threshold = max_threshold};
  }
  bool operator==(const RejectionConfig&) const = default;
};

struct ODConfig {
  // Absent: every observation is weighted by the built-in default
  // (WeightingConfig{}).
  std::optional<WeightingConfig> weighting;
  // Absent: no star-catalogue debiasing.
  std::shared_ptr<const DebiasingTable> debiasing_table;
  // The initial-orbit settings, with the origin of the attempt; an unset
  // origin lets the determination try the Sun and then the Earth.
  IodSettings iod;
  RejectionConfig rejection;
  // Absent: no photometric fit, even when observations carry magnitudes.
  std::optional<PhotometryConfig> photometry;

  // The weighting in effect: the configured one or the built-in default.
  const WeightingConfig& weighting_or_default() const;
};

}  // namespace morvek
