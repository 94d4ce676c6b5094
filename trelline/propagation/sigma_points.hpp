// The sigma-point method: a nominal first-order run of the whole batch,
// which gives every row, event, chain and warning of the result, then, for
// each orbit with a covariance, one run of its 2K+1 node orbits (the cloud)
// to the epochs of the orbit's nominal rows. At every row the spread of the
// cloud replaces the row's covariance, its Marsden extended covariance and
// its wide cross covariance; the states stay the nominal run's.
//
// The cloud statistics weigh every node the same: the mean m, and
// C = sum (x - m)(x - m)^T / (n - 1) over the K estimated dimensions of the
// n = 2K+1 samples (each node's propagated Cartesian state, then its
// parameters, which do not evolve). For a map that is affine in the node,
// C is exactly B P B^T. A row at which some node delivered no state (it
// impacted earlier, stopped, or has no row at that exact epoch) gets no
// uncertainty and one SigmaPointCloudIncomplete warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/propagation/sigma_point_plan.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// Propagates `orbits` to `epochs` by the sigma-point method. Only the
// canonical set is built: n_sigma must be exactly 1.0 and samples_per_plane
// exactly 8 (anything else is refused before any integration).
Result<PropagationResult, PropagationError> propagate_sigma_points(const Orbits& orbits,
                                                                   const std::vector<Epoch>& epochs,
                                                                   const BuiltSystem& system,
                                                                   const PropagationConfig& config, double n_sigma,
                                                                   std::uint64_t samples_per_plane);

// Writes one plan's cloud statistics into the rows of its orbit (input id
// `orbit_id`) in
// `nominal`, tags the orbit's chain SigmaPoint, and appends the plan's
// retained node trajectories to `retained` when `config` asks for them.
// `cloud_stops` says whether the cloud run carried the stop condition (then
// the nodes' impacts are not consulted).
void apply_sigma_point_cloud(const SigmaPointPlan& plan, const std::string& orbit_id,
                             const PropagationResult& cloud, const PropagationConfig& config, bool cloud_stops,
                             PropagationResult& nominal, std::vector<RetainedSamples>& retained);

}  // namespace trelline
