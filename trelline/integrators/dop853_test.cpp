// The DOP853 stepper: its coefficients against the order conditions, the
// controller's cases, what a rejected, failed or too-small step leaves, a
// two-body run against the closed form, a second-order jet run against the
// double one, and the allocations of a run. The coefficients and single
// steps are also compared with python3-scipy (test_dop853_scipy.py).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/integrators/dop853_coefficients.hpp"
#include "trelline/integrators/force_models_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using testing::ConicStart;
using testing::PointMass;
using testing::Scripted;
using V3 = Vec3<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMu = 0.00029591220828411956;

// Settings not passed here keep the defaults of Dop853Config. The default dt_min of 1e-12 lies far
// below the steps these tests take; only the too-small-step test raises it.
Integrator<double> dop853(double rtol, double initial_step, double dt_min = 1e-12) {
  Dop853Config c;
  c.rtol = rtol;
  c.initial_step = initial_step;
  c.dt_min = dt_min;
  return Integrator<double>(Dop853Integrator<double>(c));
}

// The stepper takes stage 1 from the state's acceleration, so a start state must carry a correct
// one. It is computed with a local PointMass, which leaves the call counter of the test's own
// model at zero.
IntegrationState<double> start_of(const ConicStart& s, double t) {
  PointMass m;
  return {t, s.r, s.v, m.acceleration<double>(s.r, s.v, t).value()};
}

// --- coefficients ---------------------------------------------------------------------

TEST(Dop853Coefficients, SatisfyTheOrderConditions) {
  using namespace dop853;
  // Each condition sums at most a dozen products of O(30) terms.
  constexpr double kTol = 2e-14;
  // The weights must integrate theta^k over the unit step exactly up to degree 7, as an
  // eighth-order method requires: k = 3 has to give 1/4. For k = 0, pow(0, 0) is 1, so a stage at
  // c = 0 still counts with its full weight.
  for (int k = 0; k <= 7; ++k) {
    double s = 0.0;
    for (int i = 0; i < 12; ++i) s += kB[i] * std::pow(kC[i], k);
    EXPECT_NEAR(s, 1.0 / (k + 1), kTol) << "quadrature of degree " << k;
  }
  // A stage's abscissa is the sum of its row, which keeps the time at which a force is evaluated
  // consistent with the state built for that stage.
  for (int i = 0; i < kStages; ++i) {
    double row = 0.0;
    for (int j = 0; j < 12; ++j) row += kA[i][j];
    EXPECT_NEAR(row, kC[i], kTol) << "row sum of stage " << i + 1;
  }
  double e5 = 0.0;
  for (double e : kE5) e5 += e;
  EXPECT_NEAR(e5, 0.0, kTol);  // a difference of two consistent methods
  EXPECT_NEAR(kBhh1 + kBhh2 + kBhh3, 1.0, 1e-16);
  EXPECT_EQ(kBhh3, 0.0220588235294117647);
  // Stages 2 to 5 only feed later stages. The last row of kA equals the weights, so stage 13 sits
  // on the step's end state and its acceleration is the one the next step starts from.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(kB[i], 0.0);
  EXPECT_EQ(kC[11], 1.0);
  EXPECT_EQ(kC[12], 1.0);
  EXPECT_EQ(kA[12], (std::array<double, 12>{kB}));
}

// --- the dense-output table ----------------------------------------------------------

