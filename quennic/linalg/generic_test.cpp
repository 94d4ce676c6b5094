#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "quennic/linalg/generic.hpp"

namespace { namespace TARSEL_UNITY_ID {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using quennic::Matrix;
using quennic::Vector;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// The library's fixed-size functions behind one dynamic-size signature, so
// that each check (and Eigen, the oracle) is compiled once rather than once
// per size: fixed-size decompositions up to 17 x 17 cost minutes to build.

template <int n>
Matrix<n> to_array(const MatrixXd& m) {
  Matrix<n> a{};
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) a[r][c] = m(r, c);
  }
  return a;
}

template <int n>
MatrixXd to_eigen(const Matrix<n>& a) {
  MatrixXd m(n, n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) m(r, c) = a[r][c];
  }
  return m;
}

template <int n>
std::optional<MatrixXd> inverse_dyn(const MatrixXd& a) {
  const auto inv = quennic::inverse<n>(to_array<n>(a));
  if (!inv) return std::nullopt;
  return to_eigen<n>(*inv);
}

template <int n>
std::optional<VectorXd> solve_dyn(const MatrixXd& a, const VectorXd& b) {
  Vector<n> bb{};
  for (int i = 0; i < n; ++i) bb[i] = b(i);
  const auto x = quennic::solve<n>(to_array<n>(a), bb);
  if (!x) return std::nullopt;
  VectorXd out(n);
  for (int i = 0; i < n; ++i) out(i) = (*x)[i];
  return out;
}

// The factor's columns f_k as the columns of an n x k matrix F: A = F F^T.
template <int n>
std::optional<MatrixXd> psd_factor_dyn(const MatrixXd& a) {
  const auto f = quennic::psd_factor<n>(to_array<n>(a));
  if (!f) return std::nullopt;
  MatrixXd out(n, static_cast<Eigen::Index>(f->size()));
  for (std::size_t k = 0; k < f->size(); ++k) {
    for (int r = 0; r < n; ++r) out(r, static_cast<Eigen::Index>(k)) = (*f)[k][r];
  }
  return out;
}

struct Ops {
  int n;
  std::optional<MatrixXd> (*inverse)(const MatrixXd&);
  std::optional<VectorXd> (*solve)(const MatrixXd&, const VectorXd&);
  std::optional<MatrixXd> (*psd_factor)(const MatrixXd&);
};

void PrintTo(const Ops& o, std::ostream* os) { *os << o.n << "x" << o.n; }

// Only the sizes the library instantiates for each function.
const Ops kInverseSizes[] = {{2, inverse_dyn<2>, nullptr, nullptr},
                             {3, inverse_dyn<3>, nullptr, nullptr},
                             {6, inverse_dyn<6>, nullptr, nullptr},
                             {7, inverse_dyn<7>, nullptr, nullptr},
                             {9, inverse_dyn<9>, nullptr, nullptr},
                             {17, inverse_dyn<17>, nullptr, nullptr}};
const Ops kSolveSizes[] = {{2, nullptr, solve_dyn<2>, nullptr},
                           {6, nullptr, solve_dyn<6>, nullptr},
                           {7, nullptr, solve_dyn<7>, nullptr},
                           {9, nullptr, solve_dyn<9>, nullptr},
                           {17, nullptr, solve_dyn<17>, nullptr}};
const Ops kFactorSizes[] = {{6, nullptr, nullptr, psd_factor_dyn<6>},
                            {7, nullptr, nullptr, psd_factor_dyn<7>},
                            {9, nullptr, nullptr, psd_factor_dyn<9>},
                            {17, nullptr, nullptr, psd_factor_dyn<17>}};

std::string size_name(const ::testing::TestParamInfo<Ops>& info) {
  return std::to_string(info.param.n) + "x" + std::to_string(info.param.n);
}

// ---------------------------------------------------------------------------
// Oracle and helpers.

