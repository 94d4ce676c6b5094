// The per-orbit entry on the fixture force model (Basic tier, ICRF, the
// DE405 excerpt of tests/data): the plain pipeline's legs and rows, an
// Earth flyby with and without origin switching, backward-leg events in
// forward form, a stop on the forward side, the ephemeris-overlap policies,
// and the routes whose pipelines are not part of the entry yet (the
// first-order routes are tested with their pipeline, first_order_test.cpp).
#include "trelline/propagation/orbit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/overlap.hpp"
#include "trelline/propagation/pipeline.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

double max_position_diff(const State& a, const State& b) {
  return std::fmax(std::fmax(std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1])), std::fabs(a[2] - b[2]));
}
double max_velocity_diff(const State& a, const State& b) {
  return std::fmax(std::fmax(std::fabs(a[3] - b[3]), std::fabs(a[4] - b[4])), std::fabs(a[5] - b[5]));
}

Result<OrbitPropagation, PropagationError> propagate(const Coordinates& c, const std::vector<double>& targets,
                                                     const PropagationConfig& config,
                                                     PropagationContext* context = nullptr) {
  const auto sys = basic_system();
  auto own = PropagationContext::from_system(sys);
  PropagationContext& ctx = context ? *context : own;
  return propagate_orbit("A1", std::optional<std::string>("obj"), c, targets, ctx, *sys->gm, config);
}

OrbitPropagation propagate_ok(const Coordinates& c, const std::vector<double>& targets,
                              const PropagationConfig& config) {
  auto r = propagate(c, targets, config);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}


TEST(PlainPipeline, LegsAndRowOrder) {
  const PropagationConfig config;
  const OrbitPropagation p = propagate_ok(barycentric(kT0, kBelt), {kT0 + 10, kT0 - 5, kT0 + 20}, config);
  EXPECT_EQ(row_epochs(p), (std::vector<double>{kT0 + 10, kT0 + 20, kT0 - 5}));
  EXPECT_EQ(p.sensitivity.epochs, row_epochs(p));
  ASSERT_EQ(p.resolved_kinds.size(), 3u);
  for (const StateRow& r : p.results) {
    EXPECT_EQ(r.orbit_id, "A1");
    EXPECT_EQ(r.coordinates.origin, Origin::ssb());
    EXPECT_EQ(r.coordinates.frame, Frame::ICRF);
    EXPECT_FALSE(r.covariance);
  }
  for (const Matrix6& stm : p.sensitivity.stms) EXPECT_EQ(stm, Matrix6{});
  EXPECT_FALSE(p.trajectory);
  EXPECT_FALSE(p.initial_covariance);

  // The backward row comes from a run that restarted at t0: the same as an
  // orbit asked for that epoch alone.
  const OrbitPropagation alone = propagate_ok(barycentric(kT0, kBelt), {kT0 - 5}, config);
  ASSERT_EQ(alone.results.size(), 1u);
  EXPECT_EQ(state_of(alone.results[0]), state_of(p.results[2]));
  // Forward, then back to the start: 1e-12 au and 1e-14 au/day, GR15 at
  // epsilon 1e-9 over 20 quiet days each way.
  const OrbitPropagation back = propagate_ok(barycentric(kT0 + 20, state_of(p.results[1])), {kT0}, config);
  EXPECT_LT(max_position_diff(state_of(back.results[0]), kBelt), 1e-12);
  EXPECT_LT(max_velocity_diff(state_of(back.results[0]), kBelt), 1e-14);
}

// With dense output kept, the trajectory spans both legs and reproduces the
// rows at their epochs.
TEST(PlainPipeline, DenseTrajectorySpansBothLegs) {
  PropagationConfig config;
  config.integration.dense_output = true;
  const OrbitPropagation p = propagate_ok(barycentric(kT0, kBelt), {kT0 + 40, kT0 - 30}, config);
  ASSERT_TRUE(p.trajectory);
  const DenseTrajectory<double>& tr = p.trajectory->plain;
  EXPECT_EQ(tr.t_first(), kT0 - 30);
  EXPECT_EQ(tr.t_last(), kT0 + 40);
  for (const StateRow& row : p.results) {
    SCOPED_TRACE(row.mjd_tdb());
    const auto at = tr.interpolate(row.mjd_tdb());
    ASSERT_TRUE(at);
    EXPECT_FALSE(at->central_body);
    const State want = state_of(row);
    // 1e-13 au: the step polynomial at its end against the stepper's
    // compensated sums.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(at->position[k], want[k], 1e-13);
  }
  // Without dense output nothing is kept, unless a generator asks for the
  // trajectory.
  EXPECT_FALSE(propagate_ok(barycentric(kT0, kBelt), {kT0 + 40, kT0 - 30}, PropagationConfig{}).trajectory);
  PropagationConfig internal;
  internal.internal_trajectory = true;
  EXPECT_TRUE(propagate_ok(barycentric(kT0, kBelt), {kT0 + 40, kT0 - 30}, internal).trajectory);
}

