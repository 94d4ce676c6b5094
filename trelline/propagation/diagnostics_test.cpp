// The 6x6 kernels: the summation order of the matrix-vector product, the
// dominant eigenpair on closed forms and on random symmetric matrices against
// Eigen's symmetric eigen-decomposition, the two inputs on which the plain
// power iteration alone fails (a start vector orthogonal to the dominant
// eigenvector, and +lambda and -lambda dominating), and the spectral norm on
// closed forms and against Eigen's singular value decomposition.
#include "trelline/propagation/diagnostics.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using Matrix66 = Eigen::Matrix<double, 6, 6>;
using Vector66 = Eigen::Matrix<double, 6, 1>;

Matrix6 from_eigen(const Matrix66& e) {
  Matrix6 m;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m[i][j] = e(i, j);
  }
  return m;
}

Vector66 to_eigen(const std::array<double, 6>& v) { return Vector66(v.data()); }

// A random orthogonal matrix: the Q factor of a matrix of normal deviates.
Matrix66 random_rotation(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Matrix66 a;
  for (int i = 0; i < 36; ++i) a(i) = normal(rng);
  return Eigen::HouseholderQR<Matrix66>(a).householderQ() * Matrix66::Identity();
}

Matrix66 with_spectrum(const Matrix66& q, const Vector66& eigenvalues) {
  Matrix66 m = q * eigenvalues.asDiagonal() * q.transpose();
  return 0.5 * (m + m.transpose());  // exactly symmetric, as a covariance is stored
}

// u = (1, -1, 0, 0, 0, 0)/sqrt2 is orthogonal to the start vector.
Vector66 orthogonal_to_start() {
  Vector66 u = Vector66::Zero();
  u(0) = 1.0 / std::sqrt(2.0);
  u(1) = -1.0 / std::sqrt(2.0);
  return u;
}

TEST(Mat6Vec, SumsEachRowInColumnOrder) {
  // Row 0 cancels only when summed left to right: (1e16 + 1) rounds to 1e16,
  // then -1e16 leaves 0, where another order would keep the 1.
  Matrix6 m{};
  m[0] = {1e16, 1.0, -1e16, 0.0, 0.0, 0.0};
  m[3] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  m[5] = {0.0, 0.0, 0.0, 0.0, 0.0, -0.5};
  const Vector6 y = mat6_vec(m, {1.0, 1.0, 1.0, 1.0, 1.0, 2.0});
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(y[3], 27.0);
  EXPECT_EQ(y[5], -1.0);
  EXPECT_EQ(y[1], 0.0);
}

TEST(PowerIteration, DiagonalMatrixGivesLargestEntryAndPositiveUnitAxis) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = i + 1.0;
  const EigenPair pair = power_iteration_6x6(m, 200, 1e-12);
  // The residual test stops at 1e-12 relative; the Rayleigh quotient's error
  // is about the square of that.
  EXPECT_NEAR(pair.value, 6.0, 1e-12);
  // Vector error <= residual / gap = 6e-12 / 1 for the stopping residual.
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(pair.vector[i], 0.0, 1e-11) << i;
  EXPECT_NEAR(pair.vector[5], 1.0, 1e-11);
  EXPECT_GT(pair.vector[5], 0.0);
}

TEST(PowerIteration, ZeroMatrixGivesStartVectorAndZero) {
  const EigenPair pair = power_iteration_6x6(Matrix6{}, 200, 1e-12);
  EXPECT_EQ(pair.value, 0.0);
  for (const double x : pair.vector) EXPECT_EQ(x, kPowerIterationStart);
  EXPECT_NEAR(kPowerIterationStart, 1.0 / std::sqrt(6.0), 1e-16);  // one ulp of 0.408
}

TEST(PowerIteration, NonFiniteMatrixGivesNaNEigenvalue) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  m[2][4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(power_iteration_6x6(m, 200, 1e-12).value));
}

TEST(PowerIteration, UpperTriangularMatrixConvergesToLargestDiagonalEntry) {
  // Not symmetric, so only the iteration answers; eigenvalues 7, 3, 2, 1, 1, 1
  // with eigenvector e0 for 7.
  Matrix6 m{};
  m[0] = {7.0, 1.0, 2.0, 0.5, 0.0, 1.0};
  m[1][1] = 3.0;
  m[1][2] = 1.0;
  m[2][2] = 2.0;
  m[3][3] = m[4][4] = m[5][5] = 1.0;
  const EigenPair pair = power_iteration_6x6(m, 200, 1e-12);
  EXPECT_NEAR(pair.value, 7.0, 1e-11);  // 1e-12 stopping residual, times |lambda|
  EXPECT_NEAR(pair.vector[0], 1.0, 1e-11);
}