MatrixXd oracle_inverse(const MatrixXd& m) { return Eigen::PartialPivLU<MatrixXd>(m).inverse(); }

VectorXd oracle_solve(const MatrixXd& m, const VectorXd& b) {
  return Eigen::PartialPivLU<MatrixXd>(m).solve(b);
}

struct EigenDecomposition {
  VectorXd values;   // descending
  MatrixXd vectors;  // matching columns
};

EigenDecomposition oracle_eigen(const MatrixXd& m) {
  const Eigen::SelfAdjointEigenSolver<MatrixXd> es(m);
  return {es.eigenvalues().reverse(), es.eigenvectors().rowwise().reverse()};
}

// Every matrix product goes through mul: one instantiation of Eigen's
// product machinery instead of one per expression shape.
MatrixXd mul(const MatrixXd& a, const MatrixXd& b) { return a * b; }
MatrixXd gram(const MatrixXd& f) { return mul(f, f.transpose()); }  // F F^T
MatrixXd diag(const VectorXd& d) { return d.asDiagonal(); }

double max_abs(const MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

// Condition number in the infinity norm, ||A|| ||A^-1||.
double condition_number(const MatrixXd& m) {
  const MatrixXd inv = oracle_inverse(m);
  return m.cwiseAbs().rowwise().sum().maxCoeff() * inv.cwiseAbs().rowwise().sum().maxCoeff();
}

// Condition number of m with every row divided by its largest magnitude:
// what scaled pivoting actually works with.
double equilibrated_cond(MatrixXd m) {
  for (Eigen::Index r = 0; r < m.rows(); ++r) m.row(r) /= m.row(r).cwiseAbs().maxCoeff();
  return condition_number(m);
}

// Largest error in each column of got, relative to that column of want.
double worst_column_error(const MatrixXd& got, const MatrixXd& want) {
  double worst = 0.0;
  for (Eigen::Index c = 0; c < want.cols(); ++c) {
    worst = std::max(worst, (got.col(c) - want.col(c)).cwiseAbs().maxCoeff() /
                                want.col(c).cwiseAbs().maxCoeff());
  }
  return worst;
}

MatrixXd random_matrix(std::mt19937_64& rng, int rows, int cols) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  MatrixXd m(rows, cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) m(r, c) = u(rng);
  }
  return m;
}

// The eigenvectors of a random symmetric matrix.
MatrixXd random_orthogonal(std::mt19937_64& rng, int n) {
  const MatrixXd m = random_matrix(rng, n, n);
  return oracle_eigen(m + m.transpose()).vectors;
}

// A well-conditioned random matrix A0 and exact power-of-two row scales d:
// the test matrix is A = diag(d) A0. The rows of A span many orders of
// magnitude, yet scaled pivoting sees the ratios of A0 and computes exactly
// the columns of A0^-1 divided by d, so A0's condition number governs the
// error while the oracle, run on A0, stays accurate.
struct RowScaled {
  MatrixXd base;
  VectorXd d;
  double cond;  // of base
  MatrixXd matrix() const { return mul(diag(d), base); }
};

RowScaled random_row_scaled(std::mt19937_64& rng, int n) {
  std::uniform_int_distribution<int> e(-30, 30);
  for (;;) {
    RowScaled r;
    r.base = random_matrix(rng, n, n);
    r.cond = condition_number(r.base);
    if (r.cond > 1e4) continue;
    r.d.resize(n);
    for (int i = 0; i < n; ++i) r.d(i) = std::ldexp(1.0, e(rng));
    return r;
  }
}

// ---------------------------------------------------------------------------
// row_scales

