// The force-model context of one propagation built from a configuration.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "trelline/coordinates/origin.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline {

// A fresh context whose excluded bodies start as the configuration's
// excluded perturbers, so that every propagation built from a configuration
// (the batch's orbits, the fit's trajectories and directional evaluations)
// takes them out of the force model alike. The list is copied once here,
// never per step; the overlap policy may append to it later.
inline PropagationContext context_for_propagation(std::shared_ptr<const DynamicalSystem> system,
                                                  std::span<const Origin> excluded_perturbers) {
  PropagationContext context = PropagationContext::from_system(std::move(system));
  context.excluded_bodies.assign(excluded_perturbers.begin(), excluded_perturbers.end());
  return context;
}

}  // namespace trelline
