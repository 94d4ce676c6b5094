// The run set-up on the fixture force model, the conversion of detected
// events into result records, an Earth flyby integrated with and without
// origin switching, and runs with and without the switch zones' windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/integrators/run_setup.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using events::detectors::origin_switch_zone::OriginSwitchZone;

std::shared_ptr<const DynamicalSystem> basic_system() {
  auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
  if (!b.ok()) throw std::runtime_error("the fixture system does not build");
  return b->system_share();
}

IntegrationRun<double> run_for(IntegratorMethod method, double epsilon) {
  IntegratorConfig c;
  c.integrator = method;
  c.epsilon = epsilon;
  return c.for_orbit<double>({1.0, 0.0, 0.0}, {0.0, 0.0172, 0.0});
}

TEST(RunSetup, OriginSwitchDetectorsFollowTheBodyOrder) {
  auto ctx = PropagationContext::from_system(basic_system());
  struct Case {
    const char* name;
    bool switching;
    std::vector<Origin> excluded;
    std::vector<Origin::Tag> watched;  // the switch detectors' bodies in order
  };
  using Tag = Origin::Tag;
  const Case cases[] = {
      {"switching off", false, {}, {}},
      {"every body but the Sun", true, {},
       {Tag::Mercury, Tag::Venus, Tag::Earth, Tag::Moon, Tag::MarsBarycenter, Tag::JupiterBarycenter,
        Tag::SaturnBarycenter, Tag::UranusBarycenter, Tag::NeptuneBarycenter, Tag::PlutoBarycenter}},
      {"Jupiter excluded", true, {Origin(Tag::JupiterBarycenter)},
       {Tag::Mercury, Tag::Venus, Tag::Earth, Tag::Moon, Tag::MarsBarycenter, Tag::SaturnBarycenter,
        Tag::UranusBarycenter, Tag::NeptuneBarycenter, Tag::PlutoBarycenter}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntegrationRun<double> run = run_for(IntegratorMethod::GR15, 1e-9);
    ctx.set_origin(Origin::earth());
    RunSetupConfig config;
    config.origin_switching = c.switching;
    config.hysteresis = 0.3;
    config.excluded_perturbers = c.excluded;
    run.setup(ctx, config);
    EXPECT_EQ(ctx.origin(), Origin::ssb());
    EXPECT_TRUE(run.central_periapse_attached);
    const auto& entries = run.registry.entries();
    // Five body detectors per body, the Sun without a Capture, come before
    // the switch detectors.
    const std::size_t body_detectors = 5 * ctx.body_descriptors().size() - 1;
    ASSERT_EQ(entries.size(), 1 + body_detectors + c.watched.size());
    EXPECT_EQ(entries[0].detector->target(), events::EventTarget::central_body());
    for (std::size_t k = 0; k < c.watched.size(); ++k) {
      const auto* zone =
          dynamic_cast<const OriginSwitchZone<double>*>(entries[k + 1 + body_detectors].detector.get());
      ASSERT_NE(zone, nullptr);
      EXPECT_EQ(zone->body().origin.tag(), c.watched[k]);
      EXPECT_EQ(zone->parent(), Origin::ssb());
      EXPECT_EQ(zone->hysteresis(), 0.3);
    }
  }
}

TEST(StepRecords, ConversionPerKind) {
  using events::EventKind;
  std::vector<events::DetectedEvent<double>> detected(4);
  detected[0].kind = EventKind::CloseApproachStart;
  detected[0].distance_au = 0.01;
  detected[0].orbit_id = "o";
  detected[0].body_name = "Earth";
  detected[1].kind = EventKind::ShadowEntry;
  detected[1].shadow_fraction = 0.25;
  detected[1].illumination = 2;
  detected[2].kind = EventKind::Periapsis;
  detected[3].kind = EventKind::CentralPeriapse;
  detected[3].distance_au = 2.0;
  detected[3].body = Origin::earth();
  std::vector<EventRecord> records;
  step_records_to_output(detected, records);
  // The close-approach record travels in its own list.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].orbit_id, "o");
  EXPECT_EQ(records[0].body_name, "Earth");
  ASSERT_EQ(records[0].kind(), EventKind::CloseApproachStart);
  EXPECT_EQ(records[0].get_if<EventKind::CloseApproachStart>()->distance_km, 1495978.707);
  ASSERT_EQ(records[1].kind(), EventKind::ShadowEntry);
  const auto& shadow = *records[1].get_if<EventKind::ShadowEntry>();
  EXPECT_EQ(shadow.shadow_fraction, 0.25);
  EXPECT_EQ(shadow.illuminated_fraction, 0.75);
  EXPECT_EQ(shadow.illumination, 2);
  ASSERT_EQ(records[2].kind(), EventKind::CentralPeriapse);
  EXPECT_EQ(records[2].get_if<EventKind::CentralPeriapse>()->origin, Origin::earth());
  EXPECT_EQ(records[2].get_if<EventKind::CentralPeriapse>()->distance_km, 2.0 * 149597870.7);
  EXPECT_FALSE(records[2].body());
}

// An atmosphere exit keeps the relative state it was detected with, so the
// exit of a backward leg can become a complete forward entry.
TEST(StepRecords, AtmosphereExitKeepsTheRelativeState) {
  using events::EventKind;
  std::vector<events::DetectedEvent<double>> detected(1);
  detected[0].kind = EventKind::AtmosphericExit;
  detected[0].distance_au = 4.33e-5;
  detected[0].relative_position = {4.33e-5, 0.0, 0.0};
  detected[0].relative_velocity = {0.006, 0.0, 0.0};
  std::vector<EventRecord> records;
  step_records_to_output(detected, records);
  ASSERT_EQ(records.size(), 1u);
  const EventRecord entry = records[0].reversed();
  ASSERT_EQ(entry.kind(), EventKind::AtmosphericEntry);
  EXPECT_EQ(entry.get_if<EventKind::AtmosphericEntry>()->relative_velocity, detected[0].relative_velocity);
  EXPECT_EQ(entry.get_if<EventKind::AtmosphericEntry>()->relative_position, detected[0].relative_position);
}

// --- the Earth flyby ------------------------------------------------------------------------------

constexpr double kTca = 53040.0;  // MJD TDB, inside the fixture ephemeris excerpt

struct Flyby {
  std::vector<IntegrationState<double>> states;  // at every daily target, barycentric
  std::vector<double> step_ends;                 // every accepted step's end epoch
  std::vector<double> pull_ratios;               // Earth/Sun pull at each step end
  std::vector<std::string> trace;
  std::vector<std::optional<Origin>> segment_centres;
  Origin final_origin;
};

// Without event detectors the registry holds the switch zones alone, and
// the driver attaches nothing later: the run counts as set up.
TEST(RunSetup, WithoutEventDetectorsOnlyTheSwitchZonesWatch) {
  auto ctx = PropagationContext::from_system(basic_system());
  for (bool switching : {true, false}) {
    SCOPED_TRACE(switching);
    IntegrationRun<double> run = run_for(IntegratorMethod::GR15, 1e-9);
    RunSetupConfig config;
    config.event_detectors = false;
    config.origin_switching = switching;
    run.setup(ctx, config);
    EXPECT_TRUE(run.central_periapse_attached);
    const std::size_t zones = switching ? ctx.body_descriptors().size() - 1 : 0;  // every body but the Sun
    ASSERT_EQ(run.registry.size(), zones);
    for (const auto& e : run.registry.entries()) {
      EXPECT_NE(dynamic_cast<const OriginSwitchZone<double>*>(e.detector.get()), nullptr);
    }
    auto start = evaluate_force_model<double>(Epoch::from_mjd_tdb(53000.0), {1.0, 0.0, 0.0}, {0.0, 0.0172, 0.0}, ctx);
    ASSERT_TRUE(start.ok());
    auto out = integrate_adaptive(run, start.value(), ctx, DriverOptions{}, 53010.0);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(run.registry.size(), zones);
  }
}

std::array<double, 6> earth_at(const DynamicalSystem& sys, double t) {
  auto e = body_state_in_integration_frame(sys, Origin::earth(), t);
  if (!e) throw std::runtime_error("no Earth state in the fixture");
  return *e;
}

// 0.0005 au from the Earth at kTca, moving at 5 km/s across the line to it,
// moved back 30 days without switching.
IntegrationState<double> flyby_start(const std::shared_ptr<const DynamicalSystem>& sys) {
  const auto e = earth_at(*sys, kTca);
  const double speed = 5.0 * kKmPerSToAuPerDay;
  const Vec3<double> r{e[0] + 0.0005 * 0.6, e[1] - 0.0005 * 0.8, e[2]};
  const Vec3<double> v{e[3] + speed * 0.8, e[4] + speed * 0.6, e[5] + speed * 0.05};
  auto ctx = PropagationContext::from_system(sys);
  auto s = evaluate_force_model<double>(Epoch::from_mjd_tdb(kTca), r, v, ctx);
  if (!s.ok()) throw std::runtime_error(s.error());
  IntegrationRun<double> run = run_for(IntegratorMethod::GR15, 1e-12);
  RunSetupConfig config;
  config.origin_switching = false;
  run.setup(ctx, config);
  auto back = integrate_adaptive(run, s.value(), ctx, DriverOptions{}, kTca - 30.0);
  if (!back.ok()) throw std::runtime_error(back.error().to_string());
  return back->state;
}

// One driver call per day from the start over `days` (signed), states made
// barycentric with the Earth's state when the run is about it.
Flyby fly(const std::shared_ptr<const DynamicalSystem>& sys, const IntegrationState<double>& start,
          IntegratorMethod method, double epsilon, bool switching, double days) {
  auto ctx = PropagationContext::from_system(sys);
  IntegrationRun<double> run = run_for(method, epsilon);
  RunSetupConfig config;
  config.origin_switching = switching;
  run.setup(ctx, config);
  Flyby f;
  IntegrationState<double> state = start;
  DriverOptions options;
  options.keep_segments = true;
  options.record_states = true;
  ::setenv("SWITCH_TRACE", "1", 1);
  const int n = static_cast<int>(std::fabs(days));
  const double d = days > 0 ? 1.0 : -1.0;
  for (int k = 1; k <= n; ++k) {
    ::testing::internal::CaptureStderr();
    auto out = integrate_adaptive(run, state, ctx, options, start.t + d * k);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (!out.ok()) throw std::runtime_error(out.error().to_string());
    if (!printed.empty()) f.trace.push_back(printed);
    for (const auto& s : *out->segments) f.segment_centres.push_back(s.central_body());
    // The pull ratio at each step end, from the barycentric position: a
    // recorded state is about the origin in force after its step.
    for (std::size_t i = 1; i < out->states->size(); ++i) {
      const IntegrationState<double>& st = (*out->states)[i];
      const bool about_earth =
          i < out->segments->size() ? (*out->segments)[i].central_body() == Origin::earth() : ctx.origin() == Origin::earth();
      const auto e = earth_at(*sys, st.t);
      const auto sun = body_state_in_integration_frame(*sys, Origin::sun(), st.t);
      Vec3<double> p = st.position;
      if (about_earth) p = {p[0] + e[0], p[1] + e[1], p[2] + e[2]};
      const double de = std::hypot(p[0] - e[0], p[1] - e[1], p[2] - e[2]);
      const double ds = std::hypot(p[0] - (*sun)[0], p[1] - (*sun)[1], p[2] - (*sun)[2]);
      const double gm_e = sys->find_top_level(Origin::earth())->gm, gm_s = sys->find_top_level(Origin::sun())->gm;
      f.step_ends.push_back(st.t);
      f.pull_ratios.push_back((gm_e / (de * de)) / (gm_s / (ds * ds)));
    }
    state = out->state;
    IntegrationState<double> b = state;
    if (ctx.origin() == Origin::earth()) {
      const auto e = earth_at(*sys, state.t);
      for (int i = 0; i < 3; ++i) b.position[i] += e[i], b.velocity[i] += e[i + 3];
    } else if (ctx.origin() != Origin::ssb()) {
      throw std::runtime_error("the flyby switched to a body other than the Earth");
    }
    f.states.push_back(b);
  }
  ::unsetenv("SWITCH_TRACE");
  f.final_origin = ctx.origin();
  return f;
}

double max_diff(const Vec3<double>& a, const Vec3<double>& b) {
  return std::fmax(std::fmax(std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1])), std::fabs(a[2] - b[2]));
}

