// The pieces of the Gaussian-mixture split: the offsets against their
// closed forms, the quadratic form, the split parameters of each method, and
// the split itself (moments kept, components positive semi-definite, the
// closed forms along an eigenvector of the covariance).
#include "trelline/events/impacts/agm.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "trelline/propagation/config.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

TEST(SplitOffsets, SmallCountsAreTheListedValues) {
  EXPECT_EQ(split_offsets(1), (std::vector<double>{0.0}));
  EXPECT_EQ(split_offsets(2), (std::vector<double>{-0.5, 0.5}));
  EXPECT_EQ(split_offsets(3), (std::vector<double>{-1.0, 0.0, 1.0}));
  EXPECT_EQ(split_offsets(4), (std::vector<double>{-1.5, -0.5, 0.5, 1.5}));
  EXPECT_EQ(split_offsets(5), (std::vector<double>{-2.0, -1.0, 0.0, 1.0, 2.0}));
  EXPECT_TRUE(split_offsets(0).empty());
}

TEST(SplitOffsets, SumToZeroWithUnitSpacingAndClosedFormSpread) {
  // Half-integers and integers below 2^52 are exact, so every identity holds
  // exactly, also for counts far beyond the usual 2 to 5.
  for (const std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 64u, 1001u}) {
    SCOPED_TRACE(n);
    const std::vector<double> o = split_offsets(n);
    ASSERT_EQ(o.size(), n);
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += o[i];
      squares += o[i] * o[i];
      EXPECT_EQ(o[i], -o[n - 1 - i]) << i;
      if (i > 0) {
        EXPECT_EQ(o[i] - o[i - 1], 1.0) << i;
      }
    }
    EXPECT_EQ(sum, 0.0);
    const double nd = static_cast<double>(n);
    EXPECT_EQ(squares, nd * (nd * nd - 1.0) / 12.0);
  }
}

TEST(QuadraticExpansion, IsTheFullDoubleSum) {
  // A non-symmetric matrix: the form sums every entry, both triangles.
  Matrix6 m{};
  Vector6 x{};
  double expected = 0.0;
  for (int i = 0; i < 6; ++i) {
    x[i] = 0.5 * i - 1.0;
    for (int j = 0; j < 6; ++j) m[i][j] = (i + 1) * 10 + j;
  }
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) expected += x[i] * m[i][j] * x[j];
  }
  EXPECT_EQ(eval_quadratic_expansion(x, m), expected);
  // Only the (1, 4) entry set: x_1 x_4 m_14, not the symmetrised half.
  Matrix6 single{};
  single[1][4] = 3.0;
  EXPECT_EQ(eval_quadratic_expansion(Vector6{0, 2, 0, 0, 5, 0}, single), 30.0);
}

TEST(SplitParameters, FollowTheMethod) {
  struct Case {
    const char* name;
    UncertaintyMethod method;
    std::uint64_t depth, components;
  };
  UncertaintyMethod::GaussianMixture gm;
  gm.max_depth = 5;
  gm.components_per_split = 2;
  UncertaintyMethod::Auto au;
  au.gmm_max_depth = 1;
  au.gmm_components_per_split = 7;
  const Case cases[] = {
      {"GaussianMixture", UncertaintyMethod{gm}, 5, 2},
      {"Auto", UncertaintyMethod{au}, 1, 7},
      {"SecondOrder", UncertaintyMethod{UncertaintyMethod::SecondOrder{}}, 3, 3},
      {"FirstOrder", UncertaintyMethod{UncertaintyMethod::FirstOrder{}}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.uncertainty_method = c.method;
    const SplitParameters p = split_parameters(config);
    EXPECT_EQ(p.max_depth, c.depth);
    EXPECT_EQ(p.components_per_split, c.components);
  }
}

using Mat = Eigen::Matrix<double, 6, 6>;
using Vec = Eigen::Matrix<double, 6, 1>;

Mat to_eigen(const Matrix6& m) {
  Mat e;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) e(i, j) = m[i][j];
  }
  return e;
}

Matrix6 from_eigen(const Mat& e) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m[i][j] = e(i, j);
  }
  return m;
}

Vec to_eigen(const Vector6& v) { return Eigen::Map<const Vec>(v.data()); }

Vector6 from_eigen(const Vec& e) {
  Vector6 v{};
  for (int i = 0; i < 6; ++i) v[i] = e(i);
  return v;
}

// The mixture of `parts` keeps mean x0 and covariance c to 1e-12 relative
// (a few roundings of sums of six terms), and every component is positive
// semi-definite to 1e-12 of its largest eigenvalue (the eigen-solver's own
// rounding).
void expect_moments_and_psd(const std::vector<GaussianComponent>& parts, const Vec& x0, const Mat& c) {
  double weights = 0.0;
  Vec mean = Vec::Zero();
  for (const GaussianComponent& g : parts) {
    weights += g.weight;
    mean += g.weight * to_eigen(g.mean);
  }
  EXPECT_NEAR(weights, 1.0, 1e-15);
  Mat cov = Mat::Zero();
  for (const GaussianComponent& g : parts) {
    const Vec dm = to_eigen(g.mean) - x0;
    cov += g.weight * (to_eigen(g.covariance) + dm * dm.transpose());
    Eigen::SelfAdjointEigenSolver<Mat> eig(to_eigen(g.covariance));
    EXPECT_GE(eig.eigenvalues().minCoeff(), -1e-12 * eig.eigenvalues().cwiseAbs().maxCoeff());
  }
  const double mean_scale = x0.norm() + std::sqrt(c.trace());
  EXPECT_LT((mean - x0).norm(), 1e-12 * mean_scale);
  EXPECT_LT((cov - c).norm(), 1e-12 * c.norm());
}

