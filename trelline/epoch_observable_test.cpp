#include "trelline/epoch_observable.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/observers/sky_partials.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/propagation/trajectory.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace fx = ephemeris_fixture;
using J6 = quennic::Jet1<6>;
using V3 = std::array<double, 3>;

constexpr double kC = 173.1446326742403;  // au/day
constexpr double kCosEps = 0.9174820620691818;
constexpr double kSinEps = 0.39777715593191365;
constexpr double kT0 = 60000.0;  // MJD TDB, where the synthetic lines start

// A body in uniform motion through the barycentric frame: p + v (t - kT0).
struct Line {
  V3 p{};
  V3 v{};
  V3 at(double t) const { return {p[0] + v[0] * (t - kT0), p[1] + v[1] * (t - kT0), p[2] + v[2] * (t - kT0)}; }
};

// The line as a plain trajectory and as a first-order handle over the
// initial state (x, y, z at kT0, then vx, vy, vz) with covariance `p0`,
// four-day segments over [kT0 - 20, kT0 + 20].
OrbitTrajectory line_trajectory(const Line& line, const Matrix6& p0) {
  std::vector<DenseSegment<double>> plain;
  std::vector<DenseSegment<J6>> jets;
  for (double ts = kT0 - 20.0; ts < kT0 + 20.0; ts += 4.0) {
    const V3 p = line.at(ts);
    Gr15Segment<double> g;
    g.t_start = ts;
    g.step = 4.0;
    g.start_position = {p[0], p[1], p[2]};
    g.start_velocity = {line.v[0], line.v[1], line.v[2]};
    plain.emplace_back(g);
    Gr15Segment<J6> j;
    j.t_start = ts;
    j.step = 4.0;
    for (int k = 0; k < 3; ++k) {
      j.start_position[k] = J6::variable(p[k], k);
      j.start_position[k].c[J6::grad_offset + k + 3] = ts - kT0;
      j.start_velocity[k] = J6::variable(line.v[k], k + 3);
    }
    jets.emplace_back(std::move(j));
  }
  OrbitTrajectory out;
  out.plain = DenseTrajectory<double>::from_list(std::move(plain));
  const PropagationContext context = PropagationContext::from_system(
      BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF)
          ->system_share());
  out.observable = make_observable_trajectory(DenseTrajectory<J6>::from_list(std::move(jets)), context, p0);
  return out;
}

Observer observer_at(const V3& r, const V3& v, double mjd_tdb, const char* code = "F51") {
  Observer o;
  o.coordinates.t = Epoch::from_mjd_tdb(mjd_tdb);
  o.coordinates.frame = Frame::ICRF;
  o.coordinates.origin = Origin::ssb();
  o.coordinates.x = r[0], o.coordinates.y = r[1], o.coordinates.z = r[2];
  o.coordinates.vx = v[0], o.coordinates.vy = v[1], o.coordinates.vz = v[2];
  o.code = {code[0], code[1], code[2]};
  return o;
}

ObservableContext context_for(std::span<const Observer> observers, const OrbitTrajectory& trajectory,
                              std::uint64_t iterations, Frame orbit_frame = Frame::ICRF,
                              std::optional<Matrix6> p0 = std::nullopt, bool hessians = false,
                              Frame integration = Frame::ICRF) {
  EphemerisConfig config;
  config.max_light_time_iterations = iterations;
  return ObservableContext::make(observers, trajectory, *fx::system().system().spk, integration, config, orbit_frame,
                                 p0, hessians);
}

Matrix6 diagonal_covariance() {
  Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-12 : 1e-16;
  p[0][4] = p[4][0] = 3e-15;
  return p;
}

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The light time of a uniformly moving body seen from a fixed point q at t:
// the positive root of |d - v tau| = c tau with d = p(t) - q.
double exact_light_time(const Line& line, const V3& q, double t) {
  const V3 pt = line.at(t);
  const V3 d{pt[0] - q[0], pt[1] - q[1], pt[2] - q[2]};
  const double a = kC * kC - dot(line.v, line.v), b = 2.0 * dot(d, line.v), c = -dot(d, d);
  return (-b + std::sqrt(b * b - 4.0 * a * c)) / (2.0 * a);
}