TEST(PlainPipeline, TargetAtTheStartIsTheInputState) {
  PropagationConfig config;
  config.integration.dense_output = true;
  const OrbitPropagation p = propagate_ok(barycentric(kT0, kBelt), {kT0, kT0}, config);
  ASSERT_EQ(p.results.size(), 2u);
  for (const StateRow& r : p.results) {
    EXPECT_EQ(state_of(r), kBelt);
    EXPECT_EQ(r.mjd_tdb(), kT0);
  }
  ASSERT_EQ(p.sensitivity.size(), 2u);
  EXPECT_EQ(p.sensitivity.stms[0], Matrix6{});
  EXPECT_FALSE(p.sensitivity.stts.has(0));
  // No step was taken, so there is no segment to keep.
  EXPECT_FALSE(p.trajectory);
}

// --- the Earth flyby ------------------------------------------------------------------------------

constexpr double kTca = 53040.0;  // MJD TDB

// d au from the Earth at kTca, moving at 5 km/s across the line to it.
State earth_pass(double d) {
  const auto e = body_state_in_integration_frame(*basic_system(), Origin::earth(), kTca);
  const double speed = 5.0 * kKmPerSToAuPerDay;
  return {(*e)[0] + d * 0.6,     (*e)[1] - d * 0.8,     (*e)[2],
          (*e)[3] + speed * 0.8, (*e)[4] + speed * 0.6, (*e)[5] + speed * 0.05};
}

// The state 30 days before the pass, moved back without switching.
State before_pass(double d) {
  PropagationConfig config;
  config.integration.origin_switching_enabled = false;
  config.integration.epsilon = 1e-12;
  const OrbitPropagation p = propagate_ok(barycentric(kTca, earth_pass(d)), {kTca - 30}, config);
  return state_of(p.results.at(0));
}

TEST(PlainPipeline, FlybyWithAndWithoutOriginSwitching) {
  struct Case {
    const char* name;
    double d;             // au at closest approach
    bool expects_switch;  // the Earth's pull wins near the pass
  };
  // The origin switches where the Earth's pull exceeds the Sun's by the
  // hysteresis, about 0.0016 au from the Earth: 0.01 au stays barycentric.
  const Case cases[] = {{"0.01 au", 0.01, false}, {"0.0005 au", 0.0005, true}};
  std::vector<double> targets;
  for (int k = 1; k <= 60; ++k) targets.push_back(kTca - 30 + k);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Coordinates start = barycentric(kTca - 30, before_pass(c.d));
    PropagationConfig off;
    off.integration.origin_switching_enabled = false;
    off.integration.dense_output = true;
    PropagationConfig on = off.clone();
    on.integration.origin_switching_enabled = true;
    const OrbitPropagation a = propagate_ok(start, targets, off);
    const OrbitPropagation b = propagate_ok(start, targets, on);
    ASSERT_EQ(a.results.size(), 60u);
    ASSERT_EQ(b.results.size(), 60u);
    double worst = 0.0;
    for (std::size_t k = 0; k < 60; ++k) {
      EXPECT_EQ(b.results[k].coordinates.origin, Origin::ssb());
      EXPECT_EQ(a.results[k].mjd_tdb(), b.results[k].mjd_tdb());
      worst = std::fmax(worst, max_position_diff(state_of(a.results[k]), state_of(b.results[k])));
    }
    // 1e-8 au: the integration tolerance over 60 days through the pass.
    EXPECT_LT(worst, 1e-8);
    RecordProperty(std::string(c.name) + "_worst_au", text::format("{}", worst));
    // The dense trajectory shows where the switched run was about the Earth.
    ASSERT_TRUE(b.trajectory);
    bool about_earth = false;
    for (const DenseSegment<double>& s : b.trajectory->plain.segments()) {
      about_earth = about_earth || s.central_body() == Origin::earth();
    }
    EXPECT_EQ(about_earth, c.expects_switch);
    // Both runs report the same encounter.
    ASSERT_EQ(a.close_approaches.size(), 1u);
    ASSERT_EQ(b.close_approaches.size(), 1u);
    EXPECT_EQ(a.close_approaches[0].body, Origin::earth());
    // 1e-6 day: the closest-approach root of two runs agreeing to 1e-8 au.
    EXPECT_NEAR(a.close_approaches[0].t_ca.mjd_tdb(), b.close_approaches[0].t_ca.mjd_tdb(), 1e-6);
  }
}