TEST(RowScales, LargestMagnitudePerRow) {
  const Matrix<3> a = {{{1.0, -3.0, 2.0}, {0.0, 0.0, 0.0}, {-1e-200, 0.0, 5e-201}}};
  const Vector<3> s = quennic::row_scales_3x3(a);
  EXPECT_EQ(s[0], 3.0);
  EXPECT_EQ(s[1], 0.0);
  EXPECT_EQ(s[2], 1e-200);

  std::mt19937_64 rng(7);
  const MatrixXd m = random_matrix(rng, 6, 6);
  const Vector<6> s6 = quennic::row_scales_6x6(to_array<6>(m));
  for (int r = 0; r < 6; ++r) EXPECT_EQ(s6[r], m.row(r).cwiseAbs().maxCoeff());
}

// ---------------------------------------------------------------------------
// inverse and solve against Eigen on random matrices

class InverseTest : public ::testing::TestWithParam<Ops> {};

TEST_P(InverseTest, AgreesWithEigenOnRandomMatrices) {
  const int n = GetParam().n;
  std::mt19937_64 rng(1000 + n);
  for (int trial = 0; trial < 25; ++trial) {
    const RowScaled t = random_row_scaled(rng, n);
    const MatrixXd m = t.matrix();
    const auto got = GetParam().inverse(m);
    ASSERT_TRUE(got.has_value()) << "trial " << trial << " cond " << t.cond;
    const MatrixXd want = mul(oracle_inverse(t.base), diag(t.d.cwiseInverse()));
    // Both eliminations are backward stable with small growth; the forward
    // error is bounded by the condition number times that backward error.
    EXPECT_LE(worst_column_error(*got, want), 16.0 * n * t.cond * kEps) << "trial " << trial;
    // Independent of the oracle: the residual only needs backward stability.
    const MatrixXd res = (mul(m, *got) - MatrixXd::Identity(n, n)).cwiseAbs();
    const MatrixXd bound = mul(m.cwiseAbs(), got->cwiseAbs());
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        EXPECT_LE(res(r, c), 16.0 * n * kEps * bound(r, c)) << r << "," << c;
      }
    }
  }
}

// Scaled pivoting compares |w_kj| / s_k, so a row of tiny but non-negligible
// magnitude is as good a pivot as any; only rows below 1e-150 are ignored.
TEST_P(InverseTest, RowScaleDoesNotDecideSingularity) {
  const int n = GetParam().n;
  std::mt19937_64 rng(2000 + n);
  const RowScaled t = random_row_scaled(rng, n);
  const int row = n / 2;

  MatrixXd tiny = t.base;
  tiny.row(row) *= 1e-120;
  const auto got = GetParam().inverse(tiny);
  ASSERT_TRUE(got.has_value());
  // (D A)^-1 = A^-1 D^-1: only column `row` is scaled up.
  MatrixXd want = oracle_inverse(t.base);
  want.col(row) *= 1e120;
  // Condition number times rounding, relative to each column's size.
  EXPECT_LE(worst_column_error(*got, want), 16.0 * n * t.cond * kEps);

  MatrixXd negligible = t.base;
  negligible.row(row) *= 1e-160;
  EXPECT_FALSE(GetParam().inverse(negligible).has_value());
}

