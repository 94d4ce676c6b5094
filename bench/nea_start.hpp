// The near-Earth asteroid the propagation benchmarks run: a heliocentric
// conic (a = 0.92 au, e = 0.19, i = 6 deg) at mean anomaly 1 rad, its
// ecliptic elements turned to equatorial axes, plus the Sun's state from
// the fixture ephemeris, so every benchmark times the same trajectory.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <utility>

#include "bench/conic_state.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"

namespace tarsel::bench {

// The barycentric ICRF state (au, au/day) at t (MJD TDB) of a heliocentric
// conic given by ecliptic elements (angles in radians), plus the Sun's state
// from the fixture ephemeris.
inline std::array<double, 6> conic_barycentric_state(double t, double a, double e, double inc, double node,
                                                     double argp, double mean) {
  const std::array<double, 6> h = conic_heliocentric_state({a, e, inc, node, argp, mean});
  const trelline::BodyState sun =
      trelline::body_state(*tarsel::testing::fixture_context().ephemeris().spk, 10, 0, 0, t);
  return {h[0] + sun[0], h[1] + sun[1], h[2] + sun[2], h[3] + sun[3], h[4] + sun[4], h[5] + sun[5]};
}

// Barycentric ICRF position (au) and velocity (au/day) at t (MJD TDB).
inline std::array<double, 6> nea_barycentric_state(double t) {
  return conic_barycentric_state(t, 0.92, 0.19, 6.0 * std::numbers::pi / 180.0, 1.2, 0.6, 1.0);
}

// Barycentric ICRF Cartesian coordinates of a state at t, without a
// covariance.
inline trelline::Coordinates barycentric_coordinates(double t, const std::array<double, 6>& x) {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = trelline::Epoch::from_mjd_tdb(t);
  c.origin = trelline::Origin::ssb();
  c.frame = trelline::Frame::ICRF;
  for (int k = 0; k < 6; ++k) c.elements[k] = x[k];
  return c;
}

// The same state as barycentric ICRF Cartesian coordinates at t, without a
// covariance.
inline trelline::Coordinates nea_coordinates(double t) { return barycentric_coordinates(t, nea_barycentric_state(t)); }

// The Basic-tier built system of the fixture data directory, built once.
inline const trelline::BuiltSystem& basic_built() {
  static const trelline::BuiltSystem b = [] {
    auto r = trelline::BuiltSystem::from_context(tarsel::testing::fixture_context(), trelline::ForceModelTier::Basic,
                                                 trelline::Frame::ICRF);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::exit(1);
    }
    return std::move(r).value();
  }();
  return b;
}

// Its dynamical system.
inline const std::shared_ptr<const trelline::DynamicalSystem>& basic() {
  static const auto s = basic_built().system_share();
  return s;
}

}  // namespace tarsel::bench
