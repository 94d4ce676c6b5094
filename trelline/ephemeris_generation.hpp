// Optical ephemerides of orbit batches: one row per (orbit, observer entry),
// each orbit propagated once over a window covering every observer epoch,
// the rows then read from its dense trajectory with light time, topocentric
// observables, their uncertainty and sensitivities, and the observing
// geometry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_result.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The rows of orbit `index` for every observer, in list order (radians).
Result<EphemerisColumns, EphemerisGenerationError> generate_optical_for_orbit(
    const Orbits& orbits, std::size_t index, std::span<const Observer> observers,
    const std::shared_ptr<const DynamicalSystem>& system, const EphemerisConfig& config);

// Every orbit against every observer, orbit-major in input order (radians).
// One orbit runs on the calling thread, more on the pool `num_threads` asks
// for; when several orbits fail, the lowest index's error is returned.
// The system must match the configuration; generate_optical_checked proves
// it first.
Result<EphemerisResult, EphemerisGenerationError> generate_optical(
    const Orbits& orbits, std::span<const Observer> observers,
    const std::shared_ptr<const DynamicalSystem>& system, const EphemerisConfig& config);

// For a prebuilt system: refuses stale data and a frame, tier or divisor
// other than the configuration's before any work (also for an empty batch),
// then generates and converts the angles to degrees.
Result<EphemerisResult, EphemerisGenerationError> generate_optical_checked(const BuiltSystem& system,
                                                                           const Orbits& orbits,
                                                                           std::span<const Observer> observers,
                                                                           const EphemerisConfig& config);

namespace ephemeris_detail {

// The light time (days) of an object seen at t (MJD TDB) from an observer
// at r_o, and the object's barycentric ICRF state at the retarded epoch.
// Newton iterations on the dense trajectory; when they are not asked for,
// do not settle or the retarded distance exceeds ten times the geometric
// one, the one-step linear solution instead, silently. Only a trajectory
// that does not cover t or an iterate fails.
struct LightTimeSolution {
  double tau = 0.0;
  CartesianCoordinates aberrated;  // ICRF, SSB, epoch the retarded epoch (TDB)
};
Result<LightTimeSolution, EphemerisGenerationError> solve_light_time(const DenseTrajectory<double>& trajectory,
                                                                     const SPKSet& spk, Frame integration,
                                                                     const std::array<double, 3>& observer,
                                                                     double t_tdb, std::uint64_t max_iterations,
                                                                     double tolerance_days);

// Horizon angles of a direction (ra, dec) from a site whose geocentric
// position is u (any length unit): zenith angle about the geocentric
// vertical, azimuth from north through west (absent at a pole, where north
// is undefined), hour angle in (-pi, pi].
struct HorizonAngles {
  double zenith = 0.0;
  std::optional<double> azimuth;
  double hour_angle = 0.0;
};
HorizonAngles horizon_angles(const std::array<double, 3>& u, double ra, double dec);

// The rate of motion on the sky and its position angle (from north through
// east, [0, 2pi)).
struct SkyMotion {
  double rate = 0.0;
  double position_angle = 0.0;
};
SkyMotion sky_motion(double ra_rate, double dec_rate, double dec);

// The observing geometry of the last row of `out`, all bodies at the
// observer's epoch t (MJD TDB): phase angle, elongation, distances, the
// magnitude and its deviation (from `photometry`, and the row's barycentric
// ICRF state covariance when given), sky motion, horizon angles for a site
// on the Earth (an observer neither there nor at the geocentre, and not a
// registered spacecraft, gets a warning once per code) and the lunar
// elongation. A failed Sun, Earth or Moon lookup is an SPK error.
Result<Unit, EphemerisGenerationError> fill_row_geometry(const SPKSet& spk,
                                                         const std::optional<PhotometricParams>& photometry,
                                                         const std::optional<Matrix6>& state_covariance,
                                                         const Observer& o, double t, EphemerisColumns& out);

}  // namespace ephemeris_detail

}  // namespace trelline
