// The GR15 stepper: its node and basis tables, the divided-difference update
// and the coefficient prediction (re-expansion of the last step's
// polynomial), the corrector's stopping rules on scripted
// accelerations, the step controller's cases, failures that leave the record
// as it was, two-body runs against the closed-form propagation (elliptic to
// e = 0.9, hyperbolic), a first-order jet run against the jet form of the
// closed form, and no allocation per step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/integrators/force_models_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using testing::ConicStart;
using testing::PointMass;
using testing::Scripted;
using V3 = Vec3<double>;
using LD = long double;

// Exercises the stepper at three levels: its free functions are called directly on hand-made
// coefficients, gr15_step runs on scripted accelerations whose b6 is known beforehand, and whole
// steps and runs go through Integrator and testing::step_to. The helpers record and gr15 build the
// integrator, start_of supplies the start acceleration that the stepper takes as given, and
// PointMass or Scripted answers the force calls. Where a result must be untouched or comes from
// the same double operations, the comparison is exact; elsewhere the tolerance follows the
// expected rounding or integration error.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// In au^3/day^2, which fixes the units of the two-body tests: au, au/day and days.
constexpr double kMu = 0.00029591220828411956;

// Settings not named here keep the defaults of Gr15Config, among them the cap of 12 passes and the
// corrector tolerance of 1e-12 that the corrector cases rely on.
Gr15Integrator<double> record(double epsilon = 1e-9, double dt_initial = 1.0, double dt_min = 1e-6) {
  Gr15Config c;
  c.epsilon = epsilon;
  c.dt_initial = dt_initial;
  c.dt_min = dt_min;
  return Gr15Integrator<double>(c);
}

Integrator<double> gr15(double epsilon, double dt_initial) { return Integrator<double>(record(epsilon, dt_initial)); }

// The acceleration must come from the same mu and position as the run, because the stepper uses it
// as the value at node 0 and does not evaluate it again.
IntegrationState<double> start_of(const ConicStart& s, double t, double mu = kMu) {
  PointMass m;
  m.mu = mu;
  return {t, s.r, s.v, m.acceleration<double>(s.r, s.v, t).value()};
}

// --- tables ------------------------------------------------------------------------

// P7(x) + P8(x) and its derivative, by the three-term recurrence.
std::pair<LD, LD> radau_polynomial(LD x) {
  // p0 and p1 start as P0 = 1 and P1 = x, d0 and d1 as their derivatives 0 and 1. Long double
  // keeps the rounding of the recurrence below the half ulp that the nodes are tested to.
  LD p0 = 1, p1 = x;
  LD d0 = 0, d1 = 1;
  LD p7 = 0, d7 = 0;
  for (int n = 1; n < 8; ++n) {
    // The recurrence is (n+1) P_(n+1) = (2n+1) x P_n - n P_(n-1), and the next line is its
    // derivative. Both need the old p1, so the shift comes after them.
    const LD p2 = ((2 * n + 1) * x * p1 - n * p0) / (n + 1);
    const LD d2 = ((2 * n + 1) * (p1 + x * d1) - n * d0) / (n + 1);
    p0 = p1, p1 = p2, d0 = d1, d1 = d2;
    // After the shift p1 holds P_(n+1): P7 at n = 6, which is set aside here, and P8 when the loop
    // ends.
    if (n == 6) p7 = p1, d7 = d1;
  }
  return {p7 + p1, d7 + d1};
}

TEST(Gr15Tables, NodesAreTheRadauRootsAndTheBasisExpandsTheNewtonProducts) {
  EXPECT_EQ(gr15::kNodes[0], 0.0);
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(i);
    const double h = gr15::kNodes[i];
    EXPECT_GT(h, gr15::kNodes[i - 1]);
    const auto [f, df] = radau_polynomial(2.0L * h - 1.0L);
    // One Newton step in h (df/dh = 2 df/dx) from the stored node: the
    // stored node is the double nearest the root.
    const LD correction = f / (2.0L * df);
    // nextafter(h, 2.0) - h is the spacing of doubles above h, so the bound is half a unit in the
    // last place.
    EXPECT_LE(std::fabs(correction), 0.5L * (std::nextafter(h, 2.0) - h)) << static_cast<double>(correction);
  }
  EXPECT_NEAR(gr15::reciprocal(1, 0), 17.773808914078, 1e-11);  // printed with 12 decimals
  // Equality is exact because the table is filled with the same expression in double.
  EXPECT_EQ(gr15::reciprocal(7, 3), 1.0 / (gr15::kNodes[7] - gr15::kNodes[3]));
  EXPECT_EQ(gr15::kReciprocals[0], gr15::reciprocal(1, 0));
  EXPECT_EQ(gr15::kReciprocals[1], gr15::reciprocal(2, 1));
  // Node 7 starts at index 7 * 6 / 2 = 21 and j = 0 is its seventh entry, hence 27, the last of
  // the table.
  EXPECT_EQ(gr15::kReciprocals[27], gr15::reciprocal(7, 0));

  const auto& c = gr15::kBasis;
  const auto& h = gr15::kNodes;
  EXPECT_EQ(c[1][0], -h[1]);
  // Multiplying out tau (tau - h1)(tau - h2) gives h1 h2 tau - (h1 + h2) tau^2 + tau^3, whose
  // first two coefficients are checked here.
  EXPECT_EQ(c[2][0], h[1] * h[2]);
  EXPECT_EQ(c[2][1], -(h[1] + h[2]));
  // The coefficient just below the leading one is minus the sum of the nodes h1 to h6, about
  // -2.7558.
  EXPECT_EQ(c[6][5], -2.7558127197720457);
  for (int m = 0; m < 7; ++m) EXPECT_EQ(c[m][m], 1.0);
  // The expansion agrees with the product tau (tau - h1)...(tau - h_m).
  for (double tau : {0.13, 0.5, 0.97}) {
    for (int m = 0; m < 7; ++m) {
      // The product starts at tau because h0 = 0 is a factor of every basis polynomial; for the
      // same reason power starts at tau rather than 1.
      LD product = tau, series = 0;
      for (int j = 1; j <= m; ++j) product *= (tau - h[j]);
      LD power = tau;
      for (int k = 0; k <= m; ++k, power *= tau) series += c[m][k] * power;
      EXPECT_NEAR(static_cast<double>(series), static_cast<double>(product), 1e-15);  // terms below 3 in size
    }
  }
}

