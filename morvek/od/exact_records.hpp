// The exact observables of one trial orbit: one propagation with partials
// over every optical observer and radar request, the light times of every
// observation solved against it, and one observable record per observation
// (optical first, then radar) from the trajectory's observer handle.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvek/od/observables.hpp"
#include "morvek/od_error.hpp"
#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/fit_trajectory.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/radar_generation.hpp"
#include "trelline/result.hpp"

namespace morvek {

using trelline::ObserverStateRecord;

struct ExactRecords {
  std::vector<ObservableRecord> records;
  std::vector<ObserverStateRecord> observer_states;
  trelline::PropagationWindow window;  // what the propagation covered
};

struct ExactRecordInputs {
  std::span<const trelline::Observer> optical;  // barycentric ICRF at the observation epochs
  std::span<const trelline::RadarRequest> radar;
  std::optional<trelline::PropagationWindow> window;
  const trelline::EphemerisData* data = nullptr;
  const trelline::EphemerisConfig* settings = nullptr;
  // The fit's system; null lets the propagation build one per call.
  const trelline::BuiltSystem* system = nullptr;
  // The frame the state columns of the rows are wanted in (the start
  // state's).
  trelline::Frame parameter_frame = trelline::Frame::ICRF;
};

// Orbit 0 of the batch (Cartesian, with its covariance so that the run
// carries partials). Propagation and light-time failures are classified by
// OdError::from_propagation_message.
trelline::Result<ExactRecords, OdError> exact_records(const trelline::Orbits& orbit, const ExactRecordInputs& in);

}  // namespace morvek