// Inputs where the plain iteration answers a wrong eigenvalue and the
// symmetric decomposition takes over.
struct MendCase {
  std::string name;
  Matrix6 m;
  double value;       // the dominant eigenvalue
  Vector66 vector;    // its eigenvector in the documented orientation
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const MendCase& c, std::ostream* os) { *os << c.name; }

std::vector<MendCase> mend_cases() {
  std::vector<MendCase> cases;
  const Vector66 u = orthogonal_to_start();
  const Matrix66 spike = Matrix66::Identity() + 9.0 * u * u.transpose();
  // Start vector orthogonal to u: the iteration answers 1 after one step.
  // u . start = 0, so the orientation makes the first component positive.
  cases.push_back({"identity_plus_orthogonal_spike", from_eigen(spike), 10.0, u});
  // The same with an asymmetry of 1e-13 (2e-14 of the largest entry, 5.5),
  // rounding level: still treated as symmetric. The u component it adds to
  // the start vector is too small for the residual test to notice.
  Matrix6 nearly = from_eigen(spike);
  nearly[0][2] += 1e-13;
  cases.push_back({"rounding_level_asymmetry", nearly, 10.0, u});
  // +5 and -5 dominate: the iterate swings between two vectors.
  Matrix6 pm{};
  pm[0][0] = 5.0;
  pm[1][1] = -5.0;
  for (int i = 2; i < 6; ++i) pm[i][i] = 1.0;
  cases.push_back({"plus_minus_five_diagonal", pm, 5.0, Vector66::Unit(0)});
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 4; ++trial) {
    const Matrix66 q = random_rotation(rng);
    Vector66 spectrum;
    spectrum << 5.0, -5.0, 1.0, 2.0, -3.0, 0.5;
    Vector66 v = q.col(0);
    if (v.sum() < 0.0) v = -v;
    cases.push_back({"plus_minus_five_rotated_" + std::to_string(trial), from_eigen(with_spectrum(q, spectrum)),
                     5.0, v});
  }
  return cases;
}

class PowerIterationMend : public ::testing::TestWithParam<MendCase> {};

TEST_P(PowerIterationMend, AnswersTheDominantEigenpair) {
  const MendCase& c = GetParam();
  const EigenPair pair = power_iteration_6x6(c.m, 200, 1e-12);
  // The decomposition is backward stable: eigenvalues to a few ulps of the
  // norm (10), eigenvectors to ulps over the gap (>= 3 here).
  EXPECT_NEAR(pair.value, c.value, 1e-12);
  const Vector66 v = to_eigen(pair.vector);
  EXPECT_NEAR(v.norm(), 1.0, 1e-14);  // a normalised vector from the decomposition
  EXPECT_LT((v - c.vector).norm(), 1e-12) << "got " << v.transpose() << "\nwant " << c.vector.transpose();
  Matrix66 m;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m(i, j) = c.m[i][j];
  }
  EXPECT_LT((m * v - pair.value * v).norm(), 1e-12);  // a true eigenpair, to rounding of |M| ~ 10
}

