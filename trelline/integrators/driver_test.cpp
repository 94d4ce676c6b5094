// The driver on the test force models: landing on targets, the cuts of the
// attempted step, the run limits, origin switches and their trace, and the
// events of the central-periapsis detector stamped with the run's labels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>

#include "trelline/integrators/driver_impl.hpp"
#include "trelline/integrators/force_models_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using testing::PointMass;

// A point mass whose thrust edge lies a fixed span ahead, and which knows
// one body (the Earth) at a fixed offset from the barycentre.
struct EdgedPointMass : PointMass {
  std::optional<double> boundary;
  std::optional<std::array<double, 6>> earth;  // relative to the barycentre
  std::optional<std::string> fail_at_origin;   // acceleration fails about the Earth with this text

  std::optional<double> next_switching_boundary(double, int) const { return boundary; }
  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& o, double) {
    if (!earth || o != Origin::earth()) return std::nullopt;
    return earth;
  }
  template <class T>
  Result<Vec3<T>, std::string> acceleration(const Vec3<T>& r, const Vec3<T>& v, double t) {
    if (fail_at_origin && origin() == Origin::earth()) return err(*fail_at_origin);
    return PointMass::acceleration<T>(r, v, t);
  }
};

// A near-circular orbit at 1 au from the barycentre, starting at t = 0.
IntegrationState<double> start_state(EdgedPointMass& model) {
  const Vec3<double> r{1.0, 0.0, 0.0};
  const Vec3<double> v{0.0, 0.0172, 0.0};
  return {0.0, r, v, *model.acceleration<double>(r, v, 0.0)};
}

IntegrationRun<double> gr15_run(double dt_initial, std::uint64_t max_steps = 10'000'000) {
  Gr15Config c;
  c.dt_initial = dt_initial;
  c.dt_min = 1e-9;
  c.epsilon = 1e-9;
  c.max_steps = max_steps;
  return IntegrationRun<double>(c);
}