TEST_P(InverseTest, ZeroMatrixIsSingular) {
  const int n = GetParam().n;
  EXPECT_FALSE(GetParam().inverse(MatrixXd::Zero(n, n)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Sizes, InverseTest, ::testing::ValuesIn(kInverseSizes), size_name);

class SolveTest : public ::testing::TestWithParam<Ops> {};

TEST_P(SolveTest, AgreesWithEigenOnRandomSystems) {
  const int n = GetParam().n;
  std::mt19937_64 rng(3000 + n);
  for (int trial = 0; trial < 25; ++trial) {
    const RowScaled t = random_row_scaled(rng, n);
    const VectorXd b = 10.0 * random_matrix(rng, n, 1);
    const auto got = GetParam().solve(t.matrix(), b);
    ASSERT_TRUE(got.has_value()) << "trial " << trial;
    // diag(d) A0 x = b  <=>  A0 x = b / d.
    const VectorXd want = oracle_solve(t.base, b.cwiseQuotient(t.d));
    // Forward error <= condition number x backward error (~n eps).
    EXPECT_LE((*got - want).cwiseAbs().maxCoeff(),
              16.0 * n * t.cond * kEps * want.cwiseAbs().maxCoeff())
        << "trial " << trial;
  }
}

TEST_P(SolveTest, IdentityReturnsRightHandSideExactly) {
  const int n = GetParam().n;
  VectorXd b(n);
  for (int i = 0; i < n; ++i) b(i) = (0.1 * (i + 1) - 1.0 / 3.0) * (i % 2 ? 1e-300 : 1e300);
  const auto x = GetParam().solve(MatrixXd::Identity(n, n), b);
  ASSERT_TRUE(x.has_value());
  for (int i = 0; i < n; ++i) EXPECT_EQ((*x)(i), b(i)) << i;
}

TEST_P(SolveTest, ZeroMatrixHasNoSolution) {
  const int n = GetParam().n;
  VectorXd b = VectorXd::Zero(n);
  b(0) = 1.0;
  EXPECT_FALSE(GetParam().solve(MatrixXd::Zero(n, n), b).has_value());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SolveTest, ::testing::ValuesIn(kSolveSizes), size_name);

// ---------------------------------------------------------------------------
// 2 x 2 edge cases, shared by inverse and solve.

struct TwoByTwo {
  const char* name;
  Matrix<2> a;
  bool invertible;
};

void PrintTo(const TwoByTwo& c, std::ostream* os) { *os << c.name; }

const TwoByTwo kTwoByTwo[] = {
    {"zero", {{{0, 0}, {0, 0}}}, false},
    {"diag_1_0", {{{1, 0}, {0, 0}}}, false},
    {"negligible_row", {{{1e-200, 0}, {0, 1}}}, false},
    {"dependent_rows", {{{1, 2}, {2, 4}}}, false},
    {"rows_differ_in_16th_digit", {{{1, 1}, {1, 1 + 1e-15}}}, false},
    {"rows_differ_in_13th_digit", {{{1, 1}, {1, 1 + 1e-12}}}, true},
    {"tiny_but_usable_row", {{{1e-100, 2e-100}, {3, 4}}}, true},
    {"tiny_diagonal", {{{1e-20, 0}, {0, 1}}}, true},
    {"swap", {{{0, 1}, {1, 0}}}, true},
    {"general", {{{4, -2}, {3, 1.5}}}, true},
};

class TwoByTwoTest : public ::testing::TestWithParam<TwoByTwo> {};

TEST_P(TwoByTwoTest, InverseAndSolveAgreeOnSingularity) {
  const TwoByTwo& c = GetParam();
  const auto inv = quennic::inverse_2x2(c.a);
  const Vector<2> b = {1.0, -2.0};
  const auto x = quennic::solve_2x2(c.a, b);
  ASSERT_EQ(inv.has_value(), c.invertible);
  ASSERT_EQ(x.has_value(), c.invertible);
  if (!c.invertible) return;
  // Closed form: adj(A) / det(A).
  const auto& a = c.a;
  const double det = a[0][0] * a[1][1] - a[0][1] * a[1][0];
  const Matrix<2> want = {{{a[1][1] / det, -a[0][1] / det}, {-a[1][0] / det, a[0][0] / det}}};
  // Scaled pivoting works on the row-equilibrated matrix: its condition
  // number times rounding bounds the error of each column of the inverse
  // (the columns can differ by 100 orders of magnitude here).
  const double k = equilibrated_cond(to_eigen<2>(a));
  for (int col = 0; col < 2; ++col) {
    const double col_size = std::max(std::fabs(want[0][col]), std::fabs(want[1][col]));
    for (int r = 0; r < 2; ++r) {
      EXPECT_NEAR((*inv)[r][col], want[r][col], 8.0 * k * kEps * col_size) << r << "," << col;
    }
  }
  for (int r = 0; r < 2; ++r) {
    const double xr = want[r][0] * b[0] + want[r][1] * b[1];
    const double size = std::fabs(want[r][0] * b[0]) + std::fabs(want[r][1] * b[1]);
    EXPECT_NEAR((*x)[r], xr, 8.0 * k * kEps * size) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoByTwoTest, ::testing::ValuesIn(kTwoByTwo),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Inverse, PermutationIsItsOwnInverseExactly) {
  const Matrix<2> p = {{{0, 1}, {1, 0}}};
  const auto inv = quennic::inverse_2x2(p);
  ASSERT_TRUE(inv.has_value());
  EXPECT_TRUE(*inv == p);
}

// Row scales belong to rows: after the first pivot swaps rows 0 and 2, the
// huge scale of row 2 must not be charged against the row that took its
// place, whose pivot ratio would then look negligible (1 / 1e20).
TEST(Inverse, ScalesTravelWithTheirRows) {
  const Matrix<3> a = {{{0, 1, 0}, {0, 0, 1}, {1e20, 0, 1e20}}};
  const auto inv = quennic::inverse_3x3(a);
  ASSERT_TRUE(inv.has_value());
  const Matrix<3> want = {{{0, -1, 1e-20}, {1, 0, 0}, {0, 1, 0}}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR((*inv)[r][c], want[r][c], 4 * kEps * std::fabs(want[r][c])) << r << "," << c;
    }
  }
  // The same rows inside a larger system for solve.
  Matrix<6> a6{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a6[r][c] = a[r][c];
  }
  for (int i = 3; i < 6; ++i) a6[i][i] = 1.0;
  const Vector<6> b = {2.0, 3.0, 5e20, 1.0, 1.0, 1.0};
  const auto x = quennic::solve_6x6(a6, b);
  ASSERT_TRUE(x.has_value());
  // x1 = 2, x2 = 3, 1e20 (x0 + x2) = 5e20 -> x0 = 2.
  EXPECT_NEAR((*x)[0], 2.0, 8 * kEps);
  EXPECT_EQ((*x)[1], 2.0);
  EXPECT_EQ((*x)[2], 3.0);
}

TEST(Inverse, OneByOne) {
  const auto four = quennic::inverse_1x1({{{4.0}}});
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ((*four)[0][0], 0.25);
  const auto small = quennic::inverse_1x1({{{-2e-140}}});
  ASSERT_TRUE(small.has_value());
  EXPECT_DOUBLE_EQ((*small)[0][0], -5e139);
  // Below the negligible row scale a lone entry counts as zero.
  EXPECT_FALSE(quennic::inverse_1x1({{{1e-160}}}).has_value());
  EXPECT_FALSE(quennic::inverse_1x1({{{0.0}}}).has_value());
}

TEST(Linalg, NamedInstancesForwardToTheTemplates) {
  std::mt19937_64 rng(99);
  const auto a2 = to_array<2>(random_matrix(rng, 2, 2));
  const auto a9 = to_array<9>(random_matrix(rng, 9, 9));
  const MatrixXd m17 = random_matrix(rng, 17, 17);
  const auto a17 = to_array<17>(m17);
  // Plain == on purpose: printing these types costs compile time for nothing.
  EXPECT_TRUE(quennic::inverse_2x2(a2) == quennic::inverse<2>(a2));
  EXPECT_TRUE(quennic::inverse_17x17(a17) == quennic::inverse<17>(a17));
  Vector<9> b{};
  b[3] = 1.0;
  EXPECT_TRUE(quennic::solve_9x9(a9, b) == quennic::solve<9>(a9, b));
  const auto spd = to_array<17>(gram(m17));
  EXPECT_TRUE(quennic::psd_factor_17x17(spd) == quennic::psd_factor<17>(spd));
  EXPECT_TRUE(quennic::row_scales_17x17(a17) == quennic::row_scales<17>(a17));
}

// ---------------------------------------------------------------------------
// psd_factor

class PsdFactorTest : public ::testing::TestWithParam<Ops> {};

TEST_P(PsdFactorTest, IntegerCholeskyFactorIsExact) {
  const int n = GetParam().n;
  std::mt19937_64 rng(4000 + n);
  std::uniform_int_distribution<int> off(-3, 3);
  std::uniform_int_distribution<int> diag(1, 4);
  MatrixXd l = MatrixXd::Zero(n, n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < r; ++c) l(r, c) = off(rng);
    l(r, r) = diag(rng);
  }
  // Small integers: every step of the factorisation is exact.
  MatrixXd a = gram(l);
  const auto f = GetParam().psd_factor(a);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->cols(), n);
  EXPECT_EQ(max_abs(*f - l), 0.0);
  // Only the lower triangle is read while the Cholesky factorisation works.
  std::uniform_real_distribution<double> junk(-1e6, 1e6);
  for (int r = 0; r < n; ++r) {
    for (int c = r + 1; c < n; ++c) a(r, c) = junk(rng);
  }
  const auto g = GetParam().psd_factor(a);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->cols(), n);
  EXPECT_EQ(max_abs(*g - l), 0.0);
}