// Range, RA, Dec and their rates written out from the definitions.
std::array<double, 6> plain_observables(const V3& r, const V3& v) {
  const double q2 = r[0] * r[0] + r[1] * r[1];
  const double rho = std::sqrt(q2 + r[2] * r[2]);
  double ra = std::atan2(r[1], r[0]);
  if (ra < 0.0) ra += 2.0 * std::numbers::pi;
  const double dec = std::asin(r[2] / rho);
  const double rho_dot = dot(r, v) / rho;
  const double ra_dot = (r[0] * v[1] - r[1] * v[0]) / q2;
  const double dec_dot = (v[2] - r[2] * rho_dot / rho) / std::sqrt(q2);
  return {rho, ra, dec, rho_dot, ra_dot, dec_dot};
}

std::array<double, 6> observables_of(const SphericalCoordinates& s) {
  return {s.rho, s.lon, s.lat, s.rho_dot, s.lon_dot, s.lat_dot};
}

EpochObservable evaluate(const ObservableContext& c, std::size_t k = 0) {
  auto r = optical_observable_at_epoch(c, k);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

TEST(EpochObservable, AStationaryObjectIsSeenOneRangeOverCEarlier) {
  // Nothing moves: every iterate, and the linear fallback, reproduce the
  // geometric range exactly.
  const Line still{{1.3, -0.4, 0.2}, {0.0, 0.0, 0.0}};
  const OrbitTrajectory trajectory = line_trajectory(still, diagonal_covariance());
  const std::vector<Observer> observers{observer_at({0.98, 0.15, -0.03}, {0.0, 0.0, 0.0}, kT0 + 1.5)};
  const V3 d{1.3 - 0.98, -0.4 - 0.15, 0.2 + 0.03};
  const double rho = std::sqrt(dot(d, d));
  for (std::uint64_t iterations : {0u, 1u, 3u}) {
    const EpochObservable e = evaluate(context_for(observers, trajectory, iterations));
    EXPECT_EQ(e.light_time, rho / kC) << iterations;
    EXPECT_EQ(e.topocentric.rho, rho);
    EXPECT_EQ(e.aberrated_state.t.mjd_tdb(), kT0 + 1.5 - rho / kC);
    EXPECT_EQ(e.aberrated_state.x, 1.3);
    EXPECT_EQ(e.topocentric.rho_dot, 0.0);
  }
}

TEST(EpochObservable, MovingObjectMatchesTheWrittenOutGeometry) {
  // Against the closed-form light time of uniform motion and the
  // observables written from their definitions: the converged Newton
  // iterate is good to ~1e-19 day, so only rounding of the trigonometry
  // (a few 1e-16 rad) separates them.
  struct Case {
    Line line;
    V3 q, w;
  };
  const Case cases[] = {
      {{{1.3, -0.4, 0.2}, {0.004, 0.011, -0.002}}, {0.98, 0.15, -0.03}, {-0.003, 0.016, 0.0007}},
      {{{-2.1, -1.7, 0.9}, {0.007, -0.006, 0.003}}, {-0.5, 0.85, 0.01}, {-0.015, -0.009, 0.0001}},
      // Just below RA = 0 (fourth quadrant): wrapped to nearly 2 pi.
      {{{3.0, -1e-3, -0.5}, {0.0, 0.002, 0.001}}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const OrbitTrajectory trajectory = line_trajectory(c.line, diagonal_covariance());
    const double t = kT0 + 2.25;
    const std::vector<Observer> observers{observer_at(c.q, c.w, t)};
    const EpochObservable e = evaluate(context_for(observers, trajectory, 5));
    const double tau = exact_light_time(c.line, c.q, t);
    // Rounding of the root formula and of the segment's polynomial: a few
    // dozen ulp of tau.
    EXPECT_NEAR(e.light_time, tau, 1e-14 * tau);
    const V3 emitted = c.line.at(t - tau);
    const V3 r{emitted[0] - c.q[0], emitted[1] - c.q[1], emitted[2] - c.q[2]};
    const V3 v{c.line.v[0] - c.w[0], c.line.v[1] - c.w[1], c.line.v[2] - c.w[2]};
    const std::array<double, 6> want = plain_observables(r, v);
    const std::array<double, 6> got = observables_of(e.topocentric);
    for (int k = 0; k < 6; ++k) {
      // Angles to 1e-13 rad; range and rates to the same relative size.
      EXPECT_NEAR(got[k], want[k], 1e-13 * std::max(1.0, std::abs(want[k]))) << k;
    }
    EXPECT_GE(e.topocentric.lon, 0.0);
    EXPECT_LT(e.topocentric.lon, 2.0 * std::numbers::pi);
    EXPECT_EQ(e.topocentric.t, observers[0].coordinates.t);
    EXPECT_EQ(e.topocentric.origin, Origin::observatory("F51").value());
    EXPECT_EQ(e.topocentric.frame, Frame::ICRF);
    EXPECT_EQ(e.aberrated_state.frame, Frame::ICRF);
    EXPECT_EQ(e.aberrated_state.origin, Origin::ssb());
    EXPECT_EQ(e.aberrated_state.t.scale, TimeScale::TDB);
  }
}

TEST(EpochObservable, UnsettledLightTimesTakeTheOneStepLinearSolution) {
  // No iteration, one iteration that cannot settle, and a body faster than
  // light whose first retarded range passes ten geometric ranges: each
  // gives r(t) - tau0 v at t - tau0 and one Newton step from tau0.
  struct Case {
    const char* name;
    Line line;
    std::uint64_t iterations;
  };
  const Case cases[] = {
      {"no iteration", {{1.3, -0.4, 0.2}, {0.004, 0.011, -0.002}}, 0},
      {"one iteration", {{1.3, -0.4, 0.2}, {0.004, 0.011, -0.002}}, 1},
      {"guard", {{1.0005, 0.0, 0.0}, {2000.0, 0.0, 0.0}}, 3},
  };
  const V3 q{1.0, 0.0, 0.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrbitTrajectory trajectory = line_trajectory(c.line, diagonal_covariance());
    const double t = kT0 + 0.5;
    const std::vector<Observer> observers{observer_at(q, {0.0, 0.0, 0.0}, t)};
    const EpochObservable e = evaluate(context_for(observers, trajectory, c.iterations));
    const V3 now = c.line.at(t);
    const V3 d0{now[0] - q[0], now[1] - q[1], now[2] - q[2]};
    const double tau0 = std::sqrt(dot(d0, d0)) / kC;
    const V3 star{now[0] - tau0 * c.line.v[0], now[1] - tau0 * c.line.v[1], now[2] - tau0 * c.line.v[2]};
    const V3 d{star[0] - q[0], star[1] - q[1], star[2] - q[2]};
    const double rho = std::sqrt(dot(d, d));
    const double rho_dot = dot(d, c.line.v) / rho;
    const double tau = tau0 - (tau0 - rho / kC) / (1.0 + rho_dot / kC);
    // The same operations in the same order: equal to the last bit or two.
    EXPECT_NEAR(e.light_time, tau, 1e-15 * tau);
    EXPECT_EQ(e.aberrated_state.t.mjd_tdb(), t - tau0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((&e.aberrated_state.x)[k], star[k], 1e-15) << k;
    EXPECT_EQ(e.aberrated_state.vx, c.line.v[0]);
  }
}

TEST(EpochObservable, CoincidentAndPolarGeometriesGiveZeroRates) {
  const OrbitTrajectory at_observer = line_trajectory({{1.0, 0.5, 0.25}, {0.0, 0.0, 0.0}}, diagonal_covariance());
  const std::vector<Observer> same{observer_at({1.0, 0.5, 0.25}, {0.01, 0.0, 0.0}, kT0)};
  // At zero range the light time is zero whether it is iterated or not.
  const EpochObservable lazy = evaluate(context_for(same, at_observer, 0));
  EXPECT_EQ(lazy.light_time, 0.0);
  const EpochObservable e = evaluate(context_for(same, at_observer, 3, Frame::ICRF, std::nullopt, true));
  EXPECT_EQ(e.light_time, 0.0);
  EXPECT_EQ(e.topocentric.rho, 0.0);
  EXPECT_EQ(e.topocentric.lon, 0.0);
  EXPECT_EQ(e.topocentric.lat, 0.0);
  EXPECT_EQ(e.topocentric.rho_dot, 0.0);
  EXPECT_EQ(e.topocentric.lon_dot, 0.0);
  EXPECT_EQ(e.topocentric.lat_dot, 0.0);
  ASSERT_TRUE(e.hessians.has_value());
  for (int o : {2, 3, 5}) {
    for (int k = 0; k < 36; ++k) EXPECT_EQ((*e.hessians)[o * 36 + k], 0.0) << o;
  }

  const OrbitTrajectory polar = line_trajectory({{0.0, 0.0, 2.0}, {0.0, 0.0, 0.0}}, diagonal_covariance());
  const std::vector<Observer> below{observer_at({0.0, 0.0, 0.0}, {0.003, 0.001, 0.0}, kT0)};
  const EpochObservable p = evaluate(context_for(below, polar, 3));
  EXPECT_EQ(p.topocentric.lon_dot, 0.0);
  EXPECT_EQ(p.topocentric.lat_dot, 0.0);
  EXPECT_EQ(p.topocentric.lat, std::numbers::pi / 2.0);
}

// d(observables)/d(topocentric state) at s: the analytic first partials.
Matrix6 gradient_at(const CartesianCoordinates& s) { return observable_state_jacobian(s); }

TEST(EpochObservable, HessiansAreTheDerivativesOfTheGradients) {
  const Line cases[] = {
      {{1.3, -0.4, 0.2}, {0.004, 0.011, -0.002}},
      {{-2.1, -1.7, 0.9}, {0.007, -0.006, 0.003}},
      {{0.2, 0.1, -1.4}, {-0.012, 0.004, 0.0}},
  };
  const V3 q{0.98, 0.15, -0.03}, w{-0.003, 0.016, 0.0007};
  for (const Line& line : cases) {
    const OrbitTrajectory trajectory = line_trajectory(line, diagonal_covariance());
    const std::vector<Observer> observers{observer_at(q, w, kT0 + 3.0)};
    const EpochObservable e = evaluate(context_for(observers, trajectory, 3, Frame::ICRF, std::nullopt, true));
    ASSERT_TRUE(e.hessians.has_value());
    CartesianCoordinates topo = e.aberrated_state;
    topo.x -= q[0], topo.y -= q[1], topo.z -= q[2];
    topo.vx -= w[0], topo.vy -= w[1], topo.vz -= w[2];
    const double component[6] = {topo.x, topo.y, topo.z, topo.vx, topo.vy, topo.vz};
    for (int j = 0; j < 6; ++j) {
      // Central differences: truncation h^2 ~ 1e-12 relative to the curvature
      // scale, rounding 1e-16/h ~ 1e-10; both well inside 1e-7.
      const double h = 1e-6 * std::max(1e-2, std::abs(component[j]));
      CartesianCoordinates plus = topo, minus = topo;
      (&plus.x)[j] += h;
      (&minus.x)[j] -= h;
      const Matrix6 gp = gradient_at(plus), gm = gradient_at(minus);
      for (int o = 0; o < 6; ++o) {
        double scale = 0.0;
        for (int i = 0; i < 6; ++i) scale = std::max(scale, std::abs((*e.hessians)[(o * 6 + i) * 6 + j]));
        for (int i = 0; i < 6; ++i) {
          const double numeric = (gp[o][i] - gm[o][i]) / (2.0 * h);
          EXPECT_NEAR((*e.hessians)[(o * 6 + i) * 6 + j], numeric, 1e-7 * scale) << o << " " << i << " " << j;
        }
      }
    }
  }
}

Matrix6 product(const Matrix6& a, const Matrix6& b) {
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < 6; ++k) c[i][j] += a[i][k] * b[k][j];
    }
  }
  return c;
}

