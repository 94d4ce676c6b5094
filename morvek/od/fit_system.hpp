// The force model that a context shares with the fits started through it.
// Repeated requests on one context (refine and evaluate calls, the objects of
// one determination batch) build it once; the fits find it in the
// configuration they are handed.
#pragma once

#include "morvek/od_config.hpp"
#include "trelline/ephemeris_data.hpp"

namespace morvek {

// A copy of `config` whose prebuilt-system slot holds the context's fit
// system for the configuration's propagation settings (tier, the fixed
// ecliptic frame and divisor). A configuration that already carries a system
// comes back with that same system and the context's cache is not touched,
// not even locked. When building fails the copy carries no system and the
// fit builds its own later; no error is reported here.
ODConfig cached_fit_system(const ODConfig& config, const trelline::Context& context);

}  // namespace morvek
