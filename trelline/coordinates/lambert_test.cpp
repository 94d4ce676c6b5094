// Lambert's problem: transfers checked by flying them with the two-body
// propagation, against states taken from the reference conic, against a
// published worked example, the degenerate geometries and iteration limits,
// and the slope of the time-of-flight function.
#include "trelline/coordinates/lambert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "trelline/coordinates/kepler.hpp"
#include "trelline/coordinates/two_body_oracle_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace tbo = two_body_oracle;
using LD = long double;

constexpr double kEps = std::numeric_limits<double>::epsilon();

double norm(const Vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double distance(const Vec3d& a, const Vec3d& b) { return norm({a[0] - b[0], a[1] - b[1], a[2] - b[2]}); }

CartesianCoordinates state(const Vec3d& r, const Vec3d& v) {
  CartesianCoordinates s;
  s.t = Epoch::from_mjd_tdb(60000.0);
  s.x = r[0];
  s.y = r[1];
  s.z = r[2];
  s.vx = v[0];
  s.vy = v[1];
  s.vz = v[2];
  return s;
}

Vec3d position(const CartesianCoordinates& s) { return {s.x, s.y, s.z}; }
Vec3d velocity(const CartesianCoordinates& s) { return {s.vx, s.vy, s.vz}; }

// Flies the transfer: (r1, v1) propagated by dt must arrive at r2 with v2.
// Lambert's velocities come from f and g at the converged z; the propagation
// solves its own Kepler equation. Both are good to ~1e-14 of the orbit's
// scale, so 1e-12 relative leaves room for the conditioning of the transfer.
void expect_transfer_flies(const Vec3d& r1, const Vec3d& r2, double dt, double mu, const LambertSolution& sol,
                           double tol = 1e-12) {
  const auto flown = propagate_two_body(state(r1, sol.departure_velocity), dt, mu);
  ASSERT_TRUE(flown.ok());
  EXPECT_LE(distance(position(*flown), r2), tol * norm(r2));
  EXPECT_LE(distance(velocity(*flown), sol.arrival_velocity), tol * norm(sol.arrival_velocity));
}

double angular_momentum_z(const Vec3d& r, const Vec3d& v) { return r[0] * v[1] - r[1] * v[0]; }

TEST(Lambert, QuarterTransferConvergesAndFlies) {
  const Vec3d r1 = {1.0, 0.0, 0.0};
  const Vec3d r2 = {0.0, 1.3, 0.0};
  const auto sol = solve_lambert(r1, r2, 50, 2.0, 1.0, 1e-12);
  ASSERT_TRUE(sol.ok());
  EXPECT_GE(sol->iterations, 1u);
  EXPECT_LE(sol->iterations, 8u);  // Newton from z = 0 on a smooth, nearly linear F
  EXPECT_GT(angular_momentum_z(r1, sol->departure_velocity), 0.0);
  expect_transfer_flies(r1, r2, 2.0, 1.0, *sol);
}

// With the ends exchanged the z component of r1 x r2 is negative: the
// prograde transfer is the long way round, 270 degrees.
TEST(Lambert, ExchangedEndsTakeTheLongWay) {
  const Vec3d r1 = {0.0, 1.3, 0.0};
  const Vec3d r2 = {1.0, 0.0, 0.0};
  const auto zs = lambert_solve_z(r1, r2, 50, 2.0, 1.0, 1e-12);
  ASSERT_TRUE(zs.ok());
  EXPECT_LT(zs->sin_transfer_angle, 0.0);
  EXPECT_LT(zs->geometry_constant, 0.0);
  const auto sol = solve_lambert(r1, r2, 50, 2.0, 1.0, 1e-12);
  ASSERT_TRUE(sol.ok());
  EXPECT_GT(angular_momentum_z(r1, sol->departure_velocity), 0.0);
  expect_transfer_flies(r1, r2, 2.0, 1.0, *sol);
  // Half-way the body is in the third quadrant, past 180 degrees of travel.
  const auto half = propagate_two_body(state(r1, sol->departure_velocity), 1.0, 1.0);
  ASSERT_TRUE(half.ok());
  EXPECT_LT(half->x, 0.0);
}

// Curtis, Orbital Mechanics for Engineering Students, Example 5.2 (km, s).
TEST(Lambert, CurtisExample5_2) {
  const Vec3d r1 = {5000.0, 10000.0, 2100.0};
  const Vec3d r2 = {-14600.0, 2500.0, 7000.0};
  const double mu = 398600.0;
  const auto sol = solve_lambert(r1, r2, 100, 3600.0, mu, 1e-10);
  ASSERT_TRUE(sol.ok());
  // The book prints five significant figures: half a unit of the last digit.
  const Vec3d v1 = {-5.9925, 1.9254, 3.2456};
  const Vec3d v2 = {-3.3125, -4.1966, -0.38529};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(sol->departure_velocity[k], v1[k], 5e-5) << k;
    EXPECT_NEAR(sol->arrival_velocity[k], v2[k], k == 2 ? 5e-6 : 5e-5) << k;
  }
  expect_transfer_flies(r1, r2, 3600.0, mu, *sol);
}

