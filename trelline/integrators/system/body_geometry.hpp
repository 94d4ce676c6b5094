// The encounter geometry the event detectors read, flattened from the
// force model's perturber tree.
#pragma once

#include <vector>

#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline {

struct PerturberNode;

// Appends the descriptor of `node`, then those of its satellites, depth
// first. The encounter zone is 0.387 au for an infinite Hill radius (the
// Sun), min(3 h, 0.5) au for a positive one, 0.01 au otherwise (zero,
// negative or NaN); radii from the mean-radius table, the ellipsoid for
// the Earth and Mars, the atmosphere flag for the Earth.
void flatten_body_event_geometry(const PerturberNode& node, std::vector<BodyDescriptor>& out);

}  // namespace trelline
