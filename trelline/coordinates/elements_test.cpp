// Element conversions: Cartesian <-> Keplerian, cometary and spherical over a
// table of conic shapes and orientations (values against the reference conic
// the state was built from, and round trips), the conventions of the
// degenerate cases, frame rotation, the perifocal rotation, and the
// Jacobians carried by the jet forms.
#include "trelline/coordinates/elements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "trelline/coordinates/kepler.hpp"
#include "trelline/coordinates/two_body_oracle_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace tbo = two_body_oracle;
using quennic::gradient;
using LD = long double;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kMu = tbo::kMuSun;

// a - b reduced to (-pi, pi].
double angle_diff(double a, double b) { return std::remainder(a - b, kTwoPi); }

double wrap(LD a) {
  LD w = std::fmod(a, 2.0L * tbo::kPiL);
  if (w < 0.0L) w += 2.0L * tbo::kPiL;
  return static_cast<double>(w);
}

std::array<double, 6> components(const CartesianCoordinates& s) { return {s.x, s.y, s.z, s.vx, s.vy, s.vz}; }

CartesianCoordinates with_components(CartesianCoordinates s, const std::array<double, 6>& c) {
  s.x = c[0];
  s.y = c[1];
  s.z = c[2];
  s.vx = c[3];
  s.vy = c[4];
  s.vz = c[5];
  return s;
}

CartesianCoordinates make_state(std::array<double, 6> c, double mjd = 60000.0) {
  CartesianCoordinates s;
  s.t = Epoch::from_mjd_tdb(mjd);
  s.origin = Origin::sun();
  return with_components(s, c);
}

// --- the table -------------------------------------------------------------------

struct ElementCase {
  const char* name;
  tbo::Conic conic;
  LD tau;             // days since periapsis
  double round_trip;  // allowed state_error of the round trips
  bool angles_well_conditioned;
};

// The tolerances follow the conditioning of each shape:
//  - generic shapes: a few tens of ulps (the round trip solves Kepler's
//    equation and rotates twice);
//  - e -> 1 with a > 0: a = -mu / (2 E) from the vis-viva energy cancels
//    ~2a/r of the terms' size, 1e6 for e = 1 - 1e-6, and (1 - e) a loses the
//    same again;
//  - i -> 0 or pi: i = acos(h_z / h) has error eps / sin i, and the z extent
//    of the orbit is wrong by that fraction;
//  - near-circular: omega and M are individually ill-conditioned (eps / e)
//    but their sum is not, and positions are compared, not angles.
std::vector<ElementCase> element_cases() {
  const LD pi = tbo::kPiL;
  return {
      {"elliptic", {1.2L, 0.25L, 0.3L, 1.2L, 4.0L}, 50.0L, 64 * kEps, true},
      {"elliptic, before periapsis", {1.2L, 0.25L, 0.3L, 1.2L, 2.0L}, -50.0L, 64 * kEps, true},
      {"high e, 10 days before periapsis", {0.3L, 0.97L, 1.0L, 4.0L, 5.0L}, -10.0L, 1e-11, true},
      {"near-parabolic, after periapsis", {1.0L, 0.999999L, 0.5L, 1.0L, 2.0L}, 40.0L, 16 * kEps * 2e6, false},
      {"hyperbolic e=1.5", {0.5L, 1.5L, 0.8L, 2.0L, 1.0L}, -40.0L, 64 * kEps, true},
      {"hyperbolic e=3, outbound", {2.0L, 3.0L, 0.1L, 5.5L, 3.0L}, 300.0L, 64 * kEps, true},
      {"near-circular e=1e-9", {1.0L, 1e-9L, 0.4L, 1.0L, 2.0L}, 20.0L, 64 * kEps, false},
      {"near-equatorial i=1e-7", {1.0L, 0.2L, 1e-7L, 1.0L, 2.0L}, 20.0L, 16 * kEps / 1e-7, false},
      {"near-retrograde-equatorial", {1.0L, 0.2L, pi - 1e-7L, 1.0L, 2.0L}, 20.0L, 16 * kEps / 1e-7, false},
      {"retrograde", {1.4L, 0.4L, 2.6L, 0.7L, 1.9L}, 70.0L, 64 * kEps, true},
      {"polar", {0.9L, 0.1L, pi / 2, 3.0L, 0.5L}, 10.0L, 64 * kEps, true},
      {"periapsis below the plane (e_z < 0)", {1.1L, 0.3L, 0.5L, 2.0L, 4.5L}, 30.0L, 64 * kEps, true},
  };
}

double semi_major_axis(const tbo::Conic& k) { return static_cast<double>(k.q / (1.0L - k.e)); }

// The mean anomaly of the reference at tau: n tau, in [0, 2 pi) on an ellipse.
double reference_mean_anomaly(const tbo::Conic& k, LD tau) {
  const LD a = std::fabs(k.q / (1.0L - k.e));
  const LD n = std::sqrt(static_cast<LD>(kMu) / (a * a * a));
  return k.e < 1.0L ? wrap(n * tau) : static_cast<double>(n * tau);
}

