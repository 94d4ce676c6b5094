// The names of the residual status codes of TarselResidualRow: the text a
// residual file writes in its "rejection_reason" column and a reader shows.
// Header-only, so that every writer of residual rows can use it without
// linking anything else.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarsel::capi {

// Indexed by code 0 to 15.
inline constexpr std::array<std::string_view, 16> kResidualStatusNames = {
    "accepted",
    "chi_squared",
    "sigma_clip",
    "cooks_distance",
    "adaptive",
    "unsupported_observatory",
    "cmc2003",
    "radar_observations_unsupported",
    "occultation_observations_unsupported",
    "outside_arc",
    "non_finite_chi2",
    "missing_jacobian",
    "spacecraft_kernel_missing",
    "observer_construction_failed",
    "never_absorbed",
    "per_observation_site_required",
};

// The name written for a code without a status (-1) and for every code
// outside the table.
inline constexpr std::string_view kResidualStatusNotEvaluated = "not_evaluated";

// The name of a status code: its table entry, or "not_evaluated".
constexpr std::string_view residual_status_name(std::int32_t code) noexcept {
  if (code < 0 || code >= static_cast<std::int32_t>(kResidualStatusNames.size())) return kResidualStatusNotEvaluated;
  return kResidualStatusNames[static_cast<std::size_t>(code)];
}

}  // namespace tarsel::capi