TEST_P(PsdFactorTest, PositiveDefiniteGivesTheCholeskyFactor) {
  const int n = GetParam().n;
  std::mt19937_64 rng(5000 + n);
  for (int trial = 0; trial < 10; ++trial) {
    const MatrixXd b = random_matrix(rng, n, n);
    const MatrixXd a = gram(b) + 0.1 * MatrixXd::Identity(n, n);
    const auto f = GetParam().psd_factor(a);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->cols(), n);
    // A lower-triangular factor with positive diagonal and F F^T = A is
    // the Cholesky factor, which is unique.
    for (int c = 0; c < n; ++c) {
      EXPECT_GT((*f)(c, c), 0.0) << c;
      for (int r = 0; r < c; ++r) EXPECT_EQ((*f)(r, c), 0.0) << r << "," << c;
    }
    // Cholesky is backward stable: L L^T = A + E, |E| ~ n eps |A|.
    EXPECT_LE(max_abs(gram(*f) - a), 4.0 * n * kEps * max_abs(a));
  }
}

// A zero row and column makes the Cholesky pass stop at an exactly zero
// pivot, so the eigen-decomposition must supply the factor.
TEST_P(PsdFactorTest, RankDeficientMatchesEigenDecomposition) {
  const int n = GetParam().n;
  const int r = n / 2;
  std::mt19937_64 rng(6000 + n);
  for (int trial = 0; trial < 5; ++trial) {
    MatrixXd b = random_matrix(rng, n, r);
    // The last row too: there the zero pivot is the final step, and a
    // Cholesky pass accepting it would return a zero column.
    b.row(trial == 0 ? n - 1 : (trial * 5 + 1) % n).setZero();
    const MatrixXd a = gram(b);
    const auto f = GetParam().psd_factor(a);
    ASSERT_TRUE(f.has_value()) << trial;
    ASSERT_GE(f->cols(), r);
    ASSERT_LE(f->cols(), n - 1);

    // Jacobi converges to ~eps relative to the norm of A; allow n of those.
    const double tol = 16.0 * n * kEps * max_abs(a);
    EXPECT_LE(max_abs(gram(*f) - a), tol);

    const VectorXd lambda = oracle_eigen(a).values;
    double previous = kInf;
    for (Eigen::Index k = 0; k < f->cols(); ++k) {
      const VectorXd col = f->col(k);
      const double norm2 = col.squaredNorm();
      EXPECT_GT(norm2, 0.0) << "non-positive eigenvalues give no column";
      EXPECT_LE(norm2, previous + tol) << "columns must come largest first";
      previous = norm2;
      if (k < r) {
        // Column k = sqrt(lambda_k) v_k: its squared norm is the eigenvalue,
        // and A maps it onto lambda_k times itself.
        EXPECT_NEAR(norm2, lambda(k), tol) << k;
        EXPECT_LE((mul(a, col) - lambda(k) * col).norm(), tol * std::sqrt(lambda(k)) * n) << k;
      } else {
        EXPECT_LE(norm2, tol) << "rounding-level eigenvalue " << k;
      }
    }
  }
}