Matrix6 transpose(const Matrix6& a) {
  Matrix6 t{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) t[i][j] = a[j][i];
  }
  return t;
}

// Ecliptic to equatorial on position and velocity.
Matrix6 ecliptic_to_icrf() {
  Matrix6 e{};
  for (int b = 0; b < 6; b += 3) {
    e[b][b] = 1.0;
    e[b + 1][b + 1] = kCosEps, e[b + 1][b + 2] = -kSinEps;
    e[b + 2][b + 1] = kSinEps, e[b + 2][b + 2] = kCosEps;
  }
  return e;
}

TEST(EpochObservable, EclipticOrbitIntegratedInIcrfMapsThroughTheObliquity) {
  // Uniform motion: the transition to t is [[I, (t - t0) I], [0, I]],
  // written here; an orbit given in ecliptic J2000 and integrated in ICRF
  // has the observable Jacobian J Phi E and the covariances follow.
  const Line line{{1.3, -0.4, 0.2}, {0.004, 0.011, -0.002}};
  const Matrix6 p0 = diagonal_covariance();
  const OrbitTrajectory trajectory = line_trajectory(line, p0);
  const double t = kT0 + 7.0;
  const std::vector<Observer> observers{observer_at({0.98, 0.15, -0.03}, {-0.003, 0.016, 0.0007}, t)};
  const EpochObservable e = evaluate(context_for(observers, trajectory, 3, Frame::EclipticJ2000, p0));
  Matrix6 phi{};
  for (int k = 0; k < 6; ++k) phi[k][k] = 1.0;
  for (int k = 0; k < 3; ++k) phi[k][k + 3] = t - kT0;
  ASSERT_TRUE(e.stm.has_value());
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_NEAR((*e.stm)[i][j], phi[i][j], 1e-14) << i << j;
  }
  CartesianCoordinates topo = e.aberrated_state;
  topo.x -= 0.98, topo.y -= 0.15, topo.z += 0.03;
  topo.vx += 0.003, topo.vy -= 0.016, topo.vz -= 0.0007;
  const Matrix6 j = observable_state_jacobian(topo);
  const Matrix6 jpe = product(product(j, phi), ecliptic_to_icrf());
  ASSERT_TRUE(e.observable_jacobian.has_value());
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 6; ++k) {
      // Products of order-one entries over different summation orders.
      EXPECT_NEAR((*e.observable_jacobian)[r][k], jpe[r][k], 1e-13 * (1.0 + std::abs(jpe[r][k]))) << r << k;
    }
  }
  const Matrix6 covariance = product(product(jpe, p0), transpose(jpe));
  ASSERT_TRUE(e.observable_covariance.has_value());
  for (int r = 0; r < 6; ++r) {
    EXPECT_NEAR((*e.observable_covariance)[r][r], covariance[r][r], 1e-12 * covariance[r][r]) << r;
  }
  const Matrix6 state = product(phi, ecliptic_to_icrf());
  const Matrix6 state_covariance = product(product(state, p0), transpose(state));
  ASSERT_TRUE(e.state_covariance.has_value());
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR((*e.state_covariance)[r][k], state_covariance[r][k], 1e-26) << r << k;
    }
  }
  // The partials by the solved columns: the same rows, width 6, raw
  // (integration-frame) partials kept beside them.
  ASSERT_TRUE(e.parameter_partials.has_value());
  ASSERT_TRUE(e.observable_partials.has_value());
  EXPECT_EQ(e.width, 6u);
  EXPECT_EQ(e.observable_partials->width, 6u);
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR(e.parameter_partials->matrix[r][k], phi[r][k], 1e-14);
      EXPECT_NEAR(e.observable_partials->matrix[r][k], jpe[r][k], 1e-13 * (1.0 + std::abs(jpe[r][k])));
    }
    for (int k = 6; k < 17; ++k) EXPECT_EQ(e.observable_partials->matrix[r][k], 0.0);
  }

  // Without the orbit's covariance: the Jacobian, no covariances.
  const EpochObservable bare = evaluate(context_for(observers, trajectory, 3, Frame::EclipticJ2000));
  EXPECT_TRUE(bare.observable_jacobian.has_value());
  EXPECT_FALSE(bare.observable_covariance.has_value());
  EXPECT_FALSE(bare.state_covariance.has_value());
  EXPECT_FALSE(bare.hessians.has_value());
}