TEST(Dop853DenseTable, SolvesTheOrderConditions) {
  const Dop853DenseTable& t = Dop853DenseTable::shared();
  // Row 1 as printed with ten significant digits.
  const double row1[7] = {0, 1, -5.878529739, 18.06081239, -29.87071902, 24.39888222, -7.656152122};
  // The tolerance is relative to the printed digits, so the zero entry at q = 0 has to match
  // exactly.
  for (int q = 0; q < 7; ++q) EXPECT_NEAR(t.rows[0][q], row1[q], 1e-9 * std::fabs(row1[q])) << q;
  // Row 13 in closed form; the 9x9 solve leaves ~1e-13 on O(5) entries.
  const double row13[7] = {0, 0, -4.0 / 3.0, 50.0 / 9.0, -5.0, -7.0 / 3.0, 28.0 / 9.0};
  // These entries add up to (-12 + 50 - 45 - 21 + 28) / 9 = 0: stage 13 shapes the interior of the
  // step but has no weight at its end, as the sum check below expects for i = 12.
  for (int q = 0; q < 7; ++q) EXPECT_NEAR(t.rows[12][q], row13[q], 1e-12) << q;
  // Row i holds the coefficients of w_i in rising powers of theta, so entry 0 is its value at the
  // start, entry 1 its slope there, and the plain sum its value at theta = 1.
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(t.rows[i][0], 0.0);  // w_i(0) = 0
    EXPECT_EQ(t.rows[i][1], i == 0 ? 1.0 : 0.0);  // dw/dtheta at 0 picks k1 alone
    double sum = 0.0;
    for (double c : t.rows[i]) sum += c;
    // w_i(1) = b_i: the system's condition (~3e5) on entries up to ~2e3.
    EXPECT_NEAR(sum, i < 12 ? dop853::kB[i] : 0.0, 1e-11);
    if (i >= 1 && i <= 4) {
      for (double c : t.rows[i]) EXPECT_EQ(c, 0.0);
    }
  }
  EXPECT_EQ(&Dop853DenseTable::shared(), &t);
}

TEST(Dop853DenseTable, EightConcurrentFirstUsersShareOneComputation) {
  // A fresh instance is used because an earlier test may already have filled the shared table,
  // which would leave no first use to race for.
  Dop853DenseTableOnce once;
  std::atomic<int> ready{0};
  std::vector<const Dop853DenseTable*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reports in and then waits for the other seven, so that the first calls of
      // get() overlap as closely as possible.
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      // Each thread writes its own preallocated element, so the vector needs no lock; the joins
      // below make the writes visible before they are read.
      seen[i] = &once.get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(once.computations(), 1);
  for (const Dop853DenseTable* p : seen) {
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(p->rows, Dop853DenseTable::shared().rows);
  }
}

// --- the controller ---------------------------------------------------------------------

