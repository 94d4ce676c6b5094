// Closed-form symmetric 3x3 eigenvalues: closed forms and edge cases, and
// random and near-degenerate matrices against Eigen's self-adjoint solver.
#include "trelline/propagation/sym3.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using Matrix33 = Eigen::Matrix3d;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Matrix3 from_eigen(const Matrix33& e) {
  Matrix3 m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i][j] = e(i, j);
  }
  return m;
}

Matrix3 diag(double a, double b, double c) {
  Matrix3 m{};
  m[0][0] = a;
  m[1][1] = b;
  m[2][2] = c;
  return m;
}

Matrix33 random_rotation(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Matrix33 a;
  for (int i = 0; i < 9; ++i) a(i) = normal(rng);
  return Eigen::HouseholderQR<Matrix33>(a).householderQ() * Matrix33::Identity();
}

Matrix33 with_spectrum(const Matrix33& q, const Eigen::Vector3d& lambda) {
  const Matrix33 m = q * lambda.asDiagonal() * q.transpose();
  return 0.5 * (m + m.transpose());
}

// Checks the closed form against Eigen on the symmetric matrix m: the same
// eigenvalues as multisets within 1e-12 of the largest magnitude, and the
// answer ordered by non-increasing magnitude.
void expect_matches_eigen(const Matrix33& m) {
  const std::array<double, 3> got = sym3_eigenvalues(from_eigen(m));
  const Eigen::Vector3d want = Eigen::SelfAdjointEigenSolver<Matrix33>(m, Eigen::EigenvaluesOnly).eigenvalues();
  EXPECT_GE(std::fabs(got[0]), std::fabs(got[1]));
  EXPECT_GE(std::fabs(got[1]), std::fabs(got[2]));
  std::array<double, 3> sorted = got;
  std::sort(sorted.begin(), sorted.end());  // Eigen's are increasing
  const double scale = want.cwiseAbs().maxCoeff();
  // Both methods are backward stable: errors of a few eps times the largest
  // magnitude, far inside 1e-12 of it.
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(sorted[k], want(k), 1e-12 * scale) << "matrix\n" << m;
  }
}

TEST(Sym3Eigenvalues, ClosedFormCases) {
  struct Case {
    const char* name;
    Matrix3 a;
    std::array<double, 3> want;
  };
  Matrix3 two_by_two{};
  two_by_two[0][0] = 2.0;
  two_by_two[1][1] = 2.0;
  two_by_two[0][1] = two_by_two[1][0] = 1.0;  // eigenvalues 3 and 1 in the upper block
  two_by_two[2][2] = -4.0;
  const Case cases[] = {
      {"diag(1, 2, 3)", diag(1, 2, 3), {3, 2, 1}},
      {"diag(3, 1, 2)", diag(3, 1, 2), {3, 2, 1}},
      {"signs kept", diag(-5, 1, 2), {-5, 2, 1}},
      {"all negative", diag(-1, -3, -2), {-3, -2, -1}},
      {"a 2x2 block", two_by_two, {-4, 3, 1}},
      {"a zero eigenvalue", diag(0, 7, -2), {7, -2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<double, 3> got = sym3_eigenvalues(c.a);
    // A few roundings in the trigonometric solution.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-14 * std::fabs(c.want[0])) << k;
  }
}

TEST(Sym3Eigenvalues, MultiplesOfTheIdentityTakeTheDegenerateBranch) {
  const double cs[] = {1.0, -7.5, 3e300, 1e-300, 0.1, 5e-324};
  for (const double c : cs) {
    const std::array<double, 3> got = sym3_eigenvalues(diag(c, c, c));
    // All three are the same number, the trace over three: c to one rounding.
    EXPECT_EQ(got[0], got[1]) << c;
    EXPECT_EQ(got[1], got[2]) << c;
    EXPECT_NEAR(got[0], c, 2.3e-16 * std::fabs(c)) << c;
  }
  // The zero matrix: the threshold floor keeps p = 0 on the degenerate branch.
  EXPECT_EQ(sym3_eigenvalues(Matrix3{}), (std::array<double, 3>{0.0, 0.0, 0.0}));
}

TEST(Sym3Eigenvalues, ReadsOnlyTheDiagonalAndUpperTriangle) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int n = 0; n < 20; ++n) {
    Matrix3 upper;
    for (int i = 0; i < 3; ++i) {
      for (int j = i; j < 3; ++j) upper[i][j] = upper[j][i] = u(rng);
    }
    Matrix3 odd = upper;
    odd[1][0] = u(rng);
    odd[2][0] = kNaN;
    odd[2][1] = kInf;
    EXPECT_EQ(sym3_eigenvalues(odd), sym3_eigenvalues(upper));
  }
}

TEST(Sym3Eigenvalues, RandomMatricesAgainstEigen) {
  std::mt19937_64 rng(32);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-20, 20);
  for (int n = 0; n < 2000; ++n) {
    const double scale = std::pow(10.0, exponent(rng));
    Matrix33 m;
    for (int i = 0; i < 3; ++i) {
      for (int j = i; j < 3; ++j) m(i, j) = m(j, i) = scale * u(rng);
    }
    expect_matches_eigen(m);
  }
}