TEST(Gr15Tables, DividedDifferencesRecoverAPolynomialOfTheStepsDegree) {
  // a(tau) = a0 + B0 tau + ... + B6 tau^7 sampled at the nodes.
  const double a0[3] = {0.3, -1.2, 2.0};
  double B[7][3];
  for (int k = 0; k < 7; ++k) {
    // The sines give 21 unrelated coefficients of order one that are the same in each run.
    for (int j = 0; j < 3; ++j) B[k][j] = std::sin(1.0 + k + 3.0 * j);
  }
  auto a_at = [&](double tau) {
    V3 a;
    for (int j = 0; j < 3; ++j) {
      double s = B[6][j];
      // Horner's scheme from the highest coefficient down; the last factor tau is applied with a0,
      // since B0 belongs to tau^1.
      for (int k = 5; k >= 0; --k) s = s * tau + B[k][j];
      a[j] = a0[j] + s * tau;
    }
    return a;
  };
  // row lives across the loop because each call turns the row of node n-1 into that of node n.
  Gr15Coefficients<double> row{}, g{};
  V3 previous = a_at(0.0);
  for (int n = 1; n <= 7; ++n) {
    const V3 an = a_at(gr15::kNodes[n]);
    update_g_at_substep(n, an, previous, row);
    // Only the last entry of each row reaches back to node 0, and that makes it the Newton
    // coefficient g_(n-1).
    g[n - 1] = row[n - 1];
    previous = an;
  }
  for (int k = 0; k < 7; ++k) {
    for (int j = 0; j < 3; ++j) {
      double b = 0.0;
      // Converts from the Newton basis to powers of tau. Seven differences over eight nodes fix a
      // polynomial of degree 7 completely, so the sampled coefficients must come back.
      for (int m = k; m < 7; ++m) b += gr15::kBasis[m][k] * g[m][j];
      // Divided differences over nodes 0.02 apart amplify rounding by ~1e4.
      EXPECT_NEAR(b, B[k][j], 1e-10) << k << " " << j;
    }
  }
  // These lie just outside the valid range on both sides, plus a negative index; the call must
  // throw before it touches row.
  for (int n : {0, 8, -1}) EXPECT_THROW(update_g_at_substep(n, previous, previous, row), FatalError);
}

TEST(Gr15Predict, ReExpandsTheLastStepsPolynomialAboutItsEndWithinARatioOfTwenty) {
  // P(tau) = sum_j b_j tau^(j+1) is the last step's polynomial (without a0);
  // the new step starts at tau = 1, so with tau = 1 + q sigma its own
  // polynomial must be P(1 + q sigma) - P(1), whatever q.
  Gr15StepperState<double> s;
  // The axes get rising, falling and sign-changing coefficients; the third is zero at k = 2. On
  // the first axis P(1) = 1 + 2 + ... + 7 = 28.
  for (int k = 0; k < 7; ++k) s.b[k] = {k + 1.0, -(k + 1.0), 0.5 * k - 1.0};
  auto P = [&](LD tau, int axis) {
    LD sum = 0, power = tau;
    for (int j = 0; j < 7; ++j, power *= tau) sum += s.b[j][axis] * power;
    return sum;
  };
  auto magnitude = [&](LD tau, int axis) {  // sum of |terms|, the scale of the rounding
    LD sum = 0, power = std::fabs(tau);
    for (int j = 0; j < 7; ++j, power *= std::fabs(tau)) sum += std::fabs(s.b[j][axis]) * power;
    return sum;
  };
  struct Case {
    const char* name;
    // A dt_prev of 0 is the record's mark for no previous step.
    double dt_prev, dt;
    bool predicts;
  };
  // The limit is tested on both sides: 40/2 = 20 still predicts, 40.000002/2 does not. A reversed
  // step has a negative q, and 1/1e-310 overflows to infinity.
  const Case cases[] = {
      {"q = 1", 2.0, 2.0, true},
      {"q = 0.3", 2.0, 0.6, true},
      {"q = 20 keeps the prediction", 2.0, 40.0, true},
      {"q = 20.000001 starts from zero", 2.0, 40.000002, false},
      {"reversed direction, q = -1", 2.0, -2.0, true},
      {"reversed, q = -20", 2.0, -40.0, true},
      {"no previous step", 0.0, 1.0, false},
      {"infinite ratio", 1e-310, 1.0, false},
      {"NaN step", 2.0, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.dt_prev = c.dt_prev;
    Gr15Coefficients<double> e, b;
    // The outputs start as 9 so that a refused prediction is seen to clear them, not merely to
    // leave zeros in place.
    e.fill({9.0, 9.0, 9.0});
    b.fill({9.0, 9.0, 9.0});
    EXPECT_EQ(gr15_predict(s, c.dt, e, b), c.predicts);
    if (!c.predicts) {
      EXPECT_EQ(e, Gr15Coefficients<double>{});
      EXPECT_EQ(b, Gr15Coefficients<double>{});
      // Without a prediction there is no polynomial to compare.
      continue;
    }
    EXPECT_EQ(b, e);  // no correction carried yet
    const double q = c.dt / c.dt_prev;
    for (int axis = 0; axis < 3; ++axis) {
      for (LD sigma : {0.25L, 0.5L, 1.0L}) {
        LD predicted = 0, power = sigma;
        for (int k = 0; k < 7; ++k, power *= sigma) predicted += e[k][axis] * power;
        // P(1) is subtracted because the constant belongs to the new step's start acceleration and
        // not to its coefficients. With q = -1 and sigma = 1 the argument is 0, the start of the
        // last step.
        const LD expected = P(1 + q * sigma, axis) - P(1, axis);
        // Seven binomial sums in double: rounding of a few ulps of the largest terms.
        EXPECT_NEAR(static_cast<double>(predicted), static_cast<double>(expected),
                    1e-14 * static_cast<double>(magnitude(1 + std::fabs(q) * sigma, axis)))
            << axis << " " << static_cast<double>(sigma);
      }
    }
  }
  // A carried correction is added to the re-expansion as it stands.
  s.dt_prev = 2.0;
  for (int k = 0; k < 7; ++k) s.correction[k] = {0.1 * k, -0.01, 1e-3 * k};
  Gr15Coefficients<double> e, b;
  // The ratio is 3/2 = 1.5, well within the limit, so the correction has to appear in b.
  ASSERT_TRUE(gr15_predict(s, 3.0, e, b));
  for (int k = 0; k < 7; ++k) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(b[k][j], e[k][j] + s.correction[k][j]) << k << " " << j;
  }
}