TEST(Elements, KeplerianValuesMatchTheReferenceConic) {
  for (const auto& c : element_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau, kMu);
    const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
    const double a = semi_major_axis(c.conic);
    const double r = std::hypot(s.x, s.y, s.z);
    // Vis-viva cancels 2|a|/r of the terms' size.
    EXPECT_NEAR(k.a, a, 16 * kEps * std::fabs(a) * std::max(1.0, 2 * std::fabs(a) / r));
    // e from the eccentricity vector, whose terms are of size ~(1 + e).
    EXPECT_NEAR(k.e, static_cast<double>(c.conic.e), 16 * kEps * (1.0 + static_cast<double>(c.conic.e)));
    EXPECT_EQ(k.t, s.t);
    EXPECT_EQ(k.frame, s.frame);
    EXPECT_EQ(k.origin, s.origin);
    if (!c.angles_well_conditioned) continue;
    // acos near its ends is the worst of it: eps / sin of the angle, which is
    // at least 0.1 for every row checked here.
    const double angle_tol = 1e-13;
    EXPECT_NEAR(k.i, static_cast<double>(c.conic.inc), angle_tol);
    EXPECT_NEAR(angle_diff(k.node, static_cast<double>(c.conic.node)), 0.0, angle_tol);
    EXPECT_NEAR(angle_diff(k.arg_periapsis, static_cast<double>(c.conic.argp)), 0.0, angle_tol);
    EXPECT_NEAR(angle_diff(k.mean_anomaly, reference_mean_anomaly(c.conic, c.tau)), 0.0,
                angle_tol * std::max(1.0, std::fabs(k.mean_anomaly)));
    EXPECT_GE(k.node, 0.0);
    EXPECT_LT(k.node, kTwoPi);
    EXPECT_GE(k.arg_periapsis, 0.0);
    EXPECT_LT(k.arg_periapsis, kTwoPi);
  }
}

TEST(Elements, KeplerianRoundTrip) {
  for (const auto& c : element_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau, kMu);
    const auto back = keplerian_to_cartesian(cartesian_to_keplerian(s, kMu), kMu);
    ASSERT_TRUE(back.ok());
    EXPECT_LE(tbo::state_error(*back, s), c.round_trip);
    EXPECT_EQ(back->t, s.t);
    EXPECT_EQ(back->frame, s.frame);
    EXPECT_EQ(back->origin, s.origin);
  }
}

TEST(Elements, CometaryValuesAndRoundTrip) {
  for (const auto& c : element_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau, kMu);
    const CometaryCoordinates m = cartesian_to_cometary(s, kMu);
    const double q = static_cast<double>(c.conic.q);
    const double a = semi_major_axis(c.conic);
    const double r = std::hypot(s.x, s.y, s.z);
    // q = (1 - e) a carries the vis-viva cancellation of a.
    EXPECT_NEAR(m.q, q, 64 * kEps * q * std::max(1.0, 2 * std::fabs(a) / r));
    EXPECT_EQ(m.t, s.t);
    if (c.angles_well_conditioned) {
      // tp = t - M/n: the time since the periapsis before t on an ellipse.
      const LD a_abs = std::fabs(c.conic.q / (1.0L - c.conic.e));
      const double n = static_cast<double>(std::sqrt(static_cast<LD>(kMu) / (a_abs * a_abs * a_abs)));
      const double since = reference_mean_anomaly(c.conic, c.tau) / n;
      EXPECT_NEAR(m.tp, s.t.mjd - since, 1e-13 * std::max(1.0, std::fabs(since)) + 1e-9);
    }
    const auto back = cometary_to_cartesian(m, kMu);
    ASSERT_TRUE(back.ok());
    // tp is a date: it is rounded to half an ulp of the MJD (3.6e-12 day at
    // 60000), which moves the state by that much time.
    const double quantum = 0.5 * (std::nextafter(s.t.mjd, 1e9) - s.t.mjd);
    const double v = std::hypot(s.vx, s.vy, s.vz);
    const double timing = quantum * std::max(v / r, kMu / (r * r) / v);
    EXPECT_LE(tbo::state_error(*back, s), c.round_trip + timing);
    EXPECT_EQ(back->t, s.t);
  }
}

// Hyperbolic orbits: a < 0, M = e sinh F - F with the reference F, and
// q = (e - 1)|a|.
TEST(Elements, HyperbolicConventions) {
  for (LD tau : {-40.0L, 0.0L, 25.0L, 400.0L}) {
    SCOPED_TRACE(static_cast<double>(tau));
    const tbo::Conic conic{0.5L, 1.5L, 0.8L, 2.0L, 1.0L};
    const CartesianCoordinates s = tbo::state_at(conic, tau, kMu);
    const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
    EXPECT_LT(k.a, 0.0);
    const tbo::PlaneState p = tbo::plane_state(conic.q, conic.e, tau, kMu);
    const double m = static_cast<double>(conic.e * std::sinh(p.anomaly) - p.anomaly);
    // F = ln((1 + N)/(1 - N)) with N = tanh(F/2) loses 1/(1 - |N|) ulps, and
    // M follows F with slope e cosh F.
    const double big_f = static_cast<double>(std::fabs(p.anomaly));
    const double tol = 16 * kEps * static_cast<double>(conic.e) * std::cosh(big_f) / (1.0 - std::tanh(0.5 * big_f));
    EXPECT_NEAR(k.mean_anomaly, m, tol);
    const CometaryCoordinates c = keplerian_to_cometary(k, kMu);
    EXPECT_NEAR(c.q, (k.e - 1.0) * std::fabs(k.a), 4 * kEps * c.q);
    EXPECT_NEAR(c.q, 0.5, 64 * kEps);
  }
}

