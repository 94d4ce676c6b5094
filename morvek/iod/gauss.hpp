// Gauss's angles-only method: three optical directions of one arc and the
// observers' positions give a two-body state at the middle epoch.
//
// With lines of sight L_i, observer positions R_i (relative to the centre)
// and slant ranges rho_i, the object's positions r_i = R_i + rho_i L_i obey
// r2 = c1 r1 + c3 r3 for a two-body arc. Dotting that relation with the cross
// products of the lines of sight isolates each range; with the zeroth-order
// coefficients c1 = tau3/tau, c3 = -tau1/tau and their first correction in
// mu/r2^3, the middle range satisfies rho2 = A + B/r2^3, solved as a fixed
// point in r2. The refinement then replaces c1 and c3 by exact two-body
// coefficients from Lambert arcs and propagation until the middle position
// settles. References: Gauss (1809); Bate, Mueller & White (1971), 5.8;
// Curtis, Orbital Mechanics for Engineering Students, 5.10; the
// Herrick-Gibbs velocity: Vallado, Fundamentals of Astrodynamics, 7.3.
//
// Angles are radians (ICRF right ascension and declination), epochs TDB
// Modified Julian Dates, positions au, velocities au/day, mu au^3/day^2.
// Every operation is a pure function of its arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "morvek/iod/errors.hpp"
#include "morvek/iod/settings.hpp"
#include "trelline/coordinates/lambert.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// A position, velocity or direction in au, au/day or unit length.
using Vec3 = std::array<double, 3>;
// Positions (first, middle, last) in an arc, first < middle < last.
using Triplet = std::array<std::size_t, 3>;

struct GaussSolution {
  // Epoch t2 (TDB), the configured origin, ICRF, the middle position (au) and
  // velocity (au/day).
  trelline::CartesianCoordinates state;
  std::uint32_t iterations = 0;  // refinement passes made, failed ones included
  bool converged = false;        // the middle position settled within the tolerance
  bool operator==(const GaussSolution&) const = default;
};

struct OriginGaussSolution {
  std::vector<Vec3> observer_positions;  // relative to the origin, au, one per observation in arc order
  trelline::CartesianCoordinates state;  // of the successful triplet
  Triplet triplet{};                     // the triplet that produced it
  double mu = 0.0;                       // of the origin, au^3/day^2
  bool operator==(const OriginGaussSolution&) const = default;
};

// The first estimate of the slant ranges, before any refinement.
struct GaussFirstEstimate {
  double a = 0.0;                  // A of rho2 = A + B/r^3, au
  double b = 0.0;                  // B, au^4
  double r = 0.0;                  // middle distance from the centre the fixed point settled on, au
  std::array<double, 3> rho{};     // slant ranges at the three epochs, au (not yet tested for sign)
};

// Unit vector towards right ascension ra and declination dec (radians).
Vec3 line_of_sight(double ra, double dec);

// Candidate triplets of an arc (columns in time order, epochs MJD TDB),
// best first: every start index contributes up to four triplets spread over
// the observations within span_limit_days of it; duplicates are removed and
// the rest ordered by the volume |L1 . (L2 x L3)| of their lines of sight,
// equal volumes in lexicographic order. At most max_triplets are returned.
// The columns must have one length (a FatalError otherwise).
std::vector<Triplet> gauss_triplet_setup(std::span<const double> ra, std::span<const double> dec,
                                         std::span<const double> t_mjd_tdb, double span_limit_days,
                                         std::uint32_t max_triplets);

// The method's first estimate: A, B, the middle distance and the three
// slant ranges. Fails with DegenerateGeometry when the lines of sight are nearly
// coplanar (|D0| < 1e-15) or two of the epochs are equal.
trelline::Result<GaussFirstEstimate, IodError> gauss_first_estimate(const std::array<Vec3, 3>& los,
                                                                    const std::array<double, 3>& t_mjd_tdb,
                                                                    const std::array<Vec3, 3>& observer, double mu);

// The method on one triplet: ra, dec, epochs (MJD TDB) and observer positions
// relative to the origin, each (first, middle, last). An unconverged
// refinement is not a failure (`converged` false).
trelline::Result<GaussSolution, IodError> gauss_iod(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                                    const std::array<double, 3>& t_mjd_tdb,
                                                    const std::array<Vec3, 3>& observer, const GaussConfig& config,
                                                    double mu);

// (f, g) with c ~ f a + g b: the least-squares solution of the normal
// equations, or, when a and b are nearly parallel, the 2x2 system of their
// two largest components; (1, 0) when that is singular too. Any non-finite
// component gives (NaN, NaN), which fails a refinement pass through its
// slant-range test.
std::pair<double, double> gauss_pick_pivot(const Vec3& a, const Vec3& b, const Vec3& c);

// The method about a centre other than the Sun: observer positions moved to
// the origin (heliocentric positions minus the origin's heliocentric position
// from the store), the origin's mu from `gm`, and the candidate triplets
// tried best first until one succeeds. Every failure is AllMethodsFailed.
trelline::Result<OriginGaussSolution, IodError> try_origin_gauss(const trelline::Origin& origin,
                                                                 std::span<const double> ra,
                                                                 std::span<const double> dec,
                                                                 std::span<const double> t_mjd_tdb,
                                                                 std::span<const Vec3> observer_heliocentric,
                                                                 const IodSettings& settings,
                                                                 const trelline::EphemerisData& store,
                                                                 const trelline::GmTable& gm);

}  // namespace morvek
