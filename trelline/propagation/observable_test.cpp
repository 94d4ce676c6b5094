// The observer handle's operations on real runs of the fixture force model
// (Basic tier, DE405 excerpt): optical values against the plain trajectory
// at the emission epoch, gradients against central differences of the
// whole chain (re-propagation, light time re-solved, observables
// recomputed), radar delay and Doppler the same way, the frames, and the
// handle's edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/observers/light_time_geometry.hpp"
#include "trelline/observers/spherical.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/trajectory.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

constexpr double kC = 173.1446326742403;  // au/day
// The J2000 obliquity.
constexpr double kCosObliquity = 0.9174820620691818;
constexpr double kSinObliquity = 0.39777715593191365;
constexpr double kSpan = 60.0;            // days of propagation
// A near-Earth object inside the excerpt: about 1.05 au from the Sun,
// eccentric, a few tenths of an au from the Earth.
constexpr State kNea{0.7, 0.75, 0.25, -0.0145, 0.0105, 0.0035};

struct Forces {
  std::optional<NonGravParams> nongrav;
  std::optional<SRPForceParams> srp;
};

// One run from kT0 to kT0 + kSpan; with `jets` a covariance makes it first
// order and keeps the observer handle, without it the plain path runs.
OrbitPropagation run(const State& s, const Forces& f, bool jets, Frame frame = Frame::ICRF,
                     std::shared_ptr<const DynamicalSystem> system = basic_system(), double t0 = kT0,
                     double span = kSpan) {
  PropagationContext ctx = PropagationContext::from_system(system);
  ctx.nongrav = f.nongrav;
  ctx.srp = f.srp;
  if (!jets) {
    if (ctx.nongrav) ctx.nongrav->covariance.reset();
    if (ctx.srp) ctx.srp->amrat_variance.reset();
  }
  Coordinates c = barycentric(t0, s);
  c.frame = frame;
  if (jets) {
    Matrix6 p{};
    for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-10 : 1e-14;
    c.covariance = p;
  }
  PropagationConfig config;
  config.frame = frame;
  config.integration.dense_output = true;
  auto r = propagate_orbit("N1", std::nullopt, c, {t0 + span}, ctx, *system->gm, config);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  if (!r->trajectory) throw std::runtime_error("no trajectory kept");
  return std::move(r).value();
}

// Barycentric ICRF position and velocity of the plain trajectory at t.
State plain_state(const OrbitPropagation& p, double t, Frame frame = Frame::ICRF) {
  const auto at = p.trajectory->plain.interpolate(t);
  if (!at) throw std::runtime_error("epoch not covered");
  State s = {at->position[0], at->position[1], at->position[2], at->velocity[0], at->velocity[1], at->velocity[2]};
  if (at->central_body) {
    const BodyState b = body_state(*basic_system()->spk, at->central_body->naif_id(), 0,
                                   frame == Frame::EclipticJ2000 ? 1 : 0, t);
    for (int k = 0; k < 6; ++k) s[k] += b[k];
  }
  if (frame == Frame::EclipticJ2000) {
    const double ce = kCosObliquity, se = kSinObliquity;
    for (int base : {0, 3}) {
      const double y = s[base + 1], z = s[base + 2];
      s[base + 1] = ce * y - se * z;
      s[base + 2] = se * y + ce * z;
    }
  }
  return s;
}

// An observer 6000 km from the geocentre, barycentric ICRF, at t_obs.
Observer observer_at(double t_obs) {
  const BodyState e = body_state(*basic_system()->spk, 399, 0, 0, t_obs);
  Observer o;
  o.code = {'T', '0', '1'};
  o.coordinates.t = Epoch::from_mjd_tdb(t_obs);
  o.coordinates.origin = Origin::ssb();
  o.coordinates.frame = Frame::ICRF;
  const double off = 6000.0 / 149597870.7;
  o.coordinates.x = e[0] + 0.6 * off;
  o.coordinates.y = e[1] - 0.8 * off;
  o.coordinates.z = e[2];
  o.coordinates.vx = e[3] + 1e-4;
  o.coordinates.vy = e[4] + 2e-4;
  o.coordinates.vz = e[5];
  return o;
}

