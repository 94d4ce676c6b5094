// A complete data directory for the loader's tests, built from the real
// kernels of tests/data (DE405 excerpt as the planetary ephemeris, the DE440
// GM table, the DE421 Moon orientation kernel, the real observatory codes)
// and small synthetic kernels for the roles no real file in the tree fills:
// the three long Earth-orientation kernels, the asteroid perturbers and the
// debiasing table.
#pragma once

#include <array>
#include <filesystem>
#include <string>

namespace tarsel::testing {

// The synthetic Earth-orientation kernels' windows (MJD TDB): each covers its
// role's required span with a margin.
inline constexpr double kFixtureHistoricalStart = 37600.0, kFixtureHistoricalEnd = 55100.0;
inline constexpr double kFixtureHighPrecStart = 54900.0, kFixtureHighPrecEnd = 60400.0;
inline constexpr double kFixturePredictStart = 60300.0, kFixturePredictEnd = 97300.0;

// The synthetic asteroid perturbers: circular heliocentric orbits (NAIF id,
// radius in km, period in days) over the DE405 excerpt's span.
struct FixtureAsteroid {
  int naif_id;
  double radius_km;
  double period_days;
  double phase_rad;
};
inline constexpr FixtureAsteroid kFixtureAsteroids[] = {
    {2000001, 4.14e8, 1681.6, 0.3},
    {2000004, 3.53e8, 1325.7, 1.7},
};
inline constexpr double kFixtureSbStart = 50449.5, kFixtureSbEnd = 55197.5;

// Writes every file tiers 0 to 2 need into `dir` (created when absent).
void write_fixture_data_dir(const std::filesystem::path& dir);

// The synthetic Earth-orientation angles (radians) at TDB seconds past J2000:
// a pole at the J2000 obliquity and a uniform sidereal rotation.
std::array<double, 3> fixture_earth_angles(double tdb_seconds);

// The synthetic position (km, relative to the Sun) of a fixture asteroid.
std::array<double, 3> fixture_asteroid_position(const FixtureAsteroid& a, double tdb_seconds);

// Writes a binary PCK with one Earth-orientation segment over [start, end]
// (MJD TDB) to `path`.
void write_earth_orientation_kernel(const std::filesystem::path& path, double start_mjd, double end_mjd);

}  // namespace tarsel::testing
