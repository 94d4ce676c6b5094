// The windows of the arc-window retry: when a fit from the seed fails on the
// whole arc, it is retried with window 0 (the core of observations around the
// initial orbit) and then windows that grow the arc outward, one later and
// one earlier in turn, each at most 30 days long from its observation nearest
// the core. The fit driver takes them in order as its stages.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/iod/outcome.hpp"

namespace morvek {

// Lists of fit-observation indices, window 0 (the core) first; the same
// shape as the opposition groups the fit driver takes.
using ArcWindows = std::vector<std::vector<std::size_t>>;

inline constexpr std::size_t kArcWindowMinObservations = 3;
inline constexpr double kArcWindowDefaultHalfWidthDays = 15.0;
inline constexpr double kArcWindowLengthDays = 30.0;

// The windows over `observations` (only their epochs are read, as TDB) around
// an initial orbit at TDB date `t_ref` with its optional opposition groups
// (only the first is read) and in-family list. Every index must be below
// the number of observations. Absent with fewer than 3 observations or a
// core of fewer than 3.
std::optional<ArcWindows> arc_windows(double t_ref, const std::optional<std::vector<IndexList>>& opposition_groups,
                                      const std::optional<IndexList>& in_family,
                                      std::span<const FitObservation> observations);

// The same for an initial orbit determination's result: its seed's epoch,
// its apparitions as the opposition groups (best first) and the observations
// its successful attempt used as the in-family list.
std::optional<ArcWindows> arc_windows(const IodOutcome& iod, std::span<const FitObservation> observations);

}  // namespace morvek