// A propagation that asks for no event runs no body detector: the same
// trajectory, bit for bit (the detectors only watch it), and nothing
// reported. Any one event switch, dense encounter sampling or a stop
// condition brings them back.
TEST(PlainPipeline, NoEventSwitchRunsNoDetector) {
  const auto all_off = [] {
    PropagationConfig c;
    c.events.close_approaches = c.events.impacts = c.events.atmospheric = false;
    c.events.possible_impacts = c.events.shadow_events = false;
    return c;
  };
  EXPECT_FALSE(run_setup_config(all_off(), all_off().integration).event_detectors);
  EXPECT_TRUE(run_setup_config(PropagationConfig{}, PropagationConfig{}.integration).event_detectors);
  const std::vector<void (*)(PropagationConfig&)> one_on = {
      [](PropagationConfig& c) { c.events.close_approaches = true; },
      [](PropagationConfig& c) { c.events.impacts = true; },
      [](PropagationConfig& c) { c.events.atmospheric = true; },
      [](PropagationConfig& c) { c.events.possible_impacts = true; },
      [](PropagationConfig& c) { c.events.shadow_events = true; },
      [](PropagationConfig& c) { c.events.dense_output = true; },
      [](PropagationConfig& c) { c.stop_condition = StopCondition{}; },
  };
  for (std::size_t k = 0; k < one_on.size(); ++k) {
    SCOPED_TRACE(k);
    PropagationConfig c = all_off();
    one_on[k](c);
    EXPECT_TRUE(run_setup_config(c, c.integration).event_detectors);
  }

  // Through the Earth's zone, origin switching on in both runs.
  std::vector<double> targets;
  for (int k = 1; k <= 60; ++k) targets.push_back(kTca - 30 + k);
  const Coordinates start = barycentric(kTca - 30, before_pass(0.0005));
  const OrbitPropagation watched = propagate_ok(start, targets, PropagationConfig{});
  const OrbitPropagation quiet = propagate_ok(start, targets, all_off());
  ASSERT_EQ(watched.close_approaches.size(), 1u);
  EXPECT_FALSE(watched.events.empty());
  EXPECT_TRUE(quiet.close_approaches.empty());
  EXPECT_TRUE(quiet.events.empty());
  ASSERT_EQ(quiet.results.size(), watched.results.size());
  for (std::size_t k = 0; k < quiet.results.size(); ++k) {
    EXPECT_EQ(quiet.results[k].mjd_tdb(), watched.results[k].mjd_tdb());
    EXPECT_EQ(state_of(quiet.results[k]), state_of(watched.results[k]));
  }
}

// The flyby integrated backward through the pass: the backward leg meets
// the zone's exit first, and once turned into forward time the records read
// as an entry before the pass and an exit after it.
TEST(PlainPipeline, BackwardLegEventsComeOutInForwardForm) {
  const PropagationConfig config;
  const State start = before_pass(0.01);
  const OrbitPropagation forward = propagate_ok(barycentric(kTca - 30, start), {kTca + 30}, config);
  const State end = state_of(forward.results.at(0));
  const OrbitPropagation backward = propagate_ok(barycentric(kTca + 30, end), {kTca - 30}, config);
  ASSERT_EQ(backward.results.size(), 1u);
  // 1e-9 au: the same 60 days integrated back (GR15 at 1e-9 through a pass
  // at 0.01 au).
  EXPECT_LT(max_position_diff(state_of(backward.results[0]), start), 1e-9);
  auto zone = [](const OrbitPropagation& p) {
    std::vector<std::pair<EventKind, double>> out;
    for (const EventRecord& e : p.events) {
      if (e.kind() == EventKind::CloseApproachStart || e.kind() == EventKind::CloseApproachEnd) {
        EXPECT_EQ(e.body(), Origin::earth());
        out.emplace_back(e.kind(), e.epoch().mjd_tdb());
      }
    }
    return out;
  };
  const auto f = zone(forward), b = zone(backward);
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  // Detection order is the leg's: the later epoch first.
  EXPECT_GT(b[0].second, b[1].second);
  EXPECT_EQ(b[0].first, EventKind::CloseApproachEnd);
  EXPECT_EQ(b[1].first, EventKind::CloseApproachStart);
  ASSERT_EQ(backward.close_approaches.size(), 1u);
  const double t_ca = backward.close_approaches[0].t_ca.mjd_tdb();
  EXPECT_LT(b[1].second, t_ca);
  EXPECT_GT(b[0].second, t_ca);
  // 1e-6 day: the closest-approach root of two runs agreeing to 1e-9 au.
  EXPECT_NEAR(t_ca, forward.close_approaches.at(0).t_ca.mjd_tdb(), 1e-6);
  // Zone crossings are reported at the first step end past the boundary:
  // later than the crossing going forward, earlier going backward, by less
  // than a step (at most a few days this far from the Earth).
  EXPECT_EQ(f[0].first, EventKind::CloseApproachStart);
  EXPECT_EQ(f[1].first, EventKind::CloseApproachEnd);
  for (int k = 0; k < 2; ++k) {
    EXPECT_LT(b[1 - k].second, f[k].second);
    EXPECT_GT(b[1 - k].second, f[k].second - 5.0);
  }
}