TEST(Gr15Predict, AStepCarriesWhatItsCorrectorAddedToItsPrediction) {
  const ConicStart o = testing::periapsis_state(1.0, 0.3, kMu);
  PointMass m;
  Integrator<double> integ = gr15(1e-9, 2.0);
  IntegrationState<double> s = start_of(o, 60000.0);
  // The first step starts from zero: nothing to carry.
  auto first = integ.step_adaptive(s, m, 2.0, 0.0);
  // The record is fresh, so dt_prev is 0 and gr15_predict refuses; the correction must then stay
  // zero and not become the whole of b.
  ASSERT_TRUE(first.ok() && first->accepted());
  EXPECT_EQ(integ.gr15()->state.correction, Gr15Coefficients<double>{});
  // The second starts from the re-expansion and carries b minus it.
  const Gr15StepperState<double> before = integ.gr15()->state;
  Gr15Coefficients<double> e, b;
  // This repeats the prediction the next step will make, from a copy of the same state and with
  // the same 3 days, so that its e can be subtracted below without a tolerance.
  ASSERT_TRUE(gr15_predict(before, 3.0, e, b));
  auto second = integ.step_adaptive(first->state, m, 3.0, 0.0);
  ASSERT_TRUE(second.ok() && second->accepted());
  const Gr15StepperState<double>& after = integ.gr15()->state;
  for (int k = 0; k < 7; ++k) {
    // The stepper forms the correction by this very subtraction, hence the exact comparison.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(after.correction[k][j], after.b[k][j] - e[k][j]) << k << " " << j;
  }
  // An origin switch forgets it with the rest of the history.
  integ.clear_history();
  EXPECT_EQ(integ.gr15()->state.correction, Gr15Coefficients<double>{});
}

// --- the corrector on scripted accelerations --------------------------------------------