std::array<double, 2> ra_dec(const std::array<double, 3>& d) {
  double ra = std::atan2(d[1], d[0]);
  if (ra < 0) ra += 2 * std::numbers::pi;
  return {ra, std::asin(d[2] / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]))};
}

// The converged light time of the plain trajectory toward a station at p.
double solve_light_time(const OrbitPropagation& p, double t, const std::array<double, 3>& station) {
  double tau = 0.0;
  for (int i = 0; i < 20; ++i) {
    const State s = plain_state(p, t - tau);
    tau = std::hypot(s[0] - station[0], s[1] - station[1], s[2] - station[2]) / kC;
  }
  return tau;
}

constexpr double kObs = kT0 + 40.25;

const OrbitPropagation& nominal() {
  static const OrbitPropagation p = run(kNea, {}, true);
  return p;
}

TEST(ObservableHandle, OpticalValuesAreTheTrajectoryAtEmission) {
  const ObservableTrajectory& h = *nominal().trajectory->observable;
  const Observer o = observer_at(kObs);
  // Any light time: the values follow the trajectory at t - tau, whether or
  // not tau solves the light-time equation.
  for (double tau : {0.0, 0.003, solve_light_time(nominal(), kObs, {o.coordinates.x, o.coordinates.y, o.coordinates.z})}) {
    SCOPED_TRACE(tau);
    const auto r = h.observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), *basic_system()->spk,
                                {ObservationGeometry::Optical{tau, o}});
    ASSERT_TRUE(r);
    const State s = plain_state(nominal(), kObs - tau);
    const auto want = ra_dec({s[0] - o.coordinates.x, s[1] - o.coordinates.y, s[2] - o.coordinates.z});
    // 1e-14 rad: the same segment, the values of its jets, one atan2/asin.
    EXPECT_NEAR(r->values[0], want[0], 1e-14);
    EXPECT_NEAR(r->values[1], want[1], 1e-14);
    EXPECT_EQ(r->epoch, kObs - tau);
    EXPECT_EQ(r->width, 6u);
    for (int k = 0; k < 2; ++k) {
      for (int j = 6; j < 17; ++j) EXPECT_EQ(r->gradients[k][j], 0.0);
    }
    const auto& timing = std::get<OpticalTiming>(r->timing);
    EXPECT_EQ(timing.light_time, tau);
    EXPECT_EQ(timing.observation_epoch, kObs);
    // The rates of the geometric state: a difference of the direction over
    // +-1e-3 day agrees to 1e-7 of the rate (curvature over the step).
    ASSERT_TRUE(r->rates);
    const auto dir = [&](double dt) {
      const State a = plain_state(nominal(), kObs - tau + dt);
      return ra_dec({a[0] - o.coordinates.x - o.coordinates.vx * dt, a[1] - o.coordinates.y - o.coordinates.vy * dt,
                     a[2] - o.coordinates.z - o.coordinates.vz * dt});
    };
    const auto p = dir(1e-3), m = dir(-1e-3);
    EXPECT_NEAR((*r->rates)[0], (p[0] - m[0]) / 2e-3, 1e-7 * std::abs((*r->rates)[0]) + 1e-12);
    EXPECT_NEAR((*r->rates)[1], (p[1] - m[1]) / 2e-3, 1e-7 * std::abs((*r->rates)[1]) + 1e-12);
  }
}

// The whole chain as a function of the initial state and parameters:
// re-propagate on the plain path, re-solve the light time, recompute.
using Chain = std::function<std::array<double, 2>(const State&, const Forces&)>;

Chain optical_chain(const Observer& o) {
  return [o](const State& s, const Forces& f) {
    const OrbitPropagation p = run(s, f, false);
    const std::array<double, 3> at = {o.coordinates.x, o.coordinates.y, o.coordinates.z};
    const double tau = solve_light_time(p, kObs, at);
    const State e = plain_state(p, kObs - tau);
    return ra_dec({e[0] - at[0], e[1] - at[1], e[2] - at[2]});
  };
}

struct Perturbation {
  const char* name;
  int column;
  std::function<void(State&, Forces&, double)> apply;
  double step;
};