struct ConicCase {
  const char* name;
  tbo::Conic conic;
  LD tau1, tau2;  // days since periapsis at departure and arrival
  LD mu;
};

// Arcs of prograde conics (i < 90 degrees) shorter than one revolution: the
// reference velocities at both ends are the answer.
TEST(Lambert, RecoversTheVelocitiesOfAReferenceConic) {
  const LD mu = tbo::kMuSun;
  const std::vector<ConicCase> cases = {
      {"elliptic, short way", {0.9L, 0.3L, 0.4L, 1.0L, 2.0L}, -30.0L, 70.0L, mu},
      {"elliptic, long way", {0.9L, 0.3L, 0.4L, 1.0L, 2.0L}, -30.0L, 230.0L, mu},
      {"eccentric, across periapsis", {0.5L, 0.8L, 1.0L, 4.0L, 0.3L}, -40.0L, 25.0L, mu},
      {"near-parabolic", {1.0L, 0.9999L, 0.2L, 2.0L, 1.0L}, -50.0L, 60.0L, mu},
      {"hyperbolic", {1.2L, 1.8L, 0.7L, 3.0L, 5.0L}, -100.0L, 150.0L, mu},
      {"equatorial, unit mu", {1.0L, 0.1L, 0.0L, 0.0L, 0.5L}, 0.3L, 2.8L, 1.0L},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates a = tbo::state_at(c.conic, c.tau1, c.mu);
    const CartesianCoordinates b = tbo::state_at(c.conic, c.tau2, c.mu);
    const double dt = static_cast<double>(c.tau2 - c.tau1);
    const auto sol = solve_lambert(position(a), position(b), 100, dt, static_cast<double>(c.mu), 1e-12);
    ASSERT_TRUE(sol.ok());
    EXPECT_LE(sol->iterations, 30u);
    // The transfer is well conditioned away from 0 and 180 degrees: a few
    // hundred ulps.
    EXPECT_LE(distance(sol->departure_velocity, velocity(a)), 1e-12 * norm(velocity(a)));
    EXPECT_LE(distance(sol->arrival_velocity, velocity(b)), 1e-12 * norm(velocity(b)));
    expect_transfer_flies(position(a), position(b), dt, static_cast<double>(c.mu), *sol);
  }
}

