#include "morvek/iod/windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kDeg = 3.141592653589793 / 180.0;

// An arc given observation by observation; positions in the columns are the
// order of the rows.
struct Obs {
  double t;        // days
  double ra_deg;   // degrees
  double dec_deg;  // degrees
};

struct Columns {
  std::vector<double> t, ra, dec;
  explicit Columns(const std::vector<Obs>& rows) {
    for (const Obs& o : rows) {
      t.push_back(o.t);
      ra.push_back(o.ra_deg * kDeg);
      dec.push_back(o.dec_deg * kDeg);
    }
  }
};

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(AngularStep, MeasuresAcrossRightAscensionZero) {
  struct Case {
    const char* name;
    double ra_a, dec_a, ra_b, dec_b, dec_ref;  // degrees
    double expected_deg;
  };
  const Case cases[] = {
      {"either side of RA 0", 359.9, 0.0, 0.1, 0.0, 0.0, 0.2},
      {"either side of RA 0, reversed", 0.1, 0.0, 359.9, 0.0, 0.0, 0.2},
      {"across RA 0 at dec 60", 359.9, 60.0, 0.1, 60.0, 60.0, 0.1},
      {"declination only", 10.0, 5.0, 10.0, -3.0, 0.0, 8.0},
      // A planar 3-4-5 step: the reference declination scales only the RA part.
      {"reference declination scales RA", 0.0, 0.0, 40.0, 30.0, 0.0, 50.0},
      {"half a circle stays half a circle", 0.0, 0.0, 180.0, 0.0, 0.0, 180.0},
  };
  for (const Case& c : cases) {
    const double step = angular_step(c.ra_a * kDeg, c.dec_a * kDeg, c.ra_b * kDeg, c.dec_b * kDeg, c.dec_ref * kDeg);
    // Degree-radian conversions of the inputs round at the 1e-16 level.
    EXPECT_NEAR(step / kDeg, c.expected_deg, 1e-12) << c.name;
  }
}

TEST(TrackletMotionMetric, Table) {
  struct Case {
    const char* name;
    std::vector<Obs> rows;
    double expected;
  };
  const Case cases[] = {
      {"one observation", {{5.0, 10.0, 0.0}}, 0.0},
      // No rate: the score is n * span with the denominator 1.
      {"one epoch to within 1e-10 day",
       {{5.0, 10.0, 0.0}, {5.0 + 4e-11, 11.0, 0.0}, {5.0 + 8e-11, 12.0, 0.0}},
       3.0 * ((5.0 + 8e-11) - 5.0)},
      // Rates 1, 2, 3, 4 deg/day: the upper middle element 3.
      {"four rates", {{0, 0, 0}, {1, 1, 0}, {2, 3, 0}, {3, 6, 0}, {4, 10, 0}}, 5.0 * 4.0 / (1.0 + 3.0)},
      {"four rates out of order", {{0, 0, 0}, {1, 4, 0}, {2, 5, 0}, {3, 8, 0}, {4, 10, 0}}, 5.0 * 4.0 / (1.0 + 3.0)},
      {"three rates", {{0, 0, 0}, {1, 1, 0}, {2, 3, 0}, {3, 6, 0}}, 4.0 * 3.0 / (1.0 + 2.0)},
      // Pair (1, 2) is skipped and the walk goes on with (2, 3): rates 1 and
      // 1, not 1 and 5 as the pair (1, 3) would give.
      // The second rate is 1 degree over 1 - 5e-11 day, the upper of the two.
      {"duplicated epoch",
       {{0, 0, 0}, {1, 1, 0}, {1 + 5e-11, 5, 0}, {2, 6, 0}},
       4.0 * 2.0 / (1.0 + 1.0 / (2.0 - (1.0 + 5e-11)))},
      {"across RA 0", {{0, 359.9, 0}, {1, 0.1, 0}}, 2.0 * 1.0 / (1.0 + 0.2)},
      // The earlier observation's declination (0) scales the RA difference:
      // the 3-4-5 step of 50 degrees, not the 45.8 that cos 30 would give.
      {"earlier declination", {{0, 0, 0}, {1, 40, 30}}, 2.0 * 1.0 / (1.0 + 50.0)},
  };
  for (const Case& c : cases) {
    const Columns col(c.rows);
    const auto idx = iota(c.rows.size());
    // Rates come out of degree-radian round trips at the 1e-15 level.
    EXPECT_NEAR(tracklet_motion_metric(col.t, col.dec, col.ra, idx), c.expected, 1e-12 * std::fabs(c.expected))
        << c.name;
  }
}

TEST(TrackletMotionMetric, FollowsTheIndexListNotTheColumns) {
  // Columns hold a fast interloper at position 1; the tracklet is 0, 2, 3.
  const Columns col({{0, 0, 0}, {0.5, 90, 0}, {1, 2, 0}, {2, 4, 0}});
  const std::vector<std::size_t> idx{0, 2, 3};
  // Rates 2 and 2 deg/day over a two-day span; rounding as above.
  EXPECT_NEAR(tracklet_motion_metric(col.t, col.dec, col.ra, idx), 3.0 * 2.0 / 3.0, 1e-12);
}

