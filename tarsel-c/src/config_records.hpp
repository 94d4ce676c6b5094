// The C configuration records as engine settings: defaults for zero and
// non-finite fields, validation with the interface's own messages, and the
// rule that an ephemeris configuration leaves its event and diagnostics
// blocks zeroed.
#pragma once

#include <string>

#include "tarsel.h"
#include "trelline/ephemeris.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

trelline::Result<trelline::UncertaintyMethod, std::string> uncertainty_method_from_c(
    const TarselUncertaintyMethod& method);
trelline::Result<trelline::PropagationConfig, std::string> propagation_config_from_c(
    const TarselPropagationConfig& config);
trelline::Result<trelline::EphemerisConfig, std::string> ephemeris_config_from_c(const TarselEphemerisConfig& config);

}  // namespace tarsel::capi