// Central differences of the chain against the handle's gradients: 1e-6 of
// each row's largest entry (integration noise of the perturbed runs is
// ~1e-13 relative, truncation of the differences ~1e-10).
void expect_gradients_match(const DifferentiableObservable& r, const Chain& chain, const State& s0,
                            const Forces& f0, const std::vector<Perturbation>& perturbations,
                            std::array<double, 2> scale) {
  for (const Perturbation& q : perturbations) {
    SCOPED_TRACE(q.name);
    State sp = s0, sm = s0;
    Forces fp = f0, fm = f0;
    q.apply(sp, fp, q.step);
    q.apply(sm, fm, -q.step);
    const auto vp = chain(sp, fp), vm = chain(sm, fm);
    for (int k = 0; k < 2; ++k) {
      const double fd = (vp[k] - vm[k]) / (2 * q.step);
      EXPECT_NEAR(r.gradients[k][q.column], fd, 1e-6 * scale[k]) << "row " << k;
    }
  }
}

std::array<double, 2> row_scales(const DifferentiableObservable& r, const std::vector<Perturbation>& qs) {
  std::array<double, 2> s{0, 0};
  for (int k = 0; k < 2; ++k) {
    for (const Perturbation& q : qs) s[k] = std::max(s[k], std::abs(r.gradients[k][q.column]));
  }
  return s;
}

std::vector<Perturbation> state_perturbations() {
  std::vector<Perturbation> out;
  static const char* names[6] = {"x", "y", "z", "vx", "vy", "vz"};
  for (int i = 0; i < 6; ++i) {
    out.push_back({names[i], i, [i](State& s, Forces&, double h) { s[i] += h; }, i < 3 ? 1e-6 : 1e-8});
  }
  return out;
}

TEST(ObservableHandle, OpticalGradientsFollowTheWholeChain) {
  const Observer o = observer_at(kObs);
  const double tau = solve_light_time(nominal(), kObs, {o.coordinates.x, o.coordinates.y, o.coordinates.z});
  const auto r = nominal().trajectory->observable->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(),
                                                              *basic_system()->spk,
                                                              {ObservationGeometry::Optical{tau, o}});
  ASSERT_TRUE(r);
  const auto qs = state_perturbations();
  const auto scale = row_scales(*r, qs);
  expect_gradients_match(*r, optical_chain(o), kNea, {}, qs, scale);

  // Without the light-time term the gradients miss by about |v|/c: far
  // beyond the tolerance above, so the test sees the term.
  const auto& handle = dynamic_cast<const FirstOrderTrajectory<6>&>(*nominal().trajectory->observable);
  const auto raw = handle.trajectory().state_at(kObs - tau, Frame::ICRF, Origin::ssb());
  ASSERT_TRUE(raw);
  CartesianCoordinatesT<quennic::Jet1<6>> topo = *raw;
  topo.x = topo.x - o.coordinates.x;
  topo.y = topo.y - o.coordinates.y;
  topo.z = topo.z - o.coordinates.z;
  const auto sky = cartesian_to_spherical_jet(topo);
  double worst = 0;
  for (int j = 0; j < 6; ++j) worst = std::max(worst, std::abs(sky.lon.c[1 + j] - r->gradients[0][j]) / scale[0]);
  EXPECT_GT(worst, 1e-5);
}

