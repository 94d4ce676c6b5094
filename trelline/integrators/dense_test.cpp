// Dense output: the two segment polynomials at their ends and against
// long-double references, segments of real steps against the closed-form
// two-body motion at random epochs, copies, central bodies, retention under
// the budget, the trajectory's lookups at boundaries, gaps and span ends,
// jet trajectories, the first-order reduction of higher-order jet segments,
// and lookups without allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/integrators/force_models_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using testing::ConicStart;
using testing::PointMass;
using V3 = Vec3<double>;
using LD = long double;

// Checks dense output from single segments up to whole trajectories. Small builders supply the
// inputs: uniform() encodes the evaluated theta in the position, the busy_ functions fill
// coefficients from a seed, and collect() runs a real integrator and captures a segment after each
// step. Expected values come from long-double sums, the closed-form two-body motion, or a scan
// over all segments. Comparisons are exact wherever the same arithmetic must give the same bits,
// and use tolerances elsewhere.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMu = 0.00029591220828411956;

// A Gr15 segment of uniform motion x0 + (t - t_start) v0: its position
// tells the theta it was evaluated at.
DenseSegment<double> uniform(double t_start, double step, V3 x0 = {1.0, 2.0, 3.0}, V3 v0 = {0.5, 0.0, 0.0}) {
  // The b coefficients, start acceleration and compensation terms are left at their defaults; the
  // motion is uniform only as long as those are zero.
  Gr15Segment<double> g;
  g.t_start = t_start;
  g.step = step;
  g.start_position = x0;
  g.start_velocity = v0;
  return DenseSegment<double>(g);
}

// A Gr15 segment with every coefficient set, from a seed.
Gr15Segment<double> busy_gr15(double step, unsigned seed) {
  // A fixed seed makes a failure repeatable with the same standard library; the distribution's
  // exact output may differ between libraries.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Gr15Segment<double> g;
  g.t_start = 60000.0;
  g.step = step;
  // Each group is scaled down from the one before, so that the terms resemble a smooth orbit, with
  // compensation terms near the rounding level of the values they correct.
  for (int k = 0; k < 3; ++k) {
    g.start_position[k] = u(rng);
    g.start_velocity[k] = 0.01 * u(rng);
    g.start_acceleration[k] = 1e-4 * u(rng);
    for (int m = 0; m < 7; ++m) g.b[m][k] = 1e-5 * u(rng);
    g.comp_x[k] = 1e-17 * u(rng);
    g.comp_v[k] = 1e-19 * u(rng);
  }
  return g;
}

// --- Gr15 segments -----------------------------------------------------------------------

TEST(Gr15Segment, FollowsTheStepPolynomial) {
  // Both signs of the step are run, because odd powers of h change sign for a backward step while
  // the acceleration terms of the position, in h squared, do not.
  for (double h : {3.0, -3.0}) {
    SCOPED_TRACE(h);
    const Gr15Segment<double> g = busy_gr15(h, 7);
    const DenseSegment<double> seg(g);
    // theta = 0: the start state's true value.
    for (int k = 0; k < 3; ++k) {
      // Exact equality is right here: at theta = 0 every power of s vanishes, leaving the start
      // value minus its compensation term.
      EXPECT_EQ(seg.position_at(0.0)[k], g.start_position[k] - g.comp_x[k]);
      EXPECT_EQ(seg.velocity_at(0.0)[k], g.start_velocity[k] - g.comp_v[k]);
      EXPECT_EQ(seg.acceleration_at(0.0)[k], g.start_acceleration[k]);
    }
    // Any theta, against the power form in long double.
    const double pos_div[7] = {6, 12, 20, 30, 42, 56, 72}, vel_div[7] = {2, 3, 4, 5, 6, 7, 8};
    // 1.3 lies beyond the step's end and checks that a segment extrapolates; clamping belongs to
    // the trajectory.
    for (double s : {0.25, 0.5, 1.0, 1.3}) {
      for (int k = 0; k < 3; ++k) {
        // The acceleration is a0 + sum b_m s^(m+1). Integrating once divides term m by m + 2, and
        // twice by (m + 2)(m + 3), which gives 2, 3, 4 and 6, 12, 20 at the head of the divisor
        // lists.
        LD x = LD(g.start_acceleration[k]) * s * s / 2, v = LD(g.start_acceleration[k]), a = g.start_acceleration[k];
        for (int m = 0; m < 7; ++m) {
          x += LD(g.b[m][k]) * std::pow(LD(s), m + 3) / pos_div[m];
          v += LD(g.b[m][k]) * std::pow(LD(s), m + 1) / vel_div[m];
          a += LD(g.b[m][k]) * std::pow(LD(s), m + 1);
        }
        // The sums above are in units of the step, so the position takes h squared and the
        // velocity takes h times the s factored out of its sum.
        x = LD(g.start_position[k]) - g.comp_x[k] + LD(h) * s * g.start_velocity[k] + LD(h) * h * x;
        v = LD(g.start_velocity[k]) - g.comp_v[k] + LD(h) * s * v;
        // Nested evaluation in double of O(1) sums: a few ulps.
        EXPECT_NEAR(seg.position_at(s)[k], static_cast<double>(x), 1e-15) << s;
        // The tolerances shrink with the size of the quantity: velocities are about 0.01 and
        // accelerations about 1e-4, against positions of order 1.
        EXPECT_NEAR(seg.velocity_at(s)[k], static_cast<double>(v), 1e-17) << s;
        EXPECT_NEAR(seg.acceleration_at(s)[k], static_cast<double>(a), 1e-19) << s;
      }
    }
  }
  // Without coefficients: uniformly accelerated motion.
  Gr15Segment<double> g;
  g.step = 4.0;
  g.start_position = {1, 2, 3};
  g.start_velocity = {0.1, 0.2, 0.3};
  g.start_acceleration = {0.01, -0.02, 0.03};
  const DenseSegment<double> seg(g);
  for (int k = 0; k < 3; ++k) {
    // theta = 0.3 of a 4-day step is t = 1.2 days, so the first axis should read 1 + 0.12 + 0.72 *
    // 0.01 = 1.1272.
    const double t = 0.3 * 4.0;
    EXPECT_NEAR(seg.position_at(0.3)[k], g.start_position[k] + t * g.start_velocity[k] + t * t / 2 * g.start_acceleration[k],
                1e-15);
  }
}

