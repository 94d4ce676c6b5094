// The nested HEALPix pixel index of a direction on the sphere (Gorski et al.
// 2005, ApJ 622, 759, section 4 and appendix): the sphere is cut into 12 base
// faces, each split into NSIDE x NSIDE pixels of equal area, NSIDE = 2^depth;
// in the nested scheme pixel p of depth d holds pixels 4p..4p+3 of depth
// d + 1. The star-catalogue debiasing table is tabulated on these pixels.
#pragma once

#include <cstdint>
#include <optional>

namespace morvek {

// Depths 0 to 29: NSIDE up to 2^29, so that every index (below 12 * 4^29)
// fits in 64 bits and the ring coordinates (below 5 * 2^29) in the integer
// part of a double without loss.
inline constexpr int kHealpixMaxDepth = 29;

// The nested index (0 to 12 * 4^depth - 1) of the pixel holding the direction
// of longitude `lon` and latitude `lat` (radians; any finite longitude, taken
// modulo 2 pi). Nothing for a depth outside 0..29, a longitude that is not
// finite or a latitude outside [-pi/2, pi/2] (NaN included): such a direction
// has no pixel.
std::optional<std::uint64_t> ang2pix_nest(int depth, double lon, double lat) noexcept;

}  // namespace morvek
