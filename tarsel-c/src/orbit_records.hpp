// Conversions between the C orbit and state records and the engine's
// coordinate and orbit values. Angles cross the boundary in degrees; the
// engine works in radians, and each conversion that hands elements to the
// engine's element conversions says which unit it leaves them in.
#pragma once

#include <cstdint>
#include <optional>

#include "tarsel.h"
#include "trelline/coordinates/mod.hpp"
#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

// The origin of a NAIF id a C record may carry: 0, 10, 199, 299, 399, 301,
// 4..9, or an asteroid 2000001..2999999. Empty for anything else.
std::optional<trelline::Origin> origin_from_naif(std::int32_t id);

// A C state as engine coordinates: epoch on TDB, elements and covariance
// copied unchanged (angles stay in degrees), no extended covariance. Unknown
// frame, origin or representation codes are InvalidArgument errors, checked
// in that order.
trelline::Result<trelline::Coordinates, trelline::EngineError> state_from_c(const TarselState& state);
// The same into `out`, which is left untouched on failure: a batch converts
// its rows through one value instead of a copy out of a Result per row.
std::optional<trelline::EngineError> state_from_c(const TarselState& state, trelline::Coordinates& out);

// Engine coordinates as a C state: epoch as MJD TDB, elements and covariance
// copied unchanged, non_grav_cross left zero. An observatory origin, which
// has no NAIF id, is an InvalidArgument error.
trelline::Result<TarselState, trelline::EngineError> state_to_c(const trelline::Coordinates& coords);
// The same into `out`, which is left untouched on failure.
std::optional<trelline::EngineError> state_to_c(const trelline::Coordinates& coords, TarselState& out);

}  // namespace tarsel::capi
