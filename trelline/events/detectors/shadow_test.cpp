// The covered fraction of the solar disk against an independent integration
// of the lens area, and the shadow detector's transitions on scripted body
// positions.
#include "trelline/events/detectors/shadow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "trelline/events/detectors/detectors_test.hpp"

namespace trelline::events::detectors::shadow {
namespace { namespace TARSEL_UNITY_ID {

using events::testing::TableBodies;
using events::testing::UniformStep;

// The area of the overlap of a disk of radius rs at 0 and one of radius rb
// at distance d on the x axis: the part of the second disk left of the
// radical line x* and the part of the first right of it (a point of either
// disk on the far side of x* from the other's centre lies in both). Each
// circular segment is integrated with Simpson's rule in the angle phi of
// x = c + r sin(phi), where the chord 2 r cos(phi) is smooth.
double lens_area(double rs, double rb, double d) {
  const double x_star = (rs * rs - rb * rb + d * d) / (2.0 * d);
  const auto segment = [](double c, double r, double x0, double x1) {
    const double p0 = std::asin(std::clamp((x0 - c) / r, -1.0, 1.0));
    const double p1 = std::asin(std::clamp((x1 - c) / r, -1.0, 1.0));
    if (!(p1 > p0)) return 0.0;
    const int n = 4000;
    const double h = (p1 - p0) / n;
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) {
      const double phi = p0 + i * h;
      const double f = 2.0 * r * r * std::cos(phi) * std::cos(phi);
      sum += (i == 0 || i == n ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0)) * f;
    }
    return sum * h / 3.0;
  };
  return segment(d, rb, d - rb, std::min(x_star, d + rb)) + segment(0.0, rs, std::max(x_star, -rs), rs);
}

// The Sun 1 au along +x from the object, the body at distance D in the xy
// plane at angle theta from the Sun's direction.
std::array<double, 3> sun_direction() { return {1.0, 0.0, 0.0}; }
std::array<double, 3> body_at(double distance, double theta) {
  return {distance * std::cos(theta), distance * std::sin(theta), 0.0};
}

TEST(ShadowFraction, TotalAndAnnularCoverAreExact) {
  const double as = std::asin(kSolarRadiusAu);
  // A body disk twice the Sun's seen along the Sun's direction: fully covered.
  EXPECT_EQ(shadow_fraction(sun_direction(), body_at(0.001, 0.0), 0.001 * std::sin(2.0 * as)), 1.0);
  // A body disk a third of the Sun's, slightly off-centre but inside.
  const double radius = 0.001 * std::sin(as / 3.0);
  const double ab = std::asin(radius / 0.001);
  EXPECT_EQ(shadow_fraction(sun_direction(), body_at(0.001, 0.0), radius), (ab / as) * (ab / as));
  const auto off = body_at(0.001, 0.3 * as);
  const double ab_off = std::asin(radius / detail::norm3(off));
  EXPECT_EQ(shadow_fraction(sun_direction(), off, radius), (ab_off / as) * (ab_off / as));
  // Apart, and degenerate directions.
  EXPECT_EQ(shadow_fraction(sun_direction(), body_at(0.001, 0.1), radius), 0.0);
  EXPECT_EQ(shadow_fraction({0.0, 0.0, 0.0}, body_at(0.001, 0.0), radius), 0.0);
  EXPECT_EQ(shadow_fraction(sun_direction(), {1e-31, 0.0, 0.0}, radius), 0.0);
}

TEST(ShadowFraction, PartialCoverMatchesLensIntegration) {
  const double as = std::asin(kSolarRadiusAu);
  struct Case {
    const char* name;
    double body_over_sun;  // alpha_b / alpha_s
    double separation;     // theta / alpha_s
  };
  const Case cases[] = {
      {"small body on the limb", 0.3, 1.0},
      {"small body mostly inside", 0.3, 0.8},
      {"equal disks half apart", 1.0, 1.0},
      {"equal disks grazing", 1.0, 1.95},
      {"large body covering most", 3.0, 2.2},
      {"large body barely in", 3.0, 3.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double ab = c.body_over_sun * as;
    const double theta = c.separation * as;
    const double distance = 0.002;
    const double radius = distance * std::sin(ab);
    const double f = shadow_fraction(sun_direction(), body_at(distance, theta), radius);
    // The separation the function sees is acos of a dot product: compare
    // against the lens at that very separation, as the flat-disk model has it.
    const auto b = body_at(distance, theta);
    const double seen = std::acos(std::clamp(b[0] / distance, -1.0, 1.0));
    const double expected = lens_area(as, ab, seen) / (std::numbers::pi * as * as);
    ASSERT_GT(expected, 0.0);
    ASSERT_LT(expected, 1.0);
    // 1e-9: Simpson on 4000 panels of a smooth integrand is good to ~1e-13;
    // the acos of a separation of a few milliradians carries ~1e-13
    // relative.
    EXPECT_NEAR(f, expected, 1e-9);
  }
}

// A Shadow detector of a body of radius R at 0.001 au from the object, which
// sits at the origin; the Sun 1 au along +x.
struct ShadowRig {
  BodyDescriptor body;
  TableBodies bodies;
  UniformStep step{10.0, 1.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  Shadow<double> detector;
  ShadowState state;

  explicit ShadowRig(double radius) : body(describe(radius)), detector(body) {
    bodies.states[Origin::Tag::Sun] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  }
  static BodyDescriptor describe(double radius) {
    BodyDescriptor d;
    d.has_radius = true;
    d.radius = radius;
    d.name = "Earth";
    d.origin = Origin::earth();
    d.zone_radius = 0.01;
    return d;
  }
  void place(double distance, double theta) {
    const auto p = body_at(distance, theta);
    bodies.states[Origin::Tag::Earth] = {p[0], p[1], p[2], 0.0, 0.0, 0.0};
  }
  DetectorOutcome<double> at(double distance, double theta) {
    place(distance, theta);
    return detector.evaluate(step.at_end(BodyQueries::of(bodies)), state);
  }
};

TEST(Shadow, EntryPartialToFullAndExit) {
  const double as = std::asin(kSolarRadiusAu);
  ShadowRig rig(0.001 * std::sin(3.0 * as));  // a body disk three times the Sun's
  using Kind = DetectorOutcome<double>::Kind;
  // The first evaluation records the sunlit fraction 0.
  EXPECT_EQ(rig.at(0.001, 0.1).kind, Kind::Nothing);
  EXPECT_TRUE(rig.state.initialised);
  // 0 -> partial: entry with that fraction, illumination 1.
  const double partial_theta = 3.5 * as;
  auto entry = rig.at(0.001, partial_theta);
  ASSERT_EQ(entry.kind, Kind::Event);
  const DetectedEvent<double>& e = entry.events[0];
  EXPECT_EQ(e.kind, EventKind::ShadowEntry);
  EXPECT_EQ(e.body, Origin::earth());
  EXPECT_EQ(e.body_name, "Earth");
  EXPECT_EQ(e.t, 11.0);
  EXPECT_EQ(e.shadow_fraction, shadow_fraction(sun_direction(), body_at(0.001, partial_theta), rig.body.radius));
  EXPECT_GT(e.shadow_fraction, 0.0);
  EXPECT_LT(e.shadow_fraction, 1.0);
  EXPECT_EQ(e.illumination, 1);
  // partial -> full: nothing.
  EXPECT_EQ(rig.at(0.001, 0.0).kind, Kind::Nothing);
  EXPECT_EQ(rig.state.previous_fraction, 1.0);
  // full -> 0: exit with the previous fraction 1 and illumination 2.
  auto exit = rig.at(0.001, 0.1);
  ASSERT_EQ(exit.kind, Kind::Event);
  EXPECT_EQ(exit.events[0].kind, EventKind::ShadowExit);
  EXPECT_EQ(exit.events[0].shadow_fraction, 1.0);
  EXPECT_EQ(exit.events[0].illumination, 2);
  // partial -> 0 exits with illumination 1.
  rig.at(0.001, partial_theta);
  auto partial_exit = rig.at(0.001, 0.1);
  ASSERT_EQ(partial_exit.kind, Kind::Event);
  EXPECT_EQ(partial_exit.events[0].illumination, 1);
}

TEST(Shadow, BodyBehindTheObjectCastsNothing) {
  // Just above the surface of a body whose disk fills half the sky, with
  // the Sun slightly past the body's horizon: the flat disks overlap, but
  // the body lies away from the Sun (b . s < 0).
  const double radius = 0.001;
  const double distance = radius * (1.0 + 1e-7);
  const double theta = std::numbers::pi / 2.0 + 0.001;
  ASSERT_GT(shadow_fraction(sun_direction(), body_at(distance, theta), radius), 0.0);
  ShadowRig rig(radius);
  rig.at(0.009, std::numbers::pi);  // records the fraction 0: the body straight away from the Sun
  ASSERT_EQ(rig.state.previous_fraction, 0.0);
  EXPECT_EQ(rig.at(distance, theta).kind, DetectorOutcome<double>::Kind::Nothing);
  EXPECT_EQ(rig.state.previous_fraction, 0.0);
}

TEST(Shadow, SkippedEvaluationsKeepTheState) {
  const double as = std::asin(kSolarRadiusAu);
  ShadowRig rig(0.001 * std::sin(3.0 * as));
  rig.at(0.001, 0.0);  // records full shadow
  ASSERT_EQ(rig.state.previous_fraction, 1.0);
  using Kind = DetectorOutcome<double>::Kind;
  // Outside the zone, and without the Sun's state: nothing, state kept.
  EXPECT_EQ(rig.at(0.02, 0.1).kind, Kind::Nothing);
  EXPECT_EQ(rig.state.previous_fraction, 1.0);
  rig.bodies.states.erase(Origin::Tag::Sun);
  EXPECT_EQ(rig.at(0.001, 0.1).kind, Kind::Nothing);
  EXPECT_EQ(rig.state.previous_fraction, 1.0);
  // Back in the light with the Sun known: the kept fraction gives the exit.
  rig.bodies.states[Origin::Tag::Sun] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(rig.at(0.001, 0.1).events.at(0).kind, EventKind::ShadowExit);

  // The Sun itself and a body without a radius are never watched.
  BodyDescriptor sun = ShadowRig::describe(0.001);
  sun.origin = Origin::sun();
  BodyDescriptor no_radius = ShadowRig::describe(0.001);
  no_radius.has_radius = false;
  for (const BodyDescriptor& d : {sun, no_radius}) {
    Shadow<double> detector(d);
    ShadowState s;
    rig.place(0.001, 0.1);
    EXPECT_EQ(detector.evaluate(rig.step.at_end(BodyQueries::of(rig.bodies)), s).kind, Kind::Nothing);
    EXPECT_FALSE(s.initialised);
  }
}

}}  // namespace
}  // namespace trelline::events::detectors::shadow
