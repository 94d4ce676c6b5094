// The chi-square tail probability and the two outlier-rejection rules of the
// orbit fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvek/exclusion_reason.hpp"
#include "morvek/influence.hpp"

namespace morvek {

// Q(k/2, x/2), the upper tail of the chi-square distribution with k degrees
// of freedom: NaN for a NaN x, for k = 0 and for negative k (unless x <= 0,
// which gives 1); 0 at x = +infinity.
double chi_square_sf(std::int64_t k, double x) noexcept;

struct RejectionDecision {
  // The information loss the adaptive rule used (+infinity when it was not
  // finite); absent from the cmc2003 rule.
  std::optional<double> information_loss;
  std::optional<double> effective_threshold;
  ExclusionReason reason;
  double criterion = 0.0;  // the observation's chi-square value
  double threshold = 0.0;  // chi2_base or chi2_rej
  bool accepted = true;
  bool operator==(const RejectionDecision&) const = default;
};

// Keeps an observation whose chi-square is within
// chi2_base (1 + lambda max(q, 0)), capped at max_threshold, q its
// information loss; one whose loss is not finite is always kept.
std::vector<RejectionDecision> adaptive_rejection(std::span<const double> chi2,
                                                  std::span<const ObservationInfluence> influence,
                                                  double chi2_base, double lambda, double max_threshold);

// Hysteresis: a kept observation is rejected above chi2_rej, a rejected one
// returns below chi2_rec. Lists of different lengths throw
// trelline::FatalError.
std::vector<RejectionDecision> cmc2003_rejection(std::span<const double> chi2, const std::vector<bool>& prev_rejected,
                                                 double chi2_rej, double chi2_rec);

}  // namespace morvek
