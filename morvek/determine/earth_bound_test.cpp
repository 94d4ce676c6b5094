#include "morvek/determine/earth_bound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testsupport/test_data.hpp"
#include "trelline/coordinates/origin.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kT = 54000.0;  // MJD TDB, inside the DE405 excerpt

struct Geometry {
  trelline::State6 earth_helio;  // au, au/day, ICRF
  double hill;                   // au
  double gm_earth;               // au^3/day^2
};

// The Earth's heliocentric state read straight from the kernel (km, km/s)
// and the Hill radius in closed form.
Geometry geometry() {
  const auto s = tarsel::testing::de405().relative_state(399, 10, kT).value();
  const double k = trelline::kAuKm;
  Geometry g{{s.x / k, s.y / k, s.z / k, s.vx / k * 86400.0, s.vy / k * 86400.0, s.vz / k * 86400.0}, 0.0, 0.0};
  g.gm_earth = tarsel::testing::de440_gm().gm_au3_day2(399).value();
  const double gm_sun = tarsel::testing::de440_gm().gm_au3_day2(10).value();
  const double d = std::hypot(g.earth_helio[0], g.earth_helio[1], g.earth_helio[2]);
  g.hill = d * std::cbrt(g.gm_earth / (3.0 * gm_sun));
  return g;
}

// A state at geocentric distance r along a fixed direction, moving at speed
// v across it, given relative to `origin` in `frame`.
trelline::Coordinates at(double r, double v, trelline::Origin origin, trelline::Frame frame) {
  const double u[3] = {0.6, -0.48, 0.64};  // unit vector
  const double w[3] = {0.8, 0.36, -0.48};  // unit, orthogonal to u
  trelline::State6 s = {r * u[0], r * u[1], r * u[2], v * w[0], v * w[1], v * w[2]};
  if (origin == trelline::Origin::sun()) {
    const Geometry g = geometry();
    for (int i = 0; i < 6; ++i) s[i] += g.earth_helio[i];
  }
  if (frame == trelline::Frame::EclipticJ2000) trelline::rotate_icrf_to_ecliptic(s);
  trelline::Coordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(kT);
  c.origin = origin;
  c.frame = frame;
  c.elements = {s[0], s[1], s[2], s[3], s[4], s[5]};
  return c;
}

TEST(EarthBound, HillSphereAndEnergy) {
  const Geometry g = geometry();
  const double rh = g.hill;
  auto escape = [&](double r) { return std::sqrt(2.0 * g.gm_earth / r); };
  struct Case {
    const char* name;
    double r, v;
    bool expected;
  };
  // 1e-9 relative margins: the object's geocentric distance passes through
  // barycentric sums of about 1 au, good to ~1e-16 au against R_H ~ 0.01 au.
  const std::vector<Case> cases = {
      {"at rest well inside", 0.5 * rh, 0.0, true},
      {"just inside 3 Hill radii", 3.0 * rh * (1 - 1e-9), 0.0, true},
      {"just outside 3 Hill radii", 3.0 * rh * (1 + 1e-9), 0.0, false},
      {"far outside", 10.0 * rh, 0.0, false},
      {"just below escape speed", rh, escape(rh) * (1 - 1e-6), true},
      {"just above escape speed", rh, escape(rh) * (1 + 1e-6), false},
  };
  for (const auto origin : {trelline::Origin::earth(), trelline::Origin::sun()}) {
    for (const auto frame : {trelline::Frame::ICRF, trelline::Frame::EclipticJ2000}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (origin == trelline::Origin::sun() ? " heliocentric" : " geocentric") +
                     (frame == trelline::Frame::ICRF ? " ICRF" : " ecliptic"));
        EXPECT_EQ(is_earth_bound(at(c.r, c.v, origin, frame), tarsel::testing::de405(), tarsel::testing::de440_gm()),
                  c.expected);
      }
    }
  }
}

TEST(EarthBound, FalseWhenItCannotTell) {
  const auto& spk = tarsel::testing::de405();
  const auto& gm = tarsel::testing::de440_gm();
  const trelline::Coordinates bound = at(0.5 * geometry().hill, 0.0, trelline::Origin::earth(), trelline::Frame::ICRF);
  ASSERT_TRUE(is_earth_bound(bound, spk, gm));

  trelline::Coordinates keplerian = bound;
  keplerian.representation = trelline::Representation::Keplerian;
  EXPECT_FALSE(is_earth_bound(keplerian, spk, gm));

  EXPECT_FALSE(is_earth_bound(bound, spk, trelline::GmTable{}));
  trelline::GmTable no_sun = gm;
  no_sun.values.erase(10);
  EXPECT_FALSE(is_earth_bound(bound, spk, no_sun));

  trelline::Coordinates uncovered = bound;
  uncovered.t = trelline::Epoch::from_mjd_tdb(70000.0);  // 2050, past the excerpt
  EXPECT_FALSE(is_earth_bound(uncovered, spk, gm));

  trelline::Coordinates itrf = bound;
  itrf.frame = trelline::Frame::ITRF93;
  EXPECT_FALSE(is_earth_bound(itrf, spk, gm));
}

}}  // namespace
}  // namespace morvek