// --- segments of real steps ----------------------------------------------------------------

struct Collected {
  std::vector<DenseSegment<double>> segments;
  double max_step_end_error = 0.0;  // au, against the closed form
  double t0 = 0.0;
  // The state at t0, kept so that closed_form() can propagate from the same start the integrator
  // had.
  ConicStart start;
};

// Propagates from the start state to t in one go, so its error does not build up from step to step
// like the integrator's.
V3 closed_form(const ConicStart& o, double t0, double t) {
  CartesianCoordinates from{Epoch::from_mjd_tdb(t0), o.r[0], o.r[1], o.r[2], o.v[0], o.v[1], o.v[2],
                            Frame::ICRF, Origin::sun()};
  auto s = propagate_two_body(from, t - t0, kMu);
  // A throw fails the running test. The fatal gtest assertions cannot be used here, since they
  // need a function returning void.
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
  return {s->x, s->y, s->z};
}

// Integrates over span and gathers one segment per step, along with the largest distance from the
// closed form at a step's end. The integrator comes in by value, so each call works on its own
// copy.
Collected collect(Integrator<double> integ, double span) {
  Collected c;
  c.start = testing::periapsis_state(0.5, 0.5, kMu);
  c.t0 = 60000.0;
  PointMass m;
  // The state carries the acceleration at its own position and epoch, so it is computed from the
  // same start values before the first step.
  IntegrationState<double> s{c.t0, c.start.r, c.start.v, m.acceleration<double>(c.start.r, c.start.v, c.t0).value()};
  auto r = testing::step_to(integ, s, m, c.t0 + span, [&](const StepOutcome<double>& out) {
    if (const Gr15Integrator<double>* g = integ.gr15()) {
      // The callback runs after each step, while the integrator still holds that step's data.
      // Pushing the dereferenced segment stores an independent record that later steps cannot
      // change.
      c.segments.push_back(*gr15_segment(*g));
    } else {
      c.segments.push_back(*integ.dop853()->last_dense);
    }
    c.max_step_end_error =
        std::fmax(c.max_step_end_error,
                  testing::distance(out.state.position, closed_form(c.start, c.t0, out.state.t)));
    // The segment meets the step's end.
    const DenseSegment<double>& seg = c.segments.back();
    // The distance covered in this step sets the scale for the Rk13 check below; a Gr15 segment
    // has to meet the end to rounding instead.
    const double increment = testing::distance(out.state.position, seg.position_at(0.0));
    EXPECT_LE(testing::distance(seg.position_at(1.0), out.state.position),
              seg.is_gr15() ? 1e-15 : 1e-9 * increment);
  });
  EXPECT_TRUE(r.ok());
  return c;
}

TEST(DenseSegments, OfRealStepsFollowTheClosedFormBetweenSteps) {
  Gr15Config g;
  g.epsilon = 1e-9;
  g.dt_initial = 1.0;
  g.dt_min = 1e-9;
  Dop853Config d;
  d.rtol = 1e-12;
  d.initial_step = 1.0;
  d.dt_min = 1e-9;
  struct Case {
    const char* name;
    Integrator<double> integ;
  };
  Case cases[] = {{"GR15", Integrator<double>(Gr15Integrator<double>(g))},
                  {"DOP853", Integrator<double>(Dop853Integrator<double>(d))}};
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The period is 2 pi / sqrt(kMu), about 365.26 days for a = 1, so the span is about 730.5
    // days.
    const double span = 2 * 2.0 * std::numbers::pi / std::sqrt(kMu);  // two orbits of a = 1 au
    Collected c = collect(std::move(k.integ), span);
    // The budget is far above the expected number of steps. Below half of it retention keeps every
    // segment, so the trajectory has no gaps for the random epochs to fall into.
    DenseSegmentStore<double> store(100000);
    for (DenseSegment<double>& s : c.segments) {
      const double t = s.t_start(), h = s.step();
      retain_dense_segment(store, std::move(s), t, h);
    }
    const DenseTrajectory<double> traj = DenseTrajectory<double>::from_segments(std::move(store));
    // Both bounds are compared exactly: the first segment must start at t0 and the last step must
    // land on the requested end without rounding away from it.
    EXPECT_EQ(traj.t_first(), c.t0);
    EXPECT_EQ(traj.t_last(), c.t0 + span);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(c.t0, c.t0 + span);
    double worst = 0.0;
    for (int i = 0; i < 300; ++i) {
      const double t = u(rng);
      const auto sample = traj.interpolate(t);
      ASSERT_TRUE(sample);
      worst = std::fmax(worst, testing::distance(sample->position, closed_form(c.start, c.t0, t)));
    }
    // Interpolation may add error, but no more than ten times what the integrator itself made at
    // the step ends. The bound therefore follows each integrator's accuracy instead of a fixed
    // number.
    EXPECT_LE(worst, 10 * c.max_step_end_error) << c.max_step_end_error;
  }
}

