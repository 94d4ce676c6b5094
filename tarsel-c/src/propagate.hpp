// The propagation runner over a context: a force model built for the call
// from the context's data, the way every context-driven propagation export
// runs the engine.
#pragma once

#include <vector>

#include "tarsel.h"
#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace tarsel::capi {

// Builds the system with the configuration's tier and frame, gives it the
// configuration's encounter divisor (so the engine's divisor check passes
// on this road) and propagates. A failure of either step is a Propagation
// engine error carrying the propagation error's text.
trelline::Result<trelline::PropagationResult, trelline::EngineError> propagate_with_context(
    const TarselContext& context, const trelline::Orbits& orbits, const std::vector<trelline::Epoch>& epochs,
    const trelline::PropagationConfig& config);

}  // namespace tarsel::capi
