// The detector framework: the root searches on hand-built segments, the
// ellipsoid radius, the central-periapsis detector on two-body orbits
// against closed-form epochs, and the pull comparison of the origin-switch
// zone on scripted body queries.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <vector>

#include "trelline/events/detectors/central_periapse.hpp"
#include "trelline/events/detectors/origin_switch_zone.hpp"
#include "trelline/events/system.hpp"
#include "trelline/integrators/force_models_test.hpp"

namespace trelline::events {
namespace { namespace TARSEL_UNITY_ID {

using detectors::central_periapse::CentralPeriapse;
using detectors::central_periapse::CentralPeriapseState;
using detectors::origin_switch_zone::OriginSwitchZone;
using detectors::origin_switch_zone::OriginSwitchZoneState;

// Uniform motion from x0 with velocity v over a step of h days from t0.
DenseSegment<double> uniform_segment(double t0, double h, Vec3<double> x0, Vec3<double> v) {
  Gr15Segment<double> s;
  s.t_start = t0;
  s.step = h;
  s.start_position = x0;
  s.start_velocity = v;
  return DenseSegment<double>(s);
}

// Body queries that know nothing: every body's state is missing.
BodyQueries no_bodies() {
  BodyQueries q;
  q.state_fn = [](void*, const Origin&, double) -> std::optional<std::array<double, 6>> { return std::nullopt; };
  q.gm_fn = [](void*, const Origin&) -> std::optional<double> { return std::nullopt; };
  return q;
}

// From (-2, 0.5, 0) au at 1 au/day along x, starting at t0 = 100 with a
// step of 4 days: the unit sphere is entered where x = -sqrt(0.75), at
// t0 + 2 - sqrt(0.75); the first half of the step (theta_end 0.5) ends at
// x = 0, inside the sphere.
TEST(FindCrossing, UniformMotionEntersSphereAtClosedFormEpoch) {
  const DenseSegment<double> seg = uniform_segment(100.0, 4.0, {-2.0, 0.5, 0.0}, {1.0, 0.0, 0.0});
  const auto residual = [](const std::array<double, 3>& r) {
    return std::pair<double, double>{std::hypot(r[0], r[1], r[2]) - 1.0, 1.0};
  };
  const double g_start = std::hypot(2.0, 0.5) - 1.0;
  const double g_mid = 0.5 - 1.0;
  auto p = find_crossing(seg, nullptr, nullptr, g_start, g_mid, residual, 0.5);
  ASSERT_TRUE(p);
  // 1e-12 day: the search stops at |g| < 1e-14 au on a speed of 1 au/day.
  EXPECT_NEAR(p->t, 100.0 + 2.0 - std::sqrt(0.75), 1e-12);
  EXPECT_NEAR(p->distance, 1.0, 1e-13);
  EXPECT_EQ(p->relative_velocity, (std::array<double, 3>{1.0, 0.0, 0.0}));

  // Both ends outside: no root.
  EXPECT_FALSE(find_crossing(seg, nullptr, nullptr, g_start, 1.0, residual));
  // A body whose state is missing gives no root rather than one measured
  // from the integration origin.
  const BodyQueries none = no_bodies();
  const Origin earth = Origin::earth();
  EXPECT_FALSE(find_crossing(seg, &none, &earth, g_start, g_mid, residual, 0.5));
}

// The trial points of a search, seen through its residual: the segment
// moves 1 au/day along x from x = 0 over one day, so x is theta.
struct TrialCase {
  const char* name;
  double g_start, g_end;
  double first_theta;       // where the first trial point must be
  std::size_t trials;       // how many trial points the search takes (0: not checked)
};

TEST(FindCrossing, SecantClampBisectionAndIterationCap) {
  const DenseSegment<double> seg = uniform_segment(0.0, 1.0, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
  const TrialCase cases[] = {
      // The secant point 1e-6 lies within 1 % of the lower end: moved to 0.01.
      {"clamped secant", -1.0, 1e6, 0.01, 0},
      // End values equal within 1e-30: the midpoint.
      {"equal ends bisect", -1e-31, 1e-31, 0.5, 0},
      // A residual of constant magnitude that never meets the tolerance:
      // every secant point is clamped 1 % above the lower end, the bracket
      // shrinks by only 1 % a trial, and the search stops after 50.
      {"iteration cap", -1.0, 1e6, 0.01, 50},
  };
  for (const TrialCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> thetas;
    const auto residual = [&](const std::array<double, 3>& r) {
      thetas.push_back(r[0]);
      return std::pair<double, double>{r[0] < 0.9 ? -1.0 : 1.0, 1.0};
    };
    auto p = find_crossing(seg, nullptr, nullptr, c.g_start, c.g_end, residual);
    ASSERT_TRUE(p);
    ASSERT_FALSE(thetas.empty());
    EXPECT_DOUBLE_EQ(thetas.front(), c.first_theta);
    if (c.trials != 0) {
      EXPECT_EQ(thetas.size(), c.trials);
      // The returned point is the last trial, not the better bracket end.
      EXPECT_DOUBLE_EQ(p->t, thetas.back());
    }
  }
}

TEST(FindCrossing, NonFiniteBracketIsAnInternalError) {
  const DenseSegment<double> seg = uniform_segment(0.0, 1.0, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
  const auto residual = [](const std::array<double, 3>&) { return std::pair<double, double>{1.0, 1.0}; };
  EXPECT_THROW(find_crossing(seg, nullptr, nullptr, -std::numeric_limits<double>::infinity(), 1.0, residual),
               FatalError);
}

TEST(EffectiveRadius, PolarAndEquatorialInBothFrames) {
  BodyDescriptor earth;
  earth.radius = 4.2587504555972266e-05;
  earth.equatorial_radius = 4.26352124542639e-05;
  earth.polar_radius = 4.249226465925347e-05;
  const double a = *earth.equatorial_radius, c = *earth.polar_radius;
  const double ce = 0.9174820620691818, se = 0.39777715593191365;
  struct Case {
    const char* name;
    Frame frame;
    std::array<double, 3> p;
    double expected;
  };
  const Case cases[] = {
      {"ICRF pole", Frame::ICRF, {0.0, 0.0, 2.0}, c},
      {"ICRF equator", Frame::ICRF, {0.0, 3.0, 0.0}, a},
      {"ecliptic x axis lies in the equator", Frame::EclipticJ2000, {1.0, 0.0, 0.0}, a},
      // The equatorial pole in ecliptic axes.
      {"ecliptic view of the pole", Frame::EclipticJ2000, {0.0, se, ce}, c},
      {"ecliptic pole in ICRF is not the pole", Frame::ICRF, {0.0, se, ce},
       1.0 / std::sqrt(se * se / (a * a) + ce * ce / (c * c))},
      {"direction too short", Frame::ICRF, {0.0, 0.0, 1e-31}, a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // 1e-20 au: a few ulps of a radius of 4e-5 au.
    EXPECT_NEAR(effective_radius(earth, k.p, k.frame), k.expected, 1e-20);
  }
  BodyDescriptor sphere;
  sphere.radius = 0.001;
  EXPECT_EQ(effective_radius(sphere, {0.0, 0.0, 1.0}, Frame::ICRF), 0.001);
}

// --- CentralPeriapse on a two-body orbit ---------------------------------------------------

// Runs GR15 over a point mass from periapsis through 3.25 periods in the
// given direction, evaluating CentralPeriapse after every accepted step.
std::vector<DetectedEvent<double>> periapses(double direction, double q, double e, double mu,
                                             std::size_t* first_evaluation_events) {
  testing::PointMass model;
  model.mu = mu;
  const auto start = testing::periapsis_state(q, e, mu);
  const double a = q / (1.0 - e);
  const double period = 2.0 * std::numbers::pi * std::sqrt(a * a * a / mu);
  Gr15Config config;
  config.dt_initial = period / 50.0;
  config.dt_min = 1e-9;
  config.epsilon = 1e-9;
  Integrator<double> integrator(config);
  IntegrationState<double> state{0.0, start.r, start.v, *model.acceleration<double>(start.r, start.v, 0.0)};
  CentralPeriapse<double> detector;
  auto detector_state = detector.new_state();
  std::vector<DetectedEvent<double>> found;
  IntegrationState<double> previous = state;
  std::size_t evaluations = 0;
  std::vector<DetectorOutcome<double>> outcomes;
  auto run = testing::step_to(integrator, state, model, direction * 3.25 * period, [&](const StepOutcome<double>& out) {
    const auto segment = gr15_segment(*integrator.gr15());
    EventContext<double> ctx;
    ctx.origin = Origin::ssb();
    ctx.previous_state = &previous;
    ctx.current_state = &out.state;
    ctx.segment = &*segment;
    ctx.bodies = no_bodies();
    ctx.step_outcomes = &outcomes;
    ctx.t_previous = previous.t;
    ctx.t = out.state.t;
    ctx.direction = direction;
    auto o = detector.evaluate(ctx, *detector_state);
    if (evaluations++ == 0 && first_evaluation_events) *first_evaluation_events = o.events.size();
    for (auto& ev : o.events) found.push_back(ev);
    previous = out.state;
  });
  EXPECT_TRUE(run.ok());
  return found;
}

TEST(CentralPeriapse, OneEventPerPeriapsisAtClosedFormEpochs) {
  const double mu = 0.00029591220828411956, q = 1.0, e = 0.5;
  const double a = q / (1.0 - e);
  const double period = 2.0 * std::numbers::pi * std::sqrt(a * a * a / mu);
  for (double direction : {1.0, -1.0}) {
    SCOPED_TRACE(direction);
    std::size_t first = 99;
    const auto found = periapses(direction, q, e, mu, &first);
    // The run starts at periapsis: the first evaluation only records.
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(found[k].kind, EventKind::CentralPeriapse);
      EXPECT_EQ(found[k].body, Origin::ssb());
      // 1e-8 day: GR15 at 1e-9 keeps the phase of three orbits of ~1030
      // days to about 1e-9 day.
      EXPECT_NEAR(found[k].t, direction * static_cast<double>(k + 1) * period, 1e-8);
      // 1e-12 au: at periapsis the distance is flat in time; what remains
      // is the integration error of the orbit's shape.
      EXPECT_NEAR(found[k].distance_au, q, 1e-12);
    }
  }
}

TEST(CentralPeriapse, ExactZeroEndRateAndStateMismatch) {
  // A forward step from a negative rate to exactly 0: the gate passes and
  // the search returns its last trial point, here the step's end.
  const DenseSegment<double> seg = uniform_segment(10.0, 1.0, {-1.0, 1.0, 0.0}, {1.0, 0.0, 0.0});
  IntegrationState<double> before{10.0, {-1.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, {}};
  IntegrationState<double> after{11.0, {0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, {}};
  CentralPeriapse<double> detector;
  CentralPeriapseState state;
  state.initialised = true;
  state.previous_rate = -1.0;
  std::vector<DetectorOutcome<double>> outcomes;
  EventContext<double> ctx;
  ctx.origin = Origin::earth();
  ctx.previous_state = &before;
  ctx.current_state = &after;
  ctx.segment = &seg;
  ctx.bodies = no_bodies();
  ctx.step_outcomes = &outcomes;
  ctx.t_previous = 10.0;
  ctx.t = 11.0;
  auto o = detector.evaluate(ctx, state);
  ASSERT_EQ(o.kind, DetectorOutcome<double>::Kind::Event);
  EXPECT_EQ(o.events[0].body, Origin::earth());
  // 1e-12 day: the secant of a linear rate lands on its zero.
  EXPECT_NEAR(o.events[0].t, 11.0, 1e-12);
  EXPECT_NEAR(o.events[0].distance_au, 1.0, 1e-12);
  EXPECT_EQ(state.previous_rate, 0.0);

  OriginSwitchZoneState wrong;
  try {
    detector.evaluate(ctx, wrong);
    FAIL() << "a state of another detector was accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "state type matches event type by registry construction");
  }
}

// --- OriginSwitchZone ------------------------------------------------------------------------

// Body queries over a table of origins: state (relative to the integration
// origin) and GM; records which origins were asked for.
struct TableBodies {
  std::map<Origin::Tag, std::array<double, 6>> states;
  std::map<Origin::Tag, double> gms;
  std::vector<Origin> asked;

  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& o, double) {
    asked.push_back(o);
    auto it = states.find(o.tag());
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  std::optional<double> body_gm(const Origin& o) const {
    auto it = gms.find(o.tag());
    if (it == gms.end()) return std::nullopt;
    return it->second;
  }
};

TEST(OriginSwitchZone, PullRatioAgainstHysteresis) {
  // The object at the integration origin, the Earth 1 au along +x, the Sun
  // 1 au along -x with GM 1: the pull ratio a_S/a_P is the Earth's GM.
  struct Case {
    const char* name;
    double hysteresis;
    bool inside;
    double ratio;
    std::optional<Origin> request;
    bool inside_after;
  };
  const Case cases[] = {
      {"enter above 1 + h", 0.1, false, 1.11, Origin::earth(), true},
      {"stay outside below 1 + h", 0.1, false, 1.09, std::nullopt, false},
      {"leave below 1 - h", 0.1, true, 0.89, Origin::ssb(), false},
      {"stay inside above 1 - h", 0.1, true, 0.91, std::nullopt, true},
      {"h >= 1 stays inside above 1e-6", 1.0, true, 2e-6, std::nullopt, true},
      {"h >= 1 leaves below 1e-6", 1.5, true, 5e-7, Origin::ssb(), false},
      {"dominance above 1e8: no switch", 0.1, false, 2e8, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableBodies bodies;
    bodies.states[Origin::Tag::Earth] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    bodies.states[Origin::Tag::Sun] = {-1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    bodies.gms[Origin::Tag::Earth] = c.ratio;
    bodies.gms[Origin::Tag::Sun] = 1.0;
    BodyDescriptor earth;
    earth.origin = Origin::earth();
    earth.name = "Earth";
    OriginSwitchZone<double> detector(earth, Origin::ssb(), c.hysteresis);
    OriginSwitchZoneState state;
    state.inside = c.inside;
    IntegrationState<double> now{5.0, {0.0, 0.0, 0.0}, {}, {}};
    EventContext<double> ctx;
    ctx.origin = c.inside ? Origin::earth() : Origin::ssb();
    // Inside, the origin is the Earth itself: the comparison still uses
    // the parent, the barycentre compared as the Sun.
    ctx.current_state = &now;
    ctx.previous_state = &now;
    ctx.bodies = BodyQueries::of(bodies);
    ctx.t = 5.0;
    auto o = detector.evaluate(ctx, state);
    if (c.request) {
      ASSERT_EQ(o.kind, DetectorOutcome<double>::Kind::SwitchOrigin);
      EXPECT_EQ(o.new_origin, *c.request);
    } else {
      EXPECT_EQ(o.kind, DetectorOutcome<double>::Kind::Nothing);
    }
    EXPECT_EQ(state.inside, c.inside_after);
    // The Sun is compared, never the barycentre.
    for (const Origin& asked : bodies.asked) EXPECT_NE(asked, Origin::ssb());
  }
}

TEST(OriginSwitchZone, ComparesWithAnotherCurrentOriginAndSkipsMissingData) {
  TableBodies bodies;
  bodies.states[Origin::Tag::Moon] = {0.1, 0.0, 0.0, 0.0, 0.0, 0.0};
  bodies.states[Origin::Tag::Earth] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  bodies.states[Origin::Tag::Sun] = {-1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  bodies.gms[Origin::Tag::Moon] = 1.0;
  bodies.gms[Origin::Tag::Earth] = 1.0;
  bodies.gms[Origin::Tag::Sun] = 1.0;
  BodyDescriptor moon;
  moon.origin = Origin::moon();
  OriginSwitchZone<double> detector(moon, Origin::ssb(), 0.2);
  IntegrationState<double> now{5.0, {0.05, 0.2, 0.0}, {}, {}};
  EventContext<double> ctx;
  ctx.origin = Origin::earth();
  ctx.current_state = &now;
  ctx.previous_state = &now;
  ctx.bodies = BodyQueries::of(bodies);
  ctx.t = 5.0;
  // Equal distances to the Moon and the Earth, the current origin: ratio 1.
  OriginSwitchZoneState state;
  EXPECT_EQ(detector.evaluate(ctx, state).kind, DetectorOutcome<double>::Kind::Nothing);
  ASSERT_EQ(bodies.asked.size(), 2u);
  EXPECT_EQ(bodies.asked[1], Origin::earth());
  // Nearer the Moon: a switch to it.
  now.position = {0.09, 0.0, 0.0};
  EXPECT_EQ(detector.evaluate(ctx, state).new_origin, Origin::moon());
  EXPECT_TRUE(state.inside);

  // Without the Moon's GM nothing is requested and the state stays.
  bodies.gms.erase(Origin::Tag::Moon);
  OriginSwitchZoneState fresh;
  EXPECT_EQ(detector.evaluate(ctx, fresh).kind, DetectorOutcome<double>::Kind::Nothing);
  EXPECT_FALSE(fresh.inside);
}

// The Sun still at the barycentre and the Earth on a straight line 1 au
// from it at 0.017 au/day (GMs of DE440), as the model's answers relative
// to its current origin; counts the state questions.
struct MovingEarth {
  Origin origin = Origin::ssb();
  int state_calls = 0;

  static std::array<double, 6> barycentric(const Origin& o, double t) {
    if (o == Origin::earth()) return {1.0, 0.017 * t, 0.0, 0.0, 0.017, 0.0};
    return {};
  }
  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& o, double t) {
    ++state_calls;
    if (o != Origin::earth() && o != Origin::sun()) return std::nullopt;
    std::array<double, 6> s = barycentric(o, t);
    const std::array<double, 6> c = barycentric(origin, t);
    for (int k = 0; k < 6; ++k) s[k] -= c[k];
    return s;
  }
  std::optional<double> body_gm(const Origin& o) const {
    if (o == Origin::earth()) return 8.887692446707103e-10;
    if (o == Origin::sun()) return 2.9591220828411956e-4;
    return std::nullopt;
  }
};

TEST(OriginSwitchZone, FarStepEndsAreAnsweredFromTheWindow) {
  // An object passing 0.001 au from the Earth at 0.005 au/day relative to
  // it at t = 0 (the zone's edge lies 0.0016 au out), with step ends every
  // 0.05 day from 60 days before to 60 days after. One detector keeps its
  // window; the other forgets it before every step end, so it asks the
  // bodies at each of them: both must request the same switches at the
  // same step ends.
  BodyDescriptor earth;
  earth.origin = Origin::earth();
  earth.name = "Earth";
  OriginSwitchZone<double> windowed(earth, Origin::ssb(), 0.2), afresh(earth, Origin::ssb(), 0.2);
  OriginSwitchZoneState windowed_state, afresh_state;
  MovingEarth windowed_model, afresh_model;
  int switches = 0, windowed_asking = 0;
  const int n = 2400;
  for (int i = 0; i <= n; ++i) {
    const double t = -60.0 + 0.05 * i;
    const std::array<double, 6> e = MovingEarth::barycentric(Origin::earth(), t);
    // Barycentric position of the object; the model's origin is the same
    // for both detectors as long as their requests agree.
    const Vec3<double> r{e[0] + 0.001, e[1] + 0.005 * t, e[2] + 0.0002 * t};
    auto evaluate = [&](OriginSwitchZone<double>& d, OriginSwitchZoneState& s, MovingEarth& m) {
      const std::array<double, 6> c = MovingEarth::barycentric(m.origin, t);
      IntegrationState<double> now{t, {r[0] - c[0], r[1] - c[1], r[2] - c[2]}, {}, {}};
      EventContext<double> ctx;
      ctx.origin = m.origin;
      ctx.current_state = &now;
      ctx.previous_state = &now;
      ctx.bodies = BodyQueries::of(m);
      ctx.t = t;
      auto o = d.evaluate(ctx, s);
      if (o.kind == DetectorOutcome<double>::Kind::SwitchOrigin) m.origin = o.new_origin;
      return o;
    };
    afresh_state.far.reset();
    const int asked_before = windowed_model.state_calls;
    const auto a = evaluate(windowed, windowed_state, windowed_model);
    const auto b = evaluate(afresh, afresh_state, afresh_model);
    windowed_asking += windowed_model.state_calls > asked_before;
    ASSERT_EQ(a.kind, b.kind) << "t = " << t;
    ASSERT_EQ(a.new_origin, b.new_origin) << "t = " << t;
    ASSERT_EQ(windowed_state.inside, afresh_state.inside) << "t = " << t;
    switches += a.kind == DetectorOutcome<double>::Kind::SwitchOrigin;
  }
  // In and out once.
  EXPECT_EQ(switches, 2);
  EXPECT_EQ(afresh_model.state_calls, 2 * (n + 1));
  // Only the step ends near the pass ask anything.
  EXPECT_LT(windowed_asking, (n + 1) / 4);
  RecordProperty("step ends asking the bodies", windowed_asking);
}

// --- the step-end memo of body states ---------------------------------------------------------

// Body states made up from the body, the epoch and the model's origin, so
// that an answer for another epoch or origin differs; counts the questions.
// The Moon is missing.
struct CountingBodies {
  Origin centre = Origin::ssb();
  int state_calls = 0;
  mutable int gm_calls = 0;

  static double code(const Origin& o) { return static_cast<double>(o.tag()) + 100.0 * o.asteroid_number(); }
  static std::optional<std::array<double, 6>> answer(const Origin& o, const Origin& centre, double t) {
    if (o == Origin::moon()) return std::nullopt;
    return std::array<double, 6>{code(o) - code(centre), t, 0.0, 0.0, 0.0, 1.0};
  }
  const Origin& origin() const { return centre; }
  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& o, double t) {
    ++state_calls;
    return answer(o, centre, t);
  }
  std::optional<double> body_gm(const Origin& o) const {
    ++gm_calls;
    return 1e-6 * code(o);
  }
};

TEST(BodyStateMemo, OneQuestionPerBodyAtTheStepEnd) {
  CountingBodies model;
  BodyStateMemo memo;
  BodyQueries q = BodyQueries::of(model);
  q.memo = &memo;
  const double t = 5.0;
  const Origin ceres = Origin::asteroid(1).value();
  const Origin bodies[] = {Origin::earth(), Origin::sun(), Origin::moon(), ceres};
  q.open_memo(t);
  // Five detectors of each body ask in turn; the missing Moon is asked once
  // too.
  for (int round = 0; round < 5; ++round) {
    for (const Origin& b : bodies) EXPECT_EQ(q.state(b, t), CountingBodies::answer(b, Origin::ssb(), t));
    EXPECT_EQ(q.gm(Origin::sun()), 1e-6);
  }
  EXPECT_EQ(model.state_calls, 4);
  EXPECT_EQ(model.gm_calls, 1);

  // Memo closed: every question goes to the model.
  q.close_memo();
  EXPECT_EQ(q.state(Origin::earth(), t), CountingBodies::answer(Origin::earth(), Origin::ssb(), t));
  EXPECT_EQ(q.gm(Origin::sun()), 1e-6);
  EXPECT_EQ(model.state_calls, 5);
  EXPECT_EQ(model.gm_calls, 2);

  // More bodies than it holds: the rest are asked every time, all answered
  // right.
  q.open_memo(t);
  const int extra = 8;
  const int n = static_cast<int>(BodyStateMemo::kCapacity) + extra;
  for (int round = 0; round < 2; ++round) {
    for (int k = 1; k <= n; ++k) {
      const Origin a = Origin::asteroid(k).value();
      ASSERT_EQ(q.state(a, t), CountingBodies::answer(a, Origin::ssb(), t)) << k;
    }
  }
  EXPECT_EQ(model.state_calls, 5 + n + extra);
}

// A stale answer is one for another epoch, origin or model: each of them
// would be caught by an answer that differs from the model's.
TEST(BodyStateMemo, NeverServesAnotherEpochOriginOrModel) {
  CountingBodies model;
  BodyStateMemo memo;
  BodyQueries q = BodyQueries::of(model);
  q.memo = &memo;
  const Origin earth = Origin::earth(), sun = Origin::sun();
  const double t = 5.0;
  q.open_memo(t);
  ASSERT_EQ(q.state(earth, t), CountingBodies::answer(earth, Origin::ssb(), t));

  // A root search's trial epoch inside the step: the model's answer there,
  // every time, and the step end's answer is kept.
  const double trial = 4.75;
  for (int k = 0; k < 2; ++k) EXPECT_EQ(q.state(earth, trial), CountingBodies::answer(earth, Origin::ssb(), trial));
  EXPECT_EQ(model.state_calls, 3);
  EXPECT_EQ(q.state(earth, t), CountingBodies::answer(earth, Origin::ssb(), t));
  EXPECT_EQ(model.state_calls, 3);
  // An epoch equal in value but not in bits is not the step end's either.
  q.open_memo(0.0);
  ASSERT_EQ(q.state(earth, 0.0), CountingBodies::answer(earth, Origin::ssb(), 0.0));
  EXPECT_EQ(q.state(earth, -0.0), CountingBodies::answer(earth, Origin::ssb(), -0.0));
  EXPECT_EQ(model.state_calls, 5);

  // The origin moved under an open memo (an edited context): the answers
  // are the model's about the new origin, gm included, until the origin is
  // back.
  q.open_memo(t);
  ASSERT_EQ(q.state(sun, t), CountingBodies::answer(sun, Origin::ssb(), t));
  ASSERT_EQ(q.gm(earth), 4e-6);
  model.centre = earth;
  EXPECT_EQ(q.state(sun, t), CountingBodies::answer(sun, earth, t));
  EXPECT_EQ(q.gm(earth), 4e-6);
  EXPECT_EQ(model.state_calls, 7);
  EXPECT_EQ(model.gm_calls, 2);
  model.centre = Origin::ssb();
  EXPECT_EQ(q.state(sun, t), CountingBodies::answer(sun, Origin::ssb(), t));
  EXPECT_EQ(model.state_calls, 7);

  // Opened again at the same epoch after an origin switch: nothing of the
  // old origin survives.
  model.centre = earth;
  q.open_memo(t);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(q.state(sun, t), CountingBodies::answer(sun, earth, t));
  EXPECT_EQ(model.state_calls, 8);

  // Another model (another ephemeris) handed the same memo is asked itself.
  CountingBodies other;
  other.centre = Origin::moon();
  BodyQueries r = BodyQueries::of(other);
  r.memo = &memo;
  EXPECT_EQ(r.state(sun, t), CountingBodies::answer(sun, Origin::moon(), t));
  EXPECT_EQ(r.gm(sun), 1e-6);
  EXPECT_EQ(other.state_calls, 1);
  EXPECT_EQ(other.gm_calls, 1);
  // ... and the memo still answers for its own model.
  EXPECT_EQ(q.state(sun, t), CountingBodies::answer(sun, earth, t));
  EXPECT_EQ(model.state_calls, 8);
}

// --- the registry ---------------------------------------------------------------------------------

TEST(EventRegistry, CentralPeriapseFirstWithItsOwnState) {
  testing::PointMass model;
  EventRegistry<double> registry;
  registry.attach_central_periapse(model, 0, integration_frame(model));
  ASSERT_EQ(registry.size(), 1u);
  const auto& entry = registry.entries()[0];
  EXPECT_EQ(entry.detector->type_name(), "trelline::events::detectors::central_periapse::CentralPeriapse");
  EXPECT_EQ(entry.detector->target(), EventTarget::central_body());
  EXPECT_EQ(entry.state->type_id(), entry.detector->state_type_id());
  EXPECT_NE(entry.detector->state_type_id(), OriginSwitchZoneState::type_id_of());

  BodyDescriptor earth;
  earth.origin = Origin::earth();
  OriginSwitchZone<double> zone(earth, Origin::ssb(), 0.2);
  EXPECT_EQ(zone.type_name(), "trelline::events::detectors::origin_switch_zone::OriginSwitchZone");
  EXPECT_EQ(zone.target(), EventTarget::of_body(Origin::earth()));
}

// The Sun at the barycentre, the Earth as in MovingEarth and the Moon
// 0.00257 au beyond it, with the GMs of the Sun and the Earth only, like a
// model that knows the Moon as a satellite; counts the state questions.
// Fixed declares the GMs fixed.
template <bool Fixed>
struct SatelliteBodies {
  static constexpr bool kFixedBodyGm = Fixed;
  int state_calls = 0;

  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& o, double t) {
    ++state_calls;
    std::array<double, 6> s = MovingEarth::barycentric(Origin::earth(), t);
    if (o == Origin::moon()) s[0] += 0.00257;
    if (o == Origin::sun()) s = {};
    return s;
  }
  std::optional<double> body_gm(const Origin& o) const { return MovingEarth{}.body_gm(o); }
};

// Step ends one day apart: thirty with the object 3 au out, beyond every
// shell, then five 0.01 au from the Earth, outside its zone (0.0016 au),
// then one 0.001 au from it, inside. Far out no zone asks anything once it
// has looked; the Moon's zone, which can never compare its pull, falls
// idle when the model's GMs are fixed and keeps asking when they are not;
// near the Earth its zone looks at every step end and requests the switch.
TEST(EventRegistry, FarZonesAskNothingAndAZoneWithoutGmFallsIdle) {
  auto run = [](auto model, bool fixed) {
    SCOPED_TRACE(fixed);
    EventRegistry<double> registry;
    for (const Origin& o : {Origin::earth(), Origin::moon()}) {
      BodyDescriptor d;
      d.origin = o;
      registry.add(std::make_unique<OriginSwitchZone<double>>(d, Origin::ssb(), 0.2));
    }
    std::vector<DetectorOutcome<double>> outcomes(registry.size());
    for (int i = 0; i <= 35; ++i) {
      const double t = i;
      const std::array<double, 6> e = MovingEarth::barycentric(Origin::earth(), t);
      const double off = i < 30 ? 2.0 : i < 35 ? 0.01 : 0.001;
      IntegrationState<double> now{t, {e[0] + off, e[1], e[2]}, {}, {}};
      EventContext<double> ctx;
      ctx.origin = Origin::ssb();
      ctx.current_state = &now;
      ctx.previous_state = &now;
      ctx.bodies = BodyQueries::of(model);
      ctx.step_outcomes = &outcomes;
      ctx.t = t;
      const int asked_before = model.state_calls;
      registry.evaluate_step_end(ctx, outcomes);
      const int asked = model.state_calls - asked_before;
      SCOPED_TRACE(i);
      if (i == 0) {
        EXPECT_GT(asked, 0);
      } else if (i < 30) {
        // The Moon's state, asked before its GM, when it is not idle.
        EXPECT_EQ(asked, fixed ? 0 : 1);
      } else {
        EXPECT_GE(asked, 2);  // the Earth and the Sun
      }
      EXPECT_EQ(outcomes[0].kind, i < 35 ? DetectorOutcome<double>::Kind::Nothing
                                         : DetectorOutcome<double>::Kind::SwitchOrigin);
      EXPECT_EQ(outcomes[1].kind, DetectorOutcome<double>::Kind::Nothing);
    }
    EXPECT_EQ(registry.entries()[1].state->idle, fixed);
    EXPECT_FALSE(registry.entries()[0].state->idle);
  };
  run(SatelliteBodies<true>{}, true);
  run(SatelliteBodies<false>{}, false);
}

TEST(DetectedEvent, KindNames) {
  const std::pair<EventKind, const char*> names[] = {
      {EventKind::CloseApproachStart, "close_approach_start"},
      {EventKind::CloseApproachEnd, "close_approach_end"},
      {EventKind::Periapsis, "periapsis"},
      {EventKind::AtmosphericEntry, "atmospheric_entry"},
      {EventKind::AtmosphericExit, "atmospheric_exit"},
      {EventKind::Impact, "impact"},
      {EventKind::CaptureStart, "capture_start"},
      {EventKind::CaptureEnd, "capture_end"},
      {EventKind::ShadowEntry, "shadow_entry"},
      {EventKind::ShadowExit, "shadow_exit"},
      {EventKind::PossibleImpact, "possible_impact"},
      {EventKind::CovarianceRegimeChange, "covariance_regime_change"},
      {EventKind::LagrangeZoneEntry, "lagrange_point_entry"},
      {EventKind::EphemerisOverlap, "ephemeris_overlap"},
      {EventKind::CentralPeriapse, "central_periapse"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(event_kind_name(kind), name);
}

}}  // namespace
}  // namespace trelline::events
