#include "morvek/exclusion_reason.hpp"

namespace morvek {

std::int32_t exclusion_reason_code(ExclusionReason::Kind k) noexcept {
  using K = ExclusionReason::Kind;
  switch (k) {
    case K::accepted: return 0;
    case K::chi_squared: return 1;
    case K::sigma_clip: return 2;
    case K::cmc2003: return 6;
    case K::cooks_distance: return 3;
    case K::adaptive: return 4;
    case K::unsupported_observatory: return 5;
    case K::spacecraft_kernel_missing: return 12;
    case K::per_observation_site_required: return 15;
    case K::observer_construction_failed: return 13;
    case K::radar_observations_unsupported: return 7;
    case K::occultation_observations_unsupported: return 8;
    case K::outside_arc: return 9;
    case K::never_absorbed: return 14;
    case K::missing_jacobian: return 11;
    case K::non_finite_chi2: return 10;
    case K::not_evaluated: return -1;
  }
  return -1;
}

std::string_view exclusion_reason_name(ExclusionReason::Kind k) noexcept {
  using K = ExclusionReason::Kind;
  switch (k) {
    case K::accepted: return "accepted";
    case K::chi_squared: return "chi_squared";
    case K::sigma_clip: return "sigma_clip";
    case K::cmc2003: return "cmc2003";
    case K::cooks_distance: return "cooks_distance";
    case K::adaptive: return "adaptive";
    case K::unsupported_observatory: return "unsupported_observatory";
    case K::spacecraft_kernel_missing: return "spacecraft_kernel_missing";
    case K::per_observation_site_required: return "per_observation_site_required";
    case K::observer_construction_failed: return "observer_construction_failed";
    case K::radar_observations_unsupported: return "radar_observations_unsupported";
    case K::occultation_observations_unsupported: return "occultation_observations_unsupported";
    case K::outside_arc: return "outside_arc";
    case K::never_absorbed: return "never_absorbed";
    case K::missing_jacobian: return "missing_jacobian";
    case K::non_finite_chi2: return "non_finite_chi2";
    case K::not_evaluated: return "not_evaluated";
  }
  return "not_evaluated";
}

}  // namespace morvek
