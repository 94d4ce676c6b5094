// The Herget method: a first orbit from an optical arc with the slant ranges
// at the first and the last observation as the only unknowns.
//
// A range pair (rho1, rho2) places the object at r1 = o1 + rho1 u1 and
// rN = oN + rho2 uN (o the observer, u the line of sight); the two-body arc
// from r1 to rN in the elapsed time (Lambert's problem) is the orbit, and the
// intermediate observations give residuals
//   e_j = (cos(dec_j) (ra_j - ra_c), dec_j - dec_c)  (rad),
// ra differences taken across right ascension 0. Gauss-Newton on the pair
// drives sum |e_j|^2 (the cost, rad^2) down. The derivatives with respect to
// the pair are first-order jets of width 2; each iterative root (the Lambert z,
// every universal anomaly) is solved on doubles and differentiated by one
// Newton step on jets at the root, never through the iterations.
//
// Without a starting pair, a logarithmic (or linear) grid of pairs is scanned,
// the best pairs are refined, and the distinct solutions are returned best
// first. Reference: Herget (1948), The Computation of Orbits; the
// universal-variable Lambert solution of Bate, Mueller & White (1971), 5.3.
//
// Units: au, days (TDB MJD), radians, mu in au^3/day^2. The lines of sight,
// the observer positions and the solution state share one frame (ICRF in the
// engine), the observers relative to the centre whose mu is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "morvek/iod/errors.hpp"
#include "morvek/iod/settings.hpp"
#include "trelline/coordinates/lambert.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// A position, velocity or direction in au, au/day or unit length.
using Vec3 = std::array<double, 3>;

struct HergetSolution {
  // Eigenvalues of the 2x2 normal matrix of the last iteration (rad^2/au^2);
  // both 0 when no iteration ran.
  double normal_max = 0.0;
  double normal_min = 0.0;
  double rho1 = 0.0;  // au, final range at the first observation
  double rho2 = 0.0;  // au, final range at the last observation
  double cost = 0.0;  // rad^2, at the final ranges
  // cost / (2N - 6): residuals less the two fitted ranges and the four
  // coordinates the Lambert arc matches by construction; 1 for N = 3.
  double reduced_cost = 0.0;
  std::size_t n_obs = 0;
  std::uint32_t iterations = 0;  // Gauss-Newton iterations performed
  // At the first observation (TDB), in the config's origin: the position
  // o1 + rho1 u1 and the Lambert velocity there.
  trelline::CartesianCoordinates state;
  bool converged = false;
};

// The cost of a range pair and the two-body state it defines at the first
// observation.
struct HergetCost {
  double cost = 0.0;  // rad^2
  trelline::CartesianCoordinates state;
};

// (cos dec cos ra, cos dec sin ra, sin dec) for each observation.
std::vector<Vec3> lines_of_sight(std::span<const double> ra, std::span<const double> dec);

// The entry. With `ranges` (rho1, rho2 in au) the pair is refined and the
// list holds the one solution; without, the grid scan returns from none to
// config.max_solutions distinct solutions, best first, and its failed or
// rejected grid points and refinements are dropped, never reported. Fails
// with "need at least 3 observations, got {}" for N < 3, and with a given
// pair as herget_iterate does. The columns are of one length N, in time order
// (columns of different lengths are a caller's error: trelline::FatalError).
trelline::Result<std::vector<HergetSolution>, IodError> herget_iod(
    std::span<const double> ra, std::span<const double> dec, std::span<const double> times,
    std::span<const Vec3> observers, double mu, const HergetConfig& config,
    std::optional<std::pair<double, double>> ranges = std::nullopt);

// Gauss-Newton from (rho1, rho2) and the final evaluation at the ranges it
// ends with. Reaching config.max_iterations is no failure (`converged`
// false). Fails with "no positive real root for r₂" (a Lambert solve),
// "universal anomaly solve failed: {}" (a Kepler solve or its Lagrange check),
// "degenerate geometry: line-of-sight vectors are nearly coplanar" (a singular
// normal matrix) or, from the final evaluation, "negative slant range: object
// behind observer"; with fewer than three observations, as herget_iod.
trelline::Result<HergetSolution, IodError> herget_iterate(std::span<const Vec3> los,
                                                          std::span<const double> ra, std::span<const double> dec,
                                                          std::span<const double> times,
                                                          std::span<const Vec3> observers, double mu,
                                                          double rho1, double rho2, const HergetConfig& config);

// The cost of (rho1, rho2) without derivatives. Fails with "negative slant
// range: object behind observer" when a range is below 4.3e-5 au (about one
// Earth radius), "no positive real root for r₂" when the Lambert solve fails
// and "universal anomaly solve failed: {}" when a two-body propagation fails;
// with fewer than three observations, as herget_iod.
trelline::Result<HergetCost, IodError> herget_cost(std::span<const Vec3> los, std::span<const double> ra,
                                                   std::span<const double> dec, std::span<const double> times,
                                                   std::span<const Vec3> observers, double mu, double rho1,
                                                   double rho2, const HergetConfig& config);

// The last steps of a scan on its refined solutions: a stable sort by cost,
// then, in that order, each kept solution removes every later one within
// config.dedup_tolerance of it in both ln(rho1) and ln(rho2) (a removed
// solution removes nothing), then the first config.max_solutions remain.
void select_distinct_solutions(std::vector<HergetSolution>& solutions, const HergetConfig& config);

}  // namespace morvek
