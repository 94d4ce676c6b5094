// What an orbit fit needs from one trial orbit before it can form residuals:
// one propagation that covers every optical and radar observation of the
// object, and the light time of every observation solved against that one
// trajectory.
//
// The propagation keeps the first-order observable handle next to the plain
// trajectory, so the fit reads values and partials from the same run, and
// reports the span it covered: the fit hands that span back as the window of
// every later trial, so all trials of one fit integrate over the same epochs.
//
// Positions au, velocities au/day, epochs MJD TDB, light times days.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/fit_geometry.hpp"
#include "trelline/observers/observable.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/radar_generation.hpp"
#include "trelline/result.hpp"

namespace trelline {

// One propagation of a trial orbit.
struct SharedTrajectory {
  // The plain trajectory and the observable handle (the handle carries the
  // orbit's start covariance).
  OrbitTrajectory trajectory;
  // The span the trajectory covers; pass it as the window of later calls.
  PropagationWindow window;
};

// The window of a fit's propagation when the caller has none: the epochs of
// the optical observers followed by the receive epochs of the radar
// requests (NaN ignored), with the light-time lead of `cartesian` before
// the first. Nothing when the first or last epoch is not finite.
std::optional<PropagationWindow> shared_trajectory_window(std::span<const Observer> observers,
                                                          std::span<const RadarRequest> radar,
                                                          const Coordinates& cartesian);

// Propagates the first orbit of `orbits` (which must not be empty: a
// violated contract, FatalError) once over `window`, or over
// shared_trajectory_window when none is given, with a dynamical system
// built from `data` for the configuration's tier, frame and divisor. Its
// non-gravitational, thrust and radiation-pressure parameters go along; a
// wide cross-covariance carrier does not. A frame other than ICRF and
// EclipticJ2000 is refused: the light times need a constant rotation of
// the trajectory's states to ICRF.
Result<SharedTrajectory, EphemerisGenerationError> propagate_shared_trajectory(
    const Orbits& orbits, std::span<const Observer> observers, std::span<const RadarRequest> radar,
    const std::optional<PropagationWindow>& window, const EphemerisData& data, const EphemerisConfig& config);

// The same on a prebuilt system, which must match the configuration (stale
// data, frame, tier and divisor are refused before any work), so that a fit
// holding a system does not build one per trial.
Result<SharedTrajectory, EphemerisGenerationError> propagate_shared_trajectory(
    const Orbits& orbits, std::span<const Observer> observers, std::span<const RadarRequest> radar,
    const std::optional<PropagationWindow>& window, const BuiltSystem& system, const EphemerisConfig& config);

// The solved geometry of one observation. `epoch` is where the fit
// evaluates the object: the emission epoch t - tau of an optical
// observation, the bounce epoch of a radar echo.
struct ObserverStateRecord {
  struct Optical {
    double light_time = 0.0;  // tau
    Observer observer;        // the input observer, unchanged (barycentric ICRF)
  };
  struct Radar {
    // ground_station_acceleration of the transmitter at the transmit epoch:
    // acceleration (au/day^2) and jerk (au/day^3).
    StationAcceleration transmitter_acceleration;
    std::array<double, 3> sun_position{};  // barycentric, at the bounce epoch
    double frequency = 0.0;                // transmitted, Hz
    double up_light_time = 0.0;            // transmitter to object
    double down_light_time = 0.0;          // object to receiver
    double transmit_epoch = 0.0;           // TDB
    double receive_epoch = 0.0;            // TDB
    Observer transmitter;                  // at the transmit epoch (TDB)
    Observer receiver;                     // at the receive epoch, in the request's scale
  };

  double epoch = 0.0;
  std::variant<Optical, Radar> detail;

  bool is_radar() const { return std::holds_alternative<Radar>(detail); }
  const Optical* optical() const { return std::get_if<Optical>(&detail); }
  const Radar* radar() const { return std::get_if<Radar>(&detail); }

  // The geometry the observable handle evaluates the observation with.
  ObservationGeometry observation_geometry() const;
  // The record the linear observable cache checks the evaluation epoch of.
  FitGeometryRecord fit_geometry() const;
};
using LightTimeSolution = ObserverStateRecord;

// The light time of every optical observer, then of every radar request,
// each group in input order, against `trajectory` (integrated in
// EclipticJ2000 when `integration_ecliptic`, else ICRF). Optical light
// times by Newton iteration with a divergence guard, radar legs by
// fixed-point iteration; an iterate converges when it moves by less than
// `tolerance` days, within `max_iterations`. The first failure ends the
// call. An observer or station state that is not barycentric ICRF is a
// violated contract (FatalError).
Result<std::vector<ObserverStateRecord>, EphemerisGenerationError> observer_states_for_fit(
    const DenseTrajectory<double>& trajectory, std::span<const Observer> observers,
    std::span<const RadarRequest> radar, double tolerance, bool integration_ecliptic, const EphemerisData& data,
    std::uint64_t max_iterations);

}  // namespace trelline
