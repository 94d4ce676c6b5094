// The propagation runner over a context: a force model built for the call
// from the context's data, the way every context-driven propagation export
// runs the engine.
#pragma once

#include <string>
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

// The warnings of a propagation that say its numbers are weaker than they
// look (Monte Carlo samples whose runs failed, steps kept at the step floor
// over tolerance), one line each: "propagation warning: " and the warning's
// diagnostic form, lines joined by a line feed; empty when there is none.
// Appends to `text`.
void append_result_warnings(const std::vector<trelline::PropagationWarning>& warnings, std::string& text);

// A call that succeeds leaves the last-error slot alone, unless its result
// carries such warnings: then they replace the slot's message, in a new
// allocation, so that a caller who kept the pointer tarsel_last_error gave
// before the call sees a different one after it.
void store_result_warnings(const std::string& text) noexcept;

}  // namespace tarsel::capi