INSTANTIATE_TEST_SUITE_P(OrthogonalStartAndOppositePairs, PowerIterationMend, ::testing::ValuesIn(mend_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PowerIteration, NonSymmetricInputKeepsThePlainIteration) {
  // M = I + 9 u w^T with w = (1, 0, -1, 0, 0, 0)/sqrt2 orthogonal to the start
  // vector: M s = s, so the iteration stops at once with (s, 1) although the
  // dominant eigenvalue is 1 + 9 w.u = 5.5. Asymmetric input is not checked.
  const Vector66 u = orthogonal_to_start();
  Vector66 w = Vector66::Zero();
  w(0) = 1.0 / std::sqrt(2.0);
  w(2) = -1.0 / std::sqrt(2.0);
  const Matrix6 m = from_eigen(Matrix66::Identity() + 9.0 * u * w.transpose());
  const EigenPair pair = power_iteration_6x6(m, 200, 1e-12);
  EXPECT_NEAR(pair.value, 1.0, 1e-15);  // M s = s exactly up to one rounding
  for (const double x : pair.vector) EXPECT_NEAR(x, kPowerIterationStart, 1e-15);
}

TEST(PowerIteration, RandomSymmetricPositiveDefiniteMatchesEigen) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    // Dominant eigenvalue between 1e-6 and 1e6 (covariances come in any
    // units); the others at most 0.8 of it, as the iteration needs a gap to
    // converge in 200 steps.
    const double top = std::pow(10.0, -6.0 + 12.0 * unit(rng));
    Vector66 spectrum;
    spectrum(0) = top;
    for (int i = 1; i < 6; ++i) spectrum(i) = top * (1e-3 + 0.799 * unit(rng));
    const Matrix66 m = with_spectrum(random_rotation(rng), spectrum);
    const Eigen::SelfAdjointEigenSolver<Matrix66> oracle(m);
    const double want_value = oracle.eigenvalues()(5);
    Vector66 want_vector = oracle.eigenvectors().col(5);
    if (want_vector.sum() < 0.0) want_vector = -want_vector;

    const EigenPair pair = power_iteration_6x6(from_eigen(m), 200, 1e-12);
    // Stopping residual 1e-12 |lambda| over a gap >= 0.2 |lambda|: vector
    // error below 5e-12, eigenvalue error its square; 1e-10 leaves margin.
    EXPECT_NEAR(pair.value, want_value, 1e-10 * want_value);
    const Vector66 v = to_eigen(pair.vector);
    // The iteration keeps the sign of the start vector's component along a
    // positive dominant eigenvector: the dot product with it is positive.
    EXPECT_GT(v.sum(), 0.0);
    EXPECT_LT((v - want_vector).norm(), 1e-10);
  }
}

TEST(PowerIteration, AllocatesNothing) {
  // Both paths: the plain iteration alone (not symmetric) and with the
  // symmetric decomposition taking over (I + 9 u u^T).
  Matrix6 upper{};
  for (int i = 0; i < 6; ++i) {
    for (int j = i; j < 6; ++j) upper[i][j] = 1.0 + i + j;
  }
  const Vector66 u = orthogonal_to_start();
  const Matrix6 spike = from_eigen(Matrix66::Identity() + 9.0 * u * u.transpose());
  double sink = 0.0;
  tarsel::testing::AllocationCounter counter;
  for (int repeat = 0; repeat < 3; ++repeat) {
    sink += power_iteration_6x6(upper, 200, 1e-12).value;
    sink += power_iteration_6x6(spike, 200, 1e-12).value;
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sink));
}


TEST(PowerIteration, MinusIdentityKeepsTheNegativeSign) {
  // |M v| = 1 for every unit v; only the Rayleigh quotient tells -1 from 1.
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = -1.0;
  const EigenPair pair = power_iteration_6x6(m, 200, 1e-12);
  // The Rayleigh quotient of a vector normalised to a few ulps.
  EXPECT_NEAR(pair.value, -1.0, 1e-15);
  EXPECT_NEAR(to_eigen(pair.vector).norm(), 1.0, 1e-15);
}

struct NormCase {
  std::string name;
  Matrix6 m;
  double norm;
};

void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }

Matrix6 diagonal(const std::array<double, 6>& d) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = d[i];
  return m;
}

std::vector<NormCase> norm_cases() {
  std::vector<NormCase> cases;
  cases.push_back({"zero", Matrix6{}, 0.0});
  cases.push_back({"minus_identity", diagonal({-1.0, -1.0, -1.0, -1.0, -1.0, -1.0}), 1.0});
  // The largest magnitude wins, whatever its sign; the zero entry makes the
  // matrix singular.
  cases.push_back({"signed_diagonal", diagonal({3.0, -5.0, 1.0, 0.0, 2.0, 4.0}), 5.0});
  // Rank one: a b^T has the single singular value |a| |b| = 7 * 3 = 21, with
  // its right singular vector orthogonal to the start vector.
  Matrix6 rank_one{};
  const std::array<double, 6> a{2.0, 3.0, 6.0, 0.0, 0.0, 0.0};  // |a| = 7
  const std::array<double, 6> b{1.0, -2.0, 2.0, 0.0, 0.0, 0.0};  // |b| = 3
  const double c = 3.0 / std::sqrt(2.0);
  const std::array<double, 6> b_orthogonal{c, -c, 0.0, 0.0, 0.0, 0.0};  // |b| = 3, sum 0
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) rank_one[i][j] = a[i] * b[j];
  }
  cases.push_back({"rank_one", rank_one, 21.0});
  Matrix6 rank_one_orthogonal{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) rank_one_orthogonal[i][j] = a[i] * b_orthogonal[j];
  }
  cases.push_back({"rank_one_orthogonal_to_start", rank_one_orthogonal, 21.0});
  // A rotation in the (0, 1) plane scaled by 4: both top singular values 4,
  // and M^T M = 16 I exactly on that block.
  Matrix6 rotation = diagonal({0.0, 0.0, 1.0, 1.0, 1.0, 1.0});
  rotation[0][0] = rotation[1][1] = 4.0 * 0.6;
  rotation[0][1] = -4.0 * 0.8;
  rotation[1][0] = 4.0 * 0.8;
  cases.push_back({"scaled_rotation_block", rotation, 4.0});
  return cases;
}