TEST(Driver, LandsOnTargetAndCutsSteps) {
  struct Case {
    const char* name;
    double target;
    std::optional<double> boundary;
    std::uint64_t steps;            // expected accepted steps (0: no step)
    std::optional<double> first_step;  // expected length of the first step
  };
  const Case cases[] = {
      {"target is the start", 0.0, std::nullopt, 0, std::nullopt},
      {"target within 1e-15 day", 1e-16, std::nullopt, 0, std::nullopt},
      {"target 0.3 day ahead", 0.3, std::nullopt, 1, 0.3},
      {"thrust edge 0.2 day ahead", 10.0, 0.2, 0, 0.2},
      {"thrust edge 2 days ahead", 10.0, 2.0, 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgedPointMass model;
    model.boundary = c.boundary;
    IntegrationRun<double> run = gr15_run(1.0);
    const IntegrationState<double> start = start_state(model);
    DriverOptions options;
    options.record_states = true;
    options.keep_segments = true;
    auto out = integrate_adaptive(run, start, model, options, c.target);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    if (c.steps == 0 && !c.first_step) {
      EXPECT_EQ(out->steps, 0u);
      ASSERT_EQ(out->states->size(), 1u);
      EXPECT_EQ((*out->states)[0].t, start.t);
      EXPECT_EQ((*out->states)[0].position, start.position);
      continue;
    }
    if (c.steps != 0) {
      EXPECT_EQ(out->steps, c.steps);
    }
    EXPECT_EQ((*out->segments)[0].step(), *c.first_step);
    EXPECT_EQ(out->state.t, c.target);
    EXPECT_EQ(out->states->size(), out->steps + 1);
    EXPECT_EQ(out->segments->size(), out->steps);
    EXPECT_EQ(out->evaluations, run.integrator.evaluations());
  }
}

TEST(Driver, BackwardRunEndsOnTarget) {
  EdgedPointMass model;
  IntegrationRun<double> run = gr15_run(1.0);
  DriverOptions options;
  options.keep_segments = true;
  auto out = integrate_adaptive(run, start_state(model), model, options, -25.0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->state.t, -25.0);
  for (const DenseSegment<double>& s : *out->segments) EXPECT_LT(s.step(), 0.0);
}

// Uniform motion whose steps are all cut to 0.7 day by a thrust edge kept
// that far ahead. No step end t + 0.7 is a double at MJD 55000: a clock
// that rounded each end would lag the state it labels by 1.5e-8 day after
// ten years, here 1.5e-10 au along the track.
struct Coasting : EdgedPointMass {
  template <class T>
  Result<Vec3<T>, std::string> acceleration(const Vec3<T>&, const Vec3<T>&, double) {
    return Vec3<T>{};
  }
};

TEST(Driver, StepEndsAreExactSoTheClockFollowsTheState) {
  Gr15Config g;
  g.dt_initial = 0.7;
  g.dt_min = 1e-9;
  Dop853Config k;
  k.initial_step = 0.7;
  k.dt_min = 1e-9;
  struct Case {
    const char* name;
    IntegrationRun<double> run;
    double target;     // MJD TDB
    double tolerance;  // au
  };
  // GR15 sums its steps with compensation: a few roundings of the 36 au
  // of motion. DOP853 does not: 5218 roundings of at most half a spacing
  // of the doubles near 31 au, 9e-12 au.
  Case cases[] = {
      {"GR15 forward", IntegrationRun<double>(g), 55000.123 + 3652.5, 1e-13},
      {"GR15 backward", IntegrationRun<double>(g), 55000.123 - 3652.5, 1e-13},
      {"DOP853 forward", IntegrationRun<double>(k), 55000.123 + 3652.5, 1e-11},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coasting model;
    model.boundary = 0.7;
    const IntegrationState<double> start{55000.123, {2.0, -1.0, 0.5}, {0.008, 0.006, -0.001}, {}};
    auto out = integrate_adaptive(c.run, start, model, DriverOptions{}, c.target);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_GT(out->steps, 5000u);
    EXPECT_EQ(out->state.t, c.target);
    // Both epochs lie within a factor two of each other: the span is exact.
    const double span = out->state.t - start.t;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(out->state.position[i], start.position[i] + start.velocity[i] * span, c.tolerance);
      EXPECT_EQ(out->state.velocity[i], start.velocity[i]);
    }
  }
}

// An acceleration that changes at every call by a good fraction of itself:
// no step above the floor passes a tolerance of 1e-9.
TEST(Driver, StepShorterThanTheClockSpacingStands) {
  testing::Scripted model;
  model.script = [](std::uint64_t call, double, const std::array<double, 3>&) {
    const double wobble = static_cast<double>((call * 7919) % 13) - 6.0;
    return testing::Scripted::Answer{{1.0 + 0.5 * wobble, 0.3 * wobble, -0.2}, std::nullopt};
  };
  // The doubles near MJD 55000 are 2^-37 day (7.3e-12 day) apart; the
  // controller's own floor is well below that.
  Gr15Config g;
  g.dt_initial = 1e-14;
  g.dt_min = 1e-14;
  IntegrationRun<double> run(g);
  const double t0 = 55000.0;
  const Vec3<double> r{2.0, 0.0, 0.0}, v{0.0, 0.01, 0.0};
  const IntegrationState<double> start{t0, r, v, *model.acceleration<double>(r, v, t0)};
  const double spacing = std::nextafter(t0, 1e9) - t0;
  DriverOptions options;
  options.wall_time_limit_s = 5.0;
  options.record_states = true;
  auto out = integrate_adaptive(run, start, model, options, t0 + 5 * spacing);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->state.t, t0 + 5 * spacing);
  // One spacing per step: each one stands at the raised floor.
  EXPECT_EQ(out->steps, 5u);
  for (std::size_t i = 1; i < out->states->size(); ++i) {
    EXPECT_EQ((*out->states)[i].t, (*out->states)[i - 1].t + spacing);
  }
}