// A state with |v|^2 = 2 mu / r exactly in binary arithmetic: r = (3, 4, 0),
// |r| = 5, mu = 1.875, v = (0.5, 0.5, 0.5), so v^2/2 = mu/r = 0.375.
TEST(Elements, ExactlyParabolicState) {
  const double mu = 1.875;
  // Epoch MJD 0 (TDB), so that tp is not rounded to the ulps of a large date.
  const CartesianCoordinates s = make_state({3.0, 4.0, 0.0, 0.5, 0.5, 0.5}, 0.0);
  const KeplerianCoordinates k = cartesian_to_keplerian(s, mu);
  EXPECT_TRUE(std::isinf(k.a));

  const CometaryCoordinates m = cartesian_to_cometary(s, mu);
  for (double v : {m.q, m.e, m.i, m.node, m.arg_periapsis, m.tp}) EXPECT_TRUE(std::isfinite(v)) << v;
  // h = r x v = (2, -1.5, -0.5), h^2 = 6.5, q = h^2 / (2 mu).
  const LD q = 6.5L / (2.0L * mu);
  EXPECT_NEAR(m.q, static_cast<double>(q), 4 * kEps);
  EXPECT_NEAR(m.e, 1.0, 4 * kEps);
  EXPECT_NEAR(m.i, std::acos(-0.5 / std::sqrt(6.5)), 4 * kEps);
  EXPECT_NEAR(m.node, std::atan2(2.0, 1.5), 4 * kEps);
  // Barker: r = 2q / (1 + cos nu), outbound (r . v > 0), D = tan(nu / 2).
  const LD cos_nu = 2.0L * q / 5.0L - 1.0L;
  const LD d = std::sqrt((1.0L - cos_nu) / (1.0L + cos_nu));
  const LD since = std::sqrt(2.0L * q * q * q / mu) * (d + d * d * d / 3.0L);
  // The nu of the state is found from the vectors to a few ulps; t - tp
  // follows with slope r^2 / h <= 25 / 2.5.
  EXPECT_NEAR(m.tp, static_cast<double>(-since), 64 * kEps * static_cast<double>(since));

  // Back at periapsis the state is at distance q with r . v = 0, and the
  // round trip returns the state: a few tens of ulps of q and of |r||v|.
  const auto at_peri = propagate_two_body(s, m.tp - s.t.mjd, mu);
  ASSERT_TRUE(at_peri.ok());
  EXPECT_NEAR(std::hypot(at_peri->x, at_peri->y, at_peri->z), m.q, 64 * kEps);
  EXPECT_NEAR(at_peri->x * at_peri->vx + at_peri->y * at_peri->vy + at_peri->z * at_peri->vz, 0.0, 64 * kEps);
  const auto back = cometary_to_cartesian(m, mu);
  ASSERT_TRUE(back.ok());
  EXPECT_LE(tbo::state_error(*back, s), 64 * kEps);
}

// --- the degenerate cases' conventions ------------------------------------------------

// A circular orbit from the reference with q = r: the computed e is rounding
// noise at or below 1e-15, which selects the circular conventions.
CartesianCoordinates circular_state(double inc, double node, double u, double r = 1.3) {
  return tbo::state_at({r, 0.0L, inc, node, u}, 0.0L, kMu);
}

TEST(Elements, CircularInclinedOrbit) {
  for (double u : {0.7, 2.5, 4.0, 5.9}) {
    SCOPED_TRACE(u);
    const CartesianCoordinates s = circular_state(0.6, 2.2, u);
    const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
    ASSERT_LE(k.e, 1e-15);
    EXPECT_EQ(k.arg_periapsis, 0.0);
    // M is the argument of latitude, from acos: eps / sin(u) at worst.
    EXPECT_NEAR(k.mean_anomaly, u, 16 * kEps / std::fabs(std::sin(u)));
    EXPECT_NEAR(k.node, 2.2, 16 * kEps);
    const auto back = keplerian_to_cartesian(k, kMu);
    ASSERT_TRUE(back.ok());
    EXPECT_LE(tbo::state_error(*back, s), 64 * kEps);
  }
}