#if QUENNIC_ALL_JET_TYPES
TEST(ObservableHandle, ParameterGradientsFollowTheWholeChain) {
  const Observer o = observer_at(kObs);
  const std::array<double, 3> at = {o.coordinates.x, o.coordinates.y, o.coordinates.z};
  struct Case {
    const char* name;
    Forces forces;
    unsigned width;
    std::vector<Perturbation> extra;
  };
  NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = -2e-10;
  ng.a3 = 5e-11;
  Matrix3 c3{};
  for (int i = 0; i < 3; ++i) c3[i][i] = 1e-20;
  ng.covariance = c3;
  SRPForceParams srp;
  srp.area_to_mass = 0.05;
  srp.reflectivity = 1.2;
  srp.amrat_variance = 1e-4;
  const std::vector<Case> cases = {
      // Steps of 1e-8 au/day^2 move the sky position by ~5e-6 rad, far above
      // the 1e-13 rad step noise of a re-propagation; the response is
      // linear in A to ~1e-9.
      {"A1-A3", {ng, std::nullopt}, 9,
       {{"A1", 6, [](State&, Forces& f, double h) { f.nongrav->a1 += h; }, 1e-8},
        {"A2", 7, [](State&, Forces& f, double h) { f.nongrav->a2 += h; }, 1e-8},
        {"A3", 8, [](State&, Forces& f, double h) { f.nongrav->a3 += h; }, 1e-8}}},
      {"AMRAT", {std::nullopt, srp}, 7,
       {{"AMRAT", 6, [](State&, Forces& f, double h) { f.srp->area_to_mass += h; }, 1e-3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrbitPropagation p = run(kNea, c.forces, true);
    ASSERT_EQ(p.trajectory->observable->width(), static_cast<int>(c.width));
    const double tau = solve_light_time(p, kObs, at);
    const auto r = p.trajectory->observable->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(),
                                                        *basic_system()->spk, {ObservationGeometry::Optical{tau, o}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, c.width);
    std::vector<Perturbation> qs = state_perturbations();
    qs.insert(qs.end(), c.extra.begin(), c.extra.end());
    expect_gradients_match(*r, optical_chain(o), kNea, c.forces, qs, row_scales(*r, qs));
    for (int k = 0; k < 2; ++k) {
      for (unsigned j = c.width; j < 17; ++j) EXPECT_EQ(r->gradients[k][j], 0.0);
    }
  }
}
#endif

// A pass 0.0005 au from the Earth: the integration switches to the Earth
// as its origin near the pass, so the segments there are geocentric and the
// handle adds the Earth's barycentric state and acceleration.
TEST(ObservableHandle, GeocentricSegmentsAddTheEarth) {
  constexpr double kPass = 53040.0;
  const BodyState e = body_state(*basic_system()->spk, 399, 0, 0, kPass);
  const double d = 0.0005, speed = 5.0 / 149597870.7 * 86400.0;
  const State pass = {e[0] + d * 0.6,     e[1] - d * 0.8,     e[2],
                      e[3] + speed * 0.8, e[4] + speed * 0.6, e[5] + speed * 0.05};
  const auto run_pass = [&](const State& s, bool jets) {
    return run(s, {}, jets, Frame::ICRF, basic_system(), kPass, 1.0);
  };
  const OrbitPropagation p = run_pass(pass, true);
  const double t_obs = kPass + 0.3;
  const auto at = p.trajectory->plain.interpolate(t_obs - 0.001);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->central_body, Origin::earth());
  const Observer o = observer_at(t_obs);
  const std::array<double, 3> station = {o.coordinates.x, o.coordinates.y, o.coordinates.z};
  const double tau = solve_light_time(p, t_obs, station);
  const auto r = p.trajectory->observable->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), *basic_system()->spk,
                                                      {ObservationGeometry::Optical{tau, o}});
  ASSERT_TRUE(r);
  const State s = plain_state(p, t_obs - tau);
  const auto want = ra_dec({s[0] - station[0], s[1] - station[1], s[2] - station[2]});
  // 1e-13 rad: the Earth's state is added to the geocentric segment's
  // values on both sides, a few ulps of 1 au seen from 1e-4 au.
  EXPECT_NEAR(r->values[0], want[0], 1e-13);
  EXPECT_NEAR(r->values[1], want[1], 1e-13);
  const Chain chain = [&](const State& x, const Forces&) {
    const OrbitPropagation q = run_pass(x, false);
    const double t = solve_light_time(q, t_obs, station);
    const State y = plain_state(q, t_obs - t);
    return ra_dec({y[0] - station[0], y[1] - station[1], y[2] - station[2]});
  };
  std::vector<Perturbation> qs;
  static const char* names[6] = {"x", "y", "z", "vx", "vy", "vz"};
  // Steps of 1e-7 (au, au/day) move the object by at most 2e-4 of its
  // distance: the integration noise of a close pass (~1e-11 rad seen from
  // 1e-4 au) stays below 1e-6 of the differences, and the third-order
  // truncation is ~1e-8.
  for (int i = 0; i < 6; ++i) {
    qs.push_back({names[i], i, [i](State& x, Forces&, double h) { x[i] += h; }, 1e-7});
  }
  expect_gradients_match(*r, chain, pass, {}, qs, row_scales(*r, qs));
}

// --- radar ---------------------------------------------------------------------------------

// A station riding with the Earth 6000 km from the geocentre: its
// barycentric position, velocity, acceleration and jerk at t (the
// acceleration and jerk by differences of the Earth's velocity: they only
// need to be consistent with the chain below, which uses the same Taylor
// expansion).
struct Station {
  std::array<double, 3> p, v, a, j;
};