// --- Rk13 segments ---------------------------------------------------------------------------

std::unique_ptr<RkContinuousExtension<double>> busy_rk13(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto e = std::make_unique<RkContinuousExtension<double>>();
  // The record only points at the shared table, which is why copies of it can be expected to carry
  // the same address.
  e->table = &Dop853DenseTable::shared();
  e->t_start = 60000.0;
  e->step = 2.0;
  for (int k = 0; k < 3; ++k) {
    e->start_position[k] = u(rng);
    e->start_velocity[k] = u(rng);
    e->start_acceleration[k] = u(rng);
    // One velocity and one acceleration per stage. The values are random and obey no dynamics, so
    // these segments test the weights alone.
    for (int i = 0; i < 13; ++i) {
      e->stage_velocity[i][k] = u(rng);
      e->stage_acceleration[i][k] = u(rng);
    }
  }
  return e;
}

TEST(Rk13Segment, StartsAtTheStateAndIgnoresTheStartAcceleration) {
  DenseSegment<double> seg(busy_rk13(3));
  const RkContinuousExtension<double>& e = *seg.rk13();
  // At s = 0 the weighted sum is zero, so the start values must come back bit for bit.
  EXPECT_EQ(seg.position_at(0.0), e.start_position);
  EXPECT_EQ(seg.velocity_at(0.0), e.start_velocity);
  // w_i'(0) picks stage 1 alone.
  EXPECT_EQ(seg.acceleration_at(0.0), e.stage_acceleration[0]);
  const V3 x = seg.position_at(0.4), v = seg.velocity_at(0.4), a = seg.acceleration_at(0.4);
  // A NaN would spread through any sum that read it and compare unequal to everything, so
  // unchanged results show that this field takes no part in the evaluation.
  seg.rk13()->start_acceleration = {kNaN, kNaN, kNaN};
  EXPECT_EQ(seg.position_at(0.4), x);
  EXPECT_EQ(seg.velocity_at(0.4), v);
  EXPECT_EQ(seg.acceleration_at(0.4), a);
  // The acceleration is the derivative of the velocity extension.
  const double d = 1e-5;
  for (int k = 0; k < 3; ++k) {
    // velocity_at() takes theta, not time, so the difference quotient is divided by the step as
    // well: 2 * 1e-5 * 2 days here.
    const double fd = (seg.velocity_at(0.4 + d)[k] - seg.velocity_at(0.4 - d)[k]) / (2 * d * e.step);
    EXPECT_NEAR(a[k], fd, 1e-6 * (1 + std::fabs(a[k])));  // central difference: O(d^2) of weights up to ~1e3
  }
}

TEST(Rk13Segment, ADeepCopyOutlivesItsOriginal) {
  // Held by pointer so that it can be destroyed while the copies are still in use.
  auto original = std::make_unique<DenseSegment<double>>(busy_rk13(5));
  original->set_central_body(Origin::moon());
  const V3 x = original->position_at(0.7);
  DenseSegment<double> copy = *original;
  // Begins as a Gr15 segment, so the assignment also has to switch the kind of record held.
  DenseSegment<double> assigned = uniform(0.0, 1.0);
  assigned = *original;
  // The copy needs its own record, while the table it points at stays shared.
  EXPECT_NE(copy.rk13(), original->rk13());
  EXPECT_EQ(copy.rk13()->table, original->rk13()->table);
  // From here on a copy that shared the original's record would be reading freed memory.
  original.reset();
  EXPECT_EQ(copy.position_at(0.7), x);
  EXPECT_EQ(assigned.position_at(0.7), x);
  EXPECT_EQ(copy.central_body(), std::optional<Origin>(Origin::moon()));
}

TEST(DenseSegmentCentralBody, NaifIdentifiers) {
  DenseSegment<double> seg = uniform(0.0, 1.0);
  EXPECT_FALSE(seg.central_body_naif_id());
  seg.set_central_body(Origin::moon());
  EXPECT_EQ(seg.central_body_naif_id(), std::optional<std::int32_t>(301));
  // The expected identifier is 2000000 plus the asteroid's number, here 4.
  seg.set_central_body(Origin::asteroid(4).value());
  EXPECT_EQ(seg.central_body_naif_id(), std::optional<std::int32_t>(2000004));
  DenseSegment<double> rk(busy_rk13(1));
  rk.set_central_body(Origin::earth());
  EXPECT_EQ(rk.central_body_naif_id(), std::optional<std::int32_t>(399));
  seg.set_central_body(Origin::observatory("F51").value());
  try {
    (void)seg.central_body_naif_id();
    // FAIL() returns from the test and does not throw, so the handler below does not swallow it.
    FAIL() << "an observatory has no NAIF identifier";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Observatory F51 does not have a NAIF ID");
  }
}