TEST(Elements, CircularEquatorialOrbit) {
  // Prograde: M is the true longitude atan2(y, x) in [0, 2 pi). Retrograde
  // (i = pi): the longitude counted in the direction of motion, atan2(-y, x).
  for (double inc : {0.0, kPi}) {
    for (double theta : {0.5, 2.0, 4.0, 5.5}) {
      SCOPED_TRACE(testing::Message() << "i " << inc << ", longitude " << theta);
      const double r = 1.3;
      const double v = std::sqrt(kMu / r);
      const double sense = inc == 0.0 ? 1.0 : -1.0;
      const CartesianCoordinates s =
          make_state({r * std::cos(theta), r * std::sin(theta), 0.0, -sense * v * std::sin(theta),
                      sense * v * std::cos(theta), 0.0});
      const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
      ASSERT_LE(k.e, 1e-15);
      EXPECT_EQ(k.i, inc);
      EXPECT_EQ(k.node, 0.0);
      EXPECT_EQ(k.arg_periapsis, 0.0);
      const double expected = inc == 0.0 ? theta : kTwoPi - theta;
      EXPECT_NEAR(k.mean_anomaly, expected, 8 * kEps);
      EXPECT_GE(k.mean_anomaly, 0.0);
      EXPECT_LT(k.mean_anomaly, kTwoPi);
      const auto back = keplerian_to_cartesian(k, kMu);
      ASSERT_TRUE(back.ok());
      EXPECT_LE(tbo::state_error(*back, s), 64 * kEps);
    }
  }
}

TEST(Elements, EccentricEquatorialOrbit) {
  // Periapsis at longitude 5.0 (atan2 of the eccentricity vector is negative
  // there), prograde and retrograde; the state 30 days past periapsis.
  for (double inc : {0.0, kPi}) {
    SCOPED_TRACE(inc);
    const double lon_peri = 5.0;
    // Retrograde: the perifocal frame's argument of periapsis runs the other way.
    const double argp = inc == 0.0 ? lon_peri : kTwoPi - lon_peri;
    CartesianCoordinates s = tbo::state_at({0.9L, 0.35L, inc, 0.0L, argp}, 30.0L, kMu);
    // sin(pi) in double is not zero: put the state exactly in the plane.
    s.z = 0.0;
    s.vz = 0.0;
    const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
    EXPECT_EQ(k.node, 0.0);
    EXPECT_EQ(k.i, inc);
    EXPECT_NEAR(k.arg_periapsis, argp, 64 * kEps);
    EXPECT_GE(k.arg_periapsis, 0.0);
    EXPECT_LT(k.arg_periapsis, kTwoPi);
    // The periapsis direction itself: the eccentricity vector points at
    // longitude 5.0 in both senses of motion.
    const auto peri = propagate_two_body(s, -30.0, kMu);
    ASSERT_TRUE(peri.ok());
    EXPECT_NEAR(angle_diff(std::atan2(peri->y, peri->x), lon_peri), 0.0, 1e-13);
    const auto back = keplerian_to_cartesian(k, kMu);
    ASSERT_TRUE(back.ok());
    EXPECT_LE(tbo::state_error(*back, s), 64 * kEps);
  }
}

TEST(Elements, ArgumentOfPeriapsisBelowThePlane) {
  // sin(omega) < 0 puts the periapsis below the reference plane (e_z < 0);
  // omega comes out in (pi, 2 pi).
  for (double argp : {3.3, 4.5, 6.1}) {
    const CartesianCoordinates s = tbo::state_at({1.1L, 0.3L, 0.5L, 2.0L, argp}, 30.0L, kMu);
    const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
    EXPECT_GT(k.arg_periapsis, kPi);
    EXPECT_LT(k.arg_periapsis, kTwoPi);
    EXPECT_NEAR(k.arg_periapsis, argp, 1e-13) << argp;
  }
}

TEST(Elements, RadialStateHasNoInclination) {
  const CartesianCoordinates s = make_state({0.6, 1.2, 1.2, 0.003, 0.006, 0.006});
  const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
  EXPECT_TRUE(std::isnan(k.i));
  EXPECT_TRUE(std::isfinite(k.a));
  const CometaryCoordinates c = cartesian_to_cometary(s, kMu);
  EXPECT_TRUE(std::isnan(c.i));
  CartesianCoordinatesT<J6> j;
  j.t = s.t;
  j.x = J6::variable(s.x, 0);
  j.y = J6::variable(s.y, 1);
  j.z = J6::variable(s.z, 2);
  j.vx = J6::variable(s.vx, 3);
  j.vy = J6::variable(s.vy, 4);
  j.vz = J6::variable(s.vz, 5);
  EXPECT_TRUE(std::isnan(cartesian_to_keplerian_jet(j, kMu).i.value()));
}

TEST(Elements, CometaryTimeOfPeriapsisIsOnTheTdbScale) {
  const auto utc = Epoch::try_from_mjd_utc(60000.0);
  ASSERT_TRUE(utc.ok());
  KeplerianCoordinates k;
  k.t = utc.value();
  k.a = 2.5;
  k.e = 0.2;
  k.i = 0.1;
  k.node = 1.0;
  k.arg_periapsis = 2.0;
  k.mean_anomaly = 0.8;
  const CometaryCoordinates c = keplerian_to_cometary(k, kMu);
  EXPECT_EQ(c.t.scale, TimeScale::UTC);
  EXPECT_EQ(c.t.mjd, 60000.0);
  const double since = 0.8 / std::sqrt(kMu / (2.5 * 2.5 * 2.5));
  // TDB - UTC = 69.184 s plus TDB - TT (below 1.7 ms = 2e-8 day) in 2023.
  EXPECT_NEAR(c.tp - (60000.0 - since), 69.184 / 86400.0, 2e-8);
  // The same instant given on the TDB scale gives the same tp.
  KeplerianCoordinates k_tdb = k;
  k_tdb.t = Epoch::from_mjd_tdb(utc.value().mjd_tdb());
  EXPECT_EQ(keplerian_to_cometary(k_tdb, kMu).tp, c.tp);
}

