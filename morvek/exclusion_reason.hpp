// Why an observation is in or out of a fit, with the status code the C
// interface and the residual files carry for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvek {

struct ExclusionReason {
  // In declared order; the codes are part of the interface.
  enum class Kind : std::uint8_t {
    accepted,
    chi_squared,
    sigma_clip,
    cmc2003,
    cooks_distance,
    adaptive,
    unsupported_observatory,
    spacecraft_kernel_missing,
    per_observation_site_required,
    observer_construction_failed,
    radar_observations_unsupported,
    occultation_observations_unsupported,
    outside_arc,
    never_absorbed,
    missing_jacobian,
    non_finite_chi2,
    not_evaluated,
  };
  Kind kind = Kind::not_evaluated;
  std::string message;  // observer_construction_failed only

  ExclusionReason() = default;
  ExclusionReason(Kind k) : kind(k) {}  // NOLINT: a reason is its kind
  static ExclusionReason observer_construction_failed(std::string m) {
    ExclusionReason r(Kind::observer_construction_failed);
    r.message = std::move(m);
    return r;
  }
  bool operator==(const ExclusionReason&) const = default;
};

// The status code: accepted 0, chi_squared 1, sigma_clip 2, cooks_distance 3,
// adaptive 4, unsupported_observatory 5, cmc2003 6, ... not_evaluated -1.
std::int32_t exclusion_reason_code(ExclusionReason::Kind k) noexcept;
// The reason's name as the residual files print it ("accepted",
// "not_evaluated", ...).
std::string_view exclusion_reason_name(ExclusionReason::Kind k) noexcept;

}  // namespace morvek