// A rotated spectrum {single, pair, pair (1 + eta)}.
//
// NOTE: near a double root of the characteristic cubic r = det(B)/2 is close
// to +-1, where arccos amplifies the rounding of r (about eps) to about
// sqrt(eps) in phi. The isolated eigenvalue (cos near its extremum) and the
// pair's sum (from the trace) stay accurate to a few eps; the split of the
// pair is only good to about p sqrt(eps) ~ 1e-8 p. That is the price of the
// closed form; only an iterative solver does better.
void expect_pair_spectrum(const Matrix33& q, double single, double pair, double eta) {
  const Eigen::Vector3d lambda(single, pair, pair * (1 + eta));
  const Matrix33 m = with_spectrum(q, lambda);
  const std::array<double, 3> got = sym3_eigenvalues(from_eigen(m));
  const Eigen::Vector3d want = Eigen::SelfAdjointEigenSolver<Matrix33>(m, Eigen::EigenvaluesOnly).eigenvalues();
  const double scale = want.cwiseAbs().maxCoeff();
  EXPECT_GE(std::fabs(got[0]), std::fabs(got[1]));
  EXPECT_GE(std::fabs(got[1]), std::fabs(got[2]));
  // The eigenvalue nearest the isolated one, and the other two.
  std::array<double, 3> v = got;
  std::sort(v.begin(), v.end(), [&](double a, double b) { return std::fabs(a - single) < std::fabs(b - single); });
  int isolated = 0;
  for (int k = 1; k < 3; ++k) {
    if (std::fabs(want(k) - single) < std::fabs(want(isolated) - single)) isolated = k;
  }
  const double want_pair_sum = want.sum() - want(isolated);
  // Rounding of the construction and of both solvers: a few eps of the scale.
  EXPECT_NEAR(v[0], want(isolated), 1e-12 * scale) << "matrix\n" << m;
  EXPECT_NEAR(v[1] + v[2], want_pair_sum, 1e-12 * scale) << "matrix\n" << m;
  // The split, to sqrt(eps) of the spread (see above) with a margin of ten.
  std::array<double, 3> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(sorted[k], want(k), 1e-7 * scale) << "matrix\n" << m;
}

TEST(Sym3Eigenvalues, NearDegenerateSpectraAgainstEigen) {
  std::mt19937_64 rng(33);
  const double etas[] = {0.0, 1e-15, 1e-13, 1e-10, 1e-7, 1e-4};
  for (const double eta : etas) {
    for (int n = 0; n < 50; ++n) {
      const Matrix33 q = random_rotation(rng);
      SCOPED_TRACE(testing::Message() << "eta " << eta << " draw " << n);
      expect_pair_spectrum(q, 5.0, 2.0, eta);
      expect_pair_spectrum(q, 1.0, -3.0, eta);
      expect_pair_spectrum(q, 1.0, 1e-3, eta);
      expect_pair_spectrum(q, 1e12, 1.0, eta);
      expect_pair_spectrum(q, -1e-6, 7e-5, eta);
      // Three close eigenvalues: the spread p itself is small, so even the
      // sqrt(eps) split error stays far below 1e-12 of the scale.
      expect_matches_eigen(with_spectrum(q, Eigen::Vector3d(4.0, 4.0 * (1 + eta), 4.0 * (1 - eta))));
    }
  }
}

// r = det(B)/2 as the closed form computes it (see sym3.hpp).
double half_det(const Matrix3& a) {
  const double q = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
  const double d0 = a[0][0] - q, d1 = a[1][1] - q, d2 = a[2][2] - q;
  const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
  const double p = std::sqrt((d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * p1) / 6.0);
  const double inv = 1.0 / p;
  const double b00 = d0 * inv, b11 = d1 * inv, b22 = d2 * inv;
  const double b01 = a[0][1] * inv, b02 = a[0][2] * inv, b12 = a[1][2] * inv;
  return (b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b02 * b12) + b02 * (b01 * b12 - b11 * b02)) / 2.0;
}

TEST(Sym3Eigenvalues, RoundingPastPlusOrMinusOneIsClamped) {
  // Rotated spectra with a double eigenvalue have r = +-1 exactly in exact
  // arithmetic; rounding pushes some just outside. Those must still answer
  // finite eigenvalues close to the true ones.
  std::mt19937_64 rng(34);
  int above = 0, below = 0;
  for (int n = 0; n < 2000 && (above < 5 || below < 5); ++n) {
    const Matrix33 q = random_rotation(rng);
    for (const double sign : {1.0, -1.0}) {
      const Eigen::Vector3d lambda(1.0 + sign, 1.0, 1.0);  // r = +1 for the single one above, -1 below
      const Matrix3 a = from_eigen(with_spectrum(q, lambda));
      const double r = half_det(a);
      if (std::fabs(r) <= 1.0) continue;
      (r > 1.0 ? above : below)++;
      const std::array<double, 3> got = sym3_eigenvalues(a);
      for (const double x : got) EXPECT_TRUE(std::isfinite(x)) << r;
      expect_pair_spectrum(q, lambda(0), 1.0, 0.0);  // the same matrix
    }
  }
  EXPECT_GT(above, 0);
  EXPECT_GT(below, 0);
}

TEST(Sym3Eigenvalues, NonFiniteInputGivesNaN) {
  const double bads[] = {kNaN, kInf};
  for (const double bad : bads) {
    Matrix3 a = diag(1, 2, 3);
    a[0][1] = bad;
    const std::array<double, 3> got = sym3_eigenvalues(a);
    for (const double x : got) EXPECT_TRUE(std::isnan(x)) << bad;
  }
}

}}  // namespace
}  // namespace trelline