TEST(FirstOrderDerivative, PairsTheVelocityWithTheAcceleration) {
  PointMass m;
  const V3 r{1.0, 0.5, 0.0}, v{0.001, 0.017, 0.0};
  auto d = first_order_derivative(r, v, m, 60000.0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->velocity, v);
  // The derivative must be the model's own acceleration at the same state and epoch, with nothing
  // added, so equality is exact.
  EXPECT_EQ(d->acceleration, m.acceleration<double>(r, v, 60000.0).value());
  testing::Scripted failing;
  // This script answers each call with an error text, which has to come out as a failed result
  // with the force-model prefix, not as an exception.
  failing.script = [](std::uint64_t, double, const V3&) {
    return testing::Scripted::Answer{{}, std::string("No SPK segment covers epoch MJD TDB 70000")};
  };
  auto f = first_order_derivative(r, v, failing, 70000.0);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().to_string(), "Force model error: No SPK segment covers epoch MJD TDB 70000");
}

// --- retention --------------------------------------------------------------------------------

// A store of `budget` holding `held` segments, the last kept starting at
// `last_start`.
DenseSegmentStore<double> store_holding(std::uint64_t budget, std::size_t held, double last_start) {
  // Fills the vector directly instead of through retain_dense_segment(), so a case can start from
  // any fill level. The last kept start is set on its own and need not match the segments.
  DenseSegmentStore<double> s(budget);
  for (std::size_t i = 0; i < held; ++i) s.segments.push_back(uniform(static_cast<double>(i), 1.0));
  s.last_kept_start = last_start;
  return s;
}

TEST(Retention, KeepsEverythingEarlyThenShortStepsAndSparseSamples) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::size_t held;
    double last_start, t_start, step;
    bool kept;
  };
  // The gap cases sit at 600 of 1000, where the step limit is 0.75025 day, so a 2-day step depends
  // on the gap alone. It needs more than 4 days: 100 to 104 is exactly 4 and fails, 100 to 106
  // passes.
  const Case cases[] = {
      {"budget 0 keeps nothing", 0, 0, -kInf, 0.0, 1.0, false},
      {"the first 100 stay", 150, 99, 98.0, 99.0, 50.0, true},
      {"below half the budget", 1000, 499, 0.0, 500.0, 50.0, true},
      {"a full budget", 1000, 1000, 0.0, 5000.0, 1e-9, false},
      {"50 of 50", 50, 50, 0.0, 5000.0, 1e-9, false},
      {"70 %: limit 0.5005 day", 1000, 700, 699.0, 700.0, 0.5005, true},
      {"70 %: longer, near the last", 1000, 700, 699.0, 700.0, 0.5006, false},
      {"95 %: limit 0.001 day", 1000, 950, 949.9995, 950.0, 0.001, true},
      {"95 %: longer", 1000, 950, 949.9995, 950.0, 0.0011, false},
      {"gap test, 2-day steps: 4 days on", 1000, 600, 100.0, 104.0, 2.0, false},
      {"gap test, 2-day steps: 6 days on", 1000, 600, 100.0, 106.0, 2.0, true},
      {"gap test backward", 1000, 600, 100.0, 94.0, -2.0, true},
      {"a NaN step goes to the gap test", 1000, 600, 100.0, 106.0, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DenseSegmentStore<double> s = store_holding(c.budget, c.held, c.last_start);
    retain_dense_segment(s, uniform(c.t_start, c.step), c.t_start, c.step);
    EXPECT_EQ(s.segments.size(), c.held + (c.kept ? 1 : 0));
    // A rejected segment must leave the last kept start alone, or the gap would never grow.
    EXPECT_EQ(s.last_kept_start, c.kept ? c.t_start : c.last_start);
  }

  // A run of 2-day steps past half the budget keeps every third.
  DenseSegmentStore<double> s = store_holding(1000, 600, 1198.0);
  // The last kept start is 1198. 1200 and 1202 are 2 and 4 days on and are dropped, 1204 is 6 days
  // on and is kept, and the pattern repeats every 6 days: 10 of 30.
  for (int i = 0; i < 30; ++i) {
    const double t = 1200.0 + 2.0 * i;
    retain_dense_segment(s, uniform(t, 2.0), t, 2.0);
  }
  EXPECT_EQ(s.segments.size(), 610u);
  EXPECT_EQ(s.segments[600].t_start(), 1204.0);
  EXPECT_EQ(s.segments[601].t_start(), 1210.0);

  // A budget of 50 keeps the first 50 of a run.
  DenseSegmentStore<double> small(50);
  // The budget is smaller than the 100 segments kept unconditionally, so it is what ends the run,
  // with the segment that starts at 49.
  for (int i = 0; i < 80; ++i) retain_dense_segment(small, uniform(i, 1.0), i, 1.0);
  EXPECT_EQ(small.segments.size(), 50u);
  EXPECT_EQ(small.segments.back().t_start(), 49.0);
}

// --- trajectory lookups ---------------------------------------------------------------------------

DenseTrajectory<double> trajectory(std::vector<DenseSegment<double>> segs) {
  // The segments go straight into the store, past the retention rules, so a test gets exactly
  // those it lists.
  DenseSegmentStore<double> s(1000);
  s.segments = std::move(segs);
  return DenseTrajectory<double>::from_segments(std::move(s));
}

// The theta a uniform() segment was evaluated at, from the x it gave.
double theta_of(const DenseSample& s, const DenseSegment<double>& seg) {
  // Inverts x = 1 + 0.5 * step * theta, so it holds only for uniform() with its default position
  // and velocity. With step 1, x = 1.125 gives theta 0.25.
  return (s.position[0] - 1.0) / (0.5 * seg.step());
}