Station station_at(double t) {
  const auto e = [](double u) { return body_state(*basic_system()->spk, 399, 0, 0, u); };
  const BodyState m = e(t - 0.01), z = e(t), pl = e(t + 0.01);
  Station s;
  const double off = 6000.0 / 149597870.7;
  for (int k = 0; k < 3; ++k) {
    s.p[k] = z[k] + (k == 0 ? 0.6 * off : k == 1 ? -0.8 * off : 0.0);
    s.v[k] = z[3 + k];
    s.a[k] = (pl[3 + k] - m[3 + k]) / 0.02;
    s.j[k] = (pl[3 + k] - 2 * z[3 + k] + m[3 + k]) / 1e-4;
  }
  return s;
}

constexpr double kFrequency = 8560e6;  // Hz

struct Echo {
  ObservationGeometry::Radar geometry;
  std::array<double, 2> values;  // delay (s), Doppler (Hz)
};

// Solves the down leg to the receiver at the receive epoch and the up leg
// from the transmitter (a Taylor expansion about `transmit_ref`), then
// evaluates the echo kernel on plain doubles.
Echo echo_of(const OrbitPropagation& p, double t_rx, const Station& rx, const Station& tx, double transmit_ref) {
  double down = 0.0;
  for (int i = 0; i < 20; ++i) {
    const State s = plain_state(p, t_rx - down);
    down = std::hypot(s[0] - rx.p[0], s[1] - rx.p[1], s[2] - rx.p[2]) / kC;
  }
  const double t_b = t_rx - down;
  const State b = plain_state(p, t_b);
  double up = down;
  std::array<double, 3> tp{}, tv{};
  for (int i = 0; i < 20; ++i) {
    const double dt = (t_b - up) - transmit_ref;
    for (int k = 0; k < 3; ++k) {
      tp[k] = tx.p[k] + tx.v[k] * dt + 0.5 * tx.a[k] * dt * dt;
      tv[k] = tx.v[k] + tx.a[k] * dt + 0.5 * tx.j[k] * dt * dt;
    }
    up = std::hypot(b[0] - tp[0], b[1] - tp[1], b[2] - tp[2]) / kC;
  }
  const BodyState sun = body_state(*basic_system()->spk, 10, 0, 0, t_b);
  const JetState<double> bounce = {b[0], b[1], b[2], b[3], b[4], b[5]};
  const JetState<double> trans = {tp[0], tp[1], tp[2], tv[0], tv[1], tv[2]};
  const JetState<double> recv = {rx.p[0], rx.p[1], rx.p[2], rx.v[0], rx.v[1], rx.v[2]};
  const RadarObservables<double> o = light_time_geometry(kFrequency, bounce, trans, recv, {sun[0], sun[1], sun[2]});
  Echo out;
  ObservationGeometry::Radar& g = out.geometry;
  g.frequency = kFrequency;
  g.down_light_time = down;
  g.up_light_time = up;
  g.receive_epoch = t_rx;
  g.transmit_epoch = t_b - up;
  g.receiver_position = rx.p;
  g.receiver_velocity = rx.v;
  g.transmitter_position = tp;
  g.transmitter_velocity = tv;
  g.transmitter_acceleration = tx.a;
  g.transmitter_jerk = tx.j;
  g.sun_position = {sun[0], sun[1], sun[2]};
  out.values = {o.delay, o.doppler};
  return out;
}

TEST(ObservableHandle, RadarValuesAndGradientsFollowTheWholeChain) {
  const double t_rx = kT0 + 45.5;
  const Station rx = station_at(t_rx);
  // The transmitter's expansion is centred on the nominal transmit epoch.
  const Echo first = echo_of(nominal(), t_rx, rx, station_at(t_rx), t_rx);
  const double t_tx = first.geometry.transmit_epoch;
  const Station tx = station_at(t_tx);
  const Echo nominal_echo = echo_of(nominal(), t_rx, rx, tx, t_tx);
  const auto r = nominal().trajectory->observable->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(),
                                                              *basic_system()->spk, {nominal_echo.geometry});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->rates);
  // The handle evaluates the same kernel at the same states: 1e-9 s of a
  // delay of hundreds of seconds and 1e-6 Hz of the Doppler shift (the
  // transmitter expanded to second order about its own epoch).
  EXPECT_NEAR(r->values[0], nominal_echo.values[0], 1e-9);
  EXPECT_NEAR(r->values[1], nominal_echo.values[1], 1e-6);
  EXPECT_EQ(r->epoch, t_rx - nominal_echo.geometry.down_light_time);
  const Chain chain = [&](const State& s, const Forces& f) {
    return echo_of(run(s, f, false), t_rx, rx, tx, t_tx).values;
  };
  const auto qs = state_perturbations();
  expect_gradients_match(*r, chain, kNea, {}, qs, row_scales(*r, qs));
}

