// Whether a fit's linear covariance can be trusted over the observed span.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace morvek {

// The encounter that makes a linear covariance doubtful.
struct CloseApproachEncounter {
  std::string body;
  double epoch_mjd_tdb = 0.0;
  double distance_au = 0.0;
  bool operator==(const CloseApproachEncounter&) const = default;
};
struct HighNonlinearityEncounter {
  double epoch_mjd_tdb = 0.0;
  double nonlinearity = 0.0;
  double threshold = 0.0;
  bool operator==(const HighNonlinearityEncounter&) const = default;
};
using EncounterEvent = std::variant<CloseApproachEncounter, HighNonlinearityEncounter>;

struct TrustedVerdict {
  bool operator==(const TrustedVerdict&) const = default;
};
struct EncounterIntervenes {
  EncounterEvent event;
  std::uint64_t solved_width = 6;
  bool second_order_recoverable = false;  // the solved width is exactly 6
  bool operator==(const EncounterIntervenes&) const = default;
};
struct WeaklyDeterminedHighN {
  std::uint64_t solved_width = 7;
  bool operator==(const WeaklyDeterminedHighN&) const = default;
};
using FitVerdict = std::variant<TrustedVerdict, EncounterIntervenes, WeaklyDeterminedHighN>;

}  // namespace morvek