TEST(EpochObservable, RealRunsIntegratedInEitherFrameAgree) {
  // Ceres from its ICRF state, integrated in ICRF and in ecliptic J2000:
  // the rows are the same sky, and the Jacobian by the ICRF initial state is
  // the same matrix (the integration frame is an internal choice).
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(58849.0);
  c.origin = Origin::sun();
  c.frame = Frame::ICRF;
  c.elements = {-2.3867, 1.1469, 0.9693, -0.00515, -0.00862, -0.00198};
  c.covariance = diagonal_covariance();
  const Orbits orbits = Orbits::from_coordinates({"ceres"}, {c}).value();
  auto f51 = ObservatoryRegistry::observer_state("F51", Epoch::from_mjd_tdb(58855.25), fx::store());
  ASSERT_TRUE(f51.ok());
  const std::vector<Observer> observers{f51.value()};
  std::array<EpochObservable, 2> rows;
  for (int f = 0; f < 2; ++f) {
    const Frame frame = f == 0 ? Frame::ICRF : Frame::EclipticJ2000;
    EphemerisConfig config;
    config.frame = frame;
    auto run = propagate_batch(orbits, {Epoch::from_mjd_tdb(58840.0), Epoch::from_mjd_tdb(58860.0)},
                               fx::system(frame).system_share(), config.propagation_config());
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run->trajectory.has_value());
    const ObservableContext context = ObservableContext::make(observers, *run->trajectory,
                                                              *fx::system(frame).system().spk, frame, config,
                                                              Frame::ICRF, c.covariance, false);
    rows[f] = evaluate(context);

    // The success path allocates nothing.
    tarsel::testing::AllocationCounter counter;
    auto again = optical_observable_at_epoch(context, 0);
    EXPECT_EQ(counter.count(), 0u);
    ASSERT_TRUE(again.ok());
  }
  // Two integrations to ~1e-12 relative over 15 days: ~1e-11 rad on the sky.
  EXPECT_NEAR(rows[0].topocentric.lon, rows[1].topocentric.lon, 1e-10);
  EXPECT_NEAR(rows[0].topocentric.lat, rows[1].topocentric.lat, 1e-10);
  EXPECT_NEAR(rows[0].light_time, rows[1].light_time, 1e-12);
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 6; ++k) {
      const double a = (*rows[0].observable_jacobian)[r][k], b = (*rows[1].observable_jacobian)[r][k];
      // The transition matrices of two integrations: 1e-7 of the row's size.
      EXPECT_NEAR(a, b, 1e-7 * (std::abs(a) + 1e-3)) << r << k;
    }
  }
  // ICRF orbit, ecliptic integration: r1 = E^T, r2 = E.
  const OrbitTrajectory none;
  ObservableContext ecl = ObservableContext::make(observers, none, *fx::system().system().spk,
                                                  Frame::EclipticJ2000, EphemerisConfig{}, Frame::ICRF,
                                                  std::nullopt, false);
  EXPECT_EQ(ecl.r1, transpose(ecliptic_to_icrf()));
  EXPECT_EQ(ecl.r2, ecliptic_to_icrf());
  EXPECT_TRUE(ecl.integration_ecliptic);
}

