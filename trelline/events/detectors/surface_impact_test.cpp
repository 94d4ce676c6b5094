// Surface impacts and atmosphere crossings on steps of uniform motion: the
// first crossing of a sphere inside a step that dips below it, the polar
// ellipsoid in both integration frames, a step that starts between the
// polar and the equatorial radius, the atmosphere tops, and the state kept
// across missing body states and zone exits.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "trelline/events/detectors/atmosphere.hpp"
#include "trelline/events/detectors/detectors_test.hpp"
#include "trelline/events/detectors/surface_impact.hpp"

namespace trelline::events::detectors {
namespace { namespace TARSEL_UNITY_ID {

using atmosphere::Atmosphere;
using atmosphere::AtmosphereState;
using events::testing::earth_descriptor;
using events::testing::TableBodies;
using events::testing::UniformStep;
using surface_impact::SurfaceImpact;
using surface_impact::SurfaceImpactState;
using Kind = DetectorOutcome<double>::Kind;

constexpr double kKm = 1.0 / 149597870.7;  // au

// Evaluates a detector over one step: first at the step's start (which only
// records), then at its end.
template <class D, class S>
DetectorOutcome<double> over_step(D& detector, S& state, const UniformStep& step, TableBodies& bodies) {
  const BodyQueries q = BodyQueries::of(bodies);
  EXPECT_EQ(detector.evaluate(step.at_start(q), state).kind, Kind::Nothing);
  return detector.evaluate(step.at_end(q), state);
}

// A body at rest at the origin.
TableBodies body_at_origin(Origin::Tag tag) {
  TableBodies b;
  b.states[tag] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  return b;
}

BodyDescriptor unit_sphere() {
  BodyDescriptor d;
  d.has_radius = true;
  d.radius = 1.0;
  d.name = "Earth";
  d.origin = Origin::earth();
  d.zone_radius = 10.0;
  return d;
}

// Along x at 1 au/day past the unit sphere at impact parameter b, over four
// days from x = -2 (or backward from x = +2): with b < 1 the sphere is first
// reached at |x| = sqrt(1 - b^2), 2 - sqrt(1 - b^2) days into the step;
// both ends lie outside.
TEST(SurfaceImpact, StepThatDipsBelowTheSurfaceReportsTheFirstCrossing) {
  struct Case {
    const char* name;
    double direction;
    double b;
    bool impact;
  };
  const Case cases[] = {
      {"forward, minimum below", 1.0, 0.5, true},
      {"forward, minimum above", 1.0, 1.2, false},
      {"backward, minimum below", -1.0, 0.5, true},
      {"backward, minimum above", -1.0, 1.2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniformStep step(100.0, 4.0 * c.direction, {-2.0 * c.direction, c.b, 0.0}, {1.0, 0.0, 0.0});
    TableBodies bodies = body_at_origin(Origin::Tag::Earth);
    SurfaceImpact<double> detector(unit_sphere(), Frame::ICRF);
    SurfaceImpactState state;
    auto o = over_step(detector, state, step, bodies);
    if (!c.impact) {
      EXPECT_EQ(o.kind, Kind::Nothing);
      continue;
    }
    ASSERT_EQ(o.kind, Kind::Event);
    const DetectedEvent<double>& e = o.events[0];
    EXPECT_EQ(e.kind, EventKind::Impact);
    EXPECT_EQ(e.body, Origin::earth());
    const double into = 2.0 - std::sqrt(1.0 - c.b * c.b);
    // 1e-12 day: the search stops at |g| < 1e-14 au on a speed of 1 au/day.
    EXPECT_NEAR(e.t, 100.0 + c.direction * into, 1e-12);
    EXPECT_NEAR(e.distance_au, 1.0, 1e-13);
    EXPECT_NEAR(e.relative_position[0], -c.direction * std::sqrt(1.0 - c.b * c.b), 1e-12);
    EXPECT_EQ(e.relative_velocity, (std::array<double, 3>{1.0, 0.0, 0.0}));
  }
}

// Straight down onto the Earth's north pole at 1000 km/day from 7000 km:
// the surface (polar radius 6356.752 km) is reached 0.643248 day in,
// whichever axes the run integrates in.
TEST(SurfaceImpact, PolarImpactAtTheSameEpochInBothFrames) {
  const double ce = 0.9174820620691818, se = 0.39777715593191365;
  struct Case {
    const char* name;
    Frame frame;
    Vec3<double> x0, v;
  };
  const double z0 = 7000.0 * kKm, w = -1000.0 * kKm;
  const Case cases[] = {
      {"ICRF", Frame::ICRF, {0.0, 0.0, z0}, {0.0, 0.0, w}},
      // The same geometry in ecliptic axes: y' = c y + s z, z' = c z - s y.
      {"EclipticJ2000", Frame::EclipticJ2000, {0.0, se * z0, ce * z0}, {0.0, se * w, ce * w}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniformStep step(0.0, 1.0, c.x0, c.v);
    TableBodies bodies = body_at_origin(Origin::Tag::Earth);
    SurfaceImpact<double> detector(earth_descriptor(), c.frame);
    SurfaceImpactState state;
    auto o = over_step(detector, state, step, bodies);
    ASSERT_EQ(o.kind, Kind::Event);
    // 1e-8 day, as the two frames must agree; the search itself lands
    // within ~1e-13 day.
    EXPECT_NEAR(o.events[0].t, 0.643248, 1e-8);
    EXPECT_NEAR(o.events[0].distance_au / kKm, 6356.752, 1e-6);  // 1e-6 km: the root's tolerance, ~1e-9 km
  }
}

// A step that starts 6370 km over the pole, below the equatorial radius but
// above the polar one, and descends at 100 km/day: it crosses the surface
// 0.13248 day in. Measured against the equatorial radius the start would
// already count as below the surface, and the crossing would go unseen.
TEST(SurfaceImpact, StartBetweenPolarAndEquatorialRadiusOverThePole) {
  UniformStep step(0.0, 1.0, {0.0, 0.0, 6370.0 * kKm}, {0.0, 0.0, -100.0 * kKm});
  TableBodies bodies = body_at_origin(Origin::Tag::Earth);
  SurfaceImpact<double> detector(earth_descriptor(), Frame::ICRF);
  SurfaceImpactState state;
  auto o = over_step(detector, state, step, bodies);
  ASSERT_EQ(o.kind, Kind::Event);
  EXPECT_NEAR(o.events[0].t, 0.13248, 1e-8);  // 1e-8 day: the search lands within ~1e-12 day
  // The step end's own relative position is kept for the next comparison.
  EXPECT_EQ(state.previous_position, (std::array<double, 3>{0.0, 0.0, step.end.position[2]}));
}

TEST(SurfaceImpact, MissingBodyStateAndZoneExit) {
  UniformStep step(100.0, 4.0, {-2.0, 0.5, 0.0}, {1.0, 0.0, 0.0});
  TableBodies bodies = body_at_origin(Origin::Tag::Earth);
  SurfaceImpact<double> detector(unit_sphere(), Frame::ICRF);
  SurfaceImpactState state;
  const BodyQueries q = BodyQueries::of(bodies);
  detector.evaluate(step.at_start(q), state);
  const double recorded = state.previous_distance;
  // Without the body's state at the step end: nothing, and the state stays.
  bodies.states.clear();
  EXPECT_EQ(detector.evaluate(step.at_end(q), state).kind, Kind::Nothing);
  EXPECT_EQ(state.previous_distance, recorded);
  EXPECT_TRUE(state.initialised);
  // The same step with the body known reports the impact.
  bodies = body_at_origin(Origin::Tag::Earth);
  EXPECT_EQ(detector.evaluate(step.at_end(q), state).kind, Kind::Event);
  // Leaving the zone resets; the first step end back inside only records.
  bodies.states[Origin::Tag::Earth] = {-20.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(detector.evaluate(step.at_end(q), state).kind, Kind::Nothing);
  EXPECT_FALSE(state.initialised);
  EXPECT_TRUE(std::isnan(state.previous_distance));
  bodies = body_at_origin(Origin::Tag::Earth);
  EXPECT_EQ(detector.evaluate(step.at_end(q), state).kind, Kind::Nothing);
  EXPECT_TRUE(state.initialised);
}

// --- atmosphere -----------------------------------------------------------------------

TEST(Atmosphere, TopsOfTheBodies) {
  BodyDescriptor mars = earth_descriptor();
  mars.is_earth = false;
  mars.name = "Mars Barycenter";
  mars.origin = Origin(Origin::Tag::MarsBarycenter);
  mars.radius = 3389.5 * kKm;
  mars.equatorial_radius = 3396.19 * kKm;
  mars.polar_radius = 3376.2 * kKm;
  BodyDescriptor moon;
  moon.has_radius = true;
  moon.radius = 1737.4 * kKm;
  moon.origin = Origin::moon();
  moon.zone_radius = 0.01;
  BodyDescriptor bare;
  bare.origin = Origin::sun();
  bare.zone_radius = 0.01;
  struct Case {
    const char* name;
    BodyDescriptor body;
    std::array<double, 3> direction;
    std::optional<double> top_km;
  };
  const Case cases[] = {
      {"Earth equator", earth_descriptor(), {1.0, 0.0, 0.0}, 6478.137},
      {"Earth pole", earth_descriptor(), {0.0, 0.0, 1.0}, 6456.752},
      {"Mars has none", mars, {1.0, 0.0, 0.0}, std::nullopt},
      {"the Moon at its surface", moon, {1.0, 0.0, 0.0}, 1737.4},
      {"no radius at all", bare, {1.0, 0.0, 0.0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Atmosphere<double> detector(c.body, Frame::ICRF);
    const auto top = detector.top_at(c.direction);
    ASSERT_EQ(top.has_value(), c.top_km.has_value());
    if (top) {  // 1e-9 km: au/km round trips
      EXPECT_NEAR(*top / kKm, *c.top_km, 1e-9);
    }

    // Straight down through the top at 100 km/day from 150 km above it,
    // then straight back up: an entry and an exit where the top lies.
    const double start_km = c.top_km.value_or(6478.137) + 150.0;
    const auto& u = c.direction;
    for (double sense : {-1.0, 1.0}) {
      SCOPED_TRACE(sense);
      const double r0 = sense < 0 ? start_km : start_km - 300.0;
      UniformStep step(0.0, 3.0, {u[0] * r0 * kKm, u[1] * r0 * kKm, u[2] * r0 * kKm},
                       {sense * u[0] * 100.0 * kKm, sense * u[1] * 100.0 * kKm, sense * u[2] * 100.0 * kKm});
      TableBodies bodies = body_at_origin(c.body.origin.tag());
      AtmosphereState state;
      auto o = over_step(detector, state, step, bodies);
      if (!c.top_km) {
        EXPECT_EQ(o.kind, Kind::Nothing);
        continue;
      }
      ASSERT_EQ(o.kind, Kind::Event);
      const DetectedEvent<double>& e = o.events[0];
      EXPECT_EQ(e.kind, sense < 0 ? EventKind::AtmosphericEntry : EventKind::AtmosphericExit);
      EXPECT_NEAR(e.t, 1.5, 1e-9);  // 1e-9 day: 150 km at 100 km/day, the root to ~1e-12 day
      EXPECT_NEAR(e.distance_au / kKm, *c.top_km, 1e-6);  // 1e-6 km: the root's tolerance
      // The root point's relative state, for entry and exit alike.
      EXPECT_NEAR(detail::norm3(e.relative_position), e.distance_au, 1e-20);
      EXPECT_NEAR(e.relative_velocity[0], sense * u[0] * 100.0 * kKm, 1e-18);
      EXPECT_NEAR(e.relative_velocity[2], sense * u[2] * 100.0 * kKm, 1e-18);
      ASSERT_TRUE(e.flight_path_angle);
      // 1e-7 rad: asin near -1 or 1 magnifies the last bits of the cosine.
      EXPECT_NEAR(*e.flight_path_angle, sense * std::numbers::pi / 2.0, 1e-7);
    }
  }
}

TEST(Atmosphere, InAndOutWithinOneStepIsNotReported) {
  // Through a sphere of the Moon's size along a chord, both ends outside.
  BodyDescriptor moon;
  moon.has_radius = true;
  moon.radius = 1.0;
  moon.origin = Origin::moon();
  moon.zone_radius = 10.0;
  Atmosphere<double> detector(moon, Frame::ICRF);
  AtmosphereState state;
  UniformStep step(0.0, 4.0, {-2.0, 0.5, 0.0}, {1.0, 0.0, 0.0});
  TableBodies bodies = body_at_origin(Origin::Tag::Moon);
  EXPECT_EQ(over_step(detector, state, step, bodies).kind, Kind::Nothing);
}

TEST(FlightPathAngle, SignAndDegenerateVectors) {
  EXPECT_NEAR(*atmosphere::flight_path_angle({1.0, 0.0, 0.0}, {-1.0, 1.0, 0.0}), -std::numbers::pi / 4.0, 1e-15);
  EXPECT_EQ(*atmosphere::flight_path_angle({1.0, 0.0, 0.0}, {0.0, 2.0, 0.0}), 0.0);
  EXPECT_FALSE(atmosphere::flight_path_angle({1e-31, 0.0, 0.0}, {1.0, 0.0, 0.0}));
  EXPECT_FALSE(atmosphere::flight_path_angle({1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}));
}

}}  // namespace
}  // namespace trelline::events::detectors