TEST(EarthFlyby, SwitchedAndUnswitchedRunsAgree) {
  const auto sys = basic_system();
  const IntegrationState<double> start = flyby_start(sys);
  struct Case {
    const char* name;
    IntegratorMethod method;
    double epsilon;
    double position_tolerance;  // au
    double velocity_tolerance;  // au/day
  };
  const Case cases[] = {
      // 1e-9 au and 1e-11 au/day: the GR15 error at 1e-9, amplified about
      // 70-fold by the flyby, and the switch epochs between the two runs.
      {"GR15", IntegratorMethod::GR15, 1e-9, 1e-9, 1e-11},
      // 1e-8 au: DOP853's local error control at 1e-13 over the same flyby.
      {"DOP853", IntegratorMethod::DOP853, 1e-13, 1e-8, 1e-10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Flyby plain = fly(sys, start, c.method, c.epsilon, false, 60.0);
    const Flyby switched = fly(sys, start, c.method, c.epsilon, true, 60.0);
    EXPECT_TRUE(plain.trace.empty());
    // The switches come at the first step ends where the pull ratio passes
    // 1.2 and then falls below 0.8 (hysteresis 0.2).
    std::optional<double> enter, leave;
    for (std::size_t k = 0; k < switched.pull_ratios.size(); ++k) {
      if (!enter && switched.pull_ratios[k] > 1.2) enter = switched.step_ends[k];
      if (enter && !leave && switched.pull_ratios[k] < 0.8) leave = switched.step_ends[k];
    }
    ASSERT_TRUE(enter && leave);
    ASSERT_EQ(switched.trace.size(), 2u);
    EXPECT_EQ(switched.trace[0], text::format("[switch_origin] t = {:.6} MJD: SSB -> Earth\n", *enter));
    EXPECT_EQ(switched.trace[1],
              text::format("[switch_origin] t = {:.6} MJD: Earth -> SolarSystemBarycenter\n", *leave));
    EXPECT_EQ(switched.final_origin, Origin::ssb());
    // The kept segments: barycentric, then the Earth's, then barycentric.
    std::size_t changes = 0;
    for (std::size_t k = 1; k < switched.segment_centres.size(); ++k) {
      changes += switched.segment_centres[k] != switched.segment_centres[k - 1];
    }
    EXPECT_EQ(changes, 2u);
    EXPECT_FALSE(switched.segment_centres.front());
    EXPECT_FALSE(switched.segment_centres.back());
    ASSERT_EQ(plain.states.size(), switched.states.size());
    double worst_r = 0.0, worst_v = 0.0;
    for (std::size_t k = 0; k < plain.states.size(); ++k) {
      EXPECT_EQ(plain.states[k].t, switched.states[k].t);
      worst_r = std::fmax(worst_r, max_diff(plain.states[k].position, switched.states[k].position));
      worst_v = std::fmax(worst_v, max_diff(plain.states[k].velocity, switched.states[k].velocity));
    }
    EXPECT_LT(worst_r, c.position_tolerance);
    EXPECT_LT(worst_v, c.velocity_tolerance);
    // The figures, for the test report.
    RecordProperty(std::string(c.name) + "_worst_au", text::format("{}", worst_r));
    RecordProperty(std::string(c.name) + "_worst_au_per_day", text::format("{}", worst_v));
    RecordProperty(std::string(c.name) + "_switches", switched.trace[0] + switched.trace[1]);
  }
}

TEST(EarthFlyby, ForwardThenBackwardReturnsToTheStart) {
  const auto sys = basic_system();
  const IntegrationState<double> start = flyby_start(sys);
  auto ctx = PropagationContext::from_system(sys);
  IntegrationRun<double> forward = run_for(IntegratorMethod::GR15, 1e-9);
  forward.setup(ctx, RunSetupConfig{});
  auto there = integrate_adaptive(forward, start, ctx, DriverOptions{}, start.t + 60.0);
  ASSERT_TRUE(there.ok());
  EXPECT_EQ(ctx.origin(), Origin::ssb());
  IntegrationRun<double> backward = run_for(IntegratorMethod::GR15, 1e-9);
  backward.setup(ctx, RunSetupConfig{});
  auto back = integrate_adaptive(backward, there->state, ctx, DriverOptions{}, start.t);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ctx.origin(), Origin::ssb());
  EXPECT_EQ(back->state.t, start.t);
  // 1e-9 au and 1e-11 au/day: two flybys' worth of GR15 error at 1e-9.
  EXPECT_LT(max_diff(back->state.position, start.position), 1e-9);
  EXPECT_LT(max_diff(back->state.velocity, start.velocity), 1e-11);
}