// --- frames --------------------------------------------------------------------------------

std::shared_ptr<const DynamicalSystem> ecliptic_system() {
  static const std::shared_ptr<const DynamicalSystem> sys = [] {
    auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic,
                                       Frame::EclipticJ2000);
    if (!b.ok()) throw std::runtime_error("the ecliptic fixture system does not build");
    return b->system_share();
  }();
  return sys;
}

State to_ecliptic(const State& s) {
  State e = s;
  for (int base : {0, 3}) {
    const double y = s[base + 1], z = s[base + 2];
    e[base + 1] = kCosObliquity * y + kSinObliquity * z;
    e[base + 2] = -kSinObliquity * y + kCosObliquity * z;
  }
  return e;
}

TEST(ObservableHandle, EclipticIntegrationGivesTheIcrfValues) {
  const OrbitPropagation ecl = run(to_ecliptic(kNea), {}, true, Frame::EclipticJ2000, ecliptic_system());
  const Observer o = observer_at(kObs);
  const double tau = solve_light_time(nominal(), kObs, {o.coordinates.x, o.coordinates.y, o.coordinates.z});
  const ObservationGeometry g{ObservationGeometry::Optical{tau, o}};
  const auto icrf = nominal().trajectory->observable->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(),
                                                                 *basic_system()->spk, g);
  const auto in_ecl = ecl.trajectory->observable->observable(Frame::EclipticJ2000, Frame::EclipticJ2000,
                                                             Origin::ssb(), *basic_system()->spk, g);
  const auto as_icrf = ecl.trajectory->observable->observable(Frame::EclipticJ2000, Frame::ICRF, Origin::ssb(),
                                                              *basic_system()->spk, g);
  ASSERT_TRUE(icrf && in_ecl && as_icrf);
  for (int k = 0; k < 2; ++k) {
    // 1e-10 rad: the two integrations differ by their step noise.
    EXPECT_NEAR(in_ecl->values[k], icrf->values[k], 1e-10);
    EXPECT_EQ(as_icrf->values[k], in_ecl->values[k]);
    double scale = 0;
    for (int j = 0; j < 6; ++j) scale = std::max(scale, std::abs(icrf->gradients[k][j]));
    for (int j = 0; j < 6; ++j) {
      // Asked in ICRF, the ecliptic run's gradients are the ICRF run's
      // (1e-7 of the row: integration noise of two runs).
      EXPECT_NEAR(as_icrf->gradients[k][j], icrf->gradients[k][j], 1e-7 * scale) << k << "," << j;
    }
    // Asked in the ecliptic, they are the ICRF gradients rotated as a
    // gradient transforms: g_ecl = R g_icrf with x_ecl = R x_icrf.
    for (int base : {0, 3}) {
      const double gy = icrf->gradients[k][base + 1], gz = icrf->gradients[k][base + 2];
      EXPECT_NEAR(in_ecl->gradients[k][base + 1], kCosObliquity * gy + kSinObliquity * gz, 1e-7 * scale);
      EXPECT_NEAR(in_ecl->gradients[k][base + 2], -kSinObliquity * gy + kCosObliquity * gz, 1e-7 * scale);
    }
  }
}

// --- the handle's queries -------------------------------------------------------------------

