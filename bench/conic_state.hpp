// Heliocentric conics the benchmarks start from, with nothing of the engine
// in them, so that a program linked against libtarsel alone (the start-up
// benchmark's child) starts from the same states as the engine benchmarks.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace tarsel::bench {

// Ecliptic elements: a (au), e, and angles in radians.
struct ConicElements {
  double a = 0, e = 0, inc = 0, node = 0, argp = 0, mean = 0;
};

// The heliocentric state (au, au/day) on ICRF (equatorial) axes of a conic
// about the Sun given by ecliptic elements.
inline std::array<double, 6> conic_heliocentric_state(const ConicElements& k) {
  constexpr double kMuSun = 0.00029591220828411956;
  const double a = k.a, e = k.e;
  double ecc = k.mean;
  for (int i = 0; i < 50; ++i) ecc -= (ecc - e * std::sin(ecc) - k.mean) / (1.0 - e * std::cos(ecc));
  const double n = std::sqrt(kMuSun / (a * a * a));
  const double px = a * (std::cos(ecc) - e), py = a * std::sqrt(1 - e * e) * std::sin(ecc);
  const double rr = a * (1 - e * std::cos(ecc));
  const double vx = -a * a * n / rr * std::sin(ecc), vy = a * a * n / rr * std::sqrt(1 - e * e) * std::cos(ecc);
  const double cO = std::cos(k.node), sO = std::sin(k.node), cw = std::cos(k.argp), sw = std::sin(k.argp);
  const double ci = std::cos(k.inc), si = std::sin(k.inc);
  const double P[3] = {cO * cw - sO * sw * ci, sO * cw + cO * sw * ci, sw * si};
  const double Q[3] = {-cO * sw - sO * cw * ci, -sO * sw + cO * cw * ci, cw * si};
  const double ce = 0.9174820620691818, se = 0.39777715593191365;  // ecliptic to equatorial
  auto eq = [&](double x, double y, double z) { return std::array<double, 3>{x, ce * y - se * z, se * y + ce * z}; };
  const auto r = eq(px * P[0] + py * Q[0], px * P[1] + py * Q[1], px * P[2] + py * Q[2]);
  const auto v = eq(vx * P[0] + vy * Q[0], vx * P[1] + vy * Q[1], vx * P[2] + vy * Q[2]);
  return {r[0], r[1], r[2], v[0], v[1], v[2]};
}

// Orbit k of the main-belt grid the batch benchmarks propagate: a from 2.2
// to 3.2 au, e from 0.02 to 0.22, i up to 18 deg, the angles spread by
// irrational steps.
inline ConicElements belt_elements(std::size_t k) {
  const double f = static_cast<double>(k);
  const double deg = std::numbers::pi / 180.0, golden = 0.6180339887498949;
  ConicElements c;
  c.a = 2.2 + 1.0 * std::fmod(f * golden, 1.0);
  c.e = 0.02 + 0.2 * std::fmod(f * golden * golden, 1.0);
  c.inc = 18.0 * deg * std::fmod(f * 0.7548776662466927, 1.0);
  c.node = 2 * std::numbers::pi * std::fmod(f * 0.5698402909980532, 1.0);
  c.argp = 2 * std::numbers::pi * std::fmod(f * 0.4301597090019468, 1.0);
  c.mean = 2 * std::numbers::pi * std::fmod(f * 0.3819660112501051, 1.0);
  return c;
}

}  // namespace tarsel::bench
