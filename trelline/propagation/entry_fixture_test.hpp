// The fixture the per-orbit entry's tests share: the Basic-tier system of
// the DE405 excerpt in tests/data, barycentric ICRF coordinates from a
// state, and a main-belt-like orbit far from every planet.
#pragma once

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/propagation/result.hpp"

namespace trelline::testing_fixture {

using State = std::array<double, 6>;

inline std::shared_ptr<const DynamicalSystem> basic_system() {
  static const std::shared_ptr<const DynamicalSystem> sys = [] {
    auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
    if (!b.ok()) throw std::runtime_error("the fixture system does not build");
    return b->system_share();
  }();
  return sys;
}

inline Coordinates barycentric(double t, const State& s) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(t);
  c.origin = Origin::ssb();
  for (int k = 0; k < 6; ++k) c.elements[k] = s[k];
  c.frame = Frame::ICRF;
  return c;
}

inline State state_of(const StateRow& row) {
  const CartesianCoordinates& c = row.coordinates;
  return {c.x, c.y, c.z, c.vx, c.vy, c.vz};
}

inline std::vector<double> row_epochs(const OrbitPropagation& p) {
  std::vector<double> e;
  for (const StateRow& r : p.results) e.push_back(r.mjd_tdb());
  return e;
}

// A main-belt-like orbit far from every planet, inside the excerpt.
constexpr double kT0 = 53000.0;  // MJD TDB
constexpr State kBelt{2.1, -1.4, 0.3, 0.005, 0.009, 0.001};

}  // namespace trelline::testing_fixture