// When the Cholesky pass fails, the factor is that of the symmetric part
// (A + A^T)/2: an antisymmetric addition must not change it.
TEST_P(PsdFactorTest, FallbackUsesTheSymmetricPart) {
  const int n = GetParam().n;
  std::mt19937_64 rng(6500 + n);
  MatrixXd b = random_matrix(rng, n, n);
  b.row(0).setZero();  // zero first pivot: the Cholesky pass stops at once
  const MatrixXd s = gram(b);
  const MatrixXd k = random_matrix(rng, n, n);
  const auto f = GetParam().psd_factor(s + (k - k.transpose()));
  ASSERT_TRUE(f.has_value());
  // (A + A^T)/2 carries one rounding of the antisymmetric entries (~eps |K|)
  // on top of Jacobi's ~n eps |S|.
  EXPECT_LE(max_abs(gram(*f) - s), 16.0 * n * kEps * (max_abs(s) + 2.0));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PsdFactorTest, ::testing::ValuesIn(kFactorSizes), size_name);

// A = Q diag(lambda) Q^T with a known spectrum: largest 4, the rest spread
// over [1, 4), and a chosen smallest eigenvalue around the acceptance floor
// -1e-12 * max |lambda| = -4e-12.
struct SpectrumCase {
  const char* name;
  double smallest;
  bool accepted;
};

