#include "morvek/attributable.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using Vec3 = std::array<double, 3>;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Arc {
  std::vector<double> ra, dec, t;
  std::vector<Vec3> pos, vel;
};

// Observer states that differ per observation, so a wrong interpolation
// index shows.
Arc arc_of(std::vector<double> ra, std::vector<double> dec, std::vector<double> t) {
  Arc a{std::move(ra), std::move(dec), std::move(t), {}, {}};
  for (std::size_t i = 0; i < a.t.size(); ++i) {
    const double k = static_cast<double>(i);
    a.pos.push_back({1.0 + 0.01 * k, -0.5 + 0.02 * k, 0.1 * k});
    a.vel.push_back({0.017 - 0.001 * k, 0.002 * k, -0.003 * k});
  }
  return a;
}

std::optional<Attributable> fit(const Arc& a) { return Attributable::fit(a.ra, a.dec, a.t, a.pos, a.vel); }

// Two observations: both lines pass through both points, and the rates are
// the finite differences (RA's after the division by cos of the mean Dec).
TEST(Attributable, TwoObservationsGiveExactLines) {
  const Arc a = arc_of({1.0, 1.02}, {0.3, 0.31}, {60000.0, 60000.5});
  const auto att = fit(a);
  ASSERT_TRUE(att);
  // Rounding of sums and of the 2x2 elimination on values of order 1.
  const double tol = 1e-13;
  EXPECT_NEAR(att->ra_rate, 0.02 / 0.5, tol);
  EXPECT_NEAR(att->dec_rate, 0.01 / 0.5, tol);
  for (std::size_t i = 0; i < 2; ++i) {
    const double dt = a.t[i] - att->epoch.mjd;
    EXPECT_NEAR(att->ra + att->ra_rate * dt, a.ra[i], tol) << i;
    EXPECT_NEAR(att->dec + att->dec_rate * dt, a.dec[i], tol) << i;
  }
  EXPECT_EQ(att->epoch.mjd, 60000.25);
  EXPECT_EQ(att->epoch.scale, trelline::TimeScale::TDB);
  EXPECT_EQ(att->n_observations, 2u);
  EXPECT_EQ(att->arc_days, 0.5);
}

// RA crossing 0 is unwrapped against the previous unwrapped value and the
// fitted RA comes back in [0, 2 pi).
TEST(Attributable, UnwrapsRightAscensionAcrossZero) {
  struct Case {
    std::vector<double> ra;
    std::vector<double> unwrapped;  // what the lines are fitted to
  };
  const Case cases[] = {
      {{6.27, 0.01}, {6.27, kTwoPi + 0.01}},
      // The fitted midpoint lies beyond 2 pi and is reduced.
      {{6.28, 0.01, 0.03}, {6.28, kTwoPi + 0.01, kTwoPi + 0.03}},
      // Backwards across 0.
      {{0.02, 6.28, 6.26}, {0.02, 6.28 - kTwoPi, 6.26 - kTwoPi}},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.ra.size();
    std::vector<double> t, dec;
    for (std::size_t i = 0; i < n; ++i) {
      t.push_back(60000.0 + 0.25 * static_cast<double>(i));
      dec.push_back(0.1);
    }
    const auto att = fit(arc_of(c.ra, dec, t));
    ASSERT_TRUE(att);
    EXPECT_GE(att->ra, 0.0);
    EXPECT_LT(att->ra, kTwoPi);
    // Least-squares line through the unwrapped values, by Eigen.
    Eigen::MatrixXd design(n, 2);
    Eigen::VectorXd y(n);
    for (std::size_t i = 0; i < n; ++i) {
      design(i, 0) = 1.0;
      design(i, 1) = t[i] - att->epoch.mjd;
      y(i) = c.unwrapped[i];
    }
    const Eigen::Vector2d line = design.colPivHouseholderQr().solve(y);
    const double expected_ra = std::fmod(line(0) + 2.0 * kTwoPi, kTwoPi);
    // Rounding of values near 2 pi through the cos(Dec) scaling and back.
    EXPECT_NEAR(att->ra, expected_ra, 1e-13) << c.ra[0];
    EXPECT_NEAR(att->ra_rate, line(1), 1e-12) << c.ra[0];
  }
}

TEST(Attributable, EqualEpochsGiveNone) {
  EXPECT_FALSE(fit(arc_of({1.0, 1.1}, {0.2, 0.3}, {60000.0, 60000.0})));
  EXPECT_FALSE(fit(arc_of({1.0, 1.1, 1.2, 1.3}, {0.2, 0.3, 0.2, 0.1}, {60000.0, 60000.0, 60000.0, 60000.0})));
}