// Auto resolves each row's kind from the encounter windows of the run: with
// a negative first threshold even a window without impact records escalates
// its rows, and the record gets the two regime changes in epoch order.
TEST(PlainPipeline, AutoKindsFollowTheEncounterWindow) {
  PropagationConfig config;
  UncertaintyMethod::Auto thresholds;
  thresholds.threshold_first = -1.0;
  config.uncertainty_method = {thresholds};
  const double t0 = kTca - 30;
  std::vector<double> targets;
  for (int k = 5; k <= 55; k += 5) targets.push_back(t0 + k);
  const OrbitPropagation p = propagate_ok(barycentric(t0, before_pass(0.01)), targets, config);
  double start = 0.0, end = 0.0;
  std::vector<double> changes;
  for (const EventRecord& e : p.events) {
    if (e.kind() == EventKind::CloseApproachStart) start = e.epoch().mjd_tdb();
    if (e.kind() == EventKind::CloseApproachEnd) end = e.epoch().mjd_tdb();
    if (e.kind() == EventKind::CovarianceRegimeChange) changes.push_back(e.epoch().mjd_tdb());
  }
  ASSERT_LT(start, end);
  EXPECT_EQ(changes, (std::vector<double>{start, end}));
  for (std::size_t k = 1; k < p.events.size(); ++k) {
    EXPECT_LE(p.events[k - 1].epoch().mjd_tdb(), p.events[k].epoch().mjd_tdb());
  }
  ASSERT_EQ(p.resolved_kinds.size(), targets.size());
  std::size_t inside_rows = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    SCOPED_TRACE(targets[k]);
    const bool inside = start <= targets[k] && targets[k] <= end;
    inside_rows += inside;
    EXPECT_EQ(p.resolved_kinds[k].tag, inside ? ResolvedKind::Tag::SecondOrder : ResolvedKind::Tag::Linear);
  }
  EXPECT_GT(inside_rows, 0u);
  EXPECT_LT(inside_rows, targets.size());
}

// A stop at the zone entry on the forward side cuts the forward rows there
// and keeps the backward leg whole.
TEST(PlainPipeline, ForwardStopKeepsTheBackwardRows) {
  PropagationConfig config;
  StopCondition stop;
  stop.kind = StopEventKind::CloseApproachStart;
  stop.body = Origin::earth();
  config.stop_condition = stop;
  const double t0 = kTca - 30;
  const std::vector<double> targets{t0 - 10, t0 - 20, t0 + 10, t0 + 20, t0 + 30, t0 + 40, t0 + 50};
  const OrbitPropagation p = propagate_ok(barycentric(t0, before_pass(0.01)), targets, config);
  ASSERT_TRUE(p.stop_event);
  ASSERT_EQ(p.stop_event->kind(), EventKind::CloseApproachStart);
  const double t_stop = p.stop_event->epoch().mjd_tdb();
  ASSERT_GT(t_stop, t0 + 10);
  ASSERT_LT(t_stop, t0 + 40);
  std::vector<double> expected;
  for (double t : {t0 + 10, t0 + 20, t0 + 30, t0 + 40}) {
    if (t <= t_stop) expected.push_back(t);
  }
  expected.push_back(t0 - 10);
  expected.push_back(t0 - 20);
  EXPECT_EQ(row_epochs(p), expected);
  EXPECT_EQ(p.sensitivity.epochs, expected);
  EXPECT_EQ(p.resolved_kinds.size(), expected.size());
  // The forward leg stopped at the first row past the trigger: nothing of
  // the encounter's later part was integrated.
  for (const EventRecord& e : p.events) EXPECT_NE(e.kind(), EventKind::CloseApproachEnd);
}

// A stop found on the backward leg ends that leg there and leaves every
// forward row.
TEST(PlainPipeline, BackwardStopKeepsTheForwardRows) {
  PropagationConfig config;
  StopCondition stop;
  stop.kind = StopEventKind::CloseApproachStart;
  stop.body = Origin::earth();
  config.stop_condition = stop;
  const OrbitPropagation after = propagate_ok(barycentric(kTca - 30, before_pass(0.01)), {kTca + 30}, {});
  const double t0 = kTca + 30;
  const std::vector<double> targets{t0 + 10, t0 - 10, t0 - 20, t0 - 30, t0 - 40, t0 - 50, t0 - 60};
  const OrbitPropagation p = propagate_ok(barycentric(t0, state_of(after.results.at(0))), targets, config);
  ASSERT_TRUE(p.stop_event);
  // The condition saw the leg's own form: entering the zone going back.
  ASSERT_EQ(p.stop_event->kind(), EventKind::CloseApproachStart);
  const double t_stop = p.stop_event->epoch().mjd_tdb();
  ASSERT_LT(t_stop, t0 - 10);
  ASSERT_GT(t_stop, t0 - 50);
  std::vector<double> expected{t0 + 10};
  for (double t : {t0 - 10, t0 - 20, t0 - 30, t0 - 40, t0 - 50}) {
    if (t >= t_stop) expected.push_back(t);
  }
  EXPECT_EQ(row_epochs(p), expected);
  EXPECT_EQ(p.sensitivity.epochs, expected);
  // The event list holds it in forward form.
  bool found = false;
  for (const EventRecord& e : p.events) {
    found = found || (e.kind() == EventKind::CloseApproachEnd && e.epoch().mjd_tdb() == t_stop);
  }
  EXPECT_TRUE(found);
}

