// Thrust records: the order and texts of validation failures, the epochs that
// integrators must not step across, and the switching window itself, checked
// against closed forms of the tanh window (its tails and its integral).
#include "trelline/integrators/system/thrust.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

ThrustArc arc(double start, double end, double sharpness, double thrust_n = 0.1) {
  ThrustArc a;
  a.start_mjd_tdb = start;
  a.end_mjd_tdb = end;
  a.sharpness = sharpness;
  a.thrust_n = thrust_n;
  a.mass_kg = 1000.0;
  return a;
}

// Three well-formed, disjoint arcs.
std::vector<ThrustArc> three_arcs() {
  return {arc(60000.0, 60010.0, 10.0), arc(60020.0, 60030.5, 2.0), arc(60040.0, 60041.0, 100.0)};
}

ThrustParams params(std::vector<ThrustArc> arcs, std::size_t corrections, std::size_t covariances) {
  ThrustParams p;
  p.arcs = std::move(arcs);
  for (std::size_t k = 0; k < corrections; ++k) p.dv_corrections.push_back(Vector3{1e-8 * k, 0.0, 2e-9});
  for (std::size_t k = 0; k < covariances; ++k) {
    p.correction_covariances.push_back(Matrix3{{{1e-20, 0, 0}, {0, 1e-20, 0}, {0, 0, 1e-20}}});
  }
  return p;
}

// --- expected failure texts, numbers as they must print -----------------------------

std::string covariance_count(const std::string& covs, const std::string& corrections) {
  return "correction_covariances.len() = " + covs + " but dv_corrections.len() = " + corrections +
         " — each solved correction needs exactly one 3×3 covariance";
}
std::string excess_corrections(const std::string& corrections, const std::string& arcs) {
  return "dv_corrections.len() = " + corrections + " exceeds arcs.len() = " + arcs +
         " — excess corrections have no burn window and would be silently ignored";
}
std::string empty_span(const std::string& i, const std::string& start, const std::string& end) {
  return "arcs[" + i + "] spans no time: start_mjd_tdb = " + start + ", end_mjd_tdb = " + end +
         " — sigma is identically zero on a collapsed or reversed window, so the arc would apply no force and "
         "contribute no Δv sensitivity while still claiming a solved-for column";
}
std::string bad_sharpness(const std::string& i, const std::string& k) {
  return "arcs[" + i + "].sharpness = " + k +
         " — the tanh switching sharpness must be finite and strictly positive (units of 1/days; the transition "
         "occupies roughly 4/k days)";
}
std::string too_sharp(const std::string& i, const std::string& k) {
  return "arcs[" + i + "].sharpness = " + k +
         " exceeds the maximum 4e9 — the switching transition would be narrower than the shortest step an "
         "integrator can be asked to take, so the arc cannot be resolved at any tolerance";
}