TEST(DenseTrajectory, LookupsAtBoundariesGapsAndSpanEnds) {
  const DenseTrajectory<double> fwd = trajectory({uniform(10.0, 1.0), uniform(11.0, 1.0), uniform(12.0, 1.0)});
  // Given in the order a backward run makes them, but stored by start: index 0 starts at 11 and
  // covers 10 to 11, index 2 starts at 13 and covers 12 to 13.
  const DenseTrajectory<double> back = trajectory({uniform(13.0, -1.0), uniform(12.0, -1.0), uniform(11.0, -1.0)});
  const DenseTrajectory<double> gap = trajectory({uniform(10.0, 1.0), uniform(12.0, 1.0)});
  struct Case {
    const char* name;
    const DenseTrajectory<double>* traj;
    double t;
    std::optional<std::size_t> index;
    double theta;
  };
  // Offsets of 0.5e-10 lie within the lookup tolerance and 2e-10 lies beyond it. At a shared
  // boundary the expected segment is the one that starts there, so theta is 0 in both directions.
  const Case cases[] = {
      {"forward, shared boundary: the later segment", &fwd, 11.0, 1, 0.0},
      {"forward, inside", &fwd, 11.25, 1, 0.25},
      {"forward, first start", &fwd, 10.0, 0, 0.0},
      {"backward, shared boundary: the one starting there", &back, 11.0, 0, 0.0},
      {"backward, next boundary", &back, 12.0, 1, 0.0},
      {"backward, inside: t_start above t", &back, 11.75, 1, 0.25},
      {"backward, t_first", &back, 10.0, 0, 1.0},
      {"just past t_last: clamped to the end", &fwd, 13.0 + 0.5e-10, 2, 1.0},
      {"backward, just past t_last: clamped", &back, 13.0 + 0.5e-10, 2, 0.0},
      {"just before t_first", &fwd, 10.0 - 0.5e-10, 0, 0.0},
      {"beyond t_last", &fwd, 13.0 + 2e-10, std::nullopt, 0.0},
      {"before t_first", &back, 10.0 - 2e-10, std::nullopt, 0.0},
      {"in a gap", &gap, 11.5, std::nullopt, 0.0},
      {"at the edge of a gap", &gap, 11.0 + 0.5e-10, 0, 1.0},
      {"NaN", &fwd, kNaN, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is checked apart from the sample, so a wrong segment is told from a wrong theta.
    EXPECT_EQ(c.traj->find_segment(c.t), c.index);
    const auto s = c.traj->interpolate(c.t);
    ASSERT_EQ(s.has_value(), c.index.has_value());
    if (s) {
      // The tolerance is tighter than the 0.5e-10 overshoot in the cases above, so a theta that
      // was not clamped would fail.
      EXPECT_NEAR(theta_of(*s, c.traj->segments()[*c.index]), c.theta, 1e-12);  // x = 1 + 0.5 h theta
    }
  }
  EXPECT_EQ(back.t_first(), 10.0);
  EXPECT_EQ(back.t_last(), 13.0);
  EXPECT_EQ(back.segments()[0].t_start(), 11.0);
}

TEST(DenseTrajectory, OrderingEmptinessAndDegenerateSegments) {
  // Equal starts keep their arrival order; the bisection lands past both,
  // and of the candidates only the later one is looked at.
  const DenseTrajectory<double> same =
      trajectory({uniform(5.0, 1.0, {7, 0, 0}), uniform(4.0, 1.0), uniform(5.0, 1.0, {9, 0, 0})});
  // The start positions 7 and 9 mark which of the two equal starts came first; the segment
  // starting at 4 moves ahead of both.
  EXPECT_EQ(same.segments()[1].position_at(0)[0], 7.0);
  EXPECT_EQ(same.segments()[2].position_at(0)[0], 9.0);
  // The later segment answers: 9 + 0.5 * 0.5 = 9.25, where the earlier one would have given 7.25.
  EXPECT_EQ(same.interpolate(5.5)->position[0], 9.25);

  const DenseTrajectory<double> empty = trajectory({});
  // With no segments the bounds stay inverted, so no epoch lies between them.
  EXPECT_EQ(empty.t_first(), kInf);
  EXPECT_EQ(empty.t_last(), -kInf);
  EXPECT_FALSE(empty.interpolate(0.0));
  EXPECT_FALSE(empty.find_segment(0.0));

  // A step below 1e-30 day is read at theta = 0.
  const DenseTrajectory<double> tiny = trajectory({uniform(3.0, 1e-31, {1, 0, 0}, {1e40, 0, 0})});
  // The velocity is huge so that a wrong theta shows: theta = 1 would move x by 1e-31 * 1e40 =
  // 1e9.
  EXPECT_EQ(tiny.interpolate(3.0)->position[0], 1.0);

  // Overlapping segments: the nearest end wins, found by the full scan.
  const DenseTrajectory<double> overlap = trajectory({uniform(0.0, 10.0), uniform(1.0, 1.0), uniform(2.0, 1.0)});
  // The segments nearest in start order end at 2 and 3, so only the long one from 0 to 10 covers
  // 9.
  EXPECT_EQ(overlap.find_segment(9.0), std::optional<std::size_t>(0));

  // A start that is not a number cannot be ordered; alone it needs no order.
  try {
    (void)trajectory({uniform(1.0, 1.0), uniform(kNaN, 1.0)});
    FAIL() << "a NaN start was ordered";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "dense-output segment 1 of 2 starts at an epoch that is not a number, so the segments cannot be "
                 "ordered");
  }
  const DenseTrajectory<double> lone = trajectory({uniform(kNaN, 1.0)});
  // The NaN never enters the span bounds, so they stay inverted as for an empty trajectory and no
  // epoch is found.
  EXPECT_FALSE(lone.interpolate(0.0));

  // The central body comes with the sample.
  DenseSegment<double> moon = uniform(0.0, 1.0);
  moon.set_central_body(Origin::moon());
  EXPECT_EQ(trajectory({std::move(moon)}).interpolate(0.5)->central_body, std::optional<Origin>(Origin::moon()));
}