TEST(PlainPipeline, IntegrationFailureIsTheOrbitsError) {
  struct Case {
    const char* name;
    double t0;
    std::vector<double> targets;
    std::string prefix;  // the rest is the ephemeris lookup's own text
  };
  const Case cases[] = {
      // 2070: past the excerpt's end; the first target's row is not returned.
      {"second target outside the ephemeris", kT0, {kT0 + 10, 69807.0}, "Integration error for 'A1': "},
      {"start outside the ephemeris",
       69807.0,
       {69808.0},
       "Integration error for 'A1': could not evaluate the force model at MJD TDB 69807: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = propagate(barycentric(c.t0, kBelt), c.targets, PropagationConfig{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), PropagationError::Case::Integration);
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    RecordProperty(c.name, r.error().message());
  }
}

// --- ephemeris overlap ------------------------------------------------------------------------------

// The Mars barycentre (NAIF 4 relative to 0) of the DE405 excerpt
// tests/data/kernels/de405s_littleendian.bsp, computed once with
// python3-jplephem 2.18: SPK.open(path)[0, 4].compute_and_differentiate(
// mjd + 2400000.5), km and km/day divided by 149597870.7.
struct MarsRow {
  double mjd;
  State state;  // au, au/day, ICRF
};
constexpr MarsRow kMars[] = {
    {53000.0,
     {0.9829608550391638, 1.0011447317204807, 0.43272694462980293, -0.009884598913930162, 0.009483686692400779,
      0.004616805283127647}},
    {53030.0,
     {0.6504981110547123, 1.2409395535837948, 0.5516919353239033, -0.012101054038028932, 0.006434278006403015,
      0.003278016349421454}},
    {52990.0,
     {1.0770349457975155, 0.9017280114906967, 0.38458718258522545, -0.00891128815079528, 0.010387756848866815,
      0.005005177126354817}},
    {53100.0,
     {-0.26799940445158915, 1.4221026549814715, 0.6595915531940967, -0.013253125945421131, -0.0012133210977972946,
      -0.00019860243146257127}},
};

Coordinates on_mars() {
  Coordinates c = barycentric(kMars[0].mjd, kMars[0].state);
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = k < 3 ? 1e-12 : 1e-16;
  c.covariance = cov;
  return c;
}

PropagationConfig overlap_config(EphemerisOverlapPolicy policy) {
  PropagationConfig config;
  config.check_ephemeris_overlap = true;
  config.ephemeris_overlap_policy = policy;
  return config;
}

TEST(EphemerisOverlap, SubstituteAnswersFromTheBodysEphemeris) {
  // Whatever the method: Monte Carlo would otherwise sample the covariance.
  PropagationConfig config = overlap_config(EphemerisOverlapPolicy::SubstituteSpk);
  config.uncertainty_method = {UncertaintyMethod::MonteCarlo{}};
  std::vector<double> targets;
  for (const MarsRow& m : kMars) targets.push_back(m.mjd);
  std::swap(targets[0], targets[1]);  // caller order, not sorted: 53030, 53000, 52990, 53100
  const OrbitPropagation p = propagate_ok(on_mars(), targets, config);
  ASSERT_EQ(p.results.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const MarsRow& want = kMars[k == 0 ? 1 : k == 1 ? 0 : k];
    EXPECT_EQ(p.results[k].mjd_tdb(), want.mjd);
    EXPECT_EQ(p.results[k].coordinates.origin, Origin::ssb());
    EXPECT_FALSE(p.results[k].covariance);
    // 1e-12 au and au/day: the same Chebyshev records, summed in another
    // order and differentiated per second instead of per day.
    EXPECT_LT(max_position_diff(state_of(p.results[k]), want.state), 1e-12);
    EXPECT_LT(max_velocity_diff(state_of(p.results[k]), want.state), 1e-12);
  }
  EXPECT_EQ(p.sensitivity.epochs, targets);
  for (const Matrix6& stm : p.sensitivity.stms) EXPECT_EQ(stm, Matrix6{});
  ASSERT_EQ(p.events.size(), 1u);
  const EventRecord& e = p.events[0];
  ASSERT_EQ(e.kind(), EventKind::EphemerisOverlap);
  EXPECT_EQ(e.body(), Origin(Origin::Tag::MarsBarycenter));
  EXPECT_EQ(e.orbit_id, "A1");
  EXPECT_EQ(e.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(e.epoch().mjd_tdb(), kMars[0].mjd);
  // 1e-12 au, 1e-12 au/day: the input is the same ephemeris state.
  EXPECT_LT(e.get_if<EventKind::EphemerisOverlap>()->distance_au, 1e-12);
  EXPECT_LT(e.get_if<EventKind::EphemerisOverlap>()->relative_velocity_au_day, 1e-12);
  EXPECT_TRUE(p.resolved_kinds.empty());
  EXPECT_TRUE(p.close_approaches.empty());
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_FALSE(p.retained_samples);
  EXPECT_EQ(p.initial_covariance, on_mars().covariance);
}

TEST(EphemerisOverlap, SubstituteOutsideTheEphemerisFails) {
  const PropagationConfig config = overlap_config(EphemerisOverlapPolicy::SubstituteSpk);
  // 2070-01-01, past the excerpt's end in 2010.
  auto r = propagate(on_mars(), {53030.0, 69807.0}, config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), PropagationError::Case::OutputAssembly);
  EXPECT_EQ(r.error().message(),
            "Output assembly failed for orbit A1: Ephemeris overlap detected but SPK lookup failed at target time");
}

TEST(EphemerisOverlap, ExcludeIntegratesWithoutTheBody) {
  const PropagationConfig config = overlap_config(EphemerisOverlapPolicy::ExcludeAndIntegrate);
  Coordinates orbit = on_mars();
  orbit.covariance.reset();
  auto ctx = PropagationContext::from_system(basic_system());
  auto r = propagate(orbit, {53030.0, 52990.0}, config, &ctx);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const OrbitPropagation& p = r.value();
  const Origin mars(Origin::Tag::MarsBarycenter);
  ASSERT_FALSE(p.events.empty());
  EXPECT_EQ(p.events[0].kind(), EventKind::EphemerisOverlap);
  EXPECT_EQ(p.events[0].body(), mars);
  EXPECT_EQ(ctx.excluded_bodies, std::vector<Origin>{mars});
  EXPECT_TRUE(config.excluded_perturbers.empty());
  ASSERT_EQ(p.results.size(), 2u);

  // The same rows as an orbit whose caller left Mars out of the force
  // model: the same force model, so the same steps.
  PropagationConfig without = config.clone();
  without.check_ephemeris_overlap = false;
  without.excluded_perturbers = {mars};
  auto ctx2 = PropagationContext::from_system(basic_system());
  ctx2.excluded_bodies = {mars};
  auto q = propagate(orbit, {53030.0, 52990.0}, without, &ctx2);
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_EQ(q->results.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(state_of(q->results[k]), state_of(p.results[k]));
  for (const EventRecord& e : q->events) EXPECT_NE(e.kind(), EventKind::EphemerisOverlap);
}

// The covariance checks come before the overlap shortcut: a bad covariance
// fails the orbit even when its rows would come from the ephemeris.
TEST(EphemerisOverlap, CovarianceChecksComeFirst) {
  Coordinates orbit = on_mars();
  (*orbit.covariance)[2][2] = -1e-12;
  auto r = propagate(orbit, {53030.0}, overlap_config(EphemerisOverlapPolicy::SubstituteSpk));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), PropagationError::Case::JointNotCovariance);
}