#if QUENNIC_ALL_JET_TYPES
TEST(EpochObservable, AWideRunTakesItsCovarianceFromTheHandle) {
  // Nine jet variables: the state and three parameters that push the line
  // by (t - kT0)^2 / 2 along x, y and z (a constant acceleration). The
  // orbit's own 6x6 covariance is not used: the joint carries the
  // parameters' share, mapped to t by the partials written here.
  using J9 = quennic::Jet1<9>;
  const Line line{{1.3, -0.4, 0.2}, {0.004, 0.011, -0.002}};
  std::vector<DenseSegment<J9>> jets;
  std::vector<DenseSegment<double>> plain;
  for (double ts = kT0 - 20.0; ts < kT0 + 20.0; ts += 4.0) {
    const V3 p = line.at(ts);
    Gr15Segment<J9> j;
    j.t_start = ts;
    j.step = 4.0;
    Gr15Segment<double> g;
    g.t_start = ts;
    g.step = 4.0;
    const double dt = ts - kT0;
    for (int k = 0; k < 3; ++k) {
      j.start_position[k] = J9::variable(p[k], k);
      j.start_position[k].c[J9::grad_offset + k + 3] = dt;
      j.start_position[k].c[J9::grad_offset + k + 6] = 0.5 * dt * dt;
      j.start_velocity[k] = J9::variable(line.v[k], k + 3);
      j.start_velocity[k].c[J9::grad_offset + k + 6] = dt;
      j.start_acceleration[k].c[J9::grad_offset + k + 6] = 1.0;
      g.start_position[k] = p[k];
      g.start_velocity[k] = line.v[k];
    }
    jets.emplace_back(std::move(j));
    plain.emplace_back(g);
  }
  Matrix17 joint{};
  for (int i = 0; i < 9; ++i) joint[i][i] = i < 3 ? 1e-12 : (i < 6 ? 1e-16 : 1e-18);
  joint[0][7] = joint[7][0] = 2e-16;
  OrbitTrajectory trajectory;
  trajectory.plain = DenseTrajectory<double>::from_list(std::move(plain));
  const PropagationContext context = PropagationContext::from_system(
      BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF)
          ->system_share());
  trajectory.observable = make_observable_trajectory<9>(DenseTrajectory<J9>::from_list(std::move(jets)), context,
                                                        joint);
  const double t = kT0 + 6.0;
  const std::vector<Observer> observers{observer_at({0.98, 0.15, -0.03}, {-0.003, 0.016, 0.0007}, t)};
  const EpochObservable e = evaluate(context_for(observers, trajectory, 3, Frame::ICRF, diagonal_covariance()));
  ASSERT_TRUE(e.parameter_partials.has_value());
  EXPECT_EQ(e.width, 9u);

  // A = d(state at t)/d(9 variables), written out.
  std::array<std::array<double, 9>, 6> a{};
  for (int k = 0; k < 3; ++k) {
    a[k][k] = 1.0, a[k][k + 3] = t - kT0, a[k][k + 6] = 0.5 * (t - kT0) * (t - kT0);
    a[k + 3][k + 3] = 1.0, a[k + 3][k + 6] = t - kT0;
  }
  Matrix6 p_t{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < 9; ++k) {
        for (int l = 0; l < 9; ++l) p_t[i][j] += a[i][k] * joint[k][l] * a[j][l];
      }
    }
  }
  ASSERT_TRUE(e.state_covariance.has_value());
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // Sums of a few terms near 1e-12: rounding only.
      EXPECT_NEAR((*e.state_covariance)[i][j], p_t[i][j], 1e-27) << i << j;
    }
  }
  CartesianCoordinates topo = e.aberrated_state;
  topo.x -= 0.98, topo.y -= 0.15, topo.z += 0.03;
  topo.vx += 0.003, topo.vy -= 0.016, topo.vz -= 0.0007;
  const Matrix6 jac = observable_state_jacobian(topo);
  const Matrix6 sky = product(product(jac, p_t), transpose(jac));
  ASSERT_TRUE(e.observable_covariance.has_value());
  for (int r = 0; r < 6; ++r) {
    EXPECT_NEAR((*e.observable_covariance)[r][r], sky[r][r], 1e-12 * sky[r][r]) << r;
  }
  ASSERT_TRUE(e.observable_partials.has_value());
  EXPECT_EQ(e.observable_partials->width, 9u);
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 9; ++k) {
      double want = 0.0;
      for (int i = 0; i < 6; ++i) want += jac[r][i] * a[i][k];
      EXPECT_NEAR(e.observable_partials->matrix[r][k], want, 1e-13 * (1.0 + std::abs(want))) << r << k;
    }
    for (int k = 9; k < 17; ++k) EXPECT_EQ(e.observable_partials->matrix[r][k], 0.0);
  }
}
#endif

