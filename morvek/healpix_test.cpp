#include "morvek/healpix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kPi = std::numbers::pi;

struct Direction {
  double lon, lat;
};

// Directions uniform on the sphere, then a quarter of them moved to within
// 1e-12 to 1e-1 rad of a pole, where the caps' pixels are smallest in
// longitude and the arithmetic hardest.
std::vector<Direction> directions(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Direction> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i].lon = 2 * kPi * u(rng);
    out[i].lat = std::asin(2 * u(rng) - 1);
    if (i % 4 == 0) out[i].lat = std::copysign(kPi / 2 - std::pow(10.0, -12 + 11 * u(rng)), out[i].lat);
  }
  return out;
}

TEST(Healpix, DirectionsWithoutAPixelAndDepthsOutsideTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double beyond_pole = std::nextafter(kPi / 2, 2.0);
  struct Case {
    int depth;
    double lon, lat;
  };
  for (const Case c : {Case{-1, 0, 0}, Case{30, 0, 0}, Case{5, nan, 0}, Case{5, inf, 0}, Case{5, -inf, 0},
                       Case{5, 0, nan}, Case{5, 0, beyond_pole}, Case{5, 0, -beyond_pole}, Case{5, 0, inf}}) {
    EXPECT_FALSE(ang2pix_nest(c.depth, c.lon, c.lat)) << c.depth << " " << c.lon << " " << c.lat;
  }
  EXPECT_TRUE(ang2pix_nest(0, 0, kPi / 2));
  EXPECT_TRUE(ang2pix_nest(29, 0, -kPi / 2));
}

TEST(Healpix, BaseFacesAtDepthZero) {
  // Faces 0-3 are centred at latitude asin(2/3) and longitude 45 + 90 k
  // degrees, faces 4-7 on the equator at 90 k, faces 8-11 at -asin(2/3).
  const double lat = std::asin(2.0 / 3.0);
  for (int k = 0; k < 4; ++k) {
    const double quarter = k * kPi / 2;
    EXPECT_EQ(ang2pix_nest(0, quarter + kPi / 4, lat), std::uint64_t(k));
    EXPECT_EQ(ang2pix_nest(0, quarter, 0.0), std::uint64_t(4 + k));
    EXPECT_EQ(ang2pix_nest(0, quarter + kPi / 4, -lat), std::uint64_t(8 + k));
    // The caps' quarters reach the poles.
    EXPECT_EQ(ang2pix_nest(0, quarter + 0.1, kPi / 2 - 1e-9), std::uint64_t(k));
    EXPECT_EQ(ang2pix_nest(0, quarter + 0.1, -kPi / 2 + 1e-9), std::uint64_t(8 + k));
  }
}

TEST(Healpix, EachPixelNestsInItsParent) {
  // In the nested scheme the pixel of depth d + 1 holding a direction is one
  // of the four children 4p .. 4p + 3 of its pixel p at depth d, and every
  // index lies below 12 * 4^d.
  for (const Direction& d : directions(20000, 7)) {
    std::uint64_t parent = 0;
    for (int depth = 0; depth <= kHealpixMaxDepth; ++depth) {
      const auto p = ang2pix_nest(depth, d.lon, d.lat);
      ASSERT_TRUE(p);
      ASSERT_LT(*p, std::uint64_t{12} << (2 * depth));
      if (depth > 0) {
        ASSERT_EQ(*p >> 2, parent) << "lon " << d.lon << " lat " << d.lat << " depth " << depth;
      }
      parent = *p;
    }
  }
}

TEST(Healpix, PixelsHoldEqualAreas) {
  // 48,000 directions uniform on the sphere over the 48 pixels of depth 1:
  // 1000 each on average with a binomial sigma of 31; 850 to 1150 (4.8
  // sigma) fails only for unequal areas.
  std::vector<int> counts(48, 0);
  for (const Direction& d : directions(48000 * 4 / 3 + 1, 11)) {
    if (std::abs(d.lat) > 1.5) continue;  // not uniform: moved to a pole
    const auto p = ang2pix_nest(1, d.lon, d.lat);
    ASSERT_TRUE(p);
    ++counts[*p];
  }
  int total = 0;
  for (int c : counts) total += c;
  for (std::size_t p = 0; p < counts.size(); ++p) {
    EXPECT_NEAR(counts[p], total / 48.0, 150) << "pixel " << p;
  }
}

TEST(Healpix, LongitudeIsTakenModuloAFullTurn) {
  for (const Direction& d : directions(2000, 3)) {
    for (const int depth : {0, 8, 20}) {
      const auto p = ang2pix_nest(depth, d.lon, d.lat);
      for (const int turns : {-2, -1, 1, 3}) {
        // A pixel edge within the rounding of the added turns can flip the
        // result; at these depths one is 1e-7 likely.
        EXPECT_EQ(ang2pix_nest(depth, d.lon + turns * 2 * kPi, d.lat), p) << d.lon << " " << turns;
      }
    }
  }
  for (const double lat : {-1.2, -0.3, 0.0, 0.5, 1.4}) {
    EXPECT_EQ(ang2pix_nest(29, 2 * kPi, lat), ang2pix_nest(29, 0.0, lat));
  }
}

}}  // namespace
}  // namespace morvek