// Whether segment i covers t within the lookup tolerance.
bool covers(const DenseTrajectory<double>& traj, std::size_t i, double t) {
  // Worked out from the segment itself and not from the lookup's stored spans, as an independent
  // check. min and max order the ends of backward segments.
  const double a = traj.segments()[i].t_start(), b = a + traj.segments()[i].step();
  return t >= std::min(a, b) - kDenseLookupTolerance && t <= std::max(a, b) + kDenseLookupTolerance;
}

TEST(DenseTrajectory, TwoLegsFromOneEpochServeEveryInstantTheScanOfAllWouldServe) {
  // A propagation from a mid-arc epoch runs a backward and a forward leg
  // that share their first start; uneven steps, a segment longer than the
  // others and a gap beyond the forward leg's end make the three
  // candidates around the bisection point miss often.
  std::vector<DenseSegment<double>> segs;
  double t = 100.0;
  for (const double h : {3.5, 16.0, 2.25, 7.0, 1.0, 9.5}) {
    segs.push_back(uniform(t, h));
    t += h;
  }
  // The forward leg ends at 139.25, so this one leaves a hole from there to 143.25 and ends at
  // 145.25.
  segs.push_back(uniform(t + 4.0, 2.0));
  t = 100.0;
  // The second leg also starts at 100, so two segments share that start, and it runs down to
  // 77.25.
  for (const double h : {-3.0, -0.5, -12.0, -6.0, -1.25}) {
    segs.push_back(uniform(t, h));
    t += h;
  }
  const DenseTrajectory<double> legs = trajectory(std::move(segs));
  // Overlapping segments, where the three candidates may settle on a
  // covering segment that is not the nearest: the answer is then the one of
  // the lookup that scans every segment whenever the three miss.
  const DenseTrajectory<double> overlap = trajectory({uniform(0.0, 10.0), uniform(1.0, 1.0), uniform(2.0, 1.0),
                                                      uniform(9.0, -3.0), uniform(12.0, 0.5), uniform(12.5, 30.0)});
  for (const DenseTrajectory<double>* traj : {&legs, &overlap}) {
    std::vector<SegmentSpan> spans;
    for (const DenseSegment<double>& s : traj->segments()) spans.push_back({s.t_start(), s.step()});
    const auto check = [&](double at) {
      SCOPED_TRACE(at);
      const auto found = traj->find_segment(at);
      // Two conditions are tested: the index must equal that of the scan over the spans, and a
      // segment must be found exactly when at least one covers the epoch.
      EXPECT_EQ(found, find_covering_span(spans, at));
      bool any = false;
      for (std::size_t i = 0; i < spans.size(); ++i) any = any || covers(*traj, i, at);
      // A fatal assertion inside the lambda leaves only the lambda, so the remaining epochs are
      // still checked.
      ASSERT_EQ(found.has_value(), any);
      if (found) {
        EXPECT_TRUE(covers(*traj, *found, at));
      }
    };
    // One day is added on either side so that misses outside the span are tested too. For the two
    // legs the grid runs from 76.25 to 146.25 in steps of 0.0175 day.
    const double from = traj->t_first() - 1.0, to = traj->t_last() + 1.0;
    for (int k = 0; k <= 4000; ++k) check(from + (to - from) * k / 4000.0);
    // Every segment end, where two segments meet, and just either side.
    for (const DenseSegment<double>& s : traj->segments()) {
      for (const double end : {s.t_start(), s.t_start() + s.step()}) {
        // The offsets fall on both sides of the lookup tolerance, where coverage switches on and
        // off.
        for (const double off : {0.0, 0.5e-10, -0.5e-10, 2e-10, -2e-10}) check(end + off);
      }
    }
  }
}

// --- jet trajectories -------------------------------------------------------------------------------