// Put first in a registry, forgets every other detector's window and
// idleness at each step end before they are looked at: the registry then
// evaluates every origin-switch zone in full at every step end, as it would
// with no window at all.
class Forgetful final : public events::EventDetector<double> {
 public:
  explicit Forgetful(events::EventRegistry<double>& registry) : registry_(registry) {}
  std::string_view type_name() const override { return "Forgetful"; }
  events::EventTarget target() const override { return events::EventTarget::central_body(); }
  void evaluate_into(const events::EventContext<double>&, events::DetectorState&,
                     events::DetectorOutcome<double>&) override {
    for (auto& e : registry_.entries()) {
      e.state->far.reset();
      e.state->idle = false;
    }
  }
  std::unique_ptr<events::DetectorState> new_state() const override { return std::make_unique<State>(); }
  events::StateTypeId state_type_id() const override { return State::type_id_of(); }

 private:
  struct State : events::DetectorState {
    State() : DetectorState(type_id_of()) {}
    static events::StateTypeId type_id_of() {
      static const char tag = 0;
      return &tag;
    }
  };
  events::EventRegistry<double>& registry_;
};

// Runs with no event asked, with and without the zones' windows and idle
// zones: the Earth flyby, switching in and out, and a Mars-crossing
// main-belt orbit, whose distance from the barycentre enters and leaves
// Mars's shell. Every step end, switch and state is the same to the bit.
TEST(RunSetup, ZoneWindowsLeaveTheRunAsItIs) {
  const auto sys = basic_system();
  struct Case {
    const char* name;
    IntegrationState<double> start;
    double days;
    std::size_t switches;
  };
  const double mu = sys->find_top_level(Origin::sun())->gm;
  const double a = 2.2, e = 0.2, q = a * (1.0 - e);
  const double vq = std::sqrt(mu * (1.0 + e) / q);  // speed at perihelion, au/day
  auto belt_ctx = PropagationContext::from_system(sys);
  auto belt = evaluate_force_model<double>(Epoch::from_mjd_tdb(51500.0), {q, 0.0, 0.0}, {0.0, vq, 0.1 * vq}, belt_ctx);
  ASSERT_TRUE(belt.ok());
  const Case cases[] = {
      {"Earth flyby", flyby_start(sys), 60.0, 2},
      {"Mars crosser", belt.value(), 1500.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run {
      IntegrationOutput<double> out;
      std::string trace;
      bool moon_idle = false;
    };
    auto fly_once = [&](bool windows) {
      auto ctx = PropagationContext::from_system(sys);
      IntegrationRun<double> run = run_for(IntegratorMethod::GR15, 1e-9);
      if (!windows) run.registry.add(std::make_unique<Forgetful>(run.registry));
      RunSetupConfig config;
      config.event_detectors = false;
      run.setup(ctx, config);
      DriverOptions options;
      options.keep_segments = true;
      options.record_states = true;
      ::setenv("SWITCH_TRACE", "1", 1);
      ::testing::internal::CaptureStderr();
      auto out = integrate_adaptive(run, c.start, ctx, options, c.start.t + c.days);
      Run r{{}, ::testing::internal::GetCapturedStderr()};
      ::unsetenv("SWITCH_TRACE");
      if (!out.ok()) throw std::runtime_error(out.error().to_string());
      r.out = std::move(out).value();
      for (const auto& entry : run.registry.entries()) {
        const auto* zone = dynamic_cast<const OriginSwitchZone<double>*>(entry.detector.get());
        if (zone != nullptr && zone->body().origin == Origin::moon()) r.moon_idle = entry.state->idle;
      }
      return r;
    };
    const Run fast = fly_once(true), full = fly_once(false);
    // The fixture knows the Moon as the Earth's satellite, without a GM of
    // its own: its zone can never compare.
    EXPECT_TRUE(fast.moon_idle);
    EXPECT_EQ(fast.trace, full.trace);
    std::size_t switches = 0;
    for (std::size_t p = fast.trace.find("[switch_origin]"); p != std::string::npos;
         p = fast.trace.find("[switch_origin]", p + 1)) {
      ++switches;
    }
    EXPECT_EQ(switches, c.switches);
    ASSERT_EQ(fast.out.steps, full.out.steps);
    ASSERT_EQ(fast.out.states->size(), full.out.states->size());
    for (std::size_t k = 0; k < fast.out.states->size(); ++k) {
      const IntegrationState<double>& x = (*fast.out.states)[k];
      const IntegrationState<double>& y = (*full.out.states)[k];
      ASSERT_EQ(x.t, y.t) << k;
      ASSERT_EQ(x.position, y.position) << k;
      ASSERT_EQ(x.velocity, y.velocity) << k;
    }
    ASSERT_EQ(fast.out.segments->size(), full.out.segments->size());
    for (std::size_t k = 0; k < fast.out.segments->size(); ++k) {
      EXPECT_EQ((*fast.out.segments)[k].central_body(), (*full.out.segments)[k].central_body()) << k;
    }
    EXPECT_TRUE(fast.out.events.empty());
    EXPECT_TRUE(full.out.events.empty());
    RecordProperty(std::string(c.name) + "_steps", static_cast<int>(fast.out.steps));
  }
}

// Far from every planet, with every detector and origin switching on: what
// a driver call allocates does not grow with its steps.
TEST(Driver, AllocatesPerCallNotPerStep) {
  const auto sys = basic_system();
  auto ctx = PropagationContext::from_system(sys);
  IntegrationRun<double> run = run_for(IntegratorMethod::GR15, 1e-9);
  run.setup(ctx, RunSetupConfig{});
  auto start = evaluate_force_model<double>(Epoch::from_mjd_tdb(53000.3), {2.1, -1.4, 0.3}, {0.005, 0.009, 0.001}, ctx);
  ASSERT_TRUE(start.ok());
  IntegrationState<double> s = start.value();
  auto warm = integrate_adaptive(run, s, ctx, DriverOptions{}, s.t + 5.0);
  ASSERT_TRUE(warm.ok());
  s = warm->state;
  std::uint64_t counts[2] = {0, 0}, steps[2] = {0, 0};
  const double spans[2] = {3.0, 200.0};
  for (int k = 0; k < 2; ++k) {
    tarsel::testing::AllocationCounter counter;
    auto out = integrate_adaptive(run, s, ctx, DriverOptions{}, s.t + spans[k]);
    counts[k] = counter.count();
    ASSERT_TRUE(out.ok());
    steps[k] = out->steps;
    s = out->state;
  }
  ASSERT_GT(steps[1], steps[0] + 10);
  EXPECT_EQ(counts[0], counts[1]);
}

// A first-order jet run through the jet entry follows the values of the
// plain run: detection and step decisions read value parts only.
TEST(Driver, JetRunFollowsThePlainRun) {
  using J = quennic::Jet1<6>;
  const auto sys = basic_system();
  const IntegrationState<double> start = flyby_start(sys);
  auto plain_ctx = PropagationContext::from_system(sys);
  IntegrationRun<double> plain = run_for(IntegratorMethod::GR15, 1e-9);
  plain.setup(plain_ctx, RunSetupConfig{});
  auto p = integrate_adaptive(plain, start, plain_ctx, DriverOptions{}, start.t + 40.0);
  ASSERT_TRUE(p.ok());

  auto jet_ctx = PropagationContext::from_system(sys);
  IntegratorConfig config;
  config.epsilon = 1e-9;
  IntegrationRun<J> jet = config.for_orbit<J>({1.0, 0.0, 0.0}, {0.0, 0.0172, 0.0});
  RunSetupConfig setup;
  jet.setup(jet_ctx, setup);
  Vec3<J> r, v;
  for (int k = 0; k < 3; ++k) r[k] = J::variable(start.position[k], k), v[k] = J::variable(start.velocity[k], 3 + k);
  auto js = evaluate_force_model<J>(Epoch::from_mjd_tdb(start.t), r, v, jet_ctx);
  ASSERT_TRUE(js.ok());
  auto j = jet.integrate_to("jet", std::nullopt, js.value(), jet_ctx, DriverOptions{}, start.t + 40.0);
  ASSERT_TRUE(j.ok()) << j.error().to_string();
  EXPECT_EQ(j->steps, p->steps);
  EXPECT_EQ(jet_ctx.origin(), plain_ctx.origin());
  for (int k = 0; k < 3; ++k) {
    // 1e-12 au: the same steps; jet and plain arithmetic round differently.
    EXPECT_NEAR(quennic::value(j->state.position[k]), p->state.position[k], 1e-12);
  }
  ASSERT_EQ(j->events.size(), p->events.size());
  for (const auto& e : j->events) EXPECT_EQ(e.orbit_id, "jet");
}

// --- ten main-belt years ------------------------------------------------------------------------

constexpr double kMetresPerAu = 149597870700.0;

double metres_apart(const Vec3<double>& a, const Vec3<double>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) * kMetresPerAu;
}