TEST(EpochObservable, FailuresAndViolatedContracts) {
  const Line line{{1.3, -0.4, 0.2}, {0.004, 0.011, -0.002}};
  const OrbitTrajectory trajectory = line_trajectory(line, diagonal_covariance());
  const std::vector<Observer> observers{observer_at({0.98, 0.15, -0.03}, {0.0, 0.0, 0.0}, kT0 + 100.0),
                                        observer_at({0.98, 0.15, -0.03}, {0.0, 0.0, 0.0}, kT0 - 20.0)};
  const ObservableContext c = context_for(observers, trajectory, 3);
  auto outside = optical_observable_at_epoch(c, 0);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().to_string(),
            "aberration error: propagation failed during light-time correction: ephemeris trajectory out of "
            "coverage at observer epoch MJD TDB 60100");
  // The observer epoch is the first covered instant; the emission is not.
  auto emission = optical_observable_at_epoch(c, 1);
  ASSERT_FALSE(emission.ok());
  EXPECT_EQ(emission.error().to_string().rfind(
                "aberration error: propagation failed during light-time correction: ephemeris trajectory out of "
                "coverage at MJD TDB 59979.99",
                0),
            0u)
      << emission.error().to_string();

  try {
    (void)optical_observable_at_epoch(c, 2);
    ADD_FAILURE() << "index 2 of 2 accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 2 but the index is 2");
  }
  std::vector<Observer> ecliptic{observers[0]};
  ecliptic[0].coordinates.t = Epoch::from_mjd_tdb(kT0);
  ecliptic[0].coordinates.frame = Frame::EclipticJ2000;
  try {
    (void)optical_observable_at_epoch(context_for(ecliptic, trajectory, 3), 0);
    ADD_FAILURE() << "an ecliptic observer accepted";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Observer::position requires ICRF state (got ", 0), 0u) << e.what();
  }
}

}}  // namespace
}  // namespace trelline