// --- spherical coordinates --------------------------------------------------------------

TEST(Spherical, ValuesAndRoundTrip) {
  const std::vector<std::array<double, 6>> states = {
      {1.0, 0.5, 0.25, 0.01, -0.02, 0.005},   {-2.0, 0.3, -1.1, 0.001, 0.004, -0.003},
      {0.2, -3.0, 0.7, -0.01, 0.0, 0.02},     {-0.5, -0.5, 4.0, 0.003, 0.003, -0.001},
      {1e-3, 2e-3, -5e-4, 1e-5, -3e-5, 2e-5}, {30.0, -40.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(testing::Message() << c[0] << ", " << c[1] << ", " << c[2]);
    const CartesianCoordinates s = make_state(c);
    const SphericalCoordinates sp = cartesian_to_spherical(s);
    const double rxy2 = c[0] * c[0] + c[1] * c[1];
    const double rho = std::sqrt(rxy2 + c[2] * c[2]);
    EXPECT_NEAR(sp.rho, rho, 2 * kEps * rho);
    EXPECT_NEAR(sp.lon, std::fmod(std::atan2(c[1], c[0]) + kTwoPi, kTwoPi), 4 * kEps);
    // Latitude from atan2 of the two legs: a different route from asin(z/rho).
    EXPECT_NEAR(sp.lat, std::atan2(c[2], std::sqrt(rxy2)), 4 * kEps);
    const double rv = c[0] * c[3] + c[1] * c[4] + c[2] * c[5];
    const double v = std::hypot(c[3], c[4], c[5]);
    EXPECT_NEAR(sp.rho_dot, rv / rho, 4 * kEps * v);
    EXPECT_NEAR(sp.lon_dot, (c[0] * c[4] - c[1] * c[3]) / rxy2, 8 * kEps * v / std::sqrt(rxy2));
    // d(lat)/dt = (v_z rxy^2 - z (x v_x + y v_y)) / (rho^2 rxy).
    EXPECT_NEAR(sp.lat_dot, (c[5] * rxy2 - c[2] * (c[0] * c[3] + c[1] * c[4])) / (rho * rho * std::sqrt(rxy2)),
                8 * kEps * v / std::sqrt(rxy2));
    EXPECT_EQ(sp.t, s.t);
    EXPECT_EQ(sp.frame, s.frame);
    // Round trip: products of sines and cosines, a few ulps each.
    const CartesianCoordinates back = spherical_to_cartesian(sp);
    if (v > 0.0) {
      EXPECT_LE(tbo::state_error(back, s), 16 * kEps);
    } else {
      EXPECT_NEAR(std::hypot(back.x - s.x, back.y - s.y, back.z - s.z), 0.0, 16 * kEps * rho);
      EXPECT_EQ(std::hypot(back.vx, back.vy, back.vz), 0.0);
    }
  }
}

TEST(Spherical, OriginHasZeroAnglesAndRates) {
  const SphericalCoordinates sp = cartesian_to_spherical(make_state({0.0, 0.0, 0.0, 0.01, -0.02, 0.03}));
  EXPECT_EQ(sp.rho, 0.0);
  EXPECT_EQ(sp.lon, 0.0);
  EXPECT_EQ(sp.lat, 0.0);
  EXPECT_EQ(sp.rho_dot, 0.0);
  EXPECT_EQ(sp.lon_dot, 0.0);
  EXPECT_EQ(sp.lat_dot, 0.0);
}

TEST(Spherical, PolarAxisHasZeroLongitudeAndRates) {
  for (double z : {2.0, -0.5}) {
    const SphericalCoordinates sp = cartesian_to_spherical(make_state({0.0, 0.0, z, 0.01, -0.02, 0.03}));
    EXPECT_EQ(sp.rho, std::fabs(z));
    EXPECT_EQ(sp.lon, 0.0);
    EXPECT_EQ(sp.lat, std::copysign(kPi / 2, z));
    EXPECT_EQ(sp.rho_dot, std::copysign(0.03, z));
    EXPECT_EQ(sp.lon_dot, 0.0);
    EXPECT_EQ(sp.lat_dot, 0.0);
  }
}

// --- frames and the perifocal rotation -------------------------------------------------

TEST(Frames, IcrfToItrf93IsRefused) {
  const CartesianCoordinates s = make_state({1.0, 0.5, 0.25, 0.01, -0.02, 0.005});
  const auto r = rotate_jet_state_frame(s, Frame::ITRF93);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoordinateError::Kind::UnsupportedFrameRotation);
  EXPECT_EQ(r.error().to_string(), "Unsupported frame rotation: ICRF → ITRF93");
  CartesianCoordinates g = s;
  g.frame = Frame::Galactic;
  EXPECT_FALSE(rotate_jet_state_frame(g, Frame::ICRF).ok());
  EXPECT_FALSE(rotate_jet_state_frame(s, Frame::Galactic).ok());
}

