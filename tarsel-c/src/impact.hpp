// What the B-plane export decides before its covariance pass, kept apart
// from the exports so that it can be checked on hand-made events.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "trelline/events/collection.hpp"
#include "trelline/orbits.hpp"

namespace tarsel::capi {

// Two encounter epochs closer than this (days) are one epoch.
inline constexpr double kSameEpochDays = 1e-9;

// The epochs (MJD TDB, ascending) at which a run's first-order covariance
// pass must hold covariance: the distinct epochs of its periapsis events,
// two epochs closer than kSameEpochDays counting as one. Empty, so that no
// pass runs, when no orbit of the batch carries a covariance.
inline std::vector<double> covariance_pass_epochs(const trelline::Orbits& orbits, const trelline::EventList& events) {
  const std::vector<trelline::Coordinates>& inputs = orbits.coordinates();
  if (std::none_of(inputs.begin(), inputs.end(),
                   [](const trelline::Coordinates& c) { return c.covariance.has_value(); })) {
    return {};
  }
  std::vector<double> all;
  for (const trelline::EventRecord& e : events) {
    if (e.kind() == trelline::EventKind::Periapsis) all.push_back(e.epoch().mjd_tdb());
  }
  std::sort(all.begin(), all.end());
  std::vector<double> distinct;
  for (double t : all) {
    if (distinct.empty() || !(std::fabs(t - distinct.back()) < kSameEpochDays)) distinct.push_back(t);
  }
  return distinct;
}

}  // namespace tarsel::capi