TEST(ObservableHandle, QueriesAtTheEdgesOfTheSpan) {
  const ObservableTrajectory& h = *nominal().trajectory->observable;
  const double first = h.t_first(), last = h.t_last();
  EXPECT_EQ(first, kT0);
  EXPECT_EQ(last, kT0 + kSpan);
  EXPECT_TRUE(h.covariance_and_stm_at(first - 0.5e-10, Frame::ICRF, Origin::ssb()));
  EXPECT_FALSE(h.covariance_and_stm_at(first - 2e-10, Frame::ICRF, Origin::ssb()));
  EXPECT_TRUE(h.wide_jacobian_at(last + 0.5e-10, Frame::ICRF, Origin::ssb()));
  EXPECT_FALSE(h.wide_jacobian_at(last + 2e-10, Frame::ICRF, Origin::ssb()));
  // At the start the transition matrix is the identity and the covariance
  // the initial one.
  const auto c0 = h.covariance_and_stm_at(first, Frame::ICRF, Origin::ssb());
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(c0->stm[i][j], i == j ? 1.0 : 0.0);
      // 1e-16 relative: the correlation form rounds the entries.
      EXPECT_NEAR(c0->covariance[i][j], i == j ? (i < 3 ? 1e-10 : 1e-14) : 0.0, 1e-26);
    }
  }
  const auto w = h.wide_jacobian_at(kT0 + 30, Frame::ICRF, Origin::ssb());
  const auto c = h.covariance_and_stm_at(kT0 + 30, Frame::ICRF, Origin::ssb());
  EXPECT_EQ(w->width, 6u);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 17; ++j) EXPECT_EQ(w->matrix[i][j], j < 6 ? c->stm[i][j] : 0.0);
  }
  const PaddedCovariance& p = h.initial_covariance();
  EXPECT_EQ(p.width, 6u);
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; j < 17; ++j) {
      EXPECT_EQ(p.matrix[i][j], i == j && i < 6 ? (i < 3 ? 1e-10 : 1e-14) : 0.0);
    }
  }
  // The emission epoch decides coverage, before the observer is looked at.
  Observer elsewhere = observer_at(kObs);
  elsewhere.coordinates.frame = Frame::EclipticJ2000;
  EXPECT_FALSE(h.observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), *basic_system()->spk,
                            {ObservationGeometry::Optical{kObs - kT0 + 1.0, elsewhere}}));
  EXPECT_THROW((void)h.observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), *basic_system()->spk,
                                  {ObservationGeometry::Optical{0.01, elsewhere}}),
               FatalError);
  // The settings of the run come back unchanged.
  EXPECT_EQ(h.system_key().encounter_timescale_divisor, basic_system()->encounter_timescale_divisor);
  EXPECT_EQ(h.system_key().settings[0], static_cast<std::uint8_t>(Frame::ICRF));
}

// The fit evaluates every observation of every trial orbit through the
// handle: neither branch may touch the heap.
TEST(ObservableHandle, ObservationsAllocateNothing) {
  const ObservableTrajectory& h = *nominal().trajectory->observable;
  const Observer o = observer_at(kObs);
  const ObservationGeometry optical{ObservationGeometry::Optical{0.004, o}};
  const double t_rx = kT0 + 45.5;
  const ObservationGeometry radar{echo_of(nominal(), t_rx, station_at(t_rx), station_at(t_rx), t_rx).geometry};
  const SPKSet& spk = *basic_system()->spk;
  (void)h.observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), spk, optical);
  (void)h.observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), spk, radar);
  tarsel::testing::AllocationCounter counter;
  const auto a = h.observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), spk, optical);
  const auto b = h.observable(Frame::ICRF, Frame::EclipticJ2000, Origin::ssb(), spk, radar);
  const auto c = h.covariance_and_stm_at(kObs, Frame::ICRF, Origin::ssb());
  const auto w = h.wide_jacobian_at(kObs, Frame::ICRF, Origin::ssb());
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(a && b && c && w);
}

TEST(ObservableHandle, AHandleWithoutSegmentsAnswersNothing) {
  PropagationContext context = PropagationContext::from_system(basic_system());
  const auto h = make_observable_trajectory(DenseTrajectory<quennic::Jet1<6>>{}, context, Matrix6{});
  EXPECT_FALSE(h->covariance_and_stm_at(kT0, Frame::ICRF, Origin::ssb()));
  EXPECT_FALSE(h->wide_jacobian_at(kT0, Frame::ICRF, Origin::ssb()));
  EXPECT_FALSE(h->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), *basic_system()->spk,
                             {ObservationGeometry::Optical{0.0, observer_at(kT0)}}));
}

}}  // namespace
}  // namespace trelline
