// The capture detector on scripted two-body energies, its Jacobi-constant
// diagnostics and missing-GM line; the Jacobi constants against the
// collinear-point values of the Earth-Moon mass ratio, an object
// co-rotating at L1, and the conservation of C_J along an orbit of the
// circular restricted problem integrated here.
#include "trelline/events/detectors/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "trelline/events/detectors/detectors_test.hpp"

namespace trelline::events::detectors::capture {
namespace { namespace TARSEL_UNITY_ID {

using events::testing::TableBodies;
using events::testing::UniformStep;
using Kind = DetectorOutcome<double>::Kind;

// A pair of total GM 1 on a circular orbit of radius 1 about its
// barycentre at the origin, at phase phi (mean motion 1).
std::pair<JacobiBody, JacobiBody> circular_pair(double mu, double phi) {
  const double c = std::cos(phi), s = std::sin(phi);
  JacobiBody primary{{-mu * c, -mu * s, 0.0}, {mu * s, -mu * c, 0.0}, 1.0 - mu};
  JacobiBody secondary{{(1.0 - mu) * c, (1.0 - mu) * s, 0.0}, {-(1.0 - mu) * s, (1.0 - mu) * c, 0.0}, mu};
  return {primary, secondary};
}

TEST(JacobiConstants, CollinearPointsOfTheEarthMoonRatio) {
  const double mu = 0.01215;
  const auto [g1, g2] = collinear_distances(mu);
  // 5e-7: the values are quoted to six places (a root-finder on the
  // collinear equilibrium gives them).
  EXPECT_NEAR(g1, 0.150932, 5e-7);
  EXPECT_NEAR(g2, 0.167830, 5e-7);
  const auto [primary, secondary] = circular_pair(mu, 0.3);
  const auto [c1, c2] = jacobi_constants_l1_l2(primary, secondary);
  EXPECT_NEAR(c1, 3.188336, 5e-7);
  EXPECT_NEAR(c2, 3.172156, 5e-7);
}

TEST(JacobiConstants, ObjectCoRotatingAtL1) {
  const double mu = 0.01215;
  const double phi = 1.1;
  const auto [primary, secondary] = circular_pair(mu, phi);
  const double x1 = 1.0 - mu - collinear_distances(mu).first;
  const double c = std::cos(phi), s = std::sin(phi);
  const JacobiConstant j = jacobi_constant({x1 * c, x1 * s, 0.0}, {-x1 * s, x1 * c, 0.0}, primary, secondary);
  // 1e-12: both sides evaluate the same potential at the same point through
  // different arithmetic.
  EXPECT_NEAR(j.constant, jacobi_constants_l1_l2(primary, secondary).first, 1e-12);
  EXPECT_NEAR(j.mean_motion, 1.0, 1e-14);
  EXPECT_NEAR(j.distance_secondary, 1.0 - mu - x1, 1e-14);
  EXPECT_NEAR(j.angular_momentum, x1 * x1, 1e-14);
}

// The acceleration of a massless object by the pair of circular_pair.
std::array<double, 3> pull(double mu, double t, const std::array<double, 3>& r) {
  const auto [p, q] = circular_pair(mu, t);
  std::array<double, 3> a{};
  for (const JacobiBody* b : {&p, &q}) {
    const double dx = r[0] - b->position[0], dy = r[1] - b->position[1], dz = r[2] - b->position[2];
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double f = -b->gm / (d * d * d);
    a[0] += f * dx;
    a[1] += f * dy;
    a[2] += f * dz;
  }
  return a;
}

TEST(JacobiConstants, ConservedAlongARestrictedThreeBodyOrbit) {
  // An inclined orbit about the primary at about half the pair's
  // separation, one pair period by classical fourth-order Runge-Kutta.
  const double mu = 0.01215;
  std::array<double, 3> r{0.45, 0.0, 0.05}, v{0.0, 1.45, 0.1};
  const auto jacobi_at = [&](double t) {
    const auto [p, q] = circular_pair(mu, t);
    return jacobi_constant(r, v, p, q).constant;
  };
  const double c0 = jacobi_at(0.0);
  const int n = 20000;
  const double h = 2.0 * std::numbers::pi / n;
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = i * h;
    std::array<double, 3> k1r = v, k1v = pull(mu, t, r), k2r, k2v, k3r, k3v, k4r, k4v, x;
    for (int k = 0; k < 3; ++k) x[k] = r[k] + 0.5 * h * k1r[k];
    for (int k = 0; k < 3; ++k) k2r[k] = v[k] + 0.5 * h * k1v[k];
    k2v = pull(mu, t + 0.5 * h, x);
    for (int k = 0; k < 3; ++k) x[k] = r[k] + 0.5 * h * k2r[k];
    for (int k = 0; k < 3; ++k) k3r[k] = v[k] + 0.5 * h * k2v[k];
    k3v = pull(mu, t + 0.5 * h, x);
    for (int k = 0; k < 3; ++k) x[k] = r[k] + h * k3r[k];
    for (int k = 0; k < 3; ++k) k4r[k] = v[k] + h * k3v[k];
    k4v = pull(mu, t + h, x);
    for (int k = 0; k < 3; ++k) {
      r[k] += h / 6.0 * (k1r[k] + 2.0 * k2r[k] + 2.0 * k3r[k] + k4r[k]);
      v[k] += h / 6.0 * (k1v[k] + 2.0 * k2v[k] + 2.0 * k3v[k] + k4v[k]);
    }
    worst = std::max(worst, std::fabs(jacobi_at(t + h) - c0) / std::fabs(c0));
  }
  // 1e-9 relative: RK4 at 20000 steps per period keeps this orbit's energy
  // in the rotating frame to ~1e-12; C_J itself has no truncation error.
  EXPECT_LT(worst, 1e-9);
}

// --- the detector --------------------------------------------------------------------------

// A body of GM 0.25 at rest at the origin with zone radius 1, and an object
// at 0.5 au from it whose speed sets the energy E = |w|^2/2 - 0.5.
struct CaptureRig {
  TableBodies bodies;
  BodyDescriptor body;
  Capture<double> detector;
  CaptureState state;

