// The pseudo-random source of the sampling methods: a ChaCha20 key stream
// (the block function of RFC 8439 with 20 rounds, nonce 0, block counter
// from 0) keyed from a 64-bit seed through SplitMix64, or from 32 bytes of
// the operating system's random source when no seed is given.
//
// Normal deviates come from the polar method on uniform doubles of 53 bits,
// with a logarithm built from basic IEEE operations, so one seed gives the
// same deviates bit for bit on every platform and library (the standard
// library's distributions and libm's log differ between implementations).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace trelline {

class SampleGenerator {
 public:
  // The key: four SplitMix64 outputs from `seed`, each stored little-endian.
  static SampleGenerator from_seed(std::uint64_t seed);
  // 32 bytes from getrandom(2); a failing source is an internal failure
  // carrying the system's error text (FatalError).
  static SampleGenerator from_os();

  // The next 64 bits of the key stream (two 32-bit words, low word first).
  std::uint64_t next_u64();
  // Uniform on [0, 1): the top 53 bits of next_u64() times 2^-53.
  double next_unit();

  // The ChaCha20 block of RFC 8439 section 2.3: 16 little-endian words of
  // the state after 20 rounds plus the input state.
  static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                                             const std::array<std::uint32_t, 3>& nonce);

 private:
  friend double normal_deviate(SampleGenerator& g);

  explicit SampleGenerator(const std::array<std::uint32_t, 8>& key) : key_(key) {}
  std::array<std::uint32_t, 8> key_{};
  std::array<std::uint32_t, 16> buffer_{};
  std::uint32_t counter_ = 0;
  unsigned used_ = 16;  // words of buffer_ consumed
  std::optional<double> spare_normal_;  // the second deviate of the last pair
};

// The generator of one sampling run: keyed from `seed`, or from the
// operating system when there is none.
SampleGenerator sample_generator(const std::optional<std::uint64_t>& seed);

// One standard normal deviate by the polar method: a pair (u, v) uniform on
// (-1, 1)^2 (each 2 next_unit() - 1) is redrawn until 0 < s = u^2 + v^2 < 1;
// then u f and v f with f = sqrt(-2 portable_log(s) / s) are two
// deviates, the first returned now and the second on the next call.
double normal_deviate(SampleGenerator& g);

// The natural logarithm of a positive finite x from additions,
// multiplications, divisions and exponent extraction only: bit-identical on
// every IEEE platform; within 2 ulp of the true value.
double portable_log(double x);

}  // namespace trelline
