// The rotation between the Earth-fixed frame (ITRF93) and the ICRF, with the
// Earth's angular velocity: from the Earth-orientation binary PCK segments
// (frame 3000 relative to the J2000 ecliptic, 17), or, before the historical
// kernel's floor, from IAU 2006 precession and the Earth rotation angle
// (UT1 approximated by UTC; no nutation, frame bias or polar motion).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "trelline/development_ephemeris/bpc.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

using Rotation3 = std::array<std::array<double, 3>, 3>;

// The historical floor and long-term horizon of the Earth kernels, MJD TDB.
inline constexpr double kEarthOrientationFloor = 37696.0;
inline constexpr double kEarthOrientationHorizon = 97200.0;

// The Earth-orientation kernels are body frame 3000 relative to the ecliptic
// of J2000 (frame 17).
inline constexpr std::int32_t kEarthOrientationFrame = 3000;
inline constexpr std::int32_t kEclipticJ2000Frame = 17;

// The span (MJD TDB) of the Earth-orientation segments of an entry or a set,
// or nothing when there are none.
std::optional<MjdSpan> earth_orientation_span(const BpcPairEntry* entry);
std::optional<MjdSpan> earth_orientation_span(const BPCSet& set);

// S with r_ICRF = S r_fixed, and the angular velocity (rad/s; in the ICRF on
// the kernel path, (0, 0, 7.292115e-5) on the analytic path).
struct EarthRotation {
  Rotation3 rotation{};
  std::array<double, 3> angular_velocity{};
};

struct EarthOrientation {
  EarthRotation rotation;
  Epoch epoch;
  std::uint8_t source = 0;  // 0 kernel, 1 analytic fallback
};

struct EarthOrientationUnavailable {
  enum class Kind : std::uint8_t { CoverageIncomplete, EpochNotCovered };
  Kind kind = Kind::CoverageIncomplete;
  Epoch epoch;
  bool segments_found = false;
  std::optional<std::array<double, 2>> loaded_span;  // MJD TDB
  double required_start = kEarthOrientationFloor;
  double required_end = kEarthOrientationHorizon;
};

Result<EarthRotation, BpcError> earth_orientation_from_bpc(const BPCSet& set, double mjd_tdb);
EarthRotation iau_earth_rotation(double mjd_tdb);

// The kernel where it covers the epoch; before the floor the analytic model,
// announced once per calendar year of epochs on standard error; otherwise
// the reason there is no orientation.
Result<EarthOrientation, EarthOrientationUnavailable> earth_orientation_for_observer(const BPCSet* set,
                                                                                     const Epoch& epoch);

// Position (the caller's unit) and velocity (that unit per second).
Result<std::array<double, 6>, BpcError> earth_fixed_to_icrf(const BPCSet& set, const std::array<double, 3>& p,
                                                            double mjd_tdb);
Result<std::array<double, 6>, BpcError> icrf_to_earth_fixed(const BPCSet& set, const std::array<double, 3>& r,
                                                            double mjd_tdb);

// Frame rotations about x, y and z (passive, row-major) and products.
Rotation3 rot_x(double a);
Rotation3 rot_y(double a);
Rotation3 rot_z(double a);
Rotation3 mat_mul(const Rotation3& a, const Rotation3& b);
Rotation3 transpose(const Rotation3& a);

// The ΔT estimate (s) used to word the fallback's accuracy, at a decimal year.
double delta_t_estimate(double year);

}  // namespace trelline