TEST(Dop853Control, AcceptsRejectsAndReportsTooSmallSteps) {
  Dop853Config cfg;
  cfg.dt_min = 1e-6;
  using K = Dop853Decision::Kind;
  struct Case {
    const char* name;
    // h carries the sign of the direction, while dt is a magnitude: the next step after Accept,
    // the retry after Reject, and 0 for TooSmall.
    double err, err_old, h, encounter;
    K kind;
    double dt;
  };
  // The expected factor is 0.9 * err^-0.095 * err_old^0.04, the last term dropped when err_old is
  // 0, and held between 0.333 and 6. For err 0.5 and err_old 0.3 that is 0.9 * 1.0681 * 0.9530 =
  // 0.9161. The floor applies afterwards: a retry of 2e-6 * 0.333 = 6.7e-7 rises to 1e-6, and a
  // rejected step already at the floor is TooSmall. An accepted step below the floor stands, and
  // only its successor is raised.
  const Case cases[] = {
      {"err 0: fac_max", 0.0, 0.3, 2.0, 0.0, K::Accept, 12.0},
      {"err 1 is accepted", 1.0, 0.0, 2.0, 0.0, K::Accept, 1.8},
      {"err 1 with the previous error", 1.0, 1e-4, 2.0, 0.0, K::Accept, 2.0 * 0.6226478738270429},
      {"PI factor", 0.5, 0.3, 1.0, 0.0, K::Accept, 0.916062719412521},
      {"tiny error: fac_max", 1e-30, 0.0, 2.0, 0.0, K::Accept, 12.0},
      {"backward, accepted", 0.5, 0.0, -1.0, 0.0, K::Accept, 0.9612588672430664},
      {"err just above 1 is rejected", 1.0 + 1e-12, 0.0, 2.0, 0.0, K::Reject, 2.0 * 0.8999999999999145},
      {"large error: fac_min", 1e6, 0.0, 2.0, 0.0, K::Reject, 2.0 * 0.333},
      {"NaN error: fac_min", kNaN, 0.0, 2.0, 0.0, K::Reject, 2.0 * 0.333},
      {"retry floored", 1e6, 0.0, 2e-6, 0.0, K::Reject, 1e-6},
      {"at the floor: too small", 1e6, 0.0, 1e-6, 0.0, K::TooSmall, 0.0},
      {"at the floor, barely rejected: too small", 1.0 + 1e-12, 0.0, -1e-6, 0.0, K::TooSmall, 0.0},
      {"encounter floor, either sign", 1e6, 0.0, 0.5, -0.5, K::TooSmall, 0.0},
      {"accepted below the encounter floor", 0.5, 0.0, 0.1, 1.0, K::Accept, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dop853Decision d = dop853_control(cfg, c.err, c.err_old, c.h, c.encounter);
    EXPECT_EQ(d.kind, c.kind);
    // The tolerance scales with the expected value, so the TooSmall cases must return exactly 0.
    EXPECT_NEAR(d.dt, c.dt, 4e-16 * c.dt);  // pow may differ from the reference by an ulp
  }
}

// --- steps ------------------------------------------------------------------------------

TEST(Dop853Step, AnAcceptedStepKeepsItsSegmentAndTwelveEvaluations) {
  const ConicStart o = testing::periapsis_state(1.0, 0.2, kMu);
  PointMass m;
  Integrator<double> integ = dop853(1e-9, 2.0);
  const IntegrationState<double> s = start_of(o, 60000.0);
  auto out = integ.step_adaptive(s, m, 2.0, 0.0);
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->accepted());
  const Dop853Integrator<double>& d = *integ.dop853();
  EXPECT_EQ(d.evaluations, 12u);
  EXPECT_EQ(m.calls, 12u);  // stage 1 is the state's own acceleration
  ASSERT_TRUE(d.last_dense);
  const RkContinuousExtension<double>* e = d.last_dense->rk13();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->table, &Dop853DenseTable::shared());
  EXPECT_EQ(e->t_start, 60000.0);
  EXPECT_EQ(e->step, 2.0);
  // The record's stage 0 is the start of the step and stage 12 its end, compared bit for bit, so
  // neighbouring segments join without a gap.
  EXPECT_EQ(e->start_position, s.position);
  EXPECT_EQ(e->stage_acceleration[0], s.acceleration);
  EXPECT_EQ(e->stage_acceleration[12], out->state.acceleration);
  EXPECT_EQ(e->stage_velocity[12], out->state.velocity);
  // The stepper leaves the central body unset; the driver fills it in on the copies it keeps.
  EXPECT_FALSE(e->central_body);
  // The remembered error has a lower limit of 1e-4, so after a nearly exact step the err_old term
  // cuts the next factor to no less than 1e-4^0.04 = 0.69.
  EXPECT_GE(d.err_old, 1e-4);
  EXPECT_EQ(out->state.t, 60002.0);
  EXPECT_EQ(out->dt_taken, 2.0);
  // This extra force call has to come after the check of m.calls above, which it would otherwise
  // upset.
  EXPECT_EQ(out->state.acceleration, m.acceleration<double>(out->state.position, out->state.velocity, 60002.0).value());
}

