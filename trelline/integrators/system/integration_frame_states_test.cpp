// Body states straight from a system's SPK set on a synthetic kernel whose
// segments are linear motions: which segment serves an epoch on a bound or
// covered twice, a chain with a missing pair, the ecliptic rotation of
// positions and velocities alike, and the coincident-body search skipping a
// body without data.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "testsupport/kernel_writer.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::ChebyshevLayout;
using tarsel::testing::DafArray;
using tarsel::testing::DafWriter;

constexpr double kDay = 86400.0;
constexpr double kAu = 149597870.7;
constexpr double kMjdJ2000 = 51544.5;

// Linear motions: km at TDB second 0 past J2000, and km/s.
struct Motion {
  std::array<double, 3> p0, v;
  std::array<double, 3> operator()(double t) const { return {p0[0] + v[0] * t, p0[1] + v[1] * t, p0[2] + v[2] * t}; }
};
constexpr Motion kSunA{{1.0e6, -5.0e5, 3.0e5}, {2.0, 0.0, 1.0}};
constexpr Motion kSunB{{7.0e6, 8.0e6, -9.0e6}, {0.0, 3.0, 4.0}};
constexpr Motion kEarthDirect{{1.5e8, 0.0, 0.0}, {0.0, 0.5, 0.0}};

DafArray segment(std::int32_t target, std::int32_t center, double days, const tarsel::testing::Vec3Fn& f) {
  // One record, three coefficients: a linear motion is fitted exactly.
  const ChebyshevLayout layout{0.0, days * kDay, 1, 3};
  return {0.0, days * kDay, tarsel::testing::spk_ints(target, center, 2),
          tarsel::testing::chebyshev_type2_array(layout, f), "synthetic"};
}

// The kernel `w` holds, written to a scratch file and loaded.
std::shared_ptr<const SPKSet> loaded(const DafWriter& w, const char* name) {
  tarsel::testing::ScratchDir dir;
  const std::string path = dir.write(name, w.bytes());
  auto f = SPKSet::load_path(path);
  if (!f.ok()) throw std::runtime_error(f.error().to_string());
  return std::make_shared<const SPKSet>(SPKSet::from_file(std::move(f).value()));
}

// Sun: a segment over the first 10 days, then one over 20 days loaded
// after it; the Earth straight to the barycentre only, without (399, 3).
std::shared_ptr<const SPKSet> kernel() {
  static const std::shared_ptr<const SPKSet> set = [] {
    DafWriter w(tarsel::testing::spk_options());
    w.add(segment(10, 0, 10.0, kSunA)).add(segment(10, 0, 20.0, kSunB)).add(segment(399, 0, 20.0, kEarthDirect));
    return loaded(w, "two_suns.bsp");
  }();
  return set;
}

DynamicalSystem system_in(Frame frame) {
  DynamicalSystem s;
  s.spk = kernel();
  s.frame = frame;
  PerturberNode earth;
  earth.name = "Earth";
  earth.origin = Origin::earth();
  PerturberNode sun;
  sun.name = "Sun";
  sun.origin = Origin::sun();
  s.perturbers = {earth, sun};
  return s;
}

double mjd(double days) { return kMjdJ2000 + days; }

// The expected state (au, au/day) of a linear motion at `days`.
std::array<double, 6> linear_state(const Motion& m, double days) {
  const auto p = m(days * kDay);
  return {p[0] / kAu, p[1] / kAu, p[2] / kAu, m.v[0] / kAu * kDay, m.v[1] / kAu * kDay, m.v[2] / kAu * kDay};
}

void expect_state(const std::optional<std::array<double, 6>>& got, const std::array<double, 6>& want) {
  ASSERT_TRUE(got);
  for (int k = 0; k < 6; ++k) {
    // 1e-14 relative: a Chebyshev fit of a linear motion, evaluated.
    EXPECT_NEAR((*got)[k], want[k], 1e-14 * std::fmax(std::fabs(want[k]), 1e-3)) << k;
  }
}