TEST(Frames, SameFrameCopies) {
  CartesianCoordinates s = make_state({1.0, 0.5, 0.25, 0.01, -0.02, 0.005});
  s.frame = Frame::ITRF93;
  const auto r = rotate_jet_state_frame(s, Frame::ITRF93);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, s);
}

TEST(Frames, EclipticRoundTripAndPole) {
  // The obliquity constants are those of 84381.448 arcseconds.
  const double eps0 = 84381.448 / 3600.0 * kPi / 180.0;
  EXPECT_NEAR(kCosObliquity, std::cos(eps0), kEps);
  EXPECT_NEAR(kSinObliquity, std::sin(eps0), kEps);

  // The ecliptic pole, (0, -sin e, cos e) in ICRF, is +z of the ecliptic frame.
  const CartesianCoordinates pole = make_state({0.0, -std::sin(eps0), std::cos(eps0), 0.0, 0.0, 0.0});
  const auto ecl = rotate_jet_state_frame(pole, Frame::EclipticJ2000);
  ASSERT_TRUE(ecl.ok());
  EXPECT_EQ(ecl->frame, Frame::EclipticJ2000);
  EXPECT_NEAR(ecl->x, 0.0, 2 * kEps);
  EXPECT_NEAR(ecl->y, 0.0, 2 * kEps);
  EXPECT_NEAR(ecl->z, 1.0, 2 * kEps);

  const CartesianCoordinates s = make_state({1.0, 0.5, 0.25, 0.01, -0.02, 0.005});
  const auto there = rotate_jet_state_frame(s, Frame::EclipticJ2000);
  ASSERT_TRUE(there.ok());
  const auto back = rotate_jet_state_frame(*there, Frame::ICRF);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->frame, Frame::ICRF);
  // Two rotations of a few ulps each.
  EXPECT_LE(tbo::state_error(*back, s), 8 * kEps);
  // Rotations keep lengths.
  EXPECT_NEAR(std::hypot(there->x, there->y, there->z), std::hypot(s.x, s.y, s.z), 4 * kEps);
}

TEST(Frames, JetRotationCarriesTheRotationMatrix) {
  const CartesianCoordinates s = make_state({1.0, 0.5, 0.25, 0.01, -0.02, 0.005});
  CartesianCoordinatesT<J6> j;
  j.t = s.t;
  j.x = J6::variable(s.x, 0);
  j.y = J6::variable(s.y, 1);
  j.z = J6::variable(s.z, 2);
  j.vx = J6::variable(s.vx, 3);
  j.vy = J6::variable(s.vy, 4);
  j.vz = J6::variable(s.vz, 5);
  const auto r = rotate_jet_state_frame(j, Frame::EclipticJ2000);
  ASSERT_TRUE(r.ok());
  // Row y of ICRF -> ecliptic: (0, cos e, sin e); row z: (0, -sin e, cos e).
  EXPECT_EQ(gradient(r->x, 0), 1.0);
  EXPECT_EQ(gradient(r->y, 1), kCosObliquity);
  EXPECT_EQ(gradient(r->y, 2), kSinObliquity);
  EXPECT_EQ(gradient(r->z, 1), -kSinObliquity);
  EXPECT_EQ(gradient(r->z, 2), kCosObliquity);
  EXPECT_EQ(gradient(r->vz, 4), -kSinObliquity);
  EXPECT_EQ(gradient(r->vz, 1), 0.0);
  const auto rd = rotate_jet_state_frame(s, Frame::EclipticJ2000);
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(r->y.value(), rd->y);
}

TEST(Perifocal, ZeroAnglesLeaveTheVectorAlone) {
  const std::array<double, 3> v = {0.3, -1.2, 2.5};
  EXPECT_EQ(perifocal_to_inertial<double>(v, 0.0, 0.0, 0.0), v);
}

TEST(Perifocal, RightAngleInclinationLiftsTheSecondAxis) {
  const auto out = perifocal_to_inertial<double>({0.0, 1.0, 0.0}, 0.0, kPi / 2, 0.0);
  // cos(pi/2) in double is 6e-17.
  EXPECT_NEAR(out[0], 0.0, kEps);
  EXPECT_NEAR(out[1], 0.0, kEps);
  EXPECT_NEAR(out[2], 1.0, kEps);
}

TEST(Perifocal, MatchesTheProductOfElementaryRotations) {
  const std::vector<std::array<double, 3>> angles = {
      {1.2, 0.3, 4.0}, {5.9, 2.7, 0.1}, {3.0, kPi / 2, 2.0}, {0.0, kPi, 1.0}, {2.2, 1e-9, 0.7}};
  for (const auto& a : angles) {
    const tbo::Mat3L m = tbo::orientation(a[0], a[1], a[2]);
    for (int col = 0; col < 3; ++col) {
      std::array<double, 3> e{};
      e[col] = 1.0;
      const auto got = perifocal_to_inertial<double>(e, a[0], a[1], a[2]);
      // Products of three rounded sines/cosines.
      for (int row = 0; row < 3; ++row) EXPECT_NEAR(got[row], static_cast<double>(m[row][col]), 4 * kEps);
    }
  }
}

// --- Jacobians of the jet forms --------------------------------------------------------------