TEST(DenseTrajectory, JetStatesAndTheirPlainForm) {
  using J = quennic::Jet1<6>;
  // A Gr15 segment and an Rk13 one, every coefficient with partials.
  auto jet_of = [](double v, int seed) {
    J j(v);
    // Coefficient 0 is the value and 1 to 6 are the partials; the seed shifts the sine so that
    // different quantities get different partials.
    for (int i = 0; i < 6; ++i) j.c[1 + i] = std::sin(seed + 0.7 * i);
    return j;
  };
  const Gr15Segment<double> g = busy_gr15(2.0, 9);
  Gr15Segment<J> gj;
  gj.t_start = 100.0;
  gj.step = 2.0;
  gj.central_body = Origin::earth();
  auto e = busy_rk13(4);
  auto ej = std::make_unique<RkContinuousExtension<J>>();
  ej->table = e->table;
  ej->t_start = 102.0;
  ej->step = 2.0;
  for (int k = 0; k < 3; ++k) {
    gj.start_position[k] = jet_of(g.start_position[k], k);
    gj.start_velocity[k] = jet_of(g.start_velocity[k], 3 + k);
    gj.start_acceleration[k] = jet_of(g.start_acceleration[k], 6 + k);
    // The compensation terms become jets with zero partials, unlike the other coefficients.
    gj.comp_x[k] = J(g.comp_x[k]);
    gj.comp_v[k] = J(g.comp_v[k]);
    for (int m = 0; m < 7; ++m) gj.b[m][k] = jet_of(g.b[m][k], 9 + m + k);
    ej->start_position[k] = jet_of(e->start_position[k], 20 + k);
    ej->start_velocity[k] = jet_of(e->start_velocity[k], 23 + k);
    for (int i = 0; i < 13; ++i) {
      ej->stage_velocity[i][k] = jet_of(e->stage_velocity[i][k], 30 + i);
      ej->stage_acceleration[i][k] = jet_of(e->stage_acceleration[i][k], 50 + i);
    }
  }
  DenseSegmentStore<J> store(10);
  // The later segment, starting at 102, goes in first, so the order checked below has to come from
  // from_segments().
  store.segments.emplace_back(std::move(ej));
  store.segments.emplace_back(gj);
  const DenseTrajectory<J> traj = DenseTrajectory<J>::from_segments(std::move(store));
  ASSERT_EQ(traj.segments()[0].t_start(), 100.0);

  // One epoch for each kind: 100.5 is theta 0.25 in the Gr15 segment and 103.25 is theta 0.625 in
  // the Rk13 one.
  for (double t : {100.5, 103.25}) {
    SCOPED_TRACE(t);
    const auto state = traj.state_at(t, Frame::EclipticJ2000, Origin::sun());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->t.mjd, t);
    EXPECT_EQ(state->t.scale, TimeScale::TDB);
    EXPECT_EQ(state->frame, Frame::EclipticJ2000);
    EXPECT_EQ(state->origin, Origin::sun());
    const DenseSegment<J>& seg = traj.segments()[t < 102.0 ? 0 : 1];
    const double theta = (t - seg.t_start()) / seg.step();
    const Vec3<J> x = seg.position_at(theta);
    // Compares the whole coefficient array, partials included, with a direct evaluation at the
    // same theta.
    EXPECT_EQ(state->x.c, x[0].c);
    EXPECT_EQ(state->vz.c, seg.velocity_at(theta)[2].c);
    // The jet's value part is the plain evaluation of the value parts.
    const DenseTrajectory<double> plain = traj.to_plain();
    const auto p = plain.interpolate(t);
    ASSERT_TRUE(p);
    // Exact, because the kernels apply the same weights to each coefficient on its own, so the
    // partials cannot affect the value.
    EXPECT_EQ(p->position[0], x[0].value());
    EXPECT_EQ(p->central_body, seg.central_body());
  }
  // The last segment ends at 104, so this epoch is out of range and gives no state.
  EXPECT_FALSE(traj.state_at(104.5, Frame::ICRF, Origin::sun()));
  const DenseTrajectory<double> plain = traj.to_plain();
  EXPECT_EQ(plain.segments()[1].rk13()->table, &Dop853DenseTable::shared());
  EXPECT_EQ(plain.t_first(), 100.0);
  EXPECT_EQ(plain.t_last(), 104.0);
  EXPECT_TRUE(DenseTrajectory<J>().to_plain().segments().empty());
}

TEST(DenseTrajectory, LookupsAllocateNothing) {
  std::vector<DenseSegment<double>> segs;
  for (int i = 0; i < 64; ++i) segs.push_back(uniform(i, 1.0));
  segs.emplace_back(busy_rk13(2));
  const DenseTrajectory<double> traj = trajectory(std::move(segs));
  using J = quennic::Jet1<6>;
  DenseSegmentStore<J> js(10);
  js.segments.emplace_back(Gr15Segment<J>{});
  const DenseTrajectory<J> jt = DenseTrajectory<J>::from_segments(std::move(js));
  // The counter is created after both trajectories are built, so that only the lookups and
  // evaluations are counted.
  tarsel::testing::AllocationCounter counter;
  double sum = 0.0;
  // The last epochs pass 64, where the uniform segments end, so misses are counted along with
  // hits.
  for (double t = 0.0; t < 66.0; t += 0.37) {
    if (auto s = traj.interpolate(t)) sum += s->position[0];
  }
  if (auto s = jt.state_at(0.0, Frame::ICRF, Origin::sun())) sum += s->x.value();
  EXPECT_EQ(counter.count(), 0u);
  // Uses the sum, so the evaluations have an observable result.
  EXPECT_TRUE(std::isfinite(sum));
}

// --- first-order reduction of higher-order segments -----------------------------------------

// A jet with every coefficient set: a second or third partial left out of
// the reduction, or taken in place of a first one, changes the numbers.
template <class J>
J busy_jet(std::mt19937& rng, double scale) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  J j;
  for (double& c : j.c) c = scale * u(rng);
  return j;
}

template <class J>
DenseSegment<J> busy_jet_segment(bool gr15, unsigned seed) {
  std::mt19937 rng(seed);
  // The generator is captured by reference, so each call continues the sequence and no two fields
  // get the same run of numbers.
  auto fill = [&rng](Vec3<J>& v, double scale) {
    for (J& x : v) x = busy_jet<J>(rng, scale);
  };
  if (gr15) {
    DenseSegment<J> seg(std::in_place_index<0>);
    Gr15Segment<J>& g = *seg.gr15();
    g.central_body = Origin::earth();
    g.t_start = 60000.25;
    // A negative step here and a positive one in the Rk13 branch, so both directions go through
    // the reduction.
    g.step = -1.5;
    fill(g.start_position, 1.0);
    fill(g.start_velocity, 0.01);
    fill(g.start_acceleration, 1e-4);
    for (Vec3<J>& b : g.b) fill(b, 1e-5);
    fill(g.comp_x, 1e-17);
    fill(g.comp_v, 1e-19);
    return seg;
  }
  auto e = std::make_unique<RkContinuousExtension<J>>();
  e->central_body = Origin::moon();
  e->table = &Dop853DenseTable::shared();
  e->t_start = 60001.0;
  e->step = 0.75;
  fill(e->start_position, 1.0);
  fill(e->start_velocity, 0.01);
  fill(e->start_acceleration, 1e-4);
  for (Vec3<J>& k : e->stage_velocity) fill(k, 0.01);
  for (Vec3<J>& k : e->stage_acceleration) fill(k, 1e-4);
  return DenseSegment<J>(std::move(e));
}