TEST(Dop853Step, RejectedAndFailedStepsLeaveTheRecord) {
  const ConicStart o = testing::periapsis_state(1.0, 0.2, kMu);
  PointMass point;
  // The largest 64-bit value is a call number the test does not reach, so the model answers
  // normally until fail_at is set.
  std::uint64_t fail_at = ~0ull;
  Scripted m;
  m.script = [&](std::uint64_t k, double t, const V3& r) {
    Scripted::Answer a;
    a.a = point.acceleration<double>(r, {0, 0, 0}, t).value();
    if (k == fail_at) a.failure = "No SPK segment covers epoch MJD TDB 60003.25";
    return a;
  };
  Integrator<double> integ = dop853(1e-12, 1.0);
  IntegrationState<double> s = start_of(o, 60000.0);
  auto first = integ.step_adaptive(s, m, 1.0, 0.0);
  ASSERT_TRUE(first.ok() && first->accepted());
  s = first->state;
  const Dop853Integrator<double>& d = *integ.dop853();
  const double err_old = d.err_old;
  // Copied by value: a reference into the stepper's record would change along with it, and the
  // comparisons below would prove nothing.
  const RkContinuousExtension<double> last = *d.last_dense->rk13();

  auto rejected = integ.step_adaptive(s, m, 200.0, 0.0);
  ASSERT_TRUE(rejected.ok());
  ASSERT_FALSE(rejected->accepted());
  EXPECT_EQ(rejected->state.position, s.position);
  EXPECT_NEAR(rejected->dt_retry, 200.0 * 0.333, 1e-12);  // err >> 1: fac_min
  // A rejected attempt costs as many evaluations as an accepted one, so the counter goes from 12
  // to 24.
  EXPECT_EQ(d.evaluations, 24u);
  EXPECT_EQ(d.err_old, err_old);
  EXPECT_EQ(d.last_dense->rk13()->t_start, last.t_start);
  EXPECT_EQ(d.last_dense->rk13()->stage_velocity, last.stage_velocity);

  // Counting from the calls made so far puts the failure inside the coming step, after the stepper
  // has begun to fill its stages, which is when an accepted record could be damaged.
  fail_at = m.calls + 5;
  auto failed = integ.step_adaptive(s, m, 1.0, 0.0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Force model error: No SPK segment covers epoch MJD TDB 60003.25");
  EXPECT_EQ(d.evaluations, 29u);  // five stages counted before the failure
  EXPECT_EQ(d.err_old, err_old);
  EXPECT_EQ(d.last_dense->rk13()->stage_acceleration, last.stage_acceleration);
  EXPECT_EQ(d.last_dense->rk13()->step, last.step);
}

TEST(Dop853Step, AStepThatCannotShrinkFurtherIsTooSmall) {
  // Accelerations that change sign every call: no step meets the tolerance.
  Scripted wild;
  wild.script = [](std::uint64_t k, double, const V3&) {
    return Scripted::Answer{{k % 2 ? 1e6 : -1e6, 0.0, 0.0}, std::nullopt};
  };
  Scripted nan;
  nan.script = [](std::uint64_t, double, const V3&) { return Scripted::Answer{{kNaN, 0.0, 0.0}, std::nullopt}; };
  struct Case {
    const char* name;
    Scripted* model;
    double t0;
    const char* text;
  };
  const Case cases[] = {
      {"a force beyond any tolerance", &wild, 60000.5, "Step size too small: dt=1e-6 at t=60000.500000"},
      {"NaN accelerations", &nan, 51544.25, "Step size too small: dt=-1e-6 at t=51544.250000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Integrator<double> integ = dop853(1e-9, 1.0, 1e-6);
    IntegrationState<double> s{c.t0, {1.0, 0.0, 0.0}, {0.0, 0.01, 0.0}, {0.0, 0.0, 0.0}};
    // The NaN case runs backward, so its message also shows that the reported dt keeps its sign.
    const double target = c.model == &nan ? c.t0 - 10.0 : c.t0 + 10.0;
    // A NaN error shrinks the step by 0.333 a try: from 1.0, twelve rejections leave 1.9e-6, the
    // thirteenth is raised to the floor of 1e-6, and the attempt there ends the run.
    auto r = testing::step_to(integ, s, *c.model, target, [](const auto&) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IntegrationError::Kind::StepTooSmall);
    EXPECT_EQ(r.error().to_string(), c.text);
    // With no step accepted, the state stays at its start and the stepper has no segment to offer.
    EXPECT_EQ(s.t, c.t0);
    EXPECT_FALSE(integ.dop853()->last_dense);
  }
}

// --- runs ---------------------------------------------------------------------------------

TEST(Dop853TwoBody, TenOrbitsMatchTheClosedForm) {
  const double q = 0.5, e = 0.5;
  const ConicStart o = testing::periapsis_state(q, e, kMu);
  // The semi-major axis is q / (1 - e) = 1, so ten periods of 2 pi sqrt(a^3 / mu) come to about
  // 3652.6 days.
  const double span = 10 * 2.0 * std::numbers::pi * std::sqrt(std::pow(q / (1 - e), 3) / kMu);
  IntegratorConfig cfg;
  cfg.integrator = IntegratorMethod::DOP853;
  cfg.epsilon = 1e-12;
  IntegrationRun<double> run = cfg.for_orbit<double>(o.r, o.v);
  PointMass m;
  IntegrationState<double> s = start_of(o, 0.0);
  auto r = testing::step_to(run.integrator, s, m, span, [](const auto&) {});
  ASSERT_TRUE(r.ok());
  CartesianCoordinates from{Epoch::from_mjd_tdb(0.0), o.r[0], o.r[1], o.r[2], o.v[0], o.v[1], o.v[2],
                            Frame::ICRF, Origin::sun()};
  auto exact = propagate_two_body(from, span, kMu);
  ASSERT_TRUE(exact.ok());
  EXPECT_LT(testing::distance(s.position, {exact->x, exact->y, exact->z}), 1e-8) << r->accepted << " steps";
  // Rejected attempts count too, at twelve evaluations each; the start acceleration was computed
  // outside the run.
  EXPECT_EQ(run.integrator.evaluations(), 12 * (r->accepted + r->rejected));
}

TEST(Dop853Jets, SecondOrderValuesFollowTheDoubleRun) {
  using J = quennic::Jet2<6>;
  const ConicStart o = testing::periapsis_state(0.8, 0.3, kMu);
  PointMass m;
  Integrator<double> plain = dop853(1e-10, 1.0);
  IntegrationState<double> s = start_of(o, 60000.0);
  std::vector<double> steps;
  ASSERT_TRUE(testing::step_to(plain, s, m, 60500.0, [&](const auto& out) { steps.push_back(out.dt_taken); }).ok());

  // The cast passes on only the settings, so the jet stepper starts without the previous error and
  // segment left by the double run.
  Integrator<J> jet{Dop853Integrator<J>(static_cast<const Dop853Config&>(*plain.dop853()))};
  IntegrationState<J> sj = testing::jet_start<J>(o, 60000.0, m);
  std::vector<double> jet_steps;
  ASSERT_TRUE(
      testing::step_to(jet, sj, m, 60500.0, [&](const auto& out) { jet_steps.push_back(out.dt_taken); }).ok());
  // Exact equality holds only if step control looks at values alone; derivatives entering the
  // error norm would change the step lengths.
  EXPECT_EQ(jet_steps, steps);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(sj.position[k].value(), s.position[k], 1e-15 * std::fabs(s.position[k]));
    // d x / d x0 is finite and the jet's segment carries it.
    EXPECT_TRUE(std::isfinite(quennic::gradient(sj.position[k], k)));
  }
  EXPECT_TRUE(jet.dop853()->last_dense->rk13() != nullptr);
}

TEST(Dop853Allocation, ARunAllocatesAtMostItsSegmentRecords) {
  const ConicStart o = testing::periapsis_state(0.9, 0.2, kMu);
  PointMass m;
  Integrator<double> integ = dop853(1e-10, 1.0);
  IntegrationState<double> s = start_of(o, 60000.0);
  // The counter starts after the stepper and the start state are built, so that only the run
  // itself is measured.
  tarsel::testing::AllocationCounter counter;
  auto r = testing::step_to(integ, s, m, 60200.0, [](const auto&) {});
  ASSERT_TRUE(r.ok());
  // With more than ten accepted steps, even one allocation per step would break the limit of two
  // below.
  EXPECT_GT(r->accepted, 10u);
  // Two records, then they take turns: one for the steps' stages, one kept.
  EXPECT_LE(counter.count(), 2u);
}

}}  // namespace
}  // namespace trelline