using Matrix6 = std::array<std::array<double, 6>, 6>;

template <class Rec>
std::array<double, 6> values(const Rec& r);
template <>
std::array<double, 6> values(const KeplerianCoordinates& k) {
  return {k.a, k.e, k.i, k.node, k.arg_periapsis, k.mean_anomaly};
}
template <>
std::array<double, 6> values(const CometaryCoordinates& c) {
  return {c.q, c.e, c.i, c.node, c.arg_periapsis, c.tp};
}
template <>
std::array<double, 6> values(const CartesianCoordinates& c) {
  return components(c);
}

std::array<J6, 6> jets(const KeplerianCoordinatesT<J6>& k) {
  return {k.a, k.e, k.i, k.node, k.arg_periapsis, k.mean_anomaly};
}
std::array<J6, 6> jets(const CometaryCoordinatesT<J6>& c) { return {c.q, c.e, c.i, c.node, c.arg_periapsis, c.tp}; }
std::array<J6, 6> jets(const CartesianCoordinatesT<J6>& c) { return {c.x, c.y, c.z, c.vx, c.vy, c.vz}; }

CartesianCoordinatesT<J6> seeded(const CartesianCoordinates& s) {
  CartesianCoordinatesT<J6> j;
  j.t = s.t;
  const auto c = components(s);
  j.x = J6::variable(c[0], 0);
  j.y = J6::variable(c[1], 1);
  j.z = J6::variable(c[2], 2);
  j.vx = J6::variable(c[3], 3);
  j.vy = J6::variable(c[4], 4);
  j.vz = J6::variable(c[5], 5);
  j.frame = s.frame;
  j.origin = s.origin;
  return j;
}

KeplerianCoordinates keplerian_from(const Epoch& t, const std::array<double, 6>& v) {
  KeplerianCoordinates k;
  k.t = t;
  k.a = v[0];
  k.e = v[1];
  k.i = v[2];
  k.node = v[3];
  k.arg_periapsis = v[4];
  k.mean_anomaly = v[5];
  return k;
}

KeplerianCoordinatesT<J6> seeded(const KeplerianCoordinates& k) {
  KeplerianCoordinatesT<J6> j;
  j.t = k.t;
  const auto v = values(k);
  j.a = J6::variable(v[0], 0);
  j.e = J6::variable(v[1], 1);
  j.i = J6::variable(v[2], 2);
  j.node = J6::variable(v[3], 3);
  j.arg_periapsis = J6::variable(v[4], 4);
  j.mean_anomaly = J6::variable(v[5], 5);
  return j;
}

Matrix6 jacobian_of(const std::array<J6, 6>& out) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m[i][j] = gradient(out[i], j);
  return m;
}

// Five-point central differences of f over the six inputs, steps h[j].
template <class F>
Matrix6 differences(F f, const std::array<double, 6>& x, const std::array<double, 6>& h) {
  Matrix6 m{};
  for (int j = 0; j < 6; ++j) {
    std::array<std::array<double, 6>, 4> p{};
    const double offsets[4] = {-2 * h[j], -h[j], h[j], 2 * h[j]};
    for (int q = 0; q < 4; ++q) {
      auto y = x;
      y[j] += offsets[q];
      p[q] = f(y);
    }
    for (int i = 0; i < 6; ++i) m[i][j] = (p[0][i] - 8 * p[1][i] + 8 * p[2][i] - p[3][i]) / (12 * h[j]);
  }
  return m;
}

// Entry-wise comparison in units where every input and output is O(1): the
// five-point rule with steps 1e-4 of each scale has truncation ~1e-16 and
// rounding ~eps / 1e-4 = 2e-12 relative to the scales, so 1e-9 leaves room
// for the growth of higher derivatives.
void expect_jacobians_agree(const Matrix6& jet, const Matrix6& fd, const std::array<double, 6>& in_scale,
                            const std::array<double, 6>& out_scale) {
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const double a = jet[i][j] * in_scale[j] / out_scale[i];
      const double b = fd[i][j] * in_scale[j] / out_scale[i];
      EXPECT_NEAR(a, b, 1e-9 * std::max(1.0, std::fabs(b))) << "(" << i << ", " << j << ")";
    }
  }
}

std::array<double, 6> state_scale(const CartesianCoordinates& s) {
  const double r = std::hypot(s.x, s.y, s.z), v = std::hypot(s.vx, s.vy, s.vz);
  return {r, r, r, v, v, v};
}

std::array<double, 6> keplerian_scale(const KeplerianCoordinates& k) {
  // a and e scaled by themselves, the angles by one radian.
  return {std::fabs(k.a), std::max(k.e, 0.1), 1.0, 1.0, 1.0, 1.0};
}

// Shapes whose angles are all away from the ends of their ranges, so that
// differences do not straddle a wrap.
std::vector<ElementCase> jacobian_cases() {
  return {
      {"elliptic", {1.2L, 0.25L, 0.3L, 1.2L, 4.0L}, 50.0L, 0.0, true},
      {"high e", {0.3L, 0.9L, 1.0L, 4.0L, 5.0L}, 20.0L, 0.0, true},
      {"hyperbolic", {0.5L, 1.5L, 0.8L, 2.0L, 1.0L}, 40.0L, 0.0, true},
      {"retrograde", {1.4L, 0.4L, 2.6L, 0.7L, 1.9L}, 70.0L, 0.0, true},
  };
}