void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << c.name; }

const SpectrumCase kSpectra[] = {
    {"positive_definite", 0.5, true},
    {"slightly_negative", -4e-13, true},
    {"just_above_floor", -3.6e-12, true},
    {"just_below_floor", -4.4e-12, false},
    {"clearly_negative", -4e-11, false},
    {"indefinite", -1.0, false},
};

class PsdSpectrumTest : public ::testing::TestWithParam<SpectrumCase> {};

void check_spectrum(const Ops& ops, const SpectrumCase& c) {
  const int n = ops.n;
  SCOPED_TRACE("n=" + std::to_string(n));
  std::mt19937_64 rng(7000 + n);
  VectorXd lambda(n);
  for (int i = 0; i < n - 1; ++i) lambda(i) = 4.0 - 3.0 * i / (n - 1);
  lambda(n - 1) = c.smallest;
  const MatrixXd q = random_orthogonal(rng, n);
  const MatrixXd a = mul(mul(q, diag(lambda)), q.transpose());
  const auto f = ops.psd_factor(a);
  ASSERT_EQ(f.has_value(), c.accepted);
  if (!c.accepted) return;
  // Forming A and diagonalising it both cost ~n eps |A| (|A| ~ 4).
  const double tol = 16.0 * n * kEps * 4.0;
  if (c.smallest > 0) {
    ASSERT_EQ(f->cols(), n);  // plain Cholesky
    EXPECT_LE(max_abs(gram(*f) - a), tol);
    return;
  }
  ASSERT_EQ(f->cols(), n - 1);  // negative one dropped
  for (int k = 0; k < n - 1; ++k) EXPECT_NEAR(f->col(k).squaredNorm(), lambda(k), tol) << k;
  // What is left is A without its (negligible) negative part.
  const VectorXd qn = q.col(n - 1);
  const MatrixXd psd_part = a - c.smallest * gram(qn);
  EXPECT_LE(max_abs(gram(*f) - psd_part), tol);
}