TEST(Gr15Corrector, StopsWhenSettledStalledOrCapped) {
  // a(tau) = a0 + s_p tau^7 in pass p (b6 = s_p exactly, a0max = 1), so
  // pass p changes b6 by |s_p - s_(p-1)|, s_0 = 0 being the prediction.
  struct Case {
    const char* name;
    // With {1, 1.5, 2.5} the changes are 1, 0.5 and 1, so pass 3 no longer improves and stops.
    // With {1, 2.5, 3, 4} they are 1, 1.5, 0.5 and 1: the growth in pass 2 is ignored and pass 4
    // stops.
    std::vector<double> s;  // s_1, s_2, ...; the last repeats
    std::uint32_t max_iterations;
    std::uint64_t passes;
    std::uint64_t cap_hits;
  };
  std::vector<double> halving;
  // At pass 12 the change is still 2^-11, about 4.9e-4, far above the tolerance of 1e-12, and it
  // shrinks each time, so only the cap can end the loop.
  for (int p = 0; p < 20; ++p) halving.push_back(2.0 - std::ldexp(1.0, -p));  // changes 1, 1/2, 1/4, ...
  const Case cases[] = {
      {"settles: second pass repeats the first", {1.0, 1.0}, 12, 2, 0},
      {"stalls at pass 3: change 1 after 0.5", {1.0, 1.5, 2.5}, 12, 3, 0},
      {"no stall test before pass 3", {1.0, 2.5, 3.0, 4.0}, 12, 4, 0},
      {"neither settles nor stalls: the cap", halving, 12, 12, 1},
      {"a cap of 5", halving, 5, 5, 1},
      {"0 passes behave as 1", halving, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // t0 = 0, so that tau = t/dt keeps every digit of the nodes.
    const double t0 = 0.0, dt = 2.0;
    Scripted m;
    m.script = [&](std::uint64_t k, double t, const V3&) {
      Scripted::Answer a;
      a.a = {1.0, 0.0, 0.0};
      // The test is exact because t0 = 0. This call comes after the last pass, where the index k /
      // 7 would otherwise select the value of the next one.
      if (t == t0 + dt) return a;  // the end evaluation
      const double tau = (t - t0) / dt;
      // A pass makes seven force calls, so k / 7 is the zero-based pass number. The min repeats
      // the last scripted value once the list is used up.
      const double sp = c.s[std::min<std::size_t>(k / 7, c.s.size() - 1)];
      a.a[0] += sp * std::pow(tau, 7);
      return a;
    };
    auto rec = record();
    // A cap of 0 is a case of its own: the corrector raises it to one pass and still counts a cap
    // hit.
    rec.corrector_max_iterations = c.max_iterations;
    // The start acceleration (1, 0, 0) equals the script at tau = 0, and makes the divisor of the
    // change 1.
    const IntegrationState<double> s{t0, {1.0, 0.0, 0.0}, {0.0, 0.01, 0.0}, {1.0, 0.0, 0.0}};
    auto r = gr15_step(rec, s, m, dt);
    ASSERT_TRUE(r.ok());
    // Seven calls a pass and one at the end of the step, so the count reveals how many passes ran.
    EXPECT_EQ(rec.evaluations, 7 * c.passes + 1);
    EXPECT_EQ(rec.corrector_cap_hits, c.cap_hits);
    const double last = c.s[std::min<std::size_t>(c.passes - 1, c.s.size() - 1)];
    EXPECT_NEAR(rec.state.b[6][0], last, 1e-10);  // divided differences amplify rounding of O(1) values ~1e4-fold
  }
}

TEST(Gr15Step, ZeroAndConstantAccelerationAreExact) {
  struct Case {
    const char* name;
    V3 a;
    double dt;
    // For a 30-day step 4 * 30 = 120 is cut to 100.
    double next;  // the successor: 4 |dt| within dt_max
  };
  const Case cases[] = {
      {"free motion", {0, 0, 0}, 10.0, 40.0},
      {"free motion near dt_max", {0, 0, 0}, 30.0, 100.0},
      {"free motion backward", {0, 0, 0}, -10.0, 40.0},
      {"uniform acceleration", {1e-4, -2e-4, 3e-5}, 3.0, 12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted m;
    // The script ignores time and position, so all divided differences vanish and b stays zero.
    m.script = [&](std::uint64_t, double, const V3&) { return Scripted::Answer{c.a, std::nullopt}; };
    Integrator<double> integ(record());
    // An arbitrary value different from the default 1, so that an unwanted update of the ratio
    // would show.
    integ.gr15()->error_ratio_prev = 0.37;
    const IntegrationState<double> s{60000.0, {1.0, -2.0, 0.5}, {0.01, 0.02, -0.03}, c.a};
    auto out = integ.step_adaptive(s, m, c.dt, 0.0);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->accepted());
    // The change of b6 is 0 in the first pass, which is below the tolerance: 7 evaluations and the
    // one at the end.
    EXPECT_EQ(integ.gr15()->evaluations, 8u);  // one pass: the coefficients never move
    EXPECT_EQ(out->dt_next, c.next);
    // The outcome carries a magnitude while the record carries the direction: the backward case
    // expects 40 in the one and -40 in the other.
    EXPECT_EQ(integ.gr15()->dt_next, std::copysign(c.next, c.dt));
    EXPECT_EQ(integ.gr15()->error_ratio_prev, 0.37);  // an error of 0 leaves the ratio
    for (int k = 0; k < 3; ++k) {
      // With b = 0 the step reduces to the formula of uniform acceleration, so no truncation error
      // enters the tolerance.
      const double x = s.position[k] + c.dt * s.velocity[k] + 0.5 * c.dt * c.dt * c.a[k];
      EXPECT_NEAR(out->state.position[k], x, 4e-16 * std::fabs(x));  // a few roundings of O(1) sums
      EXPECT_NEAR(out->state.velocity[k], s.velocity[k] + c.dt * c.a[k], 1e-17);
    }
    EXPECT_EQ(out->state.t, 60000.0 + c.dt);
  }
}

// --- the controller ---------------------------------------------------------------------

TEST(Gr15Control, AcceptsRejectsAndKeepsTheFloor) {
  // The controller is called directly here, with dt_max left at its default and no stepper
  // involved.
  Gr15Config cfg;
  cfg.epsilon = 1e-9;
  cfg.dt_min = 1e-6;
  struct Case {
    const char* name;
    double err, prev, dt, encounter;
    bool accept;
    double next;  // magnitude
    bool over_tolerance_at_floor;  // kept only because the floor forbids the retry
  };
  // PI growth: err/epsilon = 0.1 gives 0.1^-0.1 = 1.2589, the previous ratio 0.5^(0.4/7) = 0.9612,
  // so 2 days become 2.4201. Rejection: err/epsilon = 1e6 gives 1e6^(-1/7) = 0.139, below 1/4, so
  // 2 days are retried as 0.278. The other rows hit one bound each: the factor 4, dt_max, dt_min
  // or the encounter timescale.
  const Case cases[] = {
      {"zero error grows by 4", 0.0, 1.0, 10.0, 0.0, true, 40.0, false},
      {"zero error, dt_max", 0.0, 1.0, 30.0, 0.0, true, 100.0, false},
      {"PI growth", 1e-10, 0.5, 2.0, 0.0, true, 2.420071970352937, false},
      {"growth capped at 4", 1e-20, 1.0, 2.0, 0.0, true, 8.0, false},
      {"growth limited by dt_max", 1e-12, 1.0, 90.0, 0.0, true, 100.0, false},
      {"seventh-root rejection", 1e-3, 1.0, 2.0, 0.0, false, 0.27789909887462755, false},
      {"backward rejection", 1e-3, 1.0, -2.0, 0.0, false, 0.27789909887462755, false},
      {"retry at the floor", 1e30, 1.0, 1e-5, 0.0, false, 1e-6, false},
      {"at dt_min: accepted whatever the error", 1e30, 1.0, 1e-6, 0.0, true, 1e-6, true},
      {"at dt_min within tolerance", 1e-10, 1.0, 1e-6, 0.0, true, 1.2589254117941672e-6, false},
      // 4^7 = 16384: the largest err/epsilon a step off the floor survives.
      {"at dt_min, just inside the retry limit", 16000e-9, 1.0, 1e-6, 0.0, true, 1e-6, false},
      {"at dt_min, just over the retry limit", 16800e-9, 1.0, 1e-6, 0.0, true, 1e-6, true},
      {"below the encounter timescale: accepted", 1e-3, 1.0, 0.5, 1.0, true, 1.0, true},
      {"a NaN timescale is ignored", 1e-3, 1.0, 2.0, kNaN, false, 0.27789909887462755, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gr15Decision d = gr15_control(cfg, c.err, c.prev, c.dt, c.encounter);
    EXPECT_EQ(d.accept, c.accept);
    // The expected steps are magnitudes, for the backward case too, where dt is -2.
    EXPECT_NEAR(d.dt, c.next, 4e-16 * c.next);  // pow may differ from the reference by an ulp
    EXPECT_EQ(d.keep_ratio, c.err == 0.0);
    // The bound of 1e-300 shows in the rows with zero error, where keep_ratio tells the caller not
    // to store it.
    EXPECT_EQ(d.ratio, std::fmax(c.err / 1e-9, 1e-300));
    EXPECT_EQ(d.over_tolerance_at_floor, c.over_tolerance_at_floor);
  }
}

// A force model that keeps a floor tally has every step the floor let stand
// over tolerance counted into it, with the worst err/epsilon; a step within
// tolerance at the same floor is not counted.
TEST(Gr15StepAdaptive, CountsTheStepsTheFloorLetStand) {
  // The member floor_steps is what gr15_step_adaptive looks for at compile time; the plain
  // PointMass of the other tests goes without the tally.
  struct TalliedPointMass : PointMass {
    FloorStepTally floor_steps;
  };
  // 0.1 au from the Sun the orbital period is ~11.5 days: a 5-day step is far
  // over a 1e-12 tolerance, a 1e-3-day step far inside it.
  const ConicStart o = testing::periapsis_state(0.1, 0.0, kMu);
  const struct {
    const char* name;
    double dt;
    std::uint64_t counted;
  } cases[] = {{"5 days at a 5-day floor", 5.0, 1}, {"1e-3 days at a 1e-3-day floor", 1e-3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TalliedPointMass m;
    Integrator<double> integ = gr15(1e-12, c.dt);
    // Setting the floor to the step itself forbids a shorter retry, so both steps must be accepted
    // whatever their error.
    integ.gr15()->dt_min = c.dt;
    auto out = integ.step_adaptive(start_of(o, 60000.0), m, c.dt, 0.0);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->accepted());
    EXPECT_EQ(m.floor_steps.steps, c.counted);
    if (c.counted > 0) {
      EXPECT_GT(m.floor_steps.worst_ratio, 16384.0);  // past the retry limit 4^7
      // Both numbers are the ratio of the same decision: an accepted step stores it in the record
      // as well as in the tally.
      EXPECT_EQ(m.floor_steps.worst_ratio, integ.gr15()->error_ratio_prev);
    } else {
      EXPECT_EQ(m.floor_steps.worst_ratio, 0.0);
    }
  }
}

TEST(Gr15StepAdaptive, ARejectedStepLeavesTheRecordAsItWas) {
  const ConicStart o = testing::periapsis_state(1.0, 0.1, kMu);
  for (double dt : {100.0, -100.0}) {
    SCOPED_TRACE(dt);
    PointMass m;
    Integrator<double> integ = gr15(1e-9, 1.0);
    IntegrationState<double> s = start_of(o, 60000.0);
    // An accepted step comes first so that the record holds history, residuals and coefficients
    // that a rejection could damage. A fresh record would hide a missing restore.
    auto first = integ.step_adaptive(s, m, std::copysign(1.0, dt), 0.0);
    ASSERT_TRUE(first.ok() && first->accepted());
    s = first->state;
    // A copy and not a reference, since the next call changes the record's state before putting it
    // back.
    const Gr15StepperState<double> before = integ.gr15()->state;
    const double ratio = integ.gr15()->error_ratio_prev;
    const std::uint64_t evaluations = integ.gr15()->evaluations;

    auto out = integ.step_adaptive(s, m, dt, 0.0);
    ASSERT_TRUE(out.ok());
    ASSERT_FALSE(out->accepted());
    EXPECT_EQ(out->state.t, s.t);
    EXPECT_EQ(out->state.position, s.position);
    EXPECT_GT(out->dt_retry, 0.0);
    // A rejection means a factor below 1/4, and the floor of 1e-6 days is too small to raise the
    // retry.
    EXPECT_LT(out->dt_retry, 0.25 * std::fabs(dt));
    const Gr15Integrator<double>& g = *integ.gr15();
    EXPECT_EQ(g.state.b, before.b);
    EXPECT_EQ(g.state.correction, before.correction);
    EXPECT_EQ(g.state.dt_prev, before.dt_prev);
    EXPECT_EQ(g.state.comp_x, before.comp_x);
    EXPECT_EQ(g.state.step_start_comp_v, before.step_start_comp_v);
    EXPECT_EQ(g.state.history->t, before.history->t);
    EXPECT_EQ(g.error_ratio_prev, ratio);
    // The evaluation counter is not part of the restored state: it counts work done, including
    // that of rejected steps.
    EXPECT_GT(g.evaluations, evaluations);
    EXPECT_EQ(g.dt_next, std::copysign(out->dt_retry, dt));

    // The retry predicts from the last accepted step and is accepted.
    auto retry = integ.step_adaptive(s, m, std::copysign(out->dt_retry, dt), 0.0);
    ASSERT_TRUE(retry.ok());
    EXPECT_TRUE(retry->accepted());
  }
}

// --- failures -----------------------------------------------------------------------------

TEST(Gr15Failures, LeaveTheRecordAsItWasButItsCounters) {
  const ConicStart o = testing::periapsis_state(1.0, 0.3, kMu);
  const double t0 = 60000.5;
  struct Case {
    // A plain function pointer is enough, as the answers depend on the arguments alone. Each case
    // receives the point-mass answer and alters it.
    const char* name;
    // What the scripted point mass does at call k of the failing step, at t.
    Scripted::Answer (*change)(std::uint64_t k, double t, double t_end, const Scripted::Answer& a);
    std::string text;
    // 0 means the exact number is not checked, only that the counter did not fall.
    std::uint64_t counted;  // evaluations counted in the failing step
  };
  const Case cases[] = {
      {"failure at a substep",
       [](std::uint64_t k, double, double, const Scripted::Answer& a) {
         Scripted::Answer r = a;
         // Call 10 is node 4 of the second pass. The ten calls before it, 0 to 9, succeeded and
         // are counted; the failing one is not.
         if (k == 10) r.failure = "No SPK segment covers epoch MJD TDB 60001.7";
         return r;
       },
       "Force model error: No SPK segment covers epoch MJD TDB 60001.7", 10},
      {"failure at the end",
       [](std::uint64_t, double t, double t_end, const Scripted::Answer& a) {
         Scripted::Answer r = a;
         if (t == t_end) r.failure = "Translation error: no state of body 399";
         return r;
       },
       "Force model error: Translation error: no state of body 399", 0},
      {"NaN at a substep",
       [](std::uint64_t k, double, double, const Scripted::Answer& a) {
         Scripted::Answer r = a;
         // Call 3 is node 4 of the first pass. The NaN reaches b6 through the divided differences,
         // so the step is reported by its error estimate.
         if (k == 3) r.a[1] = kNaN;
         return r;
       },
       "Force model error: the GR15 step from MJD TDB 60001.5 over 2 days gave a non-finite error estimate", 0},
      {"NaN at the end",
       [](std::uint64_t, double t, double t_end, const Scripted::Answer& a) {
         Scripted::Answer r = a;
         // The substeps and the end position stay finite here, so the last of the three checks
         // names the failure.
         if (t == t_end) r.a[2] = kNaN;
         return r;
       },
       "Force model error: the GR15 step from MJD TDB 60001.5 over 2 days gave a non-finite acceleration at its "
       "end",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointMass point;
    bool failing = false;
    std::uint64_t step_calls = 0;
    double t_end = 0.0;
    Scripted m;
    m.script = [&](std::uint64_t, double t, const V3& r) {
      Scripted::Answer a;
      a.a = point.acceleration<double>(r, {0, 0, 0}, t).value();
      // The first step sees the unaltered point mass, and step_calls begins to count only with the
      // failing step.
      if (!failing) return a;
      return c.change(step_calls++, t, t_end, a);
    };
    Integrator<double> integ = gr15(1e-9, 1.0);
    auto first = integ.step_adaptive(start_of(o, t0), m, 1.0, 0.0);
    ASSERT_TRUE(first.ok() && first->accepted());
    // The whole record is copied, as the ratio and dt_next are compared below along with the
    // stepper state.
    const Gr15Integrator<double> before = *integ.gr15();

    failing = true;
    // The stepper forms its end time by the same addition, so the cases can test t == t_end
    // exactly. The substeps stay short of it, as the last node is below 1.
    t_end = first->state.t + 2.0;
    auto out = integ.step_adaptive(first->state, m, 2.0, 0.0);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), IntegrationError::Kind::ForceModel);
    EXPECT_EQ(out.error().to_string(), c.text);
    const Gr15Integrator<double>& g = *integ.gr15();
    EXPECT_EQ(g.state.b, before.state.b);
    EXPECT_EQ(g.state.correction, before.state.correction);
    EXPECT_EQ(g.state.comp_x, before.state.comp_x);
    EXPECT_EQ(g.state.comp_v, before.state.comp_v);
    EXPECT_EQ(g.state.step_start_comp_x, before.state.step_start_comp_x);
    EXPECT_EQ(g.state.dt_prev, before.state.dt_prev);
    EXPECT_EQ(g.state.history->t, before.state.history->t);
    EXPECT_EQ(g.state.history->position, before.state.history->position);
    EXPECT_EQ(g.error_ratio_prev, before.error_ratio_prev);
    // A failed step gives no proposal either, so the one from the first step must remain.
    EXPECT_EQ(g.dt_next, before.dt_next);
    if (c.counted) {
      EXPECT_EQ(g.evaluations, before.evaluations + c.counted);
    }
    EXPECT_GE(g.evaluations, before.evaluations);
  }
}

TEST(Gr15Failures, AnOverflowingStateIsNamed) {
  Scripted m;
  m.script = [](std::uint64_t, double, const V3&) { return Scripted::Answer{}; };
  Integrator<double> integ = gr15(1e-9, 1.0);
  // 1e308 au/day over 10 days exceeds the largest double, about 1.8e308. With zero acceleration
  // the error estimate is 0 and finite, so the check on position and velocity has to catch it.
  const IntegrationState<double> s{60000.0, {1.0, 0.0, 0.0}, {1e308, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  auto out = integ.step_adaptive(s, m, 10.0, 0.0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(),
            "Force model error: the GR15 step from MJD TDB 60000 over 10 days gave a non-finite position or velocity");
  // The record was fresh, so putting the state back means that there is again no history.
  EXPECT_FALSE(integ.gr15()->state.history);
}

// --- two-body runs ------------------------------------------------------------------------

struct RunResult {
  IntegrationState<double> end;
  double max_energy_drift = 0.0;  // relative
  std::uint64_t steps = 0;
  std::uint64_t evaluations = 0;
};

// Runs one orbit with fresh integrator state and records the largest relative energy error over
// the accepted steps, not just the one at the end. s is advanced in place by step_to, so after the
// loop it holds the final state.
RunResult run_two_body(const ConicStart& o, double t0, double span, double epsilon, double dt_initial) {
  PointMass m;
  Integrator<double> integ = gr15(epsilon, dt_initial);
  IntegrationState<double> s = start_of(o, t0);
  const double e0 = testing::orbital_energy(o.r, o.v, kMu);
  RunResult r;
  auto loop = testing::step_to(integ, s, m, t0 + span, [&](const StepOutcome<double>& out) {
    const double e = testing::orbital_energy(out.state.position, out.state.velocity, kMu);
    r.max_energy_drift = std::fmax(r.max_energy_drift, std::fabs((e - e0) / e0));
  });
  EXPECT_TRUE(loop.ok());
  r.end = s;
  r.steps = loop.ok() ? loop->accepted : 0;
  r.evaluations = integ.gr15()->evaluations;
  return r;
}

TEST(Gr15TwoBody, HundredOrbitsMatchTheClosedForm) {
  struct Case {
    const char* name;
    double q, e, span;  // periapsis au, eccentricity, days
    double tolerance;   // au
  };
  // a = 1 au for the ellipses: the period is 2 pi / sqrt(mu) = 365.2568983 days.
  const double period = 2.0 * std::numbers::pi / std::sqrt(kMu);
  // With a = q/(1 - e) each ellipse has a = 1 au: 0.1/(1 - 0.9) = 1. The hyperbola runs from 150
  // days before periapsis to 250 days after it.
  const Case cases[] = {
      {"e = 0.1", 0.9, 0.1, 100 * period, 1e-10},
      {"e = 0.5", 0.5, 0.5, 100 * period, 1e-10},
      {"e = 0.9", 0.1, 0.9, 100 * period, 1e-9},
      {"hyperbolic pass, e = 1.5", 0.8, 1.5, 400.0, 1e-10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start 150 days before periapsis on the hyperbola, at periapsis on the ellipses.
    ConicStart o = testing::periapsis_state(c.q, c.e, kMu);
    double t0 = 60000.0;
    if (c.e > 1.0) {
      CartesianCoordinates p{Epoch::from_mjd_tdb(t0), o.r[0], o.r[1], o.r[2], o.v[0], o.v[1], o.v[2], Frame::ICRF, Origin::sun()};
      // The closed form moves the start back along the hyperbola, so the integrated arc contains
      // the close passage.
      auto back = propagate_two_body(p, -150.0, kMu);
      ASSERT_TRUE(back.ok());
      o = {{back->x, back->y, back->z}, {back->vx, back->vy, back->vz}};
      // Epoch and state have to move together, or the reference propagation would begin at a
      // different time from the run.
      t0 -= 150.0;
    }
    const RunResult r = run_two_body(o, t0, c.span, 1e-9, 1.0);
    CartesianCoordinates from{Epoch::from_mjd_tdb(t0), o.r[0], o.r[1], o.r[2], o.v[0], o.v[1], o.v[2], Frame::ICRF, Origin::sun()};
    // The reference goes from start to end in a single call, so its error does not build up with
    // the number of orbits.
    auto exact = propagate_two_body(from, c.span, kMu);
    ASSERT_TRUE(exact.ok());
    const double miss = testing::distance(r.end.position, {exact->x, exact->y, exact->z});
    EXPECT_LT(miss, c.tolerance) << r.steps << " steps";
    EXPECT_LT(r.max_energy_drift, 1e-13);
    // The final step must be cut to land on the target epoch itself, with no tolerance.
    EXPECT_EQ(r.end.t, t0 + c.span);
    // The re-expanded prediction leaves the corrector about two passes a
    // step (2 x 7 + 1 evaluations); a prediction that only rescaled the
    // last step's coefficients needed four to five.
    EXPECT_LT(static_cast<double>(r.evaluations) / static_cast<double>(r.steps), 17.0);
  }
}

TEST(Gr15TwoBody, ThereAndBackAgain) {
  const ConicStart o = testing::periapsis_state(0.7, 0.4, kMu);
  PointMass m;
  Integrator<double> integ = gr15(1e-9, 1.0);
  IntegrationState<double> s = start_of(o, 60000.0);
  ASSERT_TRUE(testing::step_to(integ, s, m, 61000.0, [](const auto&) {}).ok());
  // The same integrator turns round, and nothing in this test clears its history between the two
  // runs.
  ASSERT_TRUE(testing::step_to(integ, s, m, 60000.0, [](const auto&) {}).ok());
  EXPECT_EQ(s.t, 60000.0);
  EXPECT_LT(testing::distance(s.position, o.r), 1e-11);  // two 3-orbit runs at 1e-9: ~1e-12 au each way
}

// --- jets ----------------------------------------------------------------------------------

TEST(Gr15Jets, FirstOrderRunTakesTheDoubleStepsAndCarriesTheStatePartials) {
  using J = quennic::Jet1<6>;
  const ConicStart o = testing::periapsis_state(0.5, 0.5, kMu);
  // a = 0.5/(1 - 0.5) = 1 au, so the span is ten periods, about 3652.6 days.
  const double t0 = 60000.0, span = 10 * 2.0 * std::numbers::pi / std::sqrt(kMu);

  PointMass m;
  Integrator<double> plain = gr15(1e-9, 1.0);
  IntegrationState<double> s = start_of(o, t0);
  std::vector<double> steps;
  // The lengths of the accepted steps are recorded, to be compared one by one with those of the
  // jet run.
  ASSERT_TRUE(testing::step_to(plain, s, m, t0 + span, [&](const auto& out) { steps.push_back(out.dt_taken); }).ok());

  Gr15Config cfg;
  cfg.epsilon = 1e-9;
  cfg.dt_initial = 1.0;
  cfg.dt_min = 1e-6;
  Integrator<J> jet{Gr15Integrator<J>(cfg)};
  IntegrationState<J> sj = testing::jet_start<J>(o, t0, m);
  std::vector<double> jet_steps;
  ASSERT_TRUE(
      testing::step_to(jet, sj, m, t0 + span, [&](const auto& out) { jet_steps.push_back(out.dt_taken); }).ok());
  // Errors and stopping tests use only the values of the jets, so both runs must choose identical
  // steps; a single step decided by a derivative would break the equality.
  EXPECT_EQ(jet_steps, steps);
  EXPECT_EQ(jet.gr15()->evaluations, plain.gr15()->evaluations);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(sj.position[k].value(), s.position[k], 1e-15 * std::fabs(s.position[k]));
    EXPECT_NEAR(sj.velocity[k].value(), s.velocity[k], 1e-15 * std::fabs(s.velocity[k]));
  }

  CartesianCoordinatesT<J> from;
  from.t = Epoch::from_mjd_tdb(t0);
  // The second argument is the index of the variable: 0 to 2 for position, 3 to 5 for velocity.
  // Partial j of a result is then its derivative by start component j.
  from.x = J::variable(o.r[0], 0);
  from.y = J::variable(o.r[1], 1);
  from.z = J::variable(o.r[2], 2);
  from.vx = J::variable(o.v[0], 3);
  from.vy = J::variable(o.v[1], 4);
  from.vz = J::variable(o.v[2], 5);
  // The span enters as a constant jet without derivatives, so only the six start components are
  // varied.
  auto exact = propagate_two_body_jet(from, J(span), kMu);
  ASSERT_TRUE(exact.ok());
  const J* want[6] = {&exact->x, &exact->y, &exact->z, &exact->vx, &exact->vy, &exact->vz};
  const J* got[6] = {&sj.position[0], &sj.position[1], &sj.position[2],
                     &sj.velocity[0], &sj.velocity[1], &sj.velocity[2]};
  for (int i = 0; i < 6; ++i) {
    double scale = 0.0;
    // One scale per output component: a partial that is nearly zero is judged against the largest
    // in its row, not against itself.
    for (int j = 0; j < 6; ++j) scale = std::fmax(scale, std::fabs(quennic::gradient(*want[i], j)));
    for (int j = 0; j < 6; ++j) {
      // Relative to the row's largest partial, which grows with the orbits.
      EXPECT_NEAR(quennic::gradient(*got[i], j), quennic::gradient(*want[i], j), 1e-9 * scale) << i << " " << j;
    }
  }
}

TEST(Gr15Jets, SecondOrderValuesFollowTheDoubleRun) {
  using J = quennic::Jet2<6>;
  const ConicStart o = testing::periapsis_state(0.8, 0.2, kMu);
  PointMass m;
  Integrator<double> plain = gr15(1e-9, 1.0);
  IntegrationState<double> s = start_of(o, 60000.0);
  ASSERT_TRUE(testing::step_to(plain, s, m, 60400.0, [](const auto&) {}).ok());
  // The cast copies only the configuration part of the finished run. The jet integrator starts
  // with empty history and with dt_next at dt_initial, as the double one did.
  Integrator<J> jet{Gr15Integrator<J>(static_cast<const Gr15Config&>(*plain.gr15()))};
  IntegrationState<J> sj = testing::jet_start<J>(o, 60000.0, m);
  ASSERT_TRUE(testing::step_to(jet, sj, m, 60400.0, [](const auto&) {}).ok());
  // Equal evaluation counts show that the second-order parts did not change the number of passes
  // or steps.
  EXPECT_EQ(jet.gr15()->evaluations, plain.gr15()->evaluations);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(sj.position[k].value(), s.position[k], 1e-15 * std::fabs(s.position[k]));
}

// --- no allocation ----------------------------------------------------------------------------

TEST(Gr15Allocation, AStepAllocatesNothing) {
  const ConicStart o = testing::periapsis_state(0.9, 0.2, kMu);
  PointMass m;
  Integrator<double> integ = gr15(1e-9, 1.0);
  IntegrationState<double> s = start_of(o, 60000.0);
  auto warm = integ.step_adaptive(s, m, 1.0, 0.0);
  ASSERT_TRUE(warm.ok());
  s = warm->state;
  {
    // The counter lives in its own block, after the warm-up step and before the fixture system is
    // built, which is not part of the claim.
    tarsel::testing::AllocationCounter counter;
    for (int i = 0; i < 5; ++i) {
      // The oversized step makes the undo path run too: saving the state and putting it back must
      // not allocate either.
      auto out = integ.step_adaptive(s, m, 200.0, 0.0);  // rejected
      auto ok = integ.step_adaptive(s, m, 2.0, 0.0);
      if (ok.ok() && ok->accepted()) s = ok->state;
      // Building a dense segment from the record is included in the count.
      auto seg = gr15_segment(*integ.gr15());
      (void)out;
    }
    EXPECT_EQ(counter.count(), 0u);
  }

  // The fixture force model, Basic tier, doubles and first-order jets.
  auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(b.ok());
  auto ctx = PropagationContext::from_system(b->system_share());
  const V3 r{2.1, -1.4, 0.3}, v{0.005, 0.009, 0.001};
  Integrator<double> real = gr15(1e-9, 2.0);
  auto start = evaluate_force_model<double>(Epoch::from_mjd_tdb(53000.3), r, v, ctx);
  ASSERT_TRUE(start.ok());
  IntegrationState<double> rs = start.value();
  using J = quennic::Jet1<6>;
  Gr15Config cfg;
  cfg.dt_initial = 2.0;
  cfg.dt_min = 1e-6;
  Integrator<J> jet{Gr15Integrator<J>(cfg)};
  Vec3<J> rj, vj;
  // Seeded like the closed-form test, so the Jet1<6> carries one derivative for each position and
  // velocity component.
  for (int k = 0; k < 3; ++k) rj[k] = J::variable(r[k], k), vj[k] = J::variable(v[k], 3 + k);
  auto js = evaluate_force_model<J>(Epoch::from_mjd_tdb(53000.3), rj, vj, ctx);
  ASSERT_TRUE(js.ok());
  IntegrationState<J> sj = js.value();
  // Each round has a counter of its own. The first may allocate on first use in the force model;
  // only the second must show zero.
  for (int warmup = 0; warmup < 2; ++warmup) {
    tarsel::testing::AllocationCounter counter;
    for (int i = 0; i < 3; ++i) {
      auto out = real.step_adaptive(rs, ctx, 2.0, 0.0);
      ASSERT_TRUE(out.ok());
      // A rejected step leaves rs where it is, so the next turn tries the same 2 days again.
      if (out->accepted()) rs = out->state;
      auto oj = jet.step_adaptive(sj, ctx, 2.0, 0.0);
      ASSERT_TRUE(oj.ok());
      if (oj->accepted()) sj = oj->state;
    }
    if (warmup == 1) {
      EXPECT_EQ(counter.count(), 0u);
    }
  }
}

}}  // namespace
}  // namespace trelline