TEST(TrackletMotionMetric, ContractViolationsAreFatal) {
  const Columns col({{0, 0, 0}, {1, 1, 0}});
  EXPECT_THROW(tracklet_motion_metric(col.t, col.dec, col.ra, std::vector<std::size_t>{}), trelline::FatalError);
  EXPECT_THROW(tracklet_motion_metric(col.t, col.dec, col.ra, std::vector<std::size_t>{0, 2}), trelline::FatalError);
}

TEST(DensestWindowWithinSpan, Table) {
  struct Case {
    const char* name;
    std::vector<double> t;
    double limit;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"equally long windows: the earliest", {0, 1, 2, 10, 11, 12}, 2.0, {0, 1, 2}},
      {"whole arc fits", {0, 1, 2, 10, 11, 12}, 20.0, {0, 1, 2, 3, 4, 5}},
      {"limit equal to the arc", {0, 1, 2, 10, 11, 12}, 12.0, {0, 1, 2, 3, 4, 5}},
      {"zero limit, distinct epochs", {0, 1, 2, 10, 11, 12}, 0.0, {0}},
      {"the later window is longer", {0, 1, 10, 11, 12}, 2.0, {2, 3, 4}},
      {"a span equal to the limit is inside", {0, 1.5, 3.0, 7.0}, 1.5, {0, 1}},
      {"zero limit, shared epochs", {0, 1, 1, 1, 2}, 0.0, {1, 2, 3}},
      {"negative limit", {0, 1, 2}, -1.0, {}},
      {"empty list", {}, 5.0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(densest_window_within_span(iota(c.t.size()), c.t, c.limit), c.expected) << c.name;
  }
}

TEST(DensestWindowWithinSpan, ReturnsEntriesOfTheList) {
  // The list addresses columns out of step with itself; the result holds the
  // list's entries, not their positions in it.
  const std::vector<double> t{10, 99, 11, 99, 12, 0, 1};
  const std::vector<std::size_t> idx{5, 6, 0, 2, 4};  // epochs 0, 1, 10, 11, 12
  EXPECT_EQ(densest_window_within_span(idx, t, 2.0), (std::vector<std::size_t>{0, 2, 4}));
  const std::vector<std::size_t> whole = densest_window_within_span(idx, t, 12.0);
  EXPECT_EQ(whole, idx);
}

TEST(SlowMotionSubset, Table) {
  struct Case {
    const char* name;
    std::vector<Obs> rows;
    std::optional<std::vector<std::size_t>> expected;
  };
  const Case cases[] = {
      {"two slow observations", {{0, 0, 0}, {1, 1, 0}}, std::nullopt},
      {"two fast observations", {{0, 0, 0}, {1, 90, 0}}, std::nullopt},
      {"only two of five slow", {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 40, 0}, {4, 80, 0}}, std::nullopt},
      // The last observation is measured against the one before it: a fast
      // final pair drops both of its members.
      {"fast final pair",
       {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 30, 0}},
       std::vector<std::size_t>{0, 1, 2}},
      // Near-simultaneous neighbours count as motionless, however far apart.
      {"simultaneous neighbours", {{0, 0, 0}, {0, 90, 0}, {1, 91, 0}}, std::vector<std::size_t>{0, 1, 2}},
      // Own declination 89 scales a 170-degree RA difference to a 6.3 deg/day
      // rate; the neighbour's 88 would give 12.0 deg/day and drop the first.
      {"own declination",
       {{0, 0, 89}, {0.5, 170, 88}, {1.5, 170, 88}},
       std::vector<std::size_t>{0, 1, 2}},
      {"across RA 0", {{0, 359, 0}, {1, 1, 0}, {2, 3, 0}}, std::vector<std::size_t>{0, 1, 2}},
  };
  for (const Case& c : cases) {
    const Columns col(c.rows);
    EXPECT_EQ(slow_motion_subset(col.ra, col.dec, col.t, iota(c.rows.size())), c.expected) << c.name;
  }
}

TEST(SlowMotionSubset, ExactlyTenDegreesPerDayIsSlow) {
  // Steps of exactly the bound in radians (doubling and the difference of a
  // double and its double are exact), so the inclusive comparison is tested
  // at equality.
  const double step = 0.17453292519943295;
  const std::vector<double> ra{0.0, step, 2.0 * step};
  const std::vector<double> dec{0.0, 0.0, 0.0};
  const std::vector<double> t{0.0, 1.0, 2.0};
  EXPECT_EQ(slow_motion_subset(ra, dec, t, iota(3)), (std::vector<std::size_t>{0, 1, 2}));
  // Any faster and every observation is dropped.
  const std::vector<double> t_fast{0.0, 0.999, 1.998};
  EXPECT_EQ(slow_motion_subset(ra, dec, t_fast, iota(3)), std::nullopt);
}

TEST(SlowMotionSubset, RepeatedEntryIsMotionless) {
  // The same position twice in the list compares an observation with itself.
  const Columns col({{0, 0, 0}, {1, 50, 0}});
  const std::vector<std::size_t> idx{0, 0, 0};
  EXPECT_EQ(slow_motion_subset(col.ra, col.dec, col.t, idx), (std::vector<std::size_t>{0, 0, 0}));
}

}}  // namespace
}  // namespace morvek