TEST(Driver, StepSegmentAndWallClockLimits) {
  // The epochs of an unlimited run tell where the limited ones stop.
  EdgedPointMass model;
  DriverOptions record;
  record.record_states = true;
  IntegrationRun<double> free_run = gr15_run(1.0);
  auto reference = integrate_adaptive(free_run, start_state(model), model, record, 200.0);
  ASSERT_TRUE(reference.ok());
  ASSERT_GT(reference->steps, 4u);
  const auto& epochs = *reference->states;

  IntegrationRun<double> capped_steps = gr15_run(1.0, 3);
  auto a = integrate_adaptive(capped_steps, start_state(model), model, DriverOptions{}, 200.0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), IntegrationError::max_steps_exceeded(3, epochs[3].t, 200.0));
  EXPECT_EQ(a.error().to_string(), text::format("Max steps exceeded: 3 steps, reached t={:.6}, target t_final=200.000000",
                                                epochs[3].t));

  DriverOptions segments;
  segments.keep_segments = true;
  segments.max_collected_segments = 2;
  IntegrationRun<double> capped_segments = gr15_run(1.0);
  auto b = integrate_adaptive(capped_segments, start_state(model), model, segments, 200.0);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), IntegrationError::max_steps_exceeded(2, epochs[2].t, 200.0));
  // Without kept segments the cap has nothing to count.
  segments.keep_segments = false;
  IntegrationRun<double> uncapped = gr15_run(1.0);
  EXPECT_TRUE(integrate_adaptive(uncapped, start_state(model), model, segments, 200.0).ok());

  DriverOptions clock;
  clock.wall_time_limit_s = 1e-12;
  IntegrationRun<double> timed = gr15_run(1.0);
  auto c = integrate_adaptive(timed, start_state(model), model, clock, 200.0);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), IntegrationError::Kind::WallTimeExceeded);
  EXPECT_EQ(c.error().limit_s(), 1e-12);
  EXPECT_EQ(c.error().to_string().rfind("Wall time exceeded: ", 0), 0u) << c.error().to_string();
}

TEST(SwitchOrigin, ShiftsStateClearsHistoryOrLeavesRunUnchanged) {
  EdgedPointMass model;
  IntegrationRun<double> run = gr15_run(0.5);
  auto out = integrate_adaptive(run, start_state(model), model, DriverOptions{}, 3.0);
  ASSERT_TRUE(out.ok());
  const IntegrationState<double> before = out->state;
  ASSERT_TRUE(run.integrator.gr15()->state.history);

  struct Case {
    const char* name;
    std::optional<std::array<double, 6>> earth;
    std::optional<std::string> failure;
    std::optional<IntegrationError> expected;
  };
  const Case cases[] = {
      {"no state of the new origin", std::nullopt, std::nullopt,
       IntegrationError::missing_body_state(399, before.t)},
      {"acceleration fails about the new origin", std::array<double, 6>{0.5, 0.0, 0.0, 0.0, 0.01, 0.0},
       "no field here", IntegrationError::force_model("no field here")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.earth = c.earth;
    model.fail_at_origin = c.failure;
    IntegrationState<double> state = before;
    auto r = switch_origin(state, model, run.integrator, Origin::earth());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.expected);
    EXPECT_EQ(model.origin(), Origin::ssb());
    EXPECT_EQ(state.position, before.position);
    EXPECT_EQ(state.acceleration, before.acceleration);
    EXPECT_TRUE(run.integrator.gr15()->state.history);
  }

  model.fail_at_origin.reset();
  model.earth = std::array<double, 6>{0.5, 0.0, 0.0, 0.0, 0.01, 0.0};
  IntegrationState<double> state = before;
  ASSERT_TRUE(switch_origin(state, model, run.integrator, Origin::earth()).ok());
  EXPECT_EQ(model.origin(), Origin::earth());
  EXPECT_EQ(state.position[0], before.position[0] - 0.5);
  EXPECT_EQ(state.velocity[1], before.velocity[1] - 0.01);
  const Gr15Integrator<double>& g = *run.integrator.gr15();
  EXPECT_FALSE(g.state.history);
  EXPECT_EQ(g.dt_next, g.dt_initial);
  EXPECT_EQ(g.state.dt_prev, 0.0);
  EXPECT_EQ(g.error_ratio_prev, 1.0);
  for (const Vec3<double>& b : g.state.b) EXPECT_EQ(b, (Vec3<double>{}));
}

