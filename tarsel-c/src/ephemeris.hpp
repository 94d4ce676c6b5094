// Optical ephemerides for the C interface: observer rows in, the engine's
// result out as library-allocated rows, sensitivities and warnings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarsel.h"
#include "trelline/ephemeris_result.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

// Observer rows as engine observers. Only frame 0 about origin 0 is taken,
// the fourth code byte must be NUL and the code UTF-8 once NULs are read as
// blanks; a negative night is none.
trelline::Result<std::vector<trelline::Observer>, std::string> observers_from_c(const TarselObserverState* rows,
                                                                               std::size_t count);

// The result as C records into `out` (written only on success); returns the
// status and stores the message of a failure. `orbits` names each orbit's
// frame and centre for its sensitivity rows.
std::int32_t ephemeris_result_to_c(const trelline::EphemerisResult& result, const trelline::Orbits& orbits,
                                   TarselEphemerisResult& out);

// Frees everything a conversion allocated (also a partly filled record) and
// zeroes the record.
void release_ephemeris_result(TarselEphemerisResult& result) noexcept;

}  // namespace tarsel::capi
