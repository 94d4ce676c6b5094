// The one-orbit batch that every stage of a fit builds for a parameter
// vector or a solution: the fitted Cartesian state with its covariance, in
// the starting orbit's frame and origin, carrying the starting orbit's
// force-model records with the fitted increments added.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "trelline/orbits.hpp"

namespace morvek {

// The solved increments over the starting orbit's own force-model
// parameters; entries of parameters the fit does not solve are zero.
struct FittedIncrements {
  std::array<double, 3> marsden{};  // A1, A2, A3, au/day^2
  double dt = 0.0;                  // days
  double amrat = 0.0;               // area-to-mass ratio, m^2/kg
  // x, y, z of solved thrust groups 0, 1, 2 (au/day).
  std::array<double, 9> thrust{};
};

// The orbit `orbit_id` at `epoch` with `state` (au, au/day) and `covariance`,
// in the frame and origin of the first orbit of `initial`, with no object
// identifier. Its records are those of the starting orbit where it has them:
// A1..A3 raised by their increments and DT by its increment when declared;
// the area-to-mass ratio raised by the AMRAT increment; the velocity
// correction of declared group `thrust_groups[i]` raised by thrust triple i.
// Photometric and wide cross-covariance records are not carried.
//
// An empty `initial`, or more than three solved thrust groups, is a violated
// contract (trelline::FatalError).
trelline::Orbits fitted_orbit(const trelline::Orbits& initial, const std::string& orbit_id,
                              const trelline::Epoch& epoch, const trelline::Vector6& state,
                              const trelline::Matrix6& covariance, const FittedIncrements& increments,
                              std::span<const std::size_t> thrust_groups);

// The same for a fitted state that carries its own epoch, origin and frame:
// a state carried to the output epoch by propagation is barycentric ICRF,
// whatever the starting orbit's origin and frame were.
trelline::Orbits fitted_orbit(const trelline::Orbits& initial, const std::string& orbit_id,
                              const trelline::CartesianCoordinates& state, const trelline::Matrix6& covariance,
                              const FittedIncrements& increments, std::span<const std::size_t> thrust_groups);

}  // namespace morvek
