// Whether a fitted orbit is bound to the Earth: inside three Hill radii of it
// with negative geocentric two-body energy. The retry ladder keeps a
// geocentric outcome only for such orbits.
#pragma once

#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// Capture radius of the test, in Hill radii of the Earth.
inline constexpr double kEarthBoundHillRadii = 3.0;

// False for a non-Cartesian orbit and whenever a state or GM it needs cannot
// be had (never an error). The Hill radius is D * cbrt(GM_Earth / (3 GM_Sun))
// with D the Earth-Sun distance at the orbit's epoch.
bool is_earth_bound(const trelline::Coordinates& orbit, const trelline::SPKSet& spk, const trelline::GmTable& gm);

}  // namespace morvek
