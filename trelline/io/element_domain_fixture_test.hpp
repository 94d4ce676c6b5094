// What the orbit-file round-trip tests share: random elements folded into
// the domain the readers accept.
#pragma once

#include <cmath>
#include <numbers>

#include "trelline/orbits.hpp"

namespace trelline::io::testing_fixture {

// The readers refuse an element outside its domain (a negative
// eccentricity, an inclination outside [0, π], ...): random elements are
// folded into it, keeping their magnitudes otherwise (NaN and the
// infinities stay unchecked).
inline void fold_into_domain(Coordinates& c) {
  auto& e = c.elements;
  switch (c.representation) {
    case Representation::Cartesian: return;
    case Representation::Spherical: e[2] = std::fmod(e[2], std::numbers::pi / 2); return;
    case Representation::Keplerian:
    case Representation::Cometary:
      e[1] = std::fabs(e[1]);
      if (c.representation == Representation::Cometary || e[1] < 1.0) e[0] = std::fabs(e[0]);
      if (e[0] == 0.0) e[0] = 1.0;
      e[2] = std::fmod(std::fabs(e[2]), std::numbers::pi);
      return;
  }
}

}  // namespace trelline::io::testing_fixture
