// The per-orbit entry: one orbit of a batch carried from its epoch to the
// requested epochs under one uncertainty method.
//
// In a fixed order it converts the orbit into the Cartesian integration
// state at the barycentre, checks that the orbit's covariance pieces fit
// together and builds the joint covariance of state and solved parameters
// when one is needed, handles an orbit sitting on a perturber of the force
// model, splits the epochs into a forward and a backward leg, and hands the
// orbit to exactly one pipeline (see dispatch.hpp). The record is then cut
// at a fired stop condition and every row gets the kind its covariance was
// resolved with. The first failure ends the call with its error and nothing
// else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/errors.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"

namespace trelline {

// `targets` are MJD TDB. The context is the orbit's own: its force
// parameters (non-gravitational, radiation pressure, thrust, the carrier of
// wide cross covariances) are read, and an ephemeris overlap handled by
// exclusion adds the body to its excluded bodies. `gm` serves the element
// conversions.
Result<OrbitPropagation, PropagationError> propagate_orbit(const std::string& orbit_id,
                                                           const std::optional<std::string>& object_id,
                                                           const Coordinates& coordinates,
                                                           const std::vector<double>& targets,
                                                           PropagationContext& context, const GmTable& gm,
                                                           const PropagationConfig& config);

}  // namespace trelline
