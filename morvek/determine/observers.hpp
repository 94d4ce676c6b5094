// The observer of every observation of an arc: ground stations and
// registered space telescopes from the observatory registry, roving
// observers from the WGS84 site the observation carries, and space-based
// observers from the ICRF position (km, relative to the Earth's centre) the
// observation gives.
//
// An observation whose observer cannot be built is set aside with its reason
// and the determination goes on. Only a missing or incomplete Earth
// orientation stops it: the observations it would drop are never dropped
// silently.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvek/determine/errors.hpp"
#include "morvek/exclusion_reason.hpp"
#include "morvek/fit_observation.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/observers/observer_error.hpp"
#include "trelline/result.hpp"

namespace morvek {

struct ObservationsWithObservers {
  // The observations whose observer was built, in input order, and their
  // observers (barycentric ICRF, au and au/day), one each.
  std::vector<FitObservation> fit;
  std::vector<trelline::Observer> observers;
  // The others with the reason why, in input order.
  std::vector<std::pair<FitObservation, ExclusionReason>> set_aside;
  // The station of each set-aside observation, once, in the order first met.
  std::vector<std::string> warnings;
};

// The observers of `observations` at their epochs. The only error is
// DetermineError::EarthOrientationCoverage, at the first observation that
// needs an Earth orientation the ephemeris does not have; whatever was
// built before it is dropped. Reads `data` only; re-entrant.
trelline::Result<ObservationsWithObservers, DetermineError> construct_observers(
    std::span<const FitObservation> observations, const trelline::EphemerisData& data);

// What an observer failure means for its observation: the reason it is set
// aside, or the fatal EarthOrientationCoverage when no Earth-orientation set
// is loaded or the loaded set lacks one of the required kernels.
trelline::Result<ExclusionReason, DetermineError> classify_observer_error(const trelline::ObserverError& e);

}  // namespace morvek