TEST(ElementJacobians, CartesianToKeplerian) {
  for (const auto& c : jacobian_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau, kMu);
    const auto jet_out = cartesian_to_keplerian_jet(seeded(s), kMu);
    const KeplerianCoordinates dbl = cartesian_to_keplerian(s, kMu);
    // Jet arithmetic rounds its values as the double code does, up to the
    // order of a few operations.
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(jets(jet_out)[i].value(), values(dbl)[i], 64 * kEps * std::max(1.0, std::fabs(values(dbl)[i])))
          << i;
    }
    const auto in_scale = state_scale(s);
    std::array<double, 6> h{};
    for (int j = 0; j < 6; ++j) h[j] = 1e-4 * in_scale[j];
    const Matrix6 fd = differences(
        [&](const std::array<double, 6>& x) { return values(cartesian_to_keplerian(with_components(s, x), kMu)); },
        components(s), h);
    expect_jacobians_agree(jacobian_of(jets(jet_out)), fd, in_scale, keplerian_scale(dbl));
  }
}

TEST(ElementJacobians, KeplerianToCometary) {
  for (const auto& c : jacobian_cases()) {
    SCOPED_TRACE(c.name);
    const KeplerianCoordinates k = cartesian_to_keplerian(tbo::state_at(c.conic, c.tau, kMu), kMu);
    const auto jet_out = keplerian_to_cometary_jet(seeded(k), kMu);
    const CometaryCoordinates dbl = keplerian_to_cometary(k, kMu);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(jets(jet_out)[i].value(), values(dbl)[i], 64 * kEps * std::max(1.0, std::fabs(values(dbl)[i])))
          << i;
    }
    const auto in_scale = keplerian_scale(k);
    std::array<double, 6> h{};
    for (int j = 0; j < 6; ++j) h[j] = 1e-4 * in_scale[j];
    const Matrix6 fd = differences(
        [&](const std::array<double, 6>& x) { return values(keplerian_to_cometary(keplerian_from(k.t, x), kMu)); },
        values(k), h);
    // tp is judged in days of the orbit's time scale 1/n.
    const double time_scale = std::sqrt(std::pow(std::fabs(k.a), 3) / kMu);
    const std::array<double, 6> out_scale = {dbl.q, std::max(dbl.e, 0.1), 1.0, 1.0, 1.0, time_scale};
    expect_jacobians_agree(jacobian_of(jets(jet_out)), fd, in_scale, out_scale);
  }
}

TEST(ElementJacobians, KeplerianToCartesian) {
  for (const auto& c : jacobian_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau, kMu);
    const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
    const auto jet_out = keplerian_to_cartesian<J6>(seeded(k), kMu);
    ASSERT_TRUE(jet_out.ok());
    const auto in_scale = keplerian_scale(k);
    std::array<double, 6> h{};
    for (int j = 0; j < 6; ++j) h[j] = 1e-4 * in_scale[j];
    const Matrix6 fd = differences(
        [&](const std::array<double, 6>& x) {
          const auto r = keplerian_to_cartesian(keplerian_from(k.t, x), kMu);
          EXPECT_TRUE(r.ok());
          return r.ok() ? values(*r) : std::array<double, 6>{};
        },
        values(k), h);
    expect_jacobians_agree(jacobian_of(jets(*jet_out)), fd, in_scale, state_scale(s));
  }
}

// The two Jacobians are inverse to each other, both ways round, in units
// where every quantity is O(1): a product of 6 x 6 matrices of entries of
// size |J|, each entry good to ~1e-14 of |J|.
TEST(ElementJacobians, RoundTripJacobiansAreInverse) {
  for (const auto& c : jacobian_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau, kMu);
    const KeplerianCoordinates k = cartesian_to_keplerian(s, kMu);
    const auto ks = keplerian_scale(k);
    const auto ss = state_scale(s);
    Matrix6 ck = jacobian_of(jets(cartesian_to_keplerian_jet(seeded(s), kMu)));
    const auto kc_result = keplerian_to_cartesian<J6>(seeded(k), kMu);
    ASSERT_TRUE(kc_result.ok());
    Matrix6 kc = jacobian_of(jets(*kc_result));
    double size = 0.0;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        ck[i][j] *= ss[j] / ks[i];
        kc[i][j] *= ks[j] / ss[i];
        size = std::max({size, std::fabs(ck[i][j]), std::fabs(kc[i][j])});
      }
    }
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        double in_elements = 0.0, in_state = 0.0;
        for (int m = 0; m < 6; ++m) {
          in_elements += ck[i][m] * kc[m][j];
          in_state += kc[i][m] * ck[m][j];
        }
        const double expected = i == j ? 1.0 : 0.0;
        EXPECT_NEAR(in_elements, expected, 1e-13 * size * size) << "K: (" << i << ", " << j << ")";
        EXPECT_NEAR(in_state, expected, 1e-13 * size * size) << "C: (" << i << ", " << j << ")";
      }
    }
  }
}

}}  // namespace
}  // namespace trelline