// Lines, rates and the unit-weight covariance of a noisy arc against an
// independent least-squares solution (Eigen) of both coordinates.
TEST(Attributable, FitAndCovarianceMatchIndependentLeastSquares) {
  std::mt19937_64 rng(36);
  std::normal_distribution<double> noise(0.0, 1e-4);
  for (const std::size_t n : {3u, 6u, 11u}) {
    std::vector<double> ra, dec, t;
    for (std::size_t i = 0; i < n; ++i) {
      // Uneven spacing over about 2 days.
      const double ti = 60100.0 + 2.0 * std::pow(static_cast<double>(i) / static_cast<double>(n - 1), 1.3);
      t.push_back(ti);
      ra.push_back(2.0 + 0.05 * (ti - 60100.0) + noise(rng));
      dec.push_back(-0.4 + 0.02 * (ti - 60100.0) - 0.003 * (ti - 60100.0) * (ti - 60100.0) + noise(rng));
    }
    const auto att = fit(arc_of(ra, dec, t));
    ASSERT_TRUE(att);
    const double t_ref = 0.5 * (t.front() + t.back());
    double mean_dec = 0.0;
    for (const double d : dec) mean_dec += d;
    const double c = std::cos(mean_dec / static_cast<double>(n));
    Eigen::MatrixXd design(n, 2);
    Eigen::VectorXd x(n), d(n);
    for (std::size_t i = 0; i < n; ++i) {
      design(i, 0) = 1.0;
      design(i, 1) = t[i] - t_ref;
      x(i) = ra[i] * c;
      d(i) = dec[i];
    }
    const auto qr = design.colPivHouseholderQr();
    const Eigen::Vector2d x_line = qr.solve(x);
    const Eigen::Vector2d d_line = qr.solve(d);
    const Eigen::Matrix2d p = (design.transpose() * design).inverse();
    // Normal equations against QR on a well-conditioned 2-column design:
    // agreement to a few hundred ulps of values of order 1.
    const double tol = 1e-12;
    EXPECT_EQ(att->epoch.mjd, t_ref);
    EXPECT_NEAR(att->ra, x_line(0) / c, tol) << n;
    EXPECT_NEAR(att->ra_rate, x_line(1) / c, tol) << n;
    EXPECT_NEAR(att->dec, d_line(0), tol) << n;
    EXPECT_NEAR(att->dec_rate, d_line(1), tol) << n;
    const double expected[4][4] = {{p(0, 0) / (c * c), 0.0, p(0, 1) / (c * c), 0.0},
                                   {0.0, p(0, 0), 0.0, p(0, 1)},
                                   {p(1, 0) / (c * c), 0.0, p(1, 1) / (c * c), 0.0},
                                   {0.0, p(1, 0), 0.0, p(1, 1)}};
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < 4; ++k) {
        // Relative to entries of order 1 and above: rounding of the 2x2
        // inverse against Eigen's.
        EXPECT_NEAR(att->covariance[r][k], expected[r][k], 1e-12 * std::max(1.0, std::fabs(expected[r][k])))
            << n << " " << r << " " << k;
      }
    }
    EXPECT_EQ(att->n_observations, n);
    EXPECT_EQ(att->arc_days, t.back() - t.front());
  }
}

// The reference epoch lands on the middle observation of an odd, evenly
// spaced arc: the observer state there comes back unchanged.
TEST(Attributable, ObserverStateOnAnObservationEpochIsExact) {
  const Arc a = arc_of({1.0, 1.01, 1.02, 1.03, 1.04}, {0.1, 0.11, 0.12, 0.13, 0.14},
                       {60000.0, 60000.25, 60000.5, 60000.75, 60001.0});
  const auto att = fit(a);
  ASSERT_TRUE(att);
  EXPECT_EQ(att->epoch.mjd, 60000.5);
  EXPECT_EQ(att->observer_position, a.pos[2]);
  EXPECT_EQ(att->observer_velocity, a.vel[2]);
}

// Between epochs: linear in each component; outside: the end values; on a
// zero-width interval: the left value.
TEST(InterpolateVectorAt, LinearInsideHeldOutside) {
  const std::vector<double> t{1.0, 2.0, 2.0, 4.0};
  const std::vector<Vec3> v{{0.0, 10.0, -1.0}, {1.0, 20.0, -2.0}, {5.0, 50.0, -5.0}, {7.0, 70.0, -7.0}};
  struct Case {
    double t;
    Vec3 expected;
  };
  const Case cases[] = {
      {0.0, v[0]},  {1.0, v[0]},  {1.5, {0.5, 15.0, -1.5}}, {3.0, {6.0, 60.0, -6.0}},
      {4.0, v[3]},  {9.0, v[3]},
  };
  for (const Case& c : cases) {
    const Vec3 got = interpolate_vector_at(v, t, c.t);
    // Exact: every weight and product here is a short binary fraction.
    EXPECT_EQ(got, c.expected) << c.t;
  }
  // The left value of the zero-width interval [2, 2] at its own epoch.
  const std::vector<double> t2{2.0, 2.0};
  const std::vector<Vec3> v2{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
  EXPECT_EQ(interpolate_vector_at(v2, t2, 2.0), v2[0]);
}

// The midpoint of the first and last epochs in input order, not the mean.
TEST(Attributable, ReferenceEpochIsMidpointOfEnds) {
  const auto att = fit(arc_of({1.0, 1.01, 1.02, 1.03}, {0.1, 0.1, 0.1, 0.1}, {60000.0, 60000.1, 60000.2, 60003.0}));
  ASSERT_TRUE(att);
  EXPECT_EQ(att->epoch.mjd, 60001.5);
}

TEST(Attributable, UnequalLengthsOrOneObservationAreProgrammingErrors) {
  Arc a = arc_of({1.0, 1.1}, {0.2, 0.3}, {60000.0, 60001.0});
  a.dec.pop_back();
  EXPECT_THROW(fit(a), trelline::FatalError);
  // Ranging checks the count before it fits; fewer than two is a contract
  // violation here.
  EXPECT_THROW(fit(arc_of({1.0}, {0.2}, {60000.0})), trelline::FatalError);
}

}}  // namespace
}  // namespace morvek