class SpectralNormClosedForm : public ::testing::TestWithParam<NormCase> {};

TEST_P(SpectralNormClosedForm, AnswersTheLargestSingularValue) {
  const NormCase& c = GetParam();
  // sqrt of an eigenvalue of M^T M accurate to a few ulps of |M|^2.
  EXPECT_NEAR(spectral_norm_6x6(c.m), c.norm, 1e-9 * std::fmax(c.norm, 1.0));
}

INSTANTIATE_TEST_SUITE_P(Kernels, SpectralNormClosedForm, ::testing::ValuesIn(norm_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SpectralNorm, ZeroMatrixIsExactlyZero) { EXPECT_EQ(spectral_norm_6x6(Matrix6{}), 0.0); }

TEST(SpectralNorm, NonFiniteMatrixGivesNaN) {
  Matrix6 m = diagonal({1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  m[3][1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(spectral_norm_6x6(m)));
}

// Random matrices with prescribed singular values U diag(s) V^T.
struct SvdFamily {
  std::string name;
  // The singular values from a uniform deviate source.
  Vector66 (*spectrum)(std::mt19937_64&);
};

void PrintTo(const SvdFamily& f, std::ostream* os) { *os << f.name; }

std::vector<SvdFamily> svd_families() {
  return {
      // Entries of any scale (a transition matrix over years reaches 1e4,
      // one over minutes stays near 1).
      {"spread_scales",
       [](std::mt19937_64& rng) {
         std::uniform_real_distribution<double> unit(0.0, 1.0);
         const double scale = std::pow(10.0, -6.0 + 12.0 * unit(rng));
         Vector66 s;
         for (int i = 0; i < 6; ++i) s(i) = scale * unit(rng);
         return s;
       }},
      // Symplectic pairs sigma, 1/sigma as a Hamiltonian flow's transition
      // matrix has them: condition number up to 1e8.
      {"symplectic_pairs",
       [](std::mt19937_64& rng) {
         std::uniform_real_distribution<double> unit(0.0, 1.0);
         Vector66 s;
         for (int i = 0; i < 3; ++i) {
           s(2 * i) = std::pow(10.0, 4.0 * unit(rng));
           s(2 * i + 1) = 1.0 / s(2 * i);
         }
         return s;
       }},
      // The two largest within 1e-4 relative: the iteration on M^T M would
      // need far more than its 100 steps to separate them.
      {"near_double_top",
       [](std::mt19937_64& rng) {
         std::uniform_real_distribution<double> unit(0.0, 1.0);
         const double top = 1.0 + 99.0 * unit(rng);
         Vector66 s;
         s << top, top * (1.0 - 1e-4 * unit(rng)), top * 0.5 * unit(rng), top * 0.5 * unit(rng),
             top * 0.5 * unit(rng), 0.0;
         return s;
       }},
  };
}

class SpectralNormAgainstSvd : public ::testing::TestWithParam<SvdFamily> {};

TEST_P(SpectralNormAgainstSvd, AgreesWithJacobiSvd) {
  std::mt19937_64 rng(424242);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const Vector66 s = GetParam().spectrum(rng);
    const Matrix66 m = random_rotation(rng) * s.asDiagonal() * random_rotation(rng).transpose();
    const Eigen::JacobiSVD<Matrix66> svd(m);
    const double want = svd.singularValues()(0);
    // The largest eigenvalue of M^T M to about 1e-15 relative (decomposition)
    // or 1e-9 (the agreement band of a kept iteration), halved by the root.
    EXPECT_NEAR(spectral_norm_6x6(from_eigen(m)), want, 1e-9 * want);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SpectralNormAgainstSvd, ::testing::ValuesIn(svd_families()),
                         [](const auto& info) { return info.param.name; });

TEST(SpectralNorm, AllocatesNothing) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m[i][j] = 1.0 / (1.0 + i + 2.0 * j);
  }
  double sink = 0.0;
  tarsel::testing::AllocationCounter counter;
  for (int repeat = 0; repeat < 3; ++repeat) sink += spectral_norm_6x6(m);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sink));
}

}}  // namespace
}  // namespace trelline