TEST(TraceOriginSwitch, PrintsOnlyWhenSet) {
  struct Case {
    const char* value;  // null: unset
    Origin from, to;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, Origin::ssb(), Origin::earth(), ""},
      {"", Origin::ssb(), Origin::earth(), ""},
      {"1", Origin::earth(), Origin::ssb(), "[switch_origin] t = 60500.250000 MJD: Earth -> SolarSystemBarycenter\n"},
      {"yes", Origin::ssb(), Origin::earth(), "[switch_origin] t = 60500.250000 MJD: SSB -> Earth\n"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("SWITCH_TRACE", c.value, 1);
    } else {
      ::unsetenv("SWITCH_TRACE");
    }
    ::testing::internal::CaptureStderr();
    trace_origin_switch(c.from, c.to, 60500.25);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
  }
  ::unsetenv("SWITCH_TRACE");
}

TEST(RecordEvent, LabelsAndRouting) {
  std::vector<events::DetectedEvent<double>> found, approaches;
  events::DetectedEvent<double> periapsis;
  periapsis.kind = events::EventKind::Periapsis;
  periapsis.close_approach.emplace();
  events::DetectedEvent<double> impact;
  impact.kind = events::EventKind::Impact;
  record_event(periapsis, "orbit 7", std::optional<std::string>("2024 AB"), found, approaches);
  record_event(impact, "orbit 7", std::nullopt, found, approaches);
  ASSERT_EQ(approaches.size(), 1u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(approaches[0].orbit_id, "orbit 7");
  EXPECT_EQ(approaches[0].object_id, "2024 AB");
  // The close-approach record carries the labels too.
  EXPECT_EQ(approaches[0].close_approach->orbit_id, "orbit 7");
  EXPECT_EQ(approaches[0].close_approach->object_id, "2024 AB");
  EXPECT_EQ(found[0].kind, events::EventKind::Impact);
  EXPECT_FALSE(found[0].object_id);
}

// Answers its first evaluation with a fixed outcome, then nothing.
class OnceDetector final : public events::EventDetector<double> {
 public:
  struct State : events::DetectorState {
    State() : DetectorState(type_id_of()) {}
    static events::StateTypeId type_id_of() {
      static const char tag = 0;
      return &tag;
    }
    bool done = false;
  };
  explicit OnceDetector(events::DetectorOutcome<double> o) : outcome_(std::move(o)) {}
  std::string_view type_name() const override { return "test once"; }
  events::EventTarget target() const override { return events::EventTarget::central_body(); }
  void evaluate_into(const events::EventContext<double>&, events::DetectorState& state,
                     events::DetectorOutcome<double>& out) override {
    State& s = events::state_as<State>(state);
    if (s.done) return;
    s.done = true;
    out = outcome_;
  }
  std::unique_ptr<events::DetectorState> new_state() const override { return std::make_unique<State>(); }
  events::StateTypeId state_type_id() const override { return State::type_id_of(); }

 private:
  events::DetectorOutcome<double> outcome_;
};

// A close-approach record and an origin switch in the same step: the record
// goes to its own list, the switch applies, and the step's recorded state
// and the segments after it are about the new origin.
TEST(Driver, EventAndSwitchInOneStep) {
  EdgedPointMass model;
  model.earth = std::array<double, 6>{0.5, 0.0, 0.0, 0.0, 0.01, 0.0};
  IntegrationRun<double> run = gr15_run(1.0);
  run.central_periapse_attached = true;  // only the detectors below
  run.set_labels("orbit 9", std::nullopt);
  events::DetectedEvent<double> periapsis;
  periapsis.kind = events::EventKind::Periapsis;
  run.registry.add(std::make_unique<OnceDetector>(events::DetectorOutcome<double>::event(periapsis)));
  run.registry.add(std::make_unique<OnceDetector>(events::DetectorOutcome<double>::switch_origin(Origin::earth())));
  DriverOptions options;
  options.record_states = true;
  options.keep_segments = true;
  const IntegrationState<double> start = start_state(model);
  ::unsetenv("SWITCH_TRACE");
  auto out = integrate_adaptive(run, start, model, options, 3.0);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->close_approaches.size(), 1u);
  EXPECT_EQ(out->close_approaches[0].orbit_id, "orbit 9");
  EXPECT_TRUE(out->events.empty());
  EXPECT_EQ(model.origin(), Origin::earth());
  ASSERT_GE(out->steps, 2u);
  // The state after the first step is about the Earth: 0.5 au nearer along x.
  EXPECT_NEAR((*out->states)[1].position[0], 1.0 - 0.5, 1e-3);  // 1e-3 au: one step's motion on a 1 au orbit
  EXPECT_FALSE((*out->segments)[0].central_body());
  EXPECT_EQ((*out->segments)[1].central_body(), Origin::earth());
}

