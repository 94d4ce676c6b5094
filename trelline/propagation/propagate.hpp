// The engine's one door for propagating a batch of orbits with their
// uncertainty: a request that does not fit the built system it runs on, or
// asks for diagnostics or retained samples its method cannot give, is
// refused before anything is integrated; otherwise the method's driver runs.
#pragma once

#include <vector>

#include "trelline/errors.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// Refusals in order: a stale system, a frame, tier or divisor other than
// the system's, a diagnostic the method does not produce, sample retention
// the method cannot honour, then diagnostics on the third-order path.
Result<PropagationResult, PropagationError> propagate(const BuiltSystem& system, const Orbits& orbits,
                                                      const std::vector<Epoch>& epochs,
                                                      const PropagationConfig& config);

// The checks of diagnostics and sample retention against the method, the
// first refusal or nothing.
std::optional<PropagationError> check_method_request(const PropagationConfig& config);

}  // namespace trelline