TEST(IntegrationFrameStates, SegmentChoiceOnBoundsAndOverlaps) {
  const DynamicalSystem sys = system_in(Frame::ICRF);
  struct Case {
    const char* name;
    double days;
    Motion motion;
  };
  const Case cases[] = {
      {"start bound, both cover: the first loaded", 0.0, kSunA},
      {"inside both: the first loaded", 5.0, kSunA},
      {"end bound of the first", 10.0, kSunA},
      {"past the first", 15.0, kSunB},
      {"end bound of the second", 20.0, kSunB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_state(body_state_in_integration_frame(sys, Origin::sun(), mjd(c.days)), linear_state(c.motion, c.days));
  }
  EXPECT_FALSE(body_state_in_integration_frame(sys, Origin::sun(), mjd(20.5)));
  EXPECT_FALSE(body_state_in_integration_frame(sys, Origin::sun(), mjd(-0.5)));
  // The Earth's chain needs (399, 3) and (3, 0); (399, 0) is not tried.
  EXPECT_FALSE(body_state_in_integration_frame(sys, Origin::earth(), mjd(5.0)));
  EXPECT_FALSE(body_state_in_integration_frame(sys, Origin::ssb(), mjd(5.0)));
}

TEST(IntegrationFrameStates, EclipticRotatesVelocitiesLikePositions) {
  const double c = 0.9174820620691818, s = 0.39777715593191365;
  const auto icrf = linear_state(kSunB, 15.0);
  const std::array<double, 6> want{icrf[0], c * icrf[1] + s * icrf[2], c * icrf[2] - s * icrf[1],
                                   icrf[3], c * icrf[4] + s * icrf[5], c * icrf[5] - s * icrf[4]};
  expect_state(body_state_in_integration_frame(system_in(Frame::EclipticJ2000), Origin::sun(), mjd(15.0)), want);
}

TEST(IntegrationFrameStates, CoincidentSearchSkipsBodiesWithoutData) {
  const DynamicalSystem sys = system_in(Frame::ICRF);
  const auto sun = linear_state(kSunB, 15.0);
  // The Earth comes first in the body list but cannot be placed.
  const auto hit = find_coincident_body(sys, {sun[0], sun[1], sun[2]}, {sun[3], sun[4], sun[5]}, mjd(15.0));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body->origin, Origin::sun());
  // 1e-14 au, 1e-16 au/day: the fit's rounding.
  EXPECT_LT(hit->distance, 1e-14);
  EXPECT_LT(hit->speed_difference, 1e-16);
  // Moving 100 m/s faster is not a coincidence; 99 m/s is.
  const double dv = 5.775e-5;
  EXPECT_FALSE(find_coincident_body(sys, {sun[0], sun[1], sun[2]}, {sun[3] + dv * 1.001, sun[4], sun[5]}, mjd(15.0)));
  EXPECT_TRUE(find_coincident_body(sys, {sun[0], sun[1], sun[2]}, {sun[3] + dv * 0.99, sun[4], sun[5]}, mjd(15.0)));
  // Outside every segment nothing coincides.
  EXPECT_FALSE(find_coincident_body(sys, {sun[0], sun[1], sun[2]}, {sun[3], sun[4], sun[5]}, mjd(25.0)));
}

// The Earth-Moon barycentre, the Earth and the Moon about it: enough for
// the chains of both bodies of the Earth's node.
constexpr Motion kEmb{{-2.0e7, 1.4e8, 6.0e7}, {-29.0, -4.0, -2.0}};
constexpr Motion kEarthAboutEmb{{-4.0e3, 2.0e3, 1.0e3}, {0.01, -0.009, 0.004}};
constexpr Motion kMoonAboutEmb{{3.3e5, -1.6e5, -8.0e4}, {-0.8, -0.7, 0.3}};

std::shared_ptr<const SPKSet> earth_moon_kernel() {
  static const std::shared_ptr<const SPKSet> set = [] {
    DafWriter w(tarsel::testing::spk_options());
    w.add(segment(3, 0, 20.0, kEmb)).add(segment(399, 3, 20.0, kEarthAboutEmb)).add(segment(301, 3, 20.0, kMoonAboutEmb));
    return loaded(w, "earth_moon.bsp");
  }();
  return set;
}

// A satellite in the body tree is found like a top-level body, and the
// body it circles is still found at its own state.
TEST(IntegrationFrameStates, CoincidentSearchFindsSatellites) {
  DynamicalSystem sys;
  sys.spk = earth_moon_kernel();
  sys.frame = Frame::ICRF;
  PerturberNode moon;
  moon.name = "Moon";
  moon.origin = Origin::moon();
  PerturberNode earth;
  earth.name = "Earth";
  earth.origin = Origin::earth();
  earth.children = {moon};
  PerturberNode sun;
  sun.name = "Sun";
  sun.origin = Origin::sun();
  sys.perturbers = {sun, earth};
  const double days = 7.0;
  const auto sum = [&](const Motion& a, const Motion& b) {
    const auto x = linear_state(a, days), y = linear_state(b, days);
    std::array<double, 6> s{};
    for (int k = 0; k < 6; ++k) s[k] = x[k] + y[k];
    return s;
  };
  const struct {
    const char* name;
    std::array<double, 6> state;
    Origin body;
  } cases[] = {{"the Moon's own state", sum(kEmb, kMoonAboutEmb), Origin::moon()},
               {"the Earth's own state", sum(kEmb, kEarthAboutEmb), Origin::earth()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hit = find_coincident_body(sys, {c.state[0], c.state[1], c.state[2]},
                                          {c.state[3], c.state[4], c.state[5]}, mjd(days));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body->origin, c.body);
    // 1e-12 au (0.15 m): a Chebyshev fit of linear motions, summed over two
    // segments at 1 au.
    EXPECT_LT(hit->distance, 1e-12);
  }
  // 1000 km off the Moon along x, at its velocity: not a coincidence (the
  // Earth is 380,000 km away).
  const auto moon_state = sum(kEmb, kMoonAboutEmb);
  EXPECT_FALSE(find_coincident_body(sys, {moon_state[0] + 1001.0 / kAu, moon_state[1], moon_state[2]},
                                    {moon_state[3], moon_state[4], moon_state[5]}, mjd(days)));
}

}}  // namespace
}  // namespace trelline