TEST(EphemerisOverlap, WhenTheCheckRuns) {
  const auto sys = basic_system();
  const Origin mars(Origin::Tag::MarsBarycenter);
  CartesianCoordinates on;
  on.t = Epoch::from_mjd_tdb(kMars[0].mjd);
  on.x = kMars[0].state[0], on.y = kMars[0].state[1], on.z = kMars[0].state[2];
  on.vx = kMars[0].state[3], on.vy = kMars[0].state[4], on.vz = kMars[0].state[5];
  CartesianCoordinates away = on;
  away.x += 1.1e-5;  // about 1600 km
  struct Case {
    const char* name;
    bool check;
    std::vector<Origin> excluded;
    const CartesianCoordinates* state;
    bool found;
  };
  const Case cases[] = {
      {"on Mars", true, {}, &on, true},
      {"check off", false, {}, &on, false},
      // Any excluded perturber disables the check, Mars or not.
      {"Jupiter excluded", true, {Origin(Origin::Tag::JupiterBarycenter)}, &on, false},
      {"1.1e-5 au away", true, {}, &away, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.check_ephemeris_overlap = c.check;
    config.excluded_perturbers = c.excluded;
    const auto hit = detect_ephemeris_overlap(*sys, config, "A1", std::nullopt, *c.state, kMars[0].mjd);
    ASSERT_EQ(hit.has_value(), c.found);
    if (hit) {
      EXPECT_EQ(hit->body, mars);
      EXPECT_EQ(hit->event.body_name, sys->find_top_level(mars)->name);
      EXPECT_FALSE(hit->event.object_id);
    }
  }
}

// --- a start inside a body -------------------------------------------------------------------------

// The state of a body at kT0 (barycentric, au and au/day, ICRF).
State body_at_start(const Origin& body) {
  const auto s = body_state_in_integration_frame(*basic_system(), body, kT0);
  if (!s) throw std::runtime_error("the fixture ephemeris has no state for the body");
  return *s;
}

// An orbit that starts inside a body the force model carries would leave
// its point mass at thousands of km/s without ever crossing its surface:
// it is refused, naming the body. A body the caller excluded pulls nothing,
// so a start inside it integrates; a start just outside the surface too.
TEST(StartInsideABody, IsRefusedNamingTheBody) {
  const double km = 1.0 / 149597870.7;
  const double v10 = 10.0 * km * 86400.0;  // 10 km/s in au/day
  const State earth = body_at_start(Origin::earth());
  const State moon = body_at_start(Origin::moon());
  const auto offset = [&](State s, double dx_km) {
    s[0] += dx_km * km;
    s[4] += v10;  // not moving with the body: no overlap with it
    return s;
  };
  struct Case {
    const char* name;
    State state;
    std::vector<Origin> excluded;
    const char* message;  // nullptr when the orbit runs
  };
  const Case cases[] = {
      {"the geocentre", offset(earth, 0.0), {},
       "Integration error for 'A1': the initial state at MJD TDB 53000.000000 lies 0.000 km from the centre of "
       "Earth, inside its 6378.137 km radius: an orbit cannot start inside a body (check the state's units, frame "
       "and origin)"},
      {"1496 km from the geocentre", offset(earth, 1496.0), {},
       "Integration error for 'A1': the initial state at MJD TDB 53000.000000 lies 1496.000 km from the centre of "
       "Earth, inside its 6378.137 km radius: an orbit cannot start inside a body (check the state's units, frame "
       "and origin)"},
      {"inside the Moon", offset(moon, 1000.0), {},
       "Integration error for 'A1': the initial state at MJD TDB 53000.000000 lies 1000.000 km from the centre of "
       "Moon, inside its 1737.400 km radius: an orbit cannot start inside a body (check the state's units, frame "
       "and origin)"},
      {"inside the excluded Earth", offset(earth, 1496.0), {Origin::earth()}, nullptr},
      {"above the surface", offset(earth, 6500.0), {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.excluded_perturbers = c.excluded;
    auto ctx = PropagationContext::from_system(basic_system());
    ctx.excluded_bodies = c.excluded;
    auto r = propagate(barycentric(kT0, c.state), {kT0 + 0.01}, config, &ctx);
    if (c.message == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), PropagationError::Case::Integration);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// --- an output epoch inside an impact -------------------------------------------------------------

// An orbit aimed 300 km from the geocentre, closing at 10 km/s from 0.01 au,
// with a 100 km position uncertainty: a central hit about two days on.
Coordinates central_hit() {
  const double km = 1.0 / 149597870.7;
  State s = body_at_start(Origin::earth());
  s[0] += 0.01;
  s[2] += 300.0 * km;
  s[3] -= 10.0 * km * 86400.0;
  Coordinates c = barycentric(kT0, s);
  Matrix6 p{};
  for (int k = 0; k < 3; ++k) p[k][k] = (100.0 * km) * (100.0 * km);
  for (int k = 3; k < 6; ++k) p[k][k] = 1e-20;
  c.covariance = p;
  return c;
}

// An output epoch between the surface crossing and the minimum inside the
// Earth ends one integration and starts the next; the passage is still one
// encounter, with one closest approach and one possible impact, the same
// as without that epoch.
TEST(ImpactAcrossOutputEpochs, OneRecordPerEncounter) {
  const double end = kT0 + 3.0;
  const auto of_earth = [](const auto& records) {
    std::vector<std::remove_cvref_t<decltype(records[0])>> out;
    for (const auto& r : records) {
      if (r.body == Origin::earth()) out.push_back(r);
    }
    return out;
  };
  const struct {
    const char* name;
    UncertaintyMethod method;
  } methods[] = {{"first order", {UncertaintyMethod::FirstOrder{}}}, {"second order", {UncertaintyMethod::SecondOrder{}}}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    PropagationConfig config;
    config.uncertainty_method = m.method;
    const OrbitPropagation whole = propagate_ok(central_hit(), {end}, config);
    std::optional<double> crossing;
    for (const EventRecord& e : whole.events) {
      if (e.kind() == EventKind::Impact) crossing = e.epoch().mjd_tdb();
    }
    ASSERT_TRUE(crossing);
    const auto whole_impacts = of_earth(whole.possible_impacts);
    ASSERT_EQ(whole_impacts.size(), 1u);
    ASSERT_EQ(of_earth(whole.close_approaches).size(), 1u);
    for (double after_s : {1.0, 60.0}) {
      SCOPED_TRACE(after_s);
      const OrbitPropagation split = propagate_ok(central_hit(), {*crossing + after_s / 86400.0, end}, config);
      const auto split_impacts = of_earth(split.possible_impacts);
      ASSERT_EQ(split_impacts.size(), 1u);
      ASSERT_EQ(of_earth(split.close_approaches).size(), 1u);
      const ImpactProbabilityRecord& a = whole_impacts[0];
      const ImpactProbabilityRecord& b = split_impacts[0];
      // Another step sequence through the same passage: the minimum to a
      // millisecond, the distances to a metre.
      EXPECT_NEAR(b.epoch.mjd_tdb(), a.epoch.mjd_tdb(), 1e-8);
      EXPECT_NEAR(b.miss_distance_km, a.miss_distance_km, 1e-3);
      EXPECT_NEAR(b.sigma_distance_km, a.sigma_distance_km, 1e-3);
      EXPECT_EQ(b.ip_linear, a.ip_linear);
    }
  }
}

// --- routes ----------------------------------------------------------------------------------------

TEST(OrbitEntry, EveryMethodWithoutCovarianceRunsThePlainPipeline) {
  using M = UncertaintyMethod;
  struct Case {
    const char* name;
    UncertaintyMethod method;
    ResolvedKind::Tag kind;
  };
  const Case cases[] = {
      {"FirstOrder", {M::FirstOrder{}}, ResolvedKind::Tag::Linear},
      {"ThirdOrder", {M::ThirdOrder{}}, ResolvedKind::Tag::ThirdOrder},
      {"MonteCarlo", {M::MonteCarlo{}}, ResolvedKind::Tag::Linear},
      {"SecondOrder", {M::SecondOrder{}}, ResolvedKind::Tag::SecondOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.uncertainty_method = c.method;
    const OrbitPropagation p = propagate_ok(barycentric(kT0, kBelt), {kT0 + 3}, config);
    ASSERT_EQ(p.results.size(), 1u);
    ASSERT_EQ(p.resolved_kinds.size(), 1u);
    EXPECT_EQ(p.resolved_kinds[0].tag, c.kind);
  }
}

TEST(OrbitEntry, RoutesAndRefusals) {
  using M = UncertaintyMethod;
  Coordinates with_cov = barycentric(kT0, kBelt);
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = 1e-10;
  with_cov.covariance = cov;
  NonGravParams dt_solved;
  dt_solved.covariance = Matrix3{{{1e-20, 0, 0}, {0, 1e-20, 0}, {0, 0, 1e-20}}};
  dt_solved.dt = 0.0;
  dt_solved.dt_variance = 1.0;
  struct Case {
    const char* name;
    UncertaintyMethod method;
    bool covariance;
    bool compute_stm;
    std::optional<NonGravParams> nongrav;
    std::string text;
  };
  const std::vector<Case> cases = {
#if !QUENNIC_ALL_JET_TYPES
      {"third order in the build with one jet width per order",
       {M::ThirdOrder{}},
       true,
       false,
       std::nullopt,
       "Not implemented: the Jet3<6> third-order pipeline in this build, which keeps one jet width per order "
       "(TARSEL_ALL_JET_WIDTHS=OFF)"},
#endif
      {"second order with DT",
       {M::SecondOrder{}},
       true,
       false,
       dt_solved,
       "Not implemented: UncertaintyMethod::SecondOrder with SRP-AMRAT, non-grav-DT, or thrust-correction "
       "covariance is not implemented (orbit_id = A1, ng_cov = true, srp_amrat_var = false, dt_var = true, "
       "n_thrust_corr = 0). Use FirstOrder or Auto (both deliver the complete first-order wide covariance) or drop "
       "the extra covariance."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.uncertainty_method = c.method;
    config.compute_stm = c.compute_stm;
    auto ctx = PropagationContext::from_system(basic_system());
    ctx.nongrav = c.nongrav;
    auto r = propagate(c.covariance ? with_cov : barycentric(kT0, kBelt), {kT0 + 3}, config, &ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), PropagationError::Case::NotImplemented);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(OrbitEntry, TransformFailureNamesTheOrbit) {
  Coordinates c = barycentric(kT0, kBelt);
  c.origin = Origin::earth();  // needs the Earth's state at 2070
  c.t = Epoch::from_mjd_tdb(69807.0);
  auto r = propagate(c, {69808.0}, PropagationConfig{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), PropagationError::Case::Transform);
  EXPECT_EQ(r.error().message().rfind("Transform error for 'A1': ", 0), 0u) << r.error().message();
}

TEST(TargetSplit, LegsKeepDuplicatesAndDropNaN) {
  const double nan = std::nan("");
  const auto [forward, backward] = split_targets({5.0, 1.0, nan, 3.0, 7.0, 3.0, 2.0, 0.5}, 3.0);
  EXPECT_EQ(forward, (std::vector<double>{3.0, 3.0, 5.0, 7.0}));
  EXPECT_EQ(backward, (std::vector<double>{2.0, 1.0, 0.5}));
}

TEST(RecenterOutputState, AddsTheOriginsBarycentricState) {
  const auto sys = basic_system();
  auto ctx = PropagationContext::from_system(sys);
  CartesianCoordinates s;
  s.t = Epoch::from_mjd_tdb(kT0);
  s.x = 1e-3, s.y = 2e-3, s.z = -1e-3, s.vx = 1e-4, s.vy = 0.0, s.vz = 2e-4;
  s.origin = Origin::earth();
  EXPECT_EQ(recenter_output_state(s, ctx), s);  // the context is about the barycentre
  ctx.set_origin(Origin::earth());
  const CartesianCoordinates b = recenter_output_state(s, ctx);
  const auto e = body_state_in_integration_frame(*sys, Origin::earth(), kT0);
  EXPECT_EQ(b.origin, Origin::ssb());
  // 1e-15 au: the Earth through (399, 3) + (3, 0) two ways.
  EXPECT_NEAR(b.x, s.x + (*e)[0], 1e-15);
  EXPECT_NEAR(b.y, s.y + (*e)[1], 1e-15);
  EXPECT_NEAR(b.vz, s.vz + (*e)[5], 1e-15);
}

}}  // namespace
}  // namespace trelline
