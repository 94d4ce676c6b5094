// A complete data directory for the loader's tests, built from the real
// kernels of tests/data (DE405 excerpt as the planetary ephemeris, the DE440
// GM table, the DE421 Moon orientation kernel, the real observatory codes)
// and small synthetic kernels for the roles no real file in the tree fills:
// the three long Earth-orientation kernels, the asteroid perturbers and the
// debiasing table.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/kernel_writer.hpp"
#include "trelline/ephemeris_data.hpp"

namespace tarsel::testing {

// The real Earth-orientation kernels of tests/data/kernels: IERS C04
// 1962-01-01 to 2022-11-29, and its continuation to 2060-01-31 with the
// Earth orientation parameters held at their last C04 values.
inline constexpr const char kMeasuredEarthKernel[] = "earth_itrf93_c04_1962_2022.bpc";
inline constexpr const char kHeldEarthKernel[] = "earth_itrf93_c04_held_2022_2060.bpc";

// The synthetic Earth-orientation kernels' windows (MJD TDB): each covers its
// role's required span with a margin.
inline constexpr double kFixtureHistoricalStart = 37600.0, kFixtureHistoricalEnd = 55100.0;
inline constexpr double kFixtureHighPrecStart = 54900.0, kFixtureHighPrecEnd = 60400.0;
inline constexpr double kFixturePredictStart = 60300.0, kFixturePredictEnd = 97300.0;

// The synthetic asteroid perturbers: circular heliocentric orbits in the
// ecliptic (NAIF id, radius in km, period in days, phase) over the DE405
// excerpt's span, one for each of the sixteen perturbers the force model uses.
struct FixtureAsteroid {
  int naif_id;
  double radius_km;
  double period_days;
  double phase_rad;
};
// Radii are the nominal semi-major axes (au) in km; periods follow from
// Kepler's third law about the Sun, 365.25 a^1.5 days.
inline constexpr FixtureAsteroid kFixtureAsteroids[] = {
    {2000001, 2.769 * 149597870.7, 1683.1, 0.3},  {2000002, 2.773 * 149597870.7, 1686.7, 1.1},
    {2000003, 2.669 * 149597870.7, 1592.7, 2.0},  {2000004, 2.362 * 149597870.7, 1325.9, 1.7},
    {2000007, 2.386 * 149597870.7, 1346.2, 2.9},  {2000010, 2.400 * 149597870.7, 1358.0, 3.6},
    {2000015, 2.644 * 149597870.7, 1570.3, 4.2},  {2000016, 2.921 * 149597870.7, 1823.5, 5.0},
    {2000031, 2.568 * 149597870.7, 1503.2, 5.7},  {2000052, 3.151 * 149597870.7, 2043.0, 0.8},
    {2000065, 3.141 * 149597870.7, 2033.3, 1.4},  {2000087, 2.767 * 149597870.7, 1681.4, 2.4},
    {2000088, 2.588 * 149597870.7, 1520.8, 3.1},  {2000107, 3.015 * 149597870.7, 1912.2, 4.6},
    {2000511, 2.638 * 149597870.7, 1565.0, 5.3},  {2000704, 3.064 * 149597870.7, 1958.9, 6.0},
};
inline constexpr double kFixtureSbStart = 50449.5, kFixtureSbEnd = 55197.5;

// Writes every file tiers 0 to 2 need into `dir` (created when absent).
void write_fixture_data_dir(const std::filesystem::path& dir);

// The real-kernel data directory of the determinations on real data and of
// the examples: the fixture directory with DE405 1959-2060 and Mercury and
// Venus at their barycentres (as DE405 holds them) as the planetary kernel,
// and the real Earth orientation: the C04 kernel in the historical slot, the
// C04 segments followed by the held continuation's in the high-precision
// slot (1962-2060), the continuation in the predict slot (with the synthetic
// orientation after 2060, where no planetary kernel reaches). Throws on a
// file it cannot read or write.
void write_real_data_dir(const std::filesystem::path& dir);

// The same directory with the asteroid perturbers of
// massless_asteroids_spk().
void write_measured_data_dir(const std::filesystem::path& dir);

// The sixteen asteroid perturbers on the fixture's circular orbits over the
// planetary kernel's years (1959-2039), for a Standard-tier system to be
// built; callers leave them out of the force model or zero their masses.
Bytes massless_asteroids_spk();

// Writes the synthetic asteroid-perturber kernel (sb441-n16.bsp of the
// fixture) to `path`, without the segment of NAIF id `without` when given.
void write_asteroid_perturbers_kernel(const std::filesystem::path& path, std::optional<int> without = std::nullopt);

// A context loaded once per test program from a fixture directory written to
// a scratch folder (tier 2 load: the files of tiers 0 to 2).
const trelline::Context& fixture_context();

// Adds the Full tier's gravity fields: the EGM2008 degree-20 excerpt as
// EGM2008.gfc and small degree-4 SHADR tables for Mars, Venus, the Moon and
// Mercury (GM and radius of each body, J2 and C22/S22 of its published size).
void write_full_tier_gravity_files(const std::filesystem::path& dir);

// The synthetic Earth-orientation angles (radians) at TDB seconds past J2000
// relative to the ecliptic frame: the J2000 pole (the obliquity among the
// angles undoes the ecliptic's tilt) and the Earth rotation angle, uniform,
// with TDB taken for UT1; no precession, nutation or polar motion.
std::array<double, 3> fixture_earth_angles(double tdb_seconds);

// The synthetic position (km, relative to the Sun) of a fixture asteroid.
std::array<double, 3> fixture_asteroid_position(const FixtureAsteroid& a, double tdb_seconds);

// Writes a binary PCK with one Earth-orientation segment over [start, end]
// (MJD TDB) to `path`.
void write_earth_orientation_kernel(const std::filesystem::path& path, double start_mjd, double end_mjd);

}  // namespace tarsel::testing