// The leading value and first partials of every coordinate of `high` are
// `low`'s coefficients, bit for bit.
template <class J, class J1>
void expect_reduced(const Vec3<J>& high, const Vec3<J1>& low) {
  for (int k = 0; k < 3; ++k) {
    // Runs over the low jet's size only, since the high jet has further coefficients with no
    // counterpart.
    for (int j = 0; j < J1::size; ++j) EXPECT_EQ(low[k].c[j], high[k].c[j]) << "axis " << k << ", coefficient " << j;
  }
}

template <class J>
void check_first_order_reduction(bool gr15, unsigned seed) {
  using J1 = quennic::Jet1<J::n>;
  const DenseSegment<J> high = busy_jet_segment<J>(gr15, seed);
  const DenseSegment<J1> low = high.to_first_order();
  // Fatal on purpose: the code below dereferences the record of the expected kind, which would be
  // null for the other.
  ASSERT_EQ(low.is_gr15(), gr15);
  EXPECT_EQ(low.t_start(), high.t_start());
  EXPECT_EQ(low.step(), high.step());
  EXPECT_EQ(low.central_body(), high.central_body());
  if (gr15) {
    const Gr15Segment<J>& g = *high.gr15();
    const Gr15Segment<J1>& r = *low.gr15();
    expect_reduced(g.start_position, r.start_position);
    expect_reduced(g.start_velocity, r.start_velocity);
    // Read directly as well as through the evaluations below, so that a mistake names the field it
    // came from.
    expect_reduced(g.start_acceleration, r.start_acceleration);
    for (int m = 0; m < 7; ++m) expect_reduced(g.b[m], r.b[m]);
    expect_reduced(g.comp_x, r.comp_x);
    expect_reduced(g.comp_v, r.comp_v);
  } else {
    const RkContinuousExtension<J>& e = *high.rk13();
    const RkContinuousExtension<J1>& r = *low.rk13();
    EXPECT_EQ(r.table, e.table);
    expect_reduced(e.start_position, r.start_position);
    expect_reduced(e.start_velocity, r.start_velocity);
    // The evaluations do not read an Rk13 start acceleration, so this comparison is what shows
    // that it was carried over.
    expect_reduced(e.start_acceleration, r.start_acceleration);
    for (int i = 0; i < 13; ++i) {
      expect_reduced(e.stage_velocity[i], r.stage_velocity[i]);
      expect_reduced(e.stage_acceleration[i], r.stage_acceleration[i]);
    }
  }
  // Each coefficient is evaluated on its own with the same weights, so the
  // reduced segment reproduces the leading coefficients exactly.
  for (double theta : {0.0, 0.125, 0.3, 0.5, 0.77, 1.0}) {
    SCOPED_TRACE(theta);
    expect_reduced(high.position_at(theta), low.position_at(theta));
    expect_reduced(high.velocity_at(theta), low.velocity_at(theta));
    expect_reduced(high.acceleration_at(theta), low.acceleration_at(theta));
  }
}

TEST(FirstOrderReduction, KeepsValuesAndFirstPartialsOfBothKinds) {
  struct Case {
    const char* name;
    // Function pointers let one table hold instantiations for different jet types.
    void (*check)(bool, unsigned);
  };
  const Case cases[] = {
      {"Jet2<6>", &check_first_order_reduction<quennic::Jet2<6>>},
#if QUENNIC_ALL_JET_TYPES
      {"Jet2<9>", &check_first_order_reduction<quennic::Jet2<9>>},
      {"Jet3<6>", &check_first_order_reduction<quennic::Jet3<6>>},
      {"Jet3<9>", &check_first_order_reduction<quennic::Jet3<9>>},
#endif
  };
  for (const Case& c : cases) {
    for (bool gr15 : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (gr15 ? " Gr15" : " Rk13"));
      c.check(gr15, gr15 ? 11u : 12u);
    }
  }
}

TEST(FirstOrderReduction, AnRk13SegmentGetsARecordOfItsOwn) {
  // Held by pointer so that the source can be destroyed before the reduced segment is used again.
  auto high = std::make_unique<DenseSegment<quennic::Jet2<6>>>(busy_jet_segment<quennic::Jet2<6>>(false, 3));
  const DenseSegment<quennic::Jet1<6>> low = high->to_first_order();
  const Vec3<quennic::Jet1<6>> x = low.position_at(0.6);
  EXPECT_EQ(low.rk13()->table, &Dop853DenseTable::shared());
  high.reset();
  // Evaluating after the source is gone must repeat the earlier coefficients exactly, which needs
  // a record that the reduced segment owns.
  EXPECT_EQ(low.position_at(0.6)[1].c, x[1].c);
}

}}  // namespace
}  // namespace trelline