TEST(SplitGaussian, KeepsTheMomentsWithSemiDefiniteComponents) {
  std::mt19937_64 rng(71);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 20; ++trial) {
    // A random covariance A A^T with spread-out scales, a random mean and
    // a random unit direction (generally no eigenvector of C).
    Mat a;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) a(i, j) = normal(rng) * std::pow(10.0, -(i % 3));
    }
    const Mat c = a * a.transpose();
    Vec x0, u;
    for (int i = 0; i < 6; ++i) x0(i) = normal(rng), u(i) = normal(rng);
    u.normalize();
    for (std::size_t n = 1; n <= 5; ++n) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n);
      const auto parts = split_gaussian(from_eigen(x0), from_eigen(c), from_eigen(u), n);
      ASSERT_TRUE(parts);
      ASSERT_EQ(parts->size(), n);
      for (const GaussianComponent& g : *parts) EXPECT_EQ(g.weight, 1.0 / static_cast<double>(n));
      expect_moments_and_psd(*parts, x0, c);
    }
  }
}

// C = diag(1, 100, 1, 1, 1, 1) and u = (e0 + e1)/sqrt2: u^T C u = 50.5 but
// the variance left along e0 by C - (2/3) s^2 u u^T would be
// 1 - (2/3)(50.5)(1/2) < 0. The split stays semi-definite.
TEST(SplitGaussian, StaysSemiDefiniteOffTheEigenvectors) {
  Mat c = Mat::Identity();
  c(1, 1) = 100.0;
  Vec u = Vec::Zero();
  u(0) = u(1) = 1.0 / std::sqrt(2.0);
  const Vec x0 = Vec::Constant(0.25);
  for (std::size_t n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const auto parts = split_gaussian(from_eigen(x0), from_eigen(c), from_eigen(u), n);
    ASSERT_TRUE(parts);
    expect_moments_and_psd(*parts, x0, c);
  }
}

// Along an eigenvector of C the components are the closed forms: n = 2 at
// x0 +- (s/sqrt2) u with C - s^2 u u^T / 2, n = 3 at x0 - s u, x0, x0 + s u
// with C - (2/3) s^2 u u^T; 1e-14 relative covers the rounding of C u / s.
TEST(SplitGaussian, ClosedFormsAlongAnEigenvector) {
  // C = R diag(l) R^T with a rotation R; u its third column.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  Mat g;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) g(i, j) = normal(rng);
  }
  const Mat r = Eigen::HouseholderQR<Mat>(g).householderQ();
  Vec l;
  l << 4.0, 0.5, 9.0, 1e-3, 2.0, 0.25;
  const Mat c = r * l.asDiagonal() * r.transpose();
  const Vec u = r.col(2);
  const double s = 3.0;  // sqrt(9)
  const Vec x0(1.0, -2.0, 0.5, 1e-3, 2e-3, -1e-3);
  struct Case {
    std::size_t n;
    std::vector<double> steps;  // the means are x0 + step s u
    double removed;             // the covariance is C - removed s^2 u u^T
  };
  const Case cases[] = {{2, {-1.0 / std::sqrt(2.0), 1.0 / std::sqrt(2.0)}, 0.5}, {3, {-1.0, 0.0, 1.0}, 2.0 / 3.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    const auto parts = split_gaussian(from_eigen(x0), from_eigen(c), from_eigen(u), k.n);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), k.n);
    const Mat expected_cov = c - k.removed * s * s * u * u.transpose();
    for (std::size_t i = 0; i < k.n; ++i) {
      const Vec expected_mean = x0 + k.steps[i] * s * u;
      EXPECT_LT((to_eigen((*parts)[i].mean) - expected_mean).norm(), 1e-14 * (x0.norm() + s));
      EXPECT_LT((to_eigen((*parts)[i].covariance) - expected_cov).norm(), 1e-14 * c.norm());
    }
  }
}

TEST(SplitGaussian, EdgeCases) {
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) c[i][i] = 1.0 + i;
  const Vector6 x0{1, 2, 3, 4, 5, 6}, u{0, 0, 1, 0, 0, 0};
  // No components.
  EXPECT_FALSE(split_gaussian(x0, c, u, 0));
  // One component: the Gaussian itself.
  const auto one = split_gaussian(x0, c, u, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].mean, x0);
  EXPECT_EQ((*one)[0].covariance, c);
  EXPECT_EQ((*one)[0].weight, 1.0);
  // A negative variance along the direction.
  Matrix6 negative = c;
  negative[2][2] = -1.0;
  EXPECT_FALSE(split_gaussian(x0, negative, u, 3));
  // No variance along the direction: three copies of the Gaussian, not NaN.
  Matrix6 flat = c;
  flat[2][2] = 0.0;
  const auto copies = split_gaussian(x0, flat, u, 3);
  ASSERT_TRUE(copies);
  for (const GaussianComponent& g : *copies) {
    EXPECT_EQ(g.mean, x0);
    EXPECT_EQ(g.covariance, flat);
  }
}

}}  // namespace
}  // namespace trelline