// Three main-belt orbits about the Sun of the fixture at MJD TDB 51500,
// carried ten years at a tolerance of 1e-12, where the integrator's own
// error is far below a millimetre: where they end must not depend on the
// first step, and a run carried back must come home. What is left is the
// rounding of the arithmetic.
TEST(MainBelt, TenYearsAtATightToleranceAreSelfConsistent) {
  const auto sys = basic_system();
  const double t0 = 51500.0, span = 3652.5;
  const auto sun = body_state_in_integration_frame(*sys, Origin::sun(), t0);
  ASSERT_TRUE(sun);
  const double mu = sys->find_top_level(Origin::sun())->gm;
  struct Orbit {
    double a, phase, speed, tilt;  // au, rad, times the circular speed, rad
  };
  const Orbit orbits[] = {{2.3, 0.4, 1.08, 0.05}, {2.8, 2.5, 0.95, 0.2}, {3.1, 4.9, 1.02, -0.15}};
  auto carry = [&](const IntegrationState<double>& from, double to, std::optional<double> first_step) {
    IntegratorConfig c;
    c.epsilon = 1e-12;
    c.dt_initial = first_step;
    const std::array<double, 3> r{from.position[0], from.position[1], from.position[2]};
    const std::array<double, 3> v{from.velocity[0], from.velocity[1], from.velocity[2]};
    IntegrationRun<double> run = c.for_orbit<double>(r, v);
    auto ctx = PropagationContext::from_system(sys);
    RunSetupConfig setup;
    setup.event_detectors = false;
    run.setup(ctx, setup);
    auto out = integrate_adaptive(run, from, ctx, DriverOptions{}, to);
    if (!out.ok()) throw std::runtime_error(out.error().to_string());
    if (ctx.origin() != Origin::ssb()) throw std::runtime_error("a main-belt run left the barycentre");
    return out->state;
  };
  for (const Orbit& o : orbits) {
    SCOPED_TRACE(o.a);
    const double w = std::sqrt(mu / o.a) * o.speed;
    const Vec3<double> r{(*sun)[0] + o.a * std::cos(o.phase), (*sun)[1] + o.a * std::sin(o.phase) * std::cos(o.tilt),
                         (*sun)[2] + o.a * std::sin(o.phase) * std::sin(o.tilt)};
    const Vec3<double> v{(*sun)[3] - w * std::sin(o.phase), (*sun)[4] + w * std::cos(o.phase) * std::cos(o.tilt),
                         (*sun)[5] + w * std::cos(o.phase) * std::sin(o.tilt)};
    auto ctx = PropagationContext::from_system(sys);
    auto start = evaluate_force_model<double>(Epoch::from_mjd_tdb(t0), r, v, ctx);
    ASSERT_TRUE(start.ok());
    std::vector<IntegrationState<double>> ends;
    for (std::optional<double> first : {std::optional<double>(0.1), std::optional<double>(1.0),
                                        std::optional<double>()}) {
      ends.push_back(carry(start.value(), t0 + span, first));
      EXPECT_EQ(ends.back().t, t0 + span);
    }
    double spread = 0.0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      for (std::size_t j = i + 1; j < ends.size(); ++j) {
        spread = std::fmax(spread, metres_apart(ends[i].position, ends[j].position));
      }
    }
    // 5 mm: a clock that rounded each step end spread these by 0.2 m.
    EXPECT_LT(spread, 5e-3);
    const IntegrationState<double> home = carry(ends.back(), t0, std::nullopt);
    EXPECT_EQ(home.t, t0);
    // 1 cm after twenty years of travel.
    EXPECT_LT(metres_apart(home.position, start->position), 1e-2);
    RecordProperty(text::format("spread_m_{}", o.a), text::format("{}", spread));
    RecordProperty(text::format("home_m_{}", o.a),
                   text::format("{}", metres_apart(home.position, start->position)));
  }
}

}}  // namespace
}  // namespace trelline
