#include "morvek/healpix.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace morvek {

namespace {

// The bits of v spread to the even bit positions: bit k goes to bit 2k.
constexpr std::uint64_t spread_bits(std::uint64_t v) noexcept {
  v &= 0xFFFFFFFFu;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
  v = (v | (v << 2)) & 0x3333333333333333ull;
  v = (v | (v << 1)) & 0x5555555555555555ull;
  return v;
}

}  // namespace

std::optional<std::uint64_t> ang2pix_nest(int depth, double lon, double lat) noexcept {
  constexpr double kHalfPi = std::numbers::pi / 2;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  if (depth < 0 || depth > kHealpixMaxDepth || !std::isfinite(lon) || !(std::abs(lat) <= kHalfPi)) {
    return std::nullopt;
  }
  const std::int64_t nside = std::int64_t{1} << depth;
  const double n = static_cast<double>(nside);

  // Longitude in [0, 2 pi), then in units of a quarter turn, tt in [0, 4).
  double phi = std::fmod(lon, kTwoPi);
  if (phi < 0) phi += kTwoPi;
  double tt = phi * (2 / std::numbers::pi);
  // A longitude a rounding step below a full turn: its quarter-turn count
  // rounds up to 4, the same meridian as 0.
  if (tt >= 4) tt = 0;

  const double z = std::sin(lat);
  std::int64_t face = 0, ix = 0, iy = 0;
  if (std::abs(z) <= 2.0 / 3.0) {
    // Equatorial belt: the pixel's place on the two families of edge lines,
    // jp ascending and jm descending, each counted in units of 1/NSIDE of a
    // face side from longitude 0; both lie in [0, 5 NSIDE).
    const double t1 = n * (0.5 + tt);
    const double t2 = n * z * 0.75;
    const auto jp = static_cast<std::int64_t>(t1 - t2);
    const auto jm = static_cast<std::int64_t>(t1 + t2);
    const std::int64_t ifp = jp >> depth;
    const std::int64_t ifm = jm >> depth;
    // Equal lines: one of the four equatorial faces (ifp 4 is face 4 again,
    // past the full turn); otherwise a polar face, north when jm ran ahead.
    face = ifp == ifm ? (ifp | 4) : (ifp < ifm ? ifp : ifm + 8);
    ix = jm & (nside - 1);
    iy = nside - (jp & (nside - 1)) - 1;
  } else {
    // Polar caps: the quarter turn ntt names the face; the distance from the
    // pole, NSIDE sqrt(3 (1 - |z|)), scales the two edge coordinates.
    // NOTE: 1 - |z| loses every digit near the pole (|z| rounds to 1 within
    // 1e-8 rad of it, where depth 29 still has pixels), so the distance is
    // taken from the colatitude: sqrt(3 (1 - cos c)) = sqrt(6) sin(c / 2).
    const auto ntt = std::min<std::int64_t>(3, static_cast<std::int64_t>(tt));
    const double tp = tt - static_cast<double>(ntt);
    const double colat = kHalfPi - std::abs(lat);
    const double dist = n * (std::numbers::sqrt3 * std::numbers::sqrt2) * std::sin(colat / 2);
    const std::int64_t jp = std::min(nside - 1, static_cast<std::int64_t>(tp * dist));
    const std::int64_t jm = std::min(nside - 1, static_cast<std::int64_t>((1 - tp) * dist));
    if (z > 0) {
      face = ntt;
      ix = nside - jm - 1;
      iy = nside - jp - 1;
    } else {
      face = ntt + 8;
      ix = jp;
      iy = jm;
    }
  }
  return (static_cast<std::uint64_t>(face) << (2 * depth)) | spread_bits(static_cast<std::uint64_t>(ix)) |
         (spread_bits(static_cast<std::uint64_t>(iy)) << 1);
}

}  // namespace morvek
