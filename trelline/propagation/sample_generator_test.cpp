#include "trelline/propagation/sample_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

TEST(SampleGenerator, BlockMatchesTheCipherTestVector) {
  // Key bytes 00..1f, block counter 1, nonce bytes 00 00 00 09 00 00 00 4a
  // 00 00 00 00, all as little-endian words.
  const std::array<std::uint32_t, 8> key{0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                                         0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu};
  const std::array<std::uint32_t, 3> nonce{0x09000000u, 0x4a000000u, 0x00000000u};
  const std::array<std::uint32_t, 16> expected{0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u,
                                               0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
                                               0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                               0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  EXPECT_EQ(SampleGenerator::block(key, 1, nonce), expected);
}

TEST(SampleGenerator, KeyStreamIsTheBlocksOfTheSeededKeyInOrder) {
  // SplitMix64 from seed 0: its first output is the published
  // 0xe220a8397b1dcdaf; the key holds four outputs, low word first.
  std::uint64_t state = 0;
  std::array<std::uint32_t, 8> key{};
  for (std::size_t i = 0; i < 4; ++i) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    if (i == 0) {
      EXPECT_EQ(z, 0xe220a8397b1dcdafULL);
    }
    key[2 * i] = static_cast<std::uint32_t>(z);
    key[2 * i + 1] = static_cast<std::uint32_t>(z >> 32);
  }
  SampleGenerator g = SampleGenerator::from_seed(0);
  // Three blocks: the stream crosses two block boundaries.
  for (std::uint32_t counter = 0; counter < 3; ++counter) {
    const auto b = SampleGenerator::block(key, counter, {0, 0, 0});
    for (std::size_t w = 0; w < 16; w += 2) {
      EXPECT_EQ(g.next_u64(), static_cast<std::uint64_t>(b[w]) | (static_cast<std::uint64_t>(b[w + 1]) << 32))
          << "block " << counter << " word " << w;
    }
  }
}

TEST(SampleGenerator, UnitIsTheTop53BitsScaled) {
  SampleGenerator a = SampleGenerator::from_seed(7);
  SampleGenerator b = SampleGenerator::from_seed(7);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.next_unit();
    EXPECT_EQ(u, static_cast<double>(b.next_u64() >> 11) * 0x1p-53);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(SampleGenerator, SeedFortyTwoDeviatesArePinned) {
  // These values pin the sequence across platforms and standard libraries:
  // the key stream, the polar method and portable_log are exact IEEE
  // operations, so any change here is a change of the sampled ensembles.
  const std::array<double, 8> pinned{-0x1.1f1bcacab52f6p+0, 0x1.add92b959e16ap-2,  0x1.f1b26480c82e1p-3,
                                     -0x1.882d197a4abacp-4, 0x1.f26c40118fcbdp-1,  -0x1.f83996c06066ap-4,
                                     0x1.6b8bd99e34507p-1,  0x1.540b81527a4fcp+0};
  SampleGenerator g = SampleGenerator::from_seed(42);
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    const double z = normal_deviate(g);
    EXPECT_EQ(z, pinned[i]) << "deviate " << i;
  }
}

TEST(SampleGenerator, SameSeedSameSequenceAndOsKeysDiffer) {
  SampleGenerator a = sample_generator(std::uint64_t{123456789});
  SampleGenerator b = sample_generator(std::uint64_t{123456789});
  SampleGenerator c = sample_generator(std::uint64_t{123456790});
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    const double za = normal_deviate(a);
    EXPECT_EQ(za, normal_deviate(b));
    differs = differs || za != normal_deviate(c);
  }
  EXPECT_TRUE(differs);
  // Two keys from the operating system agree in their first 64 bits with
  // probability 2^-64.
  SampleGenerator x = sample_generator(std::nullopt);
  SampleGenerator y = SampleGenerator::from_os();
  EXPECT_NE(x.next_u64(), y.next_u64());
}

