// What the fit asks of a propagated trajectory for one observation: the
// geometry it has already solved (light times, observer or radar stations)
// and the observables with their derivatives with respect to the orbit's
// solved parameters that come back.
#pragma once

#include <array>
#include <optional>
#include <variant>

#include "trelline/observers/observer.hpp"

namespace trelline {

// One optical or radar observation, with the light times the caller has
// converged for the nominal orbit. Positions au, velocities au/day,
// accelerations au/day^2, jerks au/day^3, epochs MJD TDB, barycentric ICRF.
struct ObservationGeometry {
  struct Optical {
    double light_time = 0.0;  // days
    Observer observer;
  };
  struct Radar {
    std::array<double, 3> transmitter_acceleration{};
    std::array<double, 3> transmitter_jerk{};
    std::array<double, 3> sun_position{};
    double frequency = 0.0;  // the Doppler shift comes out in its unit
    double up_light_time = 0.0;
    double down_light_time = 0.0;
    double transmit_epoch = 0.0;
    double receive_epoch = 0.0;
    std::array<double, 3> transmitter_position{};  // at the transmit epoch
    std::array<double, 3> transmitter_velocity{};
    std::array<double, 3> receiver_position{};  // at the receive epoch
    std::array<double, 3> receiver_velocity{};
  };
  std::variant<Optical, Radar> kind;
};

struct OpticalTiming {
  double light_time = 0.0;
  double observation_epoch = 0.0;  // the observer's epoch in TDB
};
struct RadarTiming {
  double up_light_time = 0.0;
  double down_light_time = 0.0;
  double transmit_epoch = 0.0;
  double receive_epoch = 0.0;
};

// The two observables of one observation and their gradients over the
// solved parameters: optical (right ascension in [0, 2 pi), declination)
// in radians with their rates, or radar (delay in seconds, Doppler shift).
struct DifferentiableObservable {
  std::optional<std::array<double, 2>> rates;  // rad/day; optical only
  std::variant<OpticalTiming, RadarTiming> timing;
  std::array<double, 2> values{};
  // Row k: the partials of values[k] by the parameters; slots from `width`
  // on are zero.
  std::array<std::array<double, 17>, 2> gradients{};
  unsigned width = 0;
  double epoch = 0.0;  // the emission (reflection) epoch evaluated
};

}  // namespace trelline
