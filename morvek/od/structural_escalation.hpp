// The report of a determination's final escalation step: how many of the
// fit's observations were set aside as structurally unfittable (outside the
// reconciled arc, or never absorbed into it), whether that share was large
// enough to try the fit with the Marsden coefficients, and what came of it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace morvek {

struct StructuralEscalation {
  // The share was below the threshold, or too few rows were structural.
  struct BelowThreshold {
    bool operator==(const BelowThreshold&) const = default;
  };
  // The nine-parameter fit lowered the share and replaced the fit.
  struct Escalated {
    double fraction_after = 0.0;
    bool operator==(const Escalated&) const = default;
  };
  // The nine-parameter fit ran but did not lower the share; the fit stays.
  struct Declined {
    double fraction_after = 0.0;
    std::string reason;
    bool operator==(const Declined&) const = default;
  };
  // The nine-parameter fit could not be had; the fit stays.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  using Outcome = std::variant<BelowThreshold, Escalated, Declined, Failed>;

  Outcome outcome;
  std::uint64_t structural_rows = 0;  // of the incoming fit
  std::uint64_t total_rows = 0;       // rows of the incoming fit's residual list
  double fraction = 0.0;              // structural_rows / total_rows, 0 without rows
  double threshold = 0.0;             // the configuration's fraction threshold, as read
  std::uint64_t min_count = 0;        // the configuration's minimum count, as read
  bool triggered = false;             // the nine-parameter fit was tried

  bool operator==(const StructuralEscalation&) const = default;
};

}  // namespace morvek