  CaptureRig(std::uint8_t mode, std::optional<double> hill, const Origin& origin = Origin::earth())
      : body(describe(hill, origin)), detector(body, mode) {
    bodies.states[origin.tag()] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  }
  static BodyDescriptor describe(std::optional<double> hill, const Origin& origin) {
    BodyDescriptor d;
    d.name = origin == Origin::moon() ? "Moon" : "Earth";
    d.origin = origin;
    d.gm = 0.25;
    d.zone_radius = 1.0;
    d.has_hill_radius = hill.has_value();
    d.hill_radius = hill.value_or(0.0);
    return d;
  }
  // One step end with the object at distance r and energy E.
  DetectorOutcome<double> at(double energy, double r = 0.5) {
    const double speed = std::sqrt(2.0 * (energy + 0.25 / r));
    UniformStep step(10.0, 1.0, {r, 0.0, 0.0}, {0.0, speed, 0.0});
    // at_start: the object sits at r at the context's epoch.
    return detector.evaluate(step.at_start(BodyQueries::of(bodies)), state);
  }
};

TEST(Capture, StartThenEndWithZeroCountingAsUnbound) {
  CaptureRig rig(2, std::nullopt);
  rig.bodies.states[Origin::Tag::Sun] = {3.0, 0.0, 0.0, 0.0, 0.01, 0.0};
  rig.bodies.gms[Origin::Tag::Sun] = 1.0;
  EXPECT_EQ(rig.at(1e-9).kind, Kind::Nothing);  // records
  auto start = rig.at(-1e-9);
  ASSERT_EQ(start.kind, Kind::Event);
  const DetectedEvent<double>& e = start.events[0];
  EXPECT_EQ(e.kind, EventKind::CaptureStart);
  EXPECT_EQ(e.body, Origin::earth());
  EXPECT_EQ(e.distance_au, 0.5);
  EXPECT_NEAR(e.two_body_energy, -1e-9, 1e-16);  // 1e-16: the energy is a difference of terms near 0.5
  ASSERT_TRUE(e.object_state);
  EXPECT_EQ(e.object_state->position[0], 0.5);
  EXPECT_EQ(e.relative_speed, e.object_state->velocity[1]);
  ASSERT_TRUE(e.jacobi);
  const JacobiBody sun{{3.0, 0.0, 0.0}, {0.0, 0.01, 0.0}, 1.0};
  const JacobiBody earth{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.25};
  EXPECT_EQ((*e.jacobi)[0], jacobi_constant({0.5, 0.0, 0.0}, {0.0, e.relative_speed, 0.0}, sun, earth).constant);
  EXPECT_EQ((*e.jacobi)[1], jacobi_constants_l1_l2(sun, earth).first);
  EXPECT_EQ((*e.jacobi)[2], jacobi_constants_l1_l2(sun, earth).second);
  // Exactly 0: unbound again.
  auto end = rig.at(0.0);
  ASSERT_EQ(end.kind, Kind::Event);
  EXPECT_EQ(end.events[0].kind, EventKind::CaptureEnd);
  EXPECT_EQ(end.events[0].two_body_energy, 0.0);
  EXPECT_EQ(end.events[0].n_periapses, 0u);
}

TEST(Capture, CaptureSphereByMode) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::optional<double> hill;
    double r;  // object's distance
    bool reports;
  };
  const Case cases[] = {
      {"mode 0 without Hill radius", 0, std::nullopt, 0.5, false},
      {"mode 1 without Hill radius", 1, std::nullopt, 0.5, false},
      {"mode 0 inside 3 Hill radii", 0, 0.2, 0.5, true},
      {"mode 0 outside 3 Hill radii", 0, 0.15, 0.5, false},
      {"mode 1 inside 0.3 Hill radii", 1, 2.0, 0.5, true},
      {"mode 1 outside 0.3 Hill radii", 1, 1.6, 0.5, false},
      {"mode 7 uses the zone radius", 7, std::nullopt, 0.5, true},
      {"mode 7 outside the zone", 7, 100.0, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig(c.mode, c.hill);
    rig.at(1e-3, c.r);
    const auto o = rig.at(-1e-3, c.r);
    EXPECT_EQ(o.kind, c.reports ? Kind::Event : Kind::Nothing);
    if (!c.reports) {
      EXPECT_TRUE(std::isnan(rig.state.previous_energy));
    }
  }
}

TEST(Capture, LeavingTheSphereWhileBoundForgetsTheEnergy) {
  CaptureRig rig(2, std::nullopt);
  rig.at(1e-3);
  ASSERT_EQ(rig.at(-1e-3).events.at(0).kind, EventKind::CaptureStart);
  EXPECT_EQ(rig.at(-1e-3, 2.0).kind, Kind::Nothing);  // outside, still bound
  EXPECT_TRUE(std::isnan(rig.state.previous_energy));
  EXPECT_EQ(rig.at(1e-3).kind, Kind::Nothing);  // back inside unbound: records only
  // The body unknown at t: nothing, the energy kept.
  rig.bodies.states.clear();
  EXPECT_EQ(rig.at(-1e-3).kind, Kind::Nothing);
  EXPECT_NEAR(rig.state.previous_energy, 1e-3, 1e-15);  // 1e-15: as computed from the speed
}

TEST(Capture, MissingPrimaryGmWarnsOncePerDetector) {
  const std::string line =
      "[trelline::events::Capture] Jacobi-constant diagnostics unavailable: force model is missing μ for Sun "
      "(primary of Earth). Add it to enable C_J / C_J_L1 / C_J_L2 reporting on capture events.\n";
  CaptureRig first(2, std::nullopt);
  CaptureRig second(2, std::nullopt);
  for (CaptureRig* rig : {&first, &second}) rig->bodies.states[Origin::Tag::Sun] = {3.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  ::testing::internal::CaptureStderr();
  for (CaptureRig* rig : {&first, &first, &second}) {
    rig->at(1e-3);
    const auto o = rig->at(-1e-3);
    ASSERT_EQ(o.kind, Kind::Event);
    EXPECT_FALSE(o.events[0].jacobi);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
  EXPECT_TRUE(first.state.warned);

  // Without the primary's state the triple is absent and nothing is printed.
  CaptureRig silent(2, std::nullopt);
  silent.bodies.gms[Origin::Tag::Sun] = 1.0;
  ::testing::internal::CaptureStderr();
  silent.at(1e-3);
  EXPECT_FALSE(silent.at(-1e-3).events.at(0).jacobi);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(silent.state.warned);
}

TEST(Capture, TheMoonsPrimaryIsTheEarth) {
  CaptureRig rig(2, std::nullopt, Origin::moon());
  rig.bodies.states[Origin::Tag::Earth] = {-2.0, 0.0, 0.0, 0.0, -0.02, 0.0};
  rig.bodies.gms[Origin::Tag::Earth] = 3.0;  // no Sun at all
  rig.at(1e-3);
  const auto o = rig.at(-1e-3);
  ASSERT_EQ(o.kind, Kind::Event);
  ASSERT_TRUE(o.events[0].jacobi);
  const JacobiBody earth{{-2.0, 0.0, 0.0}, {0.0, -0.02, 0.0}, 3.0};
  const JacobiBody moon{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.25};
  EXPECT_EQ((*o.events[0].jacobi)[1], jacobi_constants_l1_l2(earth, moon).first);
}

}}  // namespace
}  // namespace trelline::events::detectors::capture
