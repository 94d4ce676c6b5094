#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quennic/grids.hpp"

namespace { namespace TARSEL_UNITY_ID {

using quennic::grid_interpolate;

struct GridCase {
  const char* name;
  double t;
  double expected;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name << " t=" << c.t; }

// x = (0, 1, 2), y = (10, 20, 40): constant outside, linear inside.
const GridCase kThreePointCases[] = {
    {"below_grid", -1.0, 10.0},  {"first_point", 0.0, 10.0},   {"first_interval", 0.25, 12.5},
    {"inner_point", 1.0, 20.0},  {"second_interval", 1.5, 30.0}, {"last_point", 2.0, 40.0},
    {"above_grid", 7.0, 40.0},   {"far_below", -1e300, 10.0},  {"far_above", 1e300, 40.0},
};

class ThreePointGridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(ThreePointGridTest, InterpolatesAndHoldsEnds) {
  const std::vector<double> x = {0.0, 1.0, 2.0};
  const std::vector<double> y = {10.0, 20.0, 40.0};
  // Every case is exact in binary: u is a multiple of 1/4.
  EXPECT_EQ(grid_interpolate(x, y, GetParam().t), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreePointGridTest, ::testing::ValuesIn(kThreePointCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GridInterpolate, SinglePointGridIsConstant) {
  const std::vector<double> x = {3.0};
  const std::vector<double> y = {-7.5};
  for (double t : {-1e10, 2.0, 3.0, 4.0, 1e10}) EXPECT_EQ(grid_interpolate(x, y, t), -7.5) << t;
}

TEST(GridInterpolate, MissingValuesThrow) {
  const std::vector<double> x = {0.0, 1.0, 2.0};
  const std::vector<double> short_y = {10.0, 20.0};
  EXPECT_THROW(grid_interpolate(x, short_y, 0.5), std::out_of_range);
  // Even where the missing value would not be used.
  EXPECT_THROW(grid_interpolate(x, short_y, -1.0), std::out_of_range);
  EXPECT_THROW(grid_interpolate({}, {}, 0.0), std::out_of_range);
  // Extra values beyond the grid are ignored.
  const std::vector<double> long_y = {10.0, 20.0, 40.0, 1e9};
  EXPECT_EQ(grid_interpolate(x, long_y, 1.5), 30.0);
  EXPECT_EQ(grid_interpolate(x, long_y, 5.0), 40.0);
}

// A repeated abscissa is a step: no 0/0, and at the repeated point the value
// belongs to the interval that starts there (the last of the copies).
TEST(GridInterpolate, RepeatedPointIsAStep) {
  const std::vector<double> x = {0.0, 1.0, 1.0, 2.0};
  const std::vector<double> y = {0.0, 10.0, 20.0, 30.0};
  EXPECT_EQ(grid_interpolate(x, y, 0.5), 5.0);
  EXPECT_EQ(grid_interpolate(x, y, 1.0), 20.0);
  EXPECT_EQ(grid_interpolate(x, y, 1.5), 25.0);
  EXPECT_NEAR(grid_interpolate(x, y, std::nextafter(1.0, 0.0)), 10.0, 1e-14);

  // Repeated end points: the end values are held.
  const std::vector<double> xe = {0.0, 0.0, 1.0, 1.0};
  const std::vector<double> ye = {1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(grid_interpolate(xe, ye, 0.0), 1.0);
  EXPECT_EQ(grid_interpolate(xe, ye, 0.5), 2.5);
  EXPECT_EQ(grid_interpolate(xe, ye, 1.0), 4.0);
  for (double t : {-1.0, 0.0, 0.25, 1.0, 2.0}) {
    EXPECT_TRUE(std::isfinite(grid_interpolate(xe, ye, t))) << t;
  }
}

// Against a linear scan on irregular grids of every length up to 40, so the
// binary search is exercised at all sizes and at and between the points.
TEST(GridInterpolate, MatchesLinearScanOnRandomGrids) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> gap(0.01, 2.0);
  std::uniform_real_distribution<double> val(-100.0, 100.0);
  std::uniform_real_distribution<double> frac(0.0, 1.0);
  for (std::size_t m = 2; m <= 40; ++m) {
    std::vector<double> x(m);
    std::vector<double> y(m);
    x[0] = -5.0;
    for (std::size_t i = 1; i < m; ++i) x[i] = x[i - 1] + gap(rng);
    for (double& v : y) v = val(rng);
    auto reference = [&](double t) {
      std::size_t i = 0;
      while (i + 2 < m && t >= x[i + 1]) ++i;
      const double u = std::clamp((t - x[i]) / (x[i + 1] - x[i]), 0.0, 1.0);
      return (1.0 - u) * y[i] + u * y[i + 1];
    };
    for (std::size_t i = 0; i < m; ++i) {
      EXPECT_EQ(grid_interpolate(x, y, x[i]), y[i]) << "m=" << m << " at point " << i;
    }
    for (int k = 0; k < 50; ++k) {
      const double t = x[0] - 1.0 + frac(rng) * (x[m - 1] - x[0] + 2.0);
      // Same formula on the same interval: only the interval choice can differ.
      EXPECT_NEAR(grid_interpolate(x, y, t), reference(t), 1e-12) << "m=" << m << " t=" << t;
    }
  }
}

}}  // namespace