TEST(SampleGenerator, DeviatesAreStandardNormal) {
  constexpr std::size_t n = 1000000;
  // Bin edges -3.6, -3.2, ..., 3.6 (19 edges, 20 bins with the two tails):
  // the tails still expect about 159 counts, well above the 5 the
  // chi-squared approximation wants, and the inner bins resolve the shape.
  constexpr int bins = 20;
  std::array<double, bins - 1> edges{};
  for (int i = 0; i < bins - 1; ++i) edges[i] = -3.6 + 0.4 * i;
  std::array<double, bins> expected{};
  for (int i = 0; i < bins; ++i) {
    const double lo = i == 0 ? 1.0 : 0.5 * std::erfc(edges[i - 1] / std::sqrt(2.0));  // P(Z > lo)
    const double hi = i == bins - 1 ? 0.0 : 0.5 * std::erfc(edges[i] / std::sqrt(2.0));
    expected[i] = (lo - hi) * static_cast<double>(n);
  }
  std::array<double, bins> counts{};
  SampleGenerator g = SampleGenerator::from_seed(2026);
  double sum = 0.0, sum2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = normal_deviate(g);
    sum += z;
    sum2 += z * z;
    int b = 0;
    while (b < bins - 1 && z >= edges[b]) ++b;
    counts[b] += 1.0;
  }
  const double dn = static_cast<double>(n);
  const double mean = sum / dn;
  const double var = sum2 / dn - mean * mean;
  // Five standard errors: sd(mean) = 1/sqrt(n), sd(variance) = sqrt(2/n).
  EXPECT_LT(std::fabs(mean), 5.0 / std::sqrt(dn));
  EXPECT_LT(std::fabs(var - 1.0), 5.0 * std::sqrt(2.0 / dn));
  double chi2 = 0.0;
  for (int i = 0; i < bins; ++i) chi2 += (counts[i] - expected[i]) * (counts[i] - expected[i]) / expected[i];
  // 43.82 is the 0.999 quantile of chi-squared with 19 degrees of freedom:
  // the seed is fixed, so this is a one-time draw that a correct generator
  // passes with probability 0.999, while a wrong logarithm or a biased
  // uniform at this n moves the statistic by hundreds.
  EXPECT_LT(chi2, 43.82);
}

double ulps_apart(double a, double b) {
  if (a == b) return 0.0;
  const double ulp = std::nextafter(std::fabs(b), std::numeric_limits<double>::infinity()) - std::fabs(b);
  return std::fabs(a - b) / ulp;
}

TEST(PortableLog, AgreesWithTheLibraryLogarithm) {
  EXPECT_EQ(portable_log(1.0), 0.0);
  std::vector<double> xs{0.5, 2.0, 0.7071067811865476, 1.4142135623730951, 1.0 + 0x1p-52, 1.0 - 0x1p-53,
                         std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::max(), 1e-300, 3e-320, 10.0, 1e300};
  SampleGenerator g = SampleGenerator::from_seed(5);
  for (int i = 0; i < 200000; ++i) {
    xs.push_back(g.next_unit());                              // where the polar method uses it
    xs.push_back(1.0 + (g.next_unit() - 0.5) * 1e-3);         // near 1, where the result is small
    xs.push_back(std::ldexp(0.5 + 0.5 * g.next_unit(), static_cast<int>(g.next_u64() % 2100) - 1070));
  }
  double worst = 0.0;
  double worst_x = 0.0;
  for (double x : xs) {
    const double d = ulps_apart(portable_log(x), std::log(x));
    if (d > worst) {
      worst = d;
      worst_x = x;
    }
  }
  // 2 ulp: the series is accurate to far below an ulp, and the few
  // roundings of the reduction and the final sums add at most about one ulp
  // beside the library's own (nearly correctly rounded) result.
  EXPECT_LE(worst, 2.0) << "at x = " << worst_x;
}

}}  // namespace
}  // namespace trelline
