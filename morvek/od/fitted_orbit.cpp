/*
 * Builds the one-orbit batch for a fit from a starting orbit, a fitted state and the solved
 * increments. Both public overloads check that the starting batch has an orbit, settle epoch,
 * origin and frame, and hand over to one shared builder. That builder creates a fresh orbit and
 * then copies over the force-model records one by one, so whatever it does not copy is left out of
 * the result. The starting batch is only read.
 */
#include "morvek/od/fitted_orbit.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "trelline/fatal.hpp"

namespace morvek {

namespace {

trelline::Orbits fitted_orbit_at(const trelline::Orbits& initial, const std::string& orbit_id,
                                 const trelline::Epoch& epoch, const trelline::Origin& origin, trelline::Frame frame,
                                 const trelline::Vector6& state, const trelline::Matrix6& covariance,
                                 const FittedIncrements& increments, std::span<const std::size_t> thrust_groups) {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = epoch;
  c.origin = origin;
  c.elements = state;
  c.frame = frame;
  c.covariance = covariance;

  auto built = trelline::Orbits::from_cartesian_states({orbit_id}, {std::nullopt}, {std::move(c)});
  // One id, one absent object id and one set of coordinates go in, so a failure here is a broken
  // invariant and not bad input.
  if (!built.ok()) throw trelline::FatalError("single orbit construction cannot fail");
  trelline::Orbits out = std::move(built).value();

  if (const auto& ng = initial.non_grav_params(0)) {
    // The copy keeps the remaining constants and the covariances of the starting record; only A1
    // to A3 and DT change.
    trelline::NonGravParams p = *ng;
    p.a1 += increments.marsden[0];
    p.a2 += increments.marsden[1];
    p.a3 += increments.marsden[2];
    // An undeclared DT stays absent, even when the DT increment is nonzero.
    if (p.dt) *p.dt += increments.dt;
    out.set_non_grav_params(0, std::move(p));
  }
  if (const auto& srp = initial.srp_params(0)) out.set_srp_params(0, srp->with_amrat_increment(increments.amrat));
  // The group list is read only when the starting orbit has a thrust record; without one, the
  // thrust increments have no effect.
  if (const auto& thrust = initial.thrust_params(0)) {
    out.set_thrust_params(0, thrust->with_dv_increments(increments.thrust, thrust_groups));
  }
  return out;
}

}  // namespace

trelline::Orbits fitted_orbit(const trelline::Orbits& initial, const std::string& orbit_id,
                              const trelline::Epoch& epoch, const trelline::Vector6& state,
                              const trelline::Matrix6& covariance, const FittedIncrements& increments,
                              std::span<const std::size_t> thrust_groups) {
  if (initial.size() == 0) throw trelline::FatalError("fitted_orbit needs the starting orbit");
  const trelline::Coordinates& start = initial.coordinates(0);
  return fitted_orbit_at(initial, orbit_id, epoch, start.origin, start.frame, state, covariance, increments,
                         thrust_groups);
}

trelline::Orbits fitted_orbit(const trelline::Orbits& initial, const std::string& orbit_id,
                              const trelline::CartesianCoordinates& state, const trelline::Matrix6& covariance,
                              const FittedIncrements& increments, std::span<const std::size_t> thrust_groups) {
  if (initial.size() == 0) throw trelline::FatalError("fitted_orbit needs the starting orbit");
  const trelline::Vector6 s{state.x, state.y, state.z, state.vx, state.vy, state.vz};
  return fitted_orbit_at(initial, orbit_id, state.t, state.origin, state.frame, s, covariance, increments,
                         thrust_groups);
}

}  // namespace morvek
