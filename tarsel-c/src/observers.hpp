// Observer states for the C interface: located by code, moved to the
// requested origin and frame, and the observer errors mapped to the
// interface's statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarsel.h"
#include "trelline/ephemeris_data.hpp"
#include "trelline/errors.hpp"
#include "trelline/observers/observer_error.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

// Stores an observer error as the last error and returns its status:
// missing data (Earth orientation, the code list, a kernel) is -2 with
// "Data unavailable: " in front, except an Earth-orientation coverage
// failure, which keeps its own message; the rest is the caller's (-1,
// "Invalid argument: ").
std::int32_t report_observer_error(const trelline::ObserverError& e);

// The rows of every code at every epoch, code-major, into `rows` (room for
// codes x epochs). `frame_code` is 0..3 and `origin` a known NAIF origin.
std::optional<trelline::ObserverError> observer_states_for_codes(const trelline::EphemerisData& data,
                                                                 const std::vector<std::string>& codes,
                                                                 const double* epochs_mjd_tdb, size_t n_epochs,
                                                                 int32_t frame_code, const trelline::Origin& origin,
                                                                 TarselObserverState* rows);

}  // namespace tarsel::capi