TEST_P(PsdSpectrumTest, AcceptanceFloorAndEigenvalues) {
  check_spectrum(kFactorSizes[0], GetParam());                     // 6 x 6
  check_spectrum(kFactorSizes[std::size(kFactorSizes) - 1], GetParam());  // 17 x 17
}

INSTANTIATE_TEST_SUITE_P(Spectra, PsdSpectrumTest, ::testing::ValuesIn(kSpectra),
                         [](const auto& info) { return std::string(info.param.name); });

// Small cases placed in the top-left corner of a 6 x 6 zero matrix.
Matrix<6> corner(double a00, double a01, double a10, double a11) {
  Matrix<6> m{};
  m[0][0] = a00;
  m[0][1] = a01;
  m[1][0] = a10;
  m[1][1] = a11;
  return m;
}

TEST(PsdFactor, RankOneMatrixGivesOneColumn) {
  const auto f = quennic::psd_factor_6x6(corner(1, 1, 1, 1));
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 1u);
  const double sign = (*f)[0][0] < 0 ? -1.0 : 1.0;
  // One Jacobi rotation of exact data: a few roundings.
  EXPECT_NEAR(sign * (*f)[0][0], 1.0, 4 * kEps);
  EXPECT_NEAR(sign * (*f)[0][1], 1.0, 4 * kEps);
  for (int r = 2; r < 6; ++r) EXPECT_EQ((*f)[0][r], 0.0);
}

TEST(PsdFactor, NegligibleNegativeEigenvalueIsDropped) {
  const auto f = quennic::psd_factor_6x6(corner(1, 0, 0, -1e-13));
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ(std::fabs((*f)[0][0]), 1.0);
  for (int r = 1; r < 6; ++r) EXPECT_EQ((*f)[0][r], 0.0);

  EXPECT_FALSE(quennic::psd_factor_6x6(corner(1, 0, 0, -1e-11)).has_value());
}

TEST(PsdFactor, EqualEigenvaluesKeepTheirOrder) {
  // Diagonal, so the eigenvectors are the unit vectors; the negative entry
  // stops the Cholesky pass. Ties keep their original relative order.
  Matrix<6> m{};
  const double d[6] = {2.0, 3.0, 2.0, -1e-14, 3.0, 1.0};
  for (int i = 0; i < 6; ++i) m[i][i] = d[i];
  const auto f = quennic::psd_factor_6x6(m);
  ASSERT_TRUE(f.has_value());
  const int expected_axis[] = {1, 4, 0, 2, 5};
  ASSERT_EQ(f->size(), 5u);
  for (int k = 0; k < 5; ++k) {
    const int axis = expected_axis[k];
    for (int r = 0; r < 6; ++r) {
      EXPECT_EQ((*f)[k][r], r == axis ? std::sqrt(d[axis]) : 0.0) << "column " << k;
    }
  }
}

TEST(PsdFactor, ZeroMatrixHasNoColumns) {
  const auto f = quennic::psd_factor_6x6(Matrix<6>{});
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->empty());
}

TEST(PsdFactor, NonFiniteInputIsRejected) {
  Matrix<6> base{};
  for (int i = 0; i < 6; ++i) base[i][i] = 2.0 + i;
  base[3][1] = base[1][3] = 0.5;

  Matrix<6> nan_off = base;
  nan_off[2][4] = nan_off[4][2] = kNaN;
  EXPECT_FALSE(quennic::psd_factor_6x6(nan_off).has_value());

  Matrix<6> inf_diag = base;
  inf_diag[1][1] = kInf;
  EXPECT_FALSE(quennic::psd_factor_6x6(inf_diag).has_value());

  Matrix<6> inf_off = base;
  inf_off[0][5] = inf_off[5][0] = kInf;
  EXPECT_FALSE(quennic::psd_factor_6x6(inf_off).has_value());
}

}}  // namespace