// A step that records an "impact" ends the call there when the options ask
// for it, short of the target, with the step's events kept; any other
// event, or the same impact without the option, lets the run go on to the
// target.
TEST(Driver, StopsAtTheFirstImpactWhenAsked) {
  const struct {
    const char* name;
    events::EventKind kind;
    bool stop_at_impact;
    bool stops;
  } cases[] = {
      {"impact, asked", events::EventKind::Impact, true, true},
      {"impact, not asked", events::EventKind::Impact, false, false},
      {"atmospheric entry, asked", events::EventKind::AtmosphericEntry, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EdgedPointMass model;
    IntegrationRun<double> run = gr15_run(1.0);
    run.central_periapse_attached = true;  // only the detector below
    events::DetectedEvent<double> event;
    event.kind = c.kind;
    run.registry.add(std::make_unique<OnceDetector>(events::DetectorOutcome<double>::event(event)));
    DriverOptions options;
    options.stop_at_impact = c.stop_at_impact;
    auto out = integrate_adaptive(run, start_state(model), model, options, 30.0);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(out->events[0].kind, c.kind);
    if (c.stops) {
      EXPECT_EQ(out->steps, 1u);
      EXPECT_EQ(out->state.t, 1.0);  // the end of the first step, dt_initial long
    } else {
      EXPECT_GT(out->steps, 1u);
      EXPECT_EQ(out->state.t, 30.0);
    }
  }
}

// The driver attaches CentralPeriapse to a run that was not set up, and
// its events carry the run's labels; targets every 100 days.
TEST(Driver, CentralPeriapseEventsThroughTheDriver) {
  const double mu = 0.00029591220828411956, q = 1.0, e = 0.5;
  const double a = q / (1.0 - e);
  const double period = 2.0 * std::numbers::pi * std::sqrt(a * a * a / mu);
  for (double direction : {1.0, -1.0}) {
    SCOPED_TRACE(direction);
    EdgedPointMass model;
    const auto s = testing::periapsis_state(q, e, mu);
    IntegrationState<double> state{0.0, s.r, s.v, *model.acceleration<double>(s.r, s.v, 0.0)};
    IntegrationRun<double> run = gr15_run(period / 50.0);
    run.set_labels("orbit 1", std::optional<std::string>("obj"));
    std::vector<events::DetectedEvent<double>> found;
    const int calls = static_cast<int>(std::ceil(3.25 * period / 100.0));
    for (int k = 1; k <= calls; ++k) {
      const double target = direction * std::fmin(100.0 * k, 3.25 * period);
      auto out = integrate_adaptive(run, state, model, DriverOptions{}, target);
      ASSERT_TRUE(out.ok());
      state = out->state;
      for (auto& ev : out->events) found.push_back(ev);
    }
    EXPECT_TRUE(run.central_periapse_attached);
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(found[k].orbit_id, "orbit 1");
      EXPECT_EQ(found[k].object_id, "obj");
      // 1e-8 day and 1e-12 au: as for the stepper loop of the event tests;
      // the targets every 100 days only restart the step proposal.
      EXPECT_NEAR(found[k].t, direction * static_cast<double>(k + 1) * period, 1e-8);
      EXPECT_NEAR(found[k].distance_au, q, 1e-12);
    }
  }
}

}}  // namespace
}  // namespace trelline
