// Body states from the ephemeris store in the engine's units: the state of one
// NAIF body relative to another, in au and au/day, in ICRF or the ecliptic of
// J2000. Callers check beforehand that the segments they need are loaded, so
// a failure here is a programming error.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "trelline/coordinates/mod.hpp"
#include "trelline/development_ephemeris/spk.hpp"

namespace trelline {

// x, y, z (au), vx, vy, vz (au/day).
using BodyState = std::array<double, 6>;

// The state of `target` relative to `center` at mjd_tdb in the frame of
// `frame_code` (0 ICRF, 1 EclipticJ2000). Throws FatalError naming both
// bodies, the epoch and the cause when the set cannot place the body or the
// frame has no constant rotation.
BodyState body_state(const SPKSet& spk, std::int32_t target, std::int32_t center, std::uint8_t frame_code,
                     double mjd_tdb);

// Builds and throws the fatal error of a state that cannot be placed.
[[noreturn]] void body_state_failure(std::int32_t target, std::int32_t center, double mjd_tdb,
                                     const std::string& cause);

}  // namespace trelline