TEST(ThrustValidate, FirstFailureInOrder) {
  struct Case {
    const char* name;
    ThrustParams p;
    std::optional<std::string> want;
  };
  auto with_arc = [](std::size_t i, ThrustArc a) {
    auto arcs = three_arcs();
    arcs[i] = a;
    return arcs;
  };
  std::vector<ThrustArc> twelve(12, arc(60000.0, 60001.0, 5.0));
  twelve[11].sharpness = -1.0;

  const Case cases[] = {
      {"nothing at all", params({}, 0, 0), std::nullopt},
      {"arcs only", params(three_arcs(), 0, 0), std::nullopt},
      {"corrections without covariances", params(three_arcs(), 3, 0), std::nullopt},
      {"one covariance per correction", params(three_arcs(), 3, 3), std::nullopt},
      {"fewer corrections than arcs", params(three_arcs(), 1, 1), std::nullopt},
      {"too few covariances", params(three_arcs(), 3, 2), covariance_count("2", "3")},
      {"too many covariances", params(three_arcs(), 2, 3), covariance_count("3", "2")},
      {"covariance count before excess corrections", params(three_arcs(), 5, 2), covariance_count("2", "5")},
      {"covariances without corrections", params(three_arcs(), 0, 1), covariance_count("1", "0")},
      {"excess corrections", params(three_arcs(), 4, 0), excess_corrections("4", "3")},
      {"excess corrections, covariances matching", params(three_arcs(), 4, 4), excess_corrections("4", "3")},
      {"corrections with no arcs", params({}, 1, 1), excess_corrections("1", "0")},
      {"excess corrections before a bad arc", params(with_arc(0, arc(60000.0, 60000.0, kNaN)), 4, 0),
       excess_corrections("4", "3")},
      {"collapsed window", params(with_arc(0, arc(60000.5, 60000.5, 10.0)), 0, 0),
       empty_span("0", "60000.5", "60000.5")},
      {"reversed window", params(with_arc(2, arc(60010.0, 60000.0, 10.0)), 0, 0),
       empty_span("2", "60010", "60000")},
      {"NaN start", params(with_arc(1, arc(kNaN, 60000.0, 10.0)), 0, 0), empty_span("1", "NaN", "60000")},
      {"NaN end", params(with_arc(1, arc(60000.0, kNaN, 10.0)), 0, 0), empty_span("1", "60000", "NaN")},
      {"NaN start and end", params(with_arc(1, arc(kNaN, kNaN, 10.0)), 0, 0), empty_span("1", "NaN", "NaN")},
      {"span checked before sharpness", params(with_arc(1, arc(60001.0, 60000.0, kNaN)), 0, 0),
       empty_span("1", "60001", "60000")},
      {"zero sharpness", params(with_arc(0, arc(60000.0, 60001.0, 0.0)), 0, 0), bad_sharpness("0", "0")},
      {"negative zero sharpness", params(with_arc(0, arc(60000.0, 60001.0, -0.0)), 0, 0), bad_sharpness("0", "-0")},
      {"negative sharpness", params(with_arc(0, arc(60000.0, 60001.0, -2.5)), 0, 0), bad_sharpness("0", "-2.5")},
      {"infinite sharpness", params(with_arc(0, arc(60000.0, 60001.0, kInf)), 0, 0), bad_sharpness("0", "inf")},
      {"negative infinite sharpness", params(with_arc(0, arc(60000.0, 60001.0, -kInf)), 0, 0),
       bad_sharpness("0", "-inf")},
      {"NaN sharpness", params(with_arc(0, arc(60000.0, 60001.0, kNaN)), 0, 0), bad_sharpness("0", "NaN")},
      {"sharpness at the maximum", params(with_arc(0, arc(60000.0, 60001.0, 4e9)), 0, 0), std::nullopt},
      {"gentle sharpness", params(with_arc(0, arc(60000.0, 60001.0, 1e-6)), 0, 0), std::nullopt},
      {"sharpness above the maximum", params(with_arc(0, arc(60000.0, 60001.0, 4.000001e9)), 0, 0),
       too_sharp("0", "4000001000")},
      {"huge sharpness", params(with_arc(0, arc(60000.0, 60001.0, 1e300)), 0, 0),
       too_sharp("0", std::string("1").append(300, '0'))},
      {"earlier arc's sharpness before later arc's span",
       [] {
         auto arcs = three_arcs();
         arcs[1].sharpness = 0.0;
         arcs[2] = arc(60050.0, 60040.0, 1.0);
         return params(arcs, 0, 0);
       }(),
       bad_sharpness("1", "0")},
      {"two-digit arc index", params(twelve, 0, 0), bad_sharpness("11", "-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.validate(), c.want);
  }
}

// --- switching boundaries -----------------------------------------------------------

// Where the window falls to 1e-15: (ln 1e15) / (2k) days outside each edge.
double widening(double k) { return std::log(1e15) / (2.0 * k); }

// The window from exponentials, free of the cancellation of tanh near +-1:
// with tanh x = -1 + 2 / (1 + e^-2x) before the middle of the window and
// tanh x = 1 - 2 / (1 + e^2x) after it.
double window_tail(double t, double start, double end, double k) {
  const double a = k * (t - start), b = k * (t - end);
  if (t <= 0.5 * (start + end)) return 1.0 / (1.0 + std::exp(-2.0 * a)) - 1.0 / (1.0 + std::exp(-2.0 * b));
  return 1.0 / (1.0 + std::exp(2.0 * b)) - 1.0 / (1.0 + std::exp(2.0 * a));
}

TEST(ThrustBoundaries, ActiveArcsGiveWidenedEdgesInArcOrder) {
  ThrustParams p;
  p.arcs = {
      arc(60000.0, 60010.0, 10.0, 0.0),       // no thrust, but a correction: active
      arc(60020.0, 60030.0, 0.5, 0.2),        // thrust and a correction
      arc(60040.0, 60050.0, 3.0, 0.0),        // neither: no boundaries
      arc(60060.0, 60060.25, 4e9, 0.05),      // thrust only, the sharpest allowed switching
      arc(60070.0, 60080.0, 1.0, -0.0),       // negative zero is no thrust
      arc(60090.0, 60095.0, 1000.0, 1e-12),   // any non-zero thrust counts,
      arc(60100.0, 60101.0, 20.0, -0.3),      // whatever its sign
  };
  p.dv_corrections = {Vector3{1e-8, 0, 0}, Vector3{0, 1e-8, 0}};
  const std::size_t active[] = {0, 1, 3, 5, 6};

  const std::vector<double> got = p.switching_boundaries();
  ASSERT_EQ(got.size(), 2 * std::size(active));
  for (std::size_t n = 0; n < std::size(active); ++n) {
    const ThrustArc& a = p.arcs[active[n]];
    SCOPED_TRACE(active[n]);
    const double w = widening(a.sharpness);
    // The constant ln 1e15 may sit an ulp from std::log's; the sum rounds to
    // the ulp of an MJD near 60000.
    const double tol = 4 * kEps * w + 2 * kEps * a.end_mjd_tdb;
    EXPECT_NEAR(got[2 * n], a.start_mjd_tdb - w, tol);
    EXPECT_NEAR(got[2 * n + 1], a.end_mjd_tdb + w, tol);
  }
  EXPECT_NEAR(got[0], 60000.0 - 1.7269388197455342, 1e-11);  // 34.538776.../20, ulp of 6e4 is 7e-12

  ThrustParams idle;
  idle.arcs = {arc(60000.0, 60010.0, 10.0, 0.0), arc(60020.0, 60030.0, 2.0, 0.0)};
  EXPECT_TRUE(idle.switching_boundaries().empty());
  EXPECT_TRUE(ThrustParams{}.switching_boundaries().empty());
}

TEST(ThrustBoundaries, WindowIsAboutOneFemtoAtTheWidenedEdges) {
  struct Case {
    double start, end, k;
  };
  const Case cases[] = {
      {0.0, 50.0, 2.0},                // exact arithmetic near zero
      {60000.0, 60010.0, 10.0},        // a typical burn
      {60000.0, 60100.0, 0.5},         // a gentle switch, w about 35 days
      {60000.0, 60000.001, 4e9},       // the sharpest allowed switch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    ThrustParams p;
    p.arcs = {arc(c.start, c.end, c.k)};
    const auto edges = p.switching_boundaries();
    ASSERT_EQ(edges.size(), 2u);
    const double w = widening(c.k);
    // The edge epoch is rounded to an ulp of t, and sigma ~ e^{-2k|t - edge|}
    // moves by the factor e^{2k ulp}; e^{-2kL} is the far edge's share.
    const double rel = 2.0 * c.k * kEps * std::abs(c.end) + 1e-9;
    for (double t : edges) {
      SCOPED_TRACE(t);
      EXPECT_NEAR(window_tail(t, c.start, c.end, c.k), 1e-15, 1e-15 * rel);
      // The tanh form loses the tail to cancellation near +-1: each tanh is
      // within about an ulp of 1 (1.1e-16), and the half difference of two
      // carries that much again.
      EXPECT_NEAR(p.arcs[0].window(t), 1e-15, 2.5e-16);
    }
    // The edges bracket the cutoff: a little further out the window is
    // smaller still, a little further in it is clearly larger.
    EXPECT_LT(window_tail(edges[0] - 0.05 * w, c.start, c.end, c.k), 0.5e-15);
    EXPECT_GT(window_tail(edges[0] + 0.05 * w, c.start, c.end, c.k), 2e-15);
    EXPECT_LT(window_tail(edges[1] + 0.05 * w, c.start, c.end, c.k), 0.5e-15);
    EXPECT_GT(window_tail(edges[1] - 0.05 * w, c.start, c.end, c.k), 2e-15);
  }
}

TEST(ThrustBoundaries, ShortWindowStaysBelowCutoffOutsideItsEdges) {
  // kL = 0.5: the two transitions overlap and the peak is well below one, but
  // outside the widened edges the window is still under the cutoff.
  const double start = 100.0, end = 100.05, k = 10.0;
  ThrustParams p;
  p.arcs = {arc(start, end, k)};
  const auto edges = p.switching_boundaries();
  ASSERT_EQ(edges.size(), 2u);
  for (double t : {edges[0], edges[1], edges[0] - 1.0, edges[1] + 1.0}) {
    EXPECT_LE(window_tail(t, start, end, k), kThrustWindowCutoff * (1 + 1e-12)) << t;
  }
  EXPECT_LT(p.arcs[0].window(0.5 * (start + end)), 0.25);  // tanh(0.25) ~ 0.245
}

// --- the window ---------------------------------------------------------------------

TEST(ThrustWindow, ShapeOfALongWindow) {
  // kL = 1000: mid-window tanh(500) and edge values tanh(1000)/2 are 1 and 0.5
  // to the last bit.
  const ThrustArc a = arc(60000.0, 60100.0, 10.0);
  EXPECT_EQ(a.window(60050.0), 1.0);
  EXPECT_EQ(a.window(60000.0), 0.5);
  EXPECT_EQ(a.window(60100.0), 0.5);
  // Two sharpness-lengths inside an edge the window is 1/(1 + e^-4); the
  // transition spans about 4/k days. The epoch rounds to 7e-12 d, moving the
  // value by at most k times that.
  const double logistic4 = 1.0 / (1.0 + std::exp(-4.0));
  EXPECT_NEAR(a.window(60000.0 + 0.2), logistic4, 1e-10);
  EXPECT_NEAR(a.window(60000.0 - 0.2), 1.0 - logistic4, 1e-10);
  EXPECT_NEAR(a.window(60100.0 - 0.2), logistic4, 1e-10);
  EXPECT_NEAR(a.window(60100.0 + 0.2), 1.0 - logistic4, 1e-10);
  // Far outside, nothing.
  EXPECT_EQ(a.window(59990.0), 0.0);
  EXPECT_EQ(a.window(60110.0), 0.0);
}

TEST(ThrustWindow, IntegralEqualsWindowLength) {
  // The integral of (tanh k(t-s) - tanh k(t-e)) / 2 over the real line is
  // exactly e - s, overlapping transitions or not. Composite Simpson over
  // [s - 25/k, e + 25/k] (tails beyond: e^-50 / 2k).
  struct Case {
    double start, end, k;
  };
  const Case cases[] = {
      {60000.0, 60005.0, 2.0},
      {60000.0, 60030.0, 0.5},
      {0.0, 1.0, 50.0},
      {60000.0, 60000.1, 2.0},  // shorter than its own transitions
      {-3.0, 4.5, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end - c.start);
    const ThrustArc a = arc(c.start, c.end, c.k);
    const double lo = c.start - 25.0 / c.k, hi = c.end + 25.0 / c.k;
    const int n = 2 * static_cast<int>(std::ceil((hi - lo) * c.k / 0.02 / 2.0));  // h k <= 0.02
    const double h = (hi - lo) / n;
    double sum = a.window(lo) + a.window(hi);
    for (int i = 1; i < n; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * a.window(lo + i * h);
    const double integral = sum * h / 3.0;
    // Simpson's bound (hi - lo) h^4 max|f''''| / 180 with |f''''| <= 4.09 k^4
    // (the peak of |tanh''''|), doubled; plus summation rounding over n terms.
    const double bound = 2.0 * (hi - lo) * std::pow(h, 4) * 4.09 * std::pow(c.k, 4) / 180.0 + n * kEps * h * 4.0;
    EXPECT_NEAR(integral, c.end - c.start, bound);
  }
}

TEST(ThrustIncrements, EachSolvedGroupAddsItsTripleToTheCorrectionItNames) {
  ThrustParams p;
  p.arcs = {arc(60000.0, 60001.0, 100.0), arc(60010.0, 60011.0, 100.0), arc(60020.0, 60021.0, 100.0)};
  p.dv_corrections = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}};
  p.correction_covariances = {Matrix3{}, Matrix3{}, Matrix3{}};
  // Powers of two keep every sum exact.
  const std::array<double, 9> inc = {0.5, 0.25, 0.125, 16.0, 32.0, 64.0, 1024.0, 2048.0, 4096.0};
  struct Case {
    std::vector<std::size_t> groups;
    std::vector<Vector3> want;
  };
  const Case cases[] = {
      // No solved group: the copy is unchanged.
      {{}, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}}},
      // Leading groups 0 and 1: the first six increments, correction 2 untouched.
      {{0, 1}, {{1.5, 2.25, 3.125}, {20.0, 37.0, 70.0}, {7.0, 8.0, 9.0}}},
      {{0, 1, 2}, {{1.5, 2.25, 3.125}, {20.0, 37.0, 70.0}, {1031.0, 2056.0, 4105.0}}},
      // Group 1 alone: the first triple goes to correction 1, not 0.
      {{1}, {{1.0, 2.0, 3.0}, {4.5, 5.25, 6.125}, {7.0, 8.0, 9.0}}},
      // Groups 0 and 2: the second triple goes to correction 2.
      {{0, 2}, {{1.5, 2.25, 3.125}, {4.0, 5.0, 6.0}, {23.0, 40.0, 73.0}}},
      // A correction the record does not declare is left alone.
      {{5}, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}}},
  };
  for (const auto& c : cases) {
    const ThrustParams got = p.with_dv_increments(inc, c.groups);
    EXPECT_EQ(got.dv_corrections, c.want) << "groups " << c.groups.size();
    EXPECT_EQ(got.arcs, p.arcs);
    EXPECT_EQ(got.correction_covariances, p.correction_covariances);
  }
  EXPECT_EQ(p.dv_corrections[0], (Vector3{1.0, 2.0, 3.0})) << "the original is not changed";
}

TEST(ThrustIncrements, MoreThanThreeSolvedGroupsIsAViolatedContract) {
  ThrustParams p;
  const std::vector<std::size_t> groups = {0, 1, 2, 3};
  EXPECT_THROW((void)p.with_dv_increments({}, groups), FatalError);
}

}}  // namespace
}  // namespace trelline
