// Radar delay and Doppler predictions for one orbit at a list of receive
// epochs and station pairs, from one propagation spanning every request,
// with first partials by the initial state (and the solved parameters).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/radar_sensitivity.hpp"
#include "trelline/result.hpp"

namespace trelline {

struct RadarRequest {
  ObserverSite transmitter;
  ObserverSite receiver;
  Epoch epoch;             // receive time of the echo
  double frequency = 0.0;  // transmitter frequency (Hz)
};

struct RadarPrediction {
  RadarWideJacobian wide;
  double receive_epoch_tdb = 0.0;   // MJD TDB
  double transmit_epoch_tdb = 0.0;
  double bounce_epoch_tdb = 0.0;
  double delay = 0.0;    // s
  double doppler = 0.0;  // Hz
  // Rows delay and Doppler by the initial state in the orbit's input frame.
  RadarJacobian jacobian{};
};

struct RadarGeneration {
  std::optional<Matrix6> covariance;  // the orbit's Cartesian initial covariance
  std::vector<RadarPrediction> predictions;  // request order
  std::vector<RadarSensitivity> series;      // by (transmitter, receiver) code
  Frame frame = Frame::ICRF;                 // the orbit's input frame
};

// Orbit 0 of the batch. The system must match the configuration; the
// checked entry proves it first. Stations are located through `data`.
Result<RadarGeneration, EphemerisGenerationError> generate_radar(const Orbits& orbits,
                                                                 std::span<const RadarRequest> requests,
                                                                 const std::shared_ptr<const DynamicalSystem>& system,
                                                                 const EphemerisData& data,
                                                                 const EphemerisConfig& config);
Result<RadarGeneration, EphemerisGenerationError> generate_radar_checked(const BuiltSystem& system,
                                                                         const Orbits& orbits,
                                                                         std::span<const RadarRequest> requests,
                                                                         const EphemerisData& data,
                                                                         const EphemerisConfig& config);

// A series with one jacobian and one wide entry per epoch; other lengths
// are a violated contract (FatalError).
RadarSensitivity make_radar_sensitivity(std::string orbit_id, std::string transmitter, std::string receiver,
                                        std::vector<double> epochs,
                                        std::vector<std::optional<RadarJacobian>> jacobians,
                                        std::vector<RadarWideJacobian> jacobians_wide,
                                        std::optional<std::string> object_id, Frame frame);

}  // namespace trelline