TEST(Lambert, DegenerateGeometryIsRefused) {
  struct Row {
    const char* name;
    Vec3d r1, r2;
  };
  const std::vector<Row> rows = {
      {"180 degrees", {1.0, 0.0, 0.0}, {-1.5, 0.0, 0.0}},
      {"180 degrees, inclined", {0.6, 0.8, 0.0}, {-1.2, -1.6, 0.0}},
      {"0 degrees", {1.0, 0.0, 0.0}, {2.0, 0.0, 0.0}},
      {"same point", {0.3, -0.4, 1.2}, {0.3, -0.4, 1.2}},
      {"departure at the centre", {0.0, 0.0, 0.0}, {1.0, 1.0, 0.0}},
      {"arrival at the centre", {1.0, 1.0, 0.0}, {0.0, 0.0, 0.0}},
      // Directions equal or opposite only up to the rounding of the products:
      // cos(dnu) comes out an ulp or two inside [-1, 1].
      {"0 degrees, rounded", {0.3, -0.4, 1.2}, {0.3 * 1.7, -0.4 * 1.7, 1.2 * 1.7}},
      {"180 degrees, rounded", {0.3, -0.4, 1.2}, {0.3 * -2.9, -0.4 * -2.9, 1.2 * -2.9}},
      {"0 degrees, rounded, other pair", {-1.37, 0.21, 0.093}, {-1.37 * 0.61, 0.21 * 0.61, 0.093 * 0.61}},
      {"180 degrees, rounded, other pair", {-1.37, 0.21, 0.093}, {-1.37 * -0.77, 0.21 * -0.77, 0.093 * -0.77}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sol = solve_lambert(row.r1, row.r2, 50, 1.0, 1.0, 1e-12);
    ASSERT_FALSE(sol.ok());
    EXPECT_EQ(sol.error().kind, LambertError::Kind::DegenerateGeometry);
    const auto zs = lambert_solve_z(row.r1, row.r2, 50, 1.0, 1.0, 1e-12);
    ASSERT_FALSE(zs.ok());
    EXPECT_EQ(zs.error().kind, LambertError::Kind::DegenerateGeometry);
  }
}

TEST(Lambert, NoIterationsAllowed) {
  const auto sol = solve_lambert({1.0, 0.0, 0.0}, {0.0, 1.3, 0.0}, 0, 2.0, 1.0, 1e-12);
  ASSERT_FALSE(sol.ok());
  EXPECT_EQ(sol.error().kind, LambertError::Kind::IterationLimitReached);
  EXPECT_EQ(sol.error().iterations, 0u);
  EXPECT_EQ(sol.error().z, 0.0);
}

// --- the time-of-flight function, written out independently ---------------------

// c2 and c3 in long double: series near zero, closed forms elsewhere.
void stumpff23(LD z, LD& c, LD& s) {
  if (std::fabs(z) < 1.0L) {
    c = 0.0L;
    s = 0.0L;
    LD tc = 0.5L, ts = 1.0L / 6.0L;
    for (int j = 0; j < 30; ++j) {
      c += tc;
      s += ts;
      tc *= -z / ((2.0L * j + 3.0L) * (2.0L * j + 4.0L));
      ts *= -z / ((2.0L * j + 4.0L) * (2.0L * j + 5.0L));
    }
  } else if (z > 0.0L) {
    const LD r = std::sqrt(z);
    c = (1.0L - std::cos(r)) / z;
    s = (r - std::sin(r)) / (r * r * r);
  } else {
    const LD r = std::sqrt(-z);
    c = (std::cosh(r) - 1.0L) / -z;
    s = (std::sinh(r) - r) / (r * r * r);
  }
}

struct Geometry {
  LD r1, r2, a;  // |r1|, |r2| and A = sin(dnu) sqrt(r1 r2 / (1 - cos dnu))
};

Geometry geometry(const Vec3d& r1v, const Vec3d& r2v) {
  const LD r1 = norm(r1v), r2 = norm(r2v);
  const LD c = (static_cast<LD>(r1v[0]) * r2v[0] + static_cast<LD>(r1v[1]) * r2v[1] +
                static_cast<LD>(r1v[2]) * r2v[2]) /
               (r1 * r2);
  LD s = std::sqrt(1.0L - c * c);
  if (static_cast<LD>(r1v[0]) * r2v[1] - static_cast<LD>(r1v[1]) * r2v[0] < 0.0L) s = -s;
  return {r1, r2, s * std::sqrt(r1 * r2 / (1.0L - c))};
}

// sqrt(mu) times the time of flight on the conic of parameter z.
LD scaled_time_of_flight(const Geometry& g, LD z) {
  LD c, s;
  stumpff23(z, c, s);
  const LD y = g.r1 + g.r2 + g.a * (z * s - 1.0L) / std::sqrt(c);
  const LD x = y / c;
  return x * std::sqrt(x) * s + g.a * std::sqrt(y);
}

TEST(Lambert, SlopeOfTheTimeOfFlightFunction) {
  struct Row {
    const char* name;
    Vec3d r1, r2;
    double z_target;  // the time of flight is chosen so that this z solves it
  };
  const std::vector<Row> rows = {
      {"elliptic, short way", {1.0, 0.0, 0.0}, {0.2, 1.3, 0.3}, 3.0},
      {"elliptic, long way", {0.2, 1.3, 0.3}, {1.0, 0.0, 0.0}, 12.0},
      {"near-parabolic, series side", {1.0, 0.0, 0.0}, {0.2, 1.3, 0.3}, 0.04},
      {"near-parabolic, below zero", {1.0, 0.2, 0.0}, {-0.5, 1.0, 0.1}, -0.07},
      {"hyperbolic", {1.0, 0.0, 0.0}, {0.2, 1.3, 0.3}, -2.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Geometry g = geometry(row.r1, row.r2);
    const double dt = static_cast<double>(scaled_time_of_flight(g, row.z_target));  // mu = 1
    const auto zs = lambert_solve_z(row.r1, row.r2, 100, dt, 1.0, 1e-13);
    ASSERT_TRUE(zs.ok());
    // The solved z is the one the time of flight was made from, to the
    // conditioning of F: a few ulps of F over its slope.
    EXPECT_NEAR(zs->z, row.z_target, 1e-11 * std::max(1.0, std::fabs(row.z_target)));
    // Five-point difference in long double with step 1e-4: truncation ~1e-16,
    // rounding ~1e-19 / 1e-4.
    const LD h = 1e-4L;
    const LD z = zs->z;
    const LD slope = (scaled_time_of_flight(g, z - 2 * h) - 8 * scaled_time_of_flight(g, z - h) +
                      8 * scaled_time_of_flight(g, z + h) - scaled_time_of_flight(g, z + 2 * h)) /
                     (12 * h);
    // tof_derivative is evaluated in double from closed forms that cancel
    // like the Stumpff functions' own (1/|z| per recurrence step, two steps
    // for S' near |z| = 0.1).
    const double tol = 1e-12 * std::fabs(static_cast<double>(slope)) * std::max(1.0, 1.0 / (zs->z * zs->z));
    EXPECT_NEAR(zs->tof_derivative, static_cast<double>(slope), tol);
    EXPECT_NEAR(zs->geometry_constant, static_cast<double>(g.a), 4 * kEps * std::fabs(static_cast<double>(g.a)));
    EXPECT_EQ(zs->departure_radius, norm(row.r1));
    EXPECT_EQ(zs->arrival_radius, norm(row.r2));
  }
}

// A time of flight far too short for the geometry needs a strongly hyperbolic
// arc; with a small cap the solver stops and reports where it was. Each
// iterate follows from the one before by a Newton step on F (or by the +0.5
// retreat where y(z) < 0), which ties the reported z to the cap-th step.
TEST(Lambert, IterationCapReportsTheLastIterate) {
  const Vec3d r1 = {1.0, 0.0, 0.0};
  const Vec3d r2 = {0.0, 1.3, 0.0};
  const double dt = 0.2;  // the first Newton step overshoots to y < 0
  const Geometry g = geometry(r1, r2);
  std::vector<double> iterates;
  for (std::size_t cap = 1; cap <= 5; ++cap) {
    const auto zs = lambert_solve_z(r1, r2, cap, dt, 1.0, 1e-12);
    ASSERT_FALSE(zs.ok()) << cap;
    EXPECT_EQ(zs.error().kind, LambertError::Kind::IterationLimitReached);
    EXPECT_EQ(zs.error().iterations, cap);
    iterates.push_back(zs.error().z);
  }
  double previous = 0.0;
  for (double z : iterates) {
    LD c, s;
    stumpff23(previous, c, s);
    const LD y = g.r1 + g.r2 + g.a * (previous * s - 1.0L) / std::sqrt(c);
    double expected;
    if (y < 0.0L) {
      expected = previous + 0.5;
    } else {
      const LD h = 1e-5L * std::max(1.0L, std::fabs(static_cast<LD>(previous)));
      const LD slope = (scaled_time_of_flight(g, previous - 2 * h) - 8 * scaled_time_of_flight(g, previous - h) +
                        8 * scaled_time_of_flight(g, previous + h) - scaled_time_of_flight(g, previous + 2 * h)) /
                       (12 * h);
      expected = static_cast<double>(previous - (scaled_time_of_flight(g, previous) - dt) / slope);
    }
    // The step is F/F'; the difference slope is good to ~1e-12 relative.
    EXPECT_NEAR(z, expected, 1e-9 * std::max(1.0, std::fabs(z - previous)));
    previous = z;
  }
  // The iterates head for the hyperbolic solution, which a larger cap reaches.
  EXPECT_LT(iterates.back(), 0.0);
  const auto solved = solve_lambert(r1, r2, 100, dt, 1.0, 1e-12);
  ASSERT_TRUE(solved.ok());
  expect_transfer_flies(r1, r2, dt, 1.0, *solved);
}

}}  // namespace
}  // namespace trelline
