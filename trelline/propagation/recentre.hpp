// A state relative to a body made barycentric: the body's barycentric state
// from the ephemeris is added and the origin becomes the barycentre.
#pragma once

#include "trelline/coordinates/mod.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/orbits.hpp"

namespace trelline {

// `state` is relative to `origin` (a body with a NAIF identifier; an
// observatory is refused with naif_id's fatal text). A body the ephemeris
// cannot place stops the request (FatalError).
CartesianCoordinates barycentric_from(const CartesianCoordinates& state, const Origin& origin, const SPKSet& spk);

}  // namespace trelline
