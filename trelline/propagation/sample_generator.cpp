// The seeded key stream and its normal deviates. Everything here is integer
// arithmetic or a fixed sequence of IEEE double operations, so one seed
// yields the same deviates on every platform.
#include "trelline/propagation/sample_generator.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

std::uint64_t splitmix64(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::array<std::uint32_t, 16> SampleGenerator::block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                                                     const std::array<std::uint32_t, 3>& nonce) {
  // "expand 32-byte k" as four little-endian words.
  std::array<std::uint32_t, 16> input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = counter;
  for (std::size_t i = 0; i < 3; ++i) input[13 + i] = nonce[i];
  std::array<std::uint32_t, 16> s = input;
  for (int round = 0; round < 10; ++round) {  // ten double rounds: columns, then diagonals
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) s[i] += input[i];
  return s;
}

SampleGenerator SampleGenerator::from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t z = splitmix64(state);
    key[2 * i] = static_cast<std::uint32_t>(z);
    key[2 * i + 1] = static_cast<std::uint32_t>(z >> 32);
  }
  return SampleGenerator(key);
}

SampleGenerator SampleGenerator::from_os() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      throw FatalError(text::format("the operating system's random source failed: {}", std::strerror(e)));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::array<std::uint32_t, 8> key{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) key[i] |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
  }
  return SampleGenerator(key);
}

std::uint64_t SampleGenerator::next_u64() {
  std::uint32_t words[2];
  for (std::uint32_t& w : words) {
    if (used_ == 16) {
      buffer_ = block(key_, counter_, {0, 0, 0});
      ++counter_;
      used_ = 0;
    }
    w = buffer_[used_++];
  }
  return static_cast<std::uint64_t>(words[0]) | (static_cast<std::uint64_t>(words[1]) << 32);
}

double SampleGenerator::next_unit() {
  return static_cast<double>(next_u64() >> 11) * 0x1p-53;
}

SampleGenerator sample_generator(const std::optional<std::uint64_t>& seed) {
  return seed ? SampleGenerator::from_seed(*seed) : SampleGenerator::from_os();
}

double normal_deviate(SampleGenerator& g) {
  if (g.spare_normal_) {
    const double z = *g.spare_normal_;
    g.spare_normal_.reset();
    return z;
  }
  for (;;) {
    const double u = 2.0 * g.next_unit() - 1.0;
    const double v = 2.0 * g.next_unit() - 1.0;
    const double s = u * u + v * v;
    if (!(s > 0.0 && s < 1.0)) continue;
    const double f = std::sqrt(-2.0 * portable_log(s) / s);
    g.spare_normal_ = v * f;
    return u * f;
  }
}

double portable_log(double x) {
  // x = m 2^e with m in [sqrt(1/2), sqrt(2)); log x = e ln2 + 2 atanh(f),
  // f = (m - 1) / (m + 1), |f| <= 0.1716, and 2 atanh(f) = 2f + f^3 R(f^2)
  // with the Taylor series 2 f^(2k+1) / (2k+1) summed to k = 12: the first
  // term left out is below 0.1716^26 / 27 ~ 1e-21 relative to 2f, far under
  // half an ulp.
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  int e = static_cast<int>((bits >> 52) & 0x7ff);
  if (e == 0) {  // subnormal: scale into the normal range first
    bits = std::bit_cast<std::uint64_t>(x * 0x1p54);
    e = static_cast<int>((bits >> 52) & 0x7ff) - 54;
  }
  e -= 1022;  // m in [0.5, 1)
  double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3fe0000000000000ULL);
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    e -= 1;
  }
  // Exact when m is in [0.5, 2]: m - 1 is computed without rounding (Sterbenz).
  const double num = m - 1.0;
  const double f = num / (m + 1.0);
  const double w = f * f;
  double r = 2.0 / 25.0;
  for (int k = 11; k >= 1; --k) r = r * w + 2.0 / static_cast<double>(2 * k + 1);
  // ln2 split so that e * kLn2Hi is exact for |e| < 2^11.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 0x3fe62e42fee00000
  constexpr double kLn2Lo = 1.90821492927058770002e-10;  // 0x3dea39ef35793c76
  const double de = static_cast<double>(e);
  // log(m) = 2f + f w R = num - (num - 2f) + f w R; 2f = num - f num keeps
  // the leading term free of the division's rounding at the first order.
  const double hfsq = f * num;  // num - 2f = f (m + 1) - 2f = f num
  return de * kLn2Hi + ((num - hfsq) + (f * w * r + de * kLn2Lo));
}

}  // namespace trelline
