// Where an observer was: ground stations by observatory code or WGS84
// geodetic site, and registered space telescopes from the spacecraft kernels
// the caller loaded, as barycentric ICRF states with the local observing
// night of ground sites.
//
// A ground site is rotated from ITRF93 into the ICRF with the Earth
// orientation and added to the Earth's barycentric state. Every operation is
// a pure read of the shared ephemeris data: no lock, and no allocation
// except an error's text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "trelline/development_ephemeris/bpc.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/observers/codes.hpp"
#include "trelline/observers/observer_error.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

struct EphemerisData;

// The Earth's equatorial radius, the unit of the parallax constants (km).
inline constexpr double kEarthEquatorialRadiusKm = 6378.137;

// A located observer: barycentric ICRF state at the caller's epoch (au,
// au/day), its code and, for a ground site off the geocentre, its night.
struct Observer {
  std::optional<std::uint32_t> night;  // YYYYMMDD
  CartesianCoordinates coordinates;
  std::array<char, 3> code{};

  // Position (au) and velocity (au/day). Every operation here builds a
  // barycentric ICRF observer; one in another frame or relative to another
  // origin is a violated contract (FatalError naming the call to make).
  std::array<double, 3> position() const;
  std::array<double, 3> velocity() const;

  // A WGS84 geodetic site (longitude east and latitude in degrees, altitude
  // in metres) at an epoch; needs the Earth-orientation kernels even at
  // the geocentre.
  static Result<Observer, ObserverError> from_geodetic(std::array<char, 3> code, TimeScale scale, const SPKSet& spk,
                                                       const BPCSet* bpc, double longitude_deg, double latitude_deg,
                                                       double altitude_m, double mjd);
};

// Throws FatalError, naming `accessor` and the call that would fix it,
// unless `c` is in ICRF and relative to the solar-system barycentre.
void require_barycentric_icrf(std::string_view accessor, const CartesianCoordinates& c);

// The site an observation names: an observatory code, or a geodetic site
// with the code it was reported under.
struct ObserverSite {
  struct Code {
    std::string code;
  };
  struct Geodetic {
    std::array<char, 3> code{};
    double longitude = 0.0;  // degrees east
    double latitude = 0.0;   // geodetic degrees
    double altitude = 0.0;   // metres above the ellipsoid
  };
  std::variant<Code, Geodetic> site;

  Result<Observer, ObserverError> locate(TimeScale scale, const EphemerisData& data, double mjd) const;
  // The code as stored, or a geodetic site's code decoded (invalid bytes as
  // U+FFFD) and trimmed of white space.
  std::string code_string() const;
};

// The ITRF93 vector (km) of a WGS84 geodetic site.
std::array<double, 3> geodetic_to_itrf(double longitude_deg, double latitude_deg, double altitude_m);

// The Earth's barycentric state at a TDB date: position (km), velocity
// (km/s) as x, y, z, vx, vy, vz.
Result<std::array<double, 6>, ObserverError> earth_barycentric_state(const SPKSet& spk, double mjd_tdb);

// An Earth-fixed position (km) and velocity (km/s) rotated into the ICRF at
// an epoch: P = R p, V = R v + w x (R p).
Result<std::array<double, 6>, ObserverError> site_state_icrf(const BPCSet* bpc, TimeScale scale,
                                                            const std::array<double, 3>& p,
                                                            const std::array<double, 3>& v, double mjd);

// The local observing night (YYYYMMDD) at a longitude (degrees east): the
// calendar date of the local noon that begins it, local time being UTC
// shifted by 15 degrees per hour. Absent when a TDB date has no UTC or the
// date does not fit.
std::optional<std::uint32_t> observing_night(TimeScale scale, double mjd, double longitude_deg);

// Barycentric acceleration (au/day^2) and jerk (au/day^3) of a ground
// observer: the Earth's plus the centripetal terms of the site's rotation.
struct StationAcceleration {
  std::array<double, 3> acceleration{};
  std::array<double, 3> jerk{};
};
Result<StationAcceleration, ObserverError> ground_station_acceleration(const Observer& observer,
                                                                       const EphemerisData& data);

}  // namespace trelline
