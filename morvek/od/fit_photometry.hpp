// The photometric fit at the end of an orbit fit: the observing geometry of
// every observation that takes part, from the fitted orbit by one ephemeris
// pass, then the photometric model ladder; its result goes into the fit
// result and onto the fitted orbit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "morvek/fit_observation.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// PhotometricFit carrying NonFiniteInput for `obs_id`: row `row` of the
// geometry pass lacks `column`.
OdError ephemeris_row_missing_column(const std::string& obs_id, std::size_t row, const std::string& column);

// Runs the photometric fit for `result` (its residual rows and fitted
// orbit), with `input_photometry` the photometry column of the orbit the fit
// started from (its first entry, when present, gives the current
// parameters), one observer per observation. Does nothing without a
// photometry block in `config`. On failure `result` is unchanged.
trelline::Result<trelline::Unit, OdError> fit_photometry(
    ODResult& result, std::span<const std::optional<trelline::PhotometricParams>> input_photometry,
    std::span<const FitObservation> observations, std::span<const trelline::Observer> observers,
    const trelline::EphemerisData& data, const ODConfig& config);

}  // namespace morvek
