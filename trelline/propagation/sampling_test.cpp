/*
 * Checks the path from a joint covariance to perturbed force parameters: the two factorizations,
 * the draws made from them, and the writing of a draw back into its records. Factors are compared
 * with Eigen's solvers, and draws with the moments of the matrix they came from. The generators
 * have fixed seeds, so the statistical tests see the same numbers on each run. Refusals are mostly
 * compared as complete message texts, so a change of wording in the sampler has to be repeated
 * here. Each test builds its own inputs and depends on no other test.
 */
#include "trelline/propagation/sampling.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A symmetric positive-definite matrix B B^T + diag from a fixed generator,
// so the tests need no hand-written covariances.
Eigen::MatrixXd random_spd(std::size_t n, std::uint64_t seed) {
  // The same seed and size give the same matrix, so the tolerances below apply to fixed inputs.
  SampleGenerator g = SampleGenerator::from_seed(seed);
  Eigen::MatrixXd b(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) b(i, j) = normal_deviate(g);
  }
  Eigen::MatrixXd c = b * b.transpose() / static_cast<double>(n);
  // B B^T alone can have eigenvalues near zero. Adding 0.1 to the diagonal raises each of them by
  // 0.1, which keeps the Cholesky pivots and the square roots well conditioned.
  for (std::size_t i = 0; i < n; ++i) c(i, i) += 0.1;
  return c;
}

// The sample covariance of `samples` against the expected `c` over `slots`:
// each entry within five standard errors. For Gaussian draws the sample
// covariance s_ij has variance (c_ij^2 + c_ii c_jj) / n, and the sample mean
// of slot i has variance c_ii / n.
void expect_moments(const std::vector<WideVector>& samples, const WideVector& nominal, const Matrix17& c,
                    const std::vector<std::size_t>& slots) {
  // The bounds below divide by this count, so the list must not be empty.
  const double n = static_cast<double>(samples.size());
  for (std::size_t i : slots) {
    double mean = 0.0;
    for (const auto& x : samples) mean += x[i];
    mean /= n;
    // The strict comparison fails for a NaN mean. It also fails for a slot of zero variance, whose
    // bound is 0, so `slots` may name only slots that vary. With unit variance and 20000 draws the
    // bound is about 0.035.
    EXPECT_LT(std::fabs(mean - nominal[i]), 5.0 * std::sqrt(c[i][i] / n)) << "mean of slot " << i;
    for (std::size_t j : slots) {
      double s = 0.0;
      // Deviations are taken from the known nominal rather than from the sample mean, which is why
      // the sum is divided by n and not by n - 1.
      for (const auto& x : samples) s += (x[i] - nominal[i]) * (x[j] - nominal[j]);
      s /= n;
      // For a unit variance and 20000 samples this is sqrt(2 / 20000) = 0.01, so the estimate may
      // miss by 0.05.
      const double se = std::sqrt((c[i][j] * c[i][j] + c[i][i] * c[j][j]) / n);
      EXPECT_LT(std::fabs(s - c[i][j]), 5.0 * se) << "covariance (" << i << ", " << j << ")";
    }
  }
}

TEST(Cholesky6x6, FactorReproducesTheMatrix) {
  const Eigen::MatrixXd c = random_spd(6, 11);
  Matrix6 a{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a[i][j] = c(i, j);
  }
  const auto l = cholesky_6x6(a);
  ASSERT_TRUE(l);
  // The lower factor with a positive diagonal is unique, so the two results can be compared entry
  // by entry without matching signs.
  const Eigen::MatrixXd ref = c.llt().matrixL();
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // 1e-14: a few roundings on entries of order one.
      EXPECT_NEAR((*l)[i][j], ref(i, j), 1e-14) << i << ", " << j;
      // Above the diagonal the zeros are exact, because the factorization does not write there.
      if (j > i) {
        EXPECT_EQ((*l)[i][j], 0.0);
      }
    }
  }
}

// Varies one pivot of an otherwise diagonal matrix, then tries a matrix whose diagonal looks
// acceptable until elimination.
TEST(Cholesky6x6, PivotsThatAreNotPositiveAndFinite) {
  struct Case {
    const char* name;
    double pivot;
    bool accepted;
  };
  const Case cases[] = {
      {"zero", 0.0, false},
      {"negative", -1e-300, false},
      {"NaN", kNaN, false},
      {"infinite", kInf, false},
      {"positive subnormal", std::numeric_limits<double>::denorm_min(), true},
      {"positive", 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix6 a{};
    for (int i = 0; i < 6; ++i) a[i][i] = 1.0;
    // With no off-diagonal entries nothing is subtracted from this pivot, so the value under test
    // reaches the check unchanged and an accepted one yields exactly its square root.
    a[4][4] = c.pivot;
    const auto l = cholesky_6x6(a);
    EXPECT_EQ(l.has_value(), c.accepted);
    if (l) {
      EXPECT_EQ((*l)[4][4], std::sqrt(c.pivot));
    }
  }
  // A pivot that is non-positive only after the elimination: [[1, 1], [1, 1]].
  Matrix6 a{};
  for (int i = 0; i < 6; ++i) a[i][i] = 1.0;
  // Row 1 gets l[1][0] = 1, which leaves the pivot 1 - 1 = 0.
  a[1][0] = a[0][1] = 1.0;
  EXPECT_FALSE(cholesky_6x6(a));
}

TEST(DrawSamples, CholeskyDrawsMatchTheCovariance) {
  const Eigen::MatrixXd c6 = random_spd(6, 21);
  Matrix6 a{};
  Matrix17 c{};
  for (int i = 0; i < 6; ++i) {
    // Fills the 6x6 input and the wide reference with the same scaled values, since expect_moments
    // takes a 17-slot matrix.
    for (int j = 0; j < 6; ++j) a[i][j] = c[i][j] = c6(i, j) * 1e-8;  // au^2-sized entries
  }
  // The sevens mark the parameter slots, so a nominal copied there by mistake would show up in the
  // last check.
  const WideVector nominal{1.0, -2.0, 0.5, 0.01, -0.02, 0.003, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  SampleGenerator g = SampleGenerator::from_seed(3);
  // Dereferencing the factor relies on random_spd being positive definite, which the scaling by
  // 1e-8 does not change.
  const auto samples = draw_samples(CholeskyFactor{*cholesky_6x6(a)}, nominal, 20000, g);
  ASSERT_EQ(samples.size(), 20000u);
  expect_moments(samples, nominal, c, {0, 1, 2, 3, 4, 5});
  // The parameter slots of a state-only draw are zero, not the nominal.
  for (const auto& x : samples) {
    for (std::size_t k = 6; k < kMaxWide; ++k) ASSERT_EQ(x[k], 0.0);
  }
}

// A joint of width 14 whose slots 9 and 12 are unestimated (zero rows) and
// whose slots 14..16 lie outside the layout.
Matrix17 wide_joint(std::vector<std::size_t>& active) {
  // The gaps at 9 and 12 make compact row and slot number differ from row 9 on, so code that
  // confuses the two fails the tests using this joint.
  active = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13};
  const Eigen::MatrixXd c = random_spd(active.size(), 31);
  Matrix17 joint{};
  for (std::size_t i = 0; i < active.size(); ++i) {
    for (std::size_t j = 0; j < active.size(); ++j) {
      // Scales from au^2 to parameter units, so the correlation, not the
      // covariance, is what the factor must handle well.
      const double si = std::pow(10.0, -4.0 + 0.5 * static_cast<double>(i));
      // The scales run from 1e-4 for the first active slot to 10^1.5, about 32, for the twelfth,
      // so the variances span eleven orders of magnitude.
      const double sj = std::pow(10.0, -4.0 + 0.5 * static_cast<double>(j));
      joint[active[i]][active[j]] = c(i, j) * si * sj;
    }
  }
  return joint;
}

// Runs the wide path from the joint to the draws and compares them with the unscaled joint, so an
// error in either sigma or the correlation factor would show.
TEST(DrawSamples, WideDrawsMatchTheJointAndKeepUnestimatedSlots) {
  std::vector<std::size_t> active;
  const Matrix17 joint = wide_joint(active);
  const auto factor = wide_sampling_factor(joint, 14, "A1");
  ASSERT_TRUE(factor) << factor.error().message();
  WideVector nominal{};
  // Distinct nonzero values make a swapped or zeroed slot visible.
  for (std::size_t k = 0; k < kMaxWide; ++k) nominal[k] = 0.1 * static_cast<double>(k) + 0.01;
  SampleGenerator g = SampleGenerator::from_seed(4);
  const auto samples = draw_samples(*factor, nominal, 20000, g);
  expect_moments(samples, nominal, joint, active);
  for (const auto& x : samples) {
    // Exact equality is intended: slots 9 and 12 have zero variance and 14..16 lie beyond the
    // width, so their sigma is 0 and the nominal is copied without arithmetic.
    for (std::size_t k : {9, 12, 14, 15, 16}) ASSERT_EQ(x[k], nominal[k]) << "slot " << k;
  }
}

// Compares the factor with Eigen's symmetric solver in three ways: the rebuilt correlation matrix,
// the eigenvalues and the eigenvectors. The last two are needed because F F^T = R also holds for
// any F multiplied by an orthogonal matrix on its right.
TEST(WideSamplingFactor, EigenpairsAgreeWithEigen) {
  std::vector<std::size_t> active;
  const Matrix17 joint = wide_joint(active);
  const auto factor = wide_sampling_factor(joint, 14, "A1");
  ASSERT_TRUE(factor);
  const std::size_t k = active.size();
  Eigen::MatrixXd r(k, k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      // The root of the product may round differently from the product of roots used by the
      // sampler; the tolerance of 1e-12 covers that.
      r(i, j) = joint[active[i]][active[j]] / std::sqrt(joint[active[i]][active[i]] * joint[active[j]][active[j]]);
    }
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(r);
  // Sigma and F F^T = R on the active slots; F's columns of the identity
  // padding vanish there.
  std::vector<std::size_t> columns;
  // Collects the columns that reach an active slot. The padding columns are exactly zero there, so
  // no tolerance is needed, and the ascending scan keeps the sampler's order of largest eigenvalue
  // first.
  for (std::size_t e = 0; e < kMaxWide; ++e) {
    double norm2 = 0.0;
    for (std::size_t c : active) norm2 += factor->f[c][e] * factor->f[c][e];
    if (norm2 > 0.0) columns.push_back(e);
  }
  // Must stop the test on failure, since the loops below index `columns` up to k.
  ASSERT_EQ(columns.size(), k);
  for (std::size_t i = 0; i < k; ++i) {
    // The sampler computes the same square root, so the values agree exactly.
    EXPECT_EQ(factor->sigma[active[i]], std::sqrt(joint[active[i]][active[i]]));
    for (std::size_t j = 0; j < k; ++j) {
      double s = 0.0;
      for (std::size_t e = 0; e < kMaxWide; ++e) s += factor->f[active[i]][e] * factor->f[active[j]][e];
      // 1e-12: seventeen products of entries of order one.
      EXPECT_NEAR(s, r(i, j), 1e-12) << i << ", " << j;
    }
  }
  // Column e of F is sqrt(l_e) times the eigenvector, largest l first;
  // Eigen lists them smallest first, each up to sign.
  for (std::size_t m = 0; m < k; ++m) {
    // Reverses the order: with twelve slots, m = 0 is compared with Eigen's index 11.
    const Eigen::Index ref = static_cast<Eigen::Index>(k - 1 - m);
    const std::size_t e = columns[m];
    double lambda = 0.0;
    // An eigenvector has unit length, so the squared length of its scaled column is the
    // eigenvalue.
    for (std::size_t c : active) lambda += factor->f[c][e] * factor->f[c][e];
    // 1e-12: the eigenvalues are of order one and separated by more than
    // 0.01, so both solvers resolve them to a few ulp.
    EXPECT_NEAR(lambda, es.eigenvalues()(ref), 1e-12) << "eigenvalue " << m;
    // Both solvers may return a vector or its negative. The product of the first components shows
    // whether the signs agree, and one flip then has to fit all components.
    const double sign = factor->f[active[0]][e] * es.eigenvectors()(0, ref) < 0.0 ? -1.0 : 1.0;
    for (std::size_t i = 0; i < k; ++i) {
      EXPECT_NEAR(factor->f[active[i]][e] / std::sqrt(lambda), sign * es.eigenvectors()(i, ref), 1e-12)
          << "eigenvector " << m << " component " << i;
    }
  }
}

// A joint whose slots a and b (unit variances) correlate by rho: the
// correlation eigenvalues are 1 + rho and 1 - rho, the latter exactly
// 1 - rho in doubles (one rotation, Sterbenz).
Matrix17 pair_joint(std::size_t a, std::size_t b, double rho, std::size_t width) {
  Matrix17 joint{};
  // The other slots below the width stay uncorrelated and contribute eigenvalues of 1, so the pair
  // alone decides whether the joint is refused.
  for (std::size_t i = 0; i < width; ++i) joint[i][i] = 1.0;
  joint[a][b] = joint[b][a] = rho;
  return joint;
}

TEST(WideSamplingFactor, NegativeEigenvalueBound) {
  // rho with 1 - rho the closest double at or above -1e-9 (doubles near 1
  // are 2^-52 apart, so 1 - rho cannot be -1e-9 itself).
  double rho_at = 1.0 + 1e-9;
  while (1.0 - rho_at < -1e-9) rho_at = std::nextafter(rho_at, 0.0);
  // Confirms that the loop stopped within one spacing of the bound, so the accepted case really
  // lies next to it.
  ASSERT_GT(1.0 - rho_at, -1e-9 - 0x1p-52);
  EXPECT_TRUE(wide_sampling_factor(pair_joint(2, 7, rho_at, 8), 8, "A1"));

  // 1 - (1 + 2e-9) in doubles is -1.999999943436137e-9, the value the text shows.
  const double rho_beyond = 1.0 + 2e-9;
  // A correlation above 1 cannot belong to a covariance, yet each entry is finite and each
  // variance positive, so the refusal has to come from the eigenvalue test.
  const auto refused = wide_sampling_factor(pair_joint(2, 7, rho_beyond, 8), 8, "A1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().which(), PropagationError::Case::JointNotCovariance);
  // Both components of the refused eigenvector have size sqrt(1/2), shown as 0.71. Their tie is
  // listed in slot order because the sampler sorts stably.
  EXPECT_EQ(refused.error().message(),
            "orbit A1: the supplied state↔parameter joint covariance is not a covariance (the state↔parameter "
            "joint has correlation eigenvalue -0.000000001999999943436137, below the -0.000000001 roundoff bound — "
            "some combination of the supplied blocks implies a negative variance, and sampling it would invent "
            "spread along a direction the fit excludes. Weighted most heavily on: joint[2] (0.71), joint[7] (0.71). "
            "Note this check runs on the joint AFTER rotation into the integration basis, while the input gate "
            "factorizes it in the coordinate's element space; the minimum eigenvalue of a CORRELATION matrix is not "
            "preserved by that rotation, so a joint the gate admitted can still be refused here.)");
}

TEST(WideSamplingFactor, OverflowingCorrelationIsNotDiagonalized) {
  // Finite entries whose correlation overflows: 1e300 / (1e-150 1e-150).
  Matrix17 joint{};
  for (std::size_t i = 0; i < 8; ++i) joint[i][i] = 1e-300;
  // The raw entry passes check_joint_finite. Scaling gives 1e300 / 1e-300, beyond the range of a
  // double, so the infinity first arises in the correlation matrix.
  joint[1][6] = joint[6][1] = 1e300;
  const auto refused = wide_sampling_factor(joint, 8, "A1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "orbit A1: the supplied state↔parameter joint covariance is not a covariance (the state↔parameter "
            "joint's correlation matrix could not be diagonalized (the Jacobi sweep did not converge))");
}

TEST(WideSamplingFactor, WeightListNamesAtMostThreeSlots) {
  // R = I + g (w w^T - diag(w^2)) on slots 0..4 with distinct weights w:
  // its most negative direction touches all five slots.
  const std::array<double, 5> w{1.0, 0.9, 0.8, 0.7, 0.6};
  Matrix17 joint{};
  // Slot 5 gets unit variance and no correlation, so its weight is zero and it must not appear in
  // the list.
  for (std::size_t i = 0; i < 6; ++i) joint[i][i] = 1.0;
  Eigen::MatrixXd r = Eigen::MatrixXd::Identity(6, 6);
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 5; ++j) {
      // Writes the joint and the Eigen reference together. With unit variances the joint already
      // is its correlation matrix, so the reference needs no scaling.
      if (i != j) joint[i][j] = r(i, j) = -1.2 * w[i] * w[j];
    }
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(r);
  // The refused eigenvalue is the largest one below the bound.
  Eigen::Index star = -1;
  // Eigen lists eigenvalues in ascending order, so the last assignment is the largest below the
  // bound, the same one the sampler meets first in its descending order.
  for (Eigen::Index e = 0; e < 6; ++e) {
    if (es.eigenvalues()(e) < -1e-9) star = e;
  }
  // A `star` of -1 would index a column that does not exist, so the test has to end here.
  ASSERT_GE(star, 0);
  std::vector<std::pair<std::size_t, double>> weights;
  for (std::size_t i = 0; i < 6; ++i) weights.emplace_back(i, std::fabs(es.eigenvectors()(i, star)));
  std::stable_sort(weights.begin(), weights.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  // Shows that the limit of three ends the list, not the cut at 1e-6.
  ASSERT_GT(weights[4].second, 1e-6);  // five slots above the cut
  // The text runs on to the following sentence, so a fourth slot in the list would break the
  // match.
  const std::string expected =
      text::format("Weighted most heavily on: joint[{}] ({:.2}), joint[{}] ({:.2}), joint[{}] ({:.2}). Note",
                   weights[0].first, weights[0].second, weights[1].first, weights[1].second, weights[2].first,
                   weights[2].second);
  const auto refused = wide_sampling_factor(joint, 6, "A1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(expected), std::string::npos) << refused.error().message();
}

// Each case puts one fault into a unit joint and expects the same text from the check and from
// wide_sampling_factor, which passes the error on unchanged.
TEST(CheckJointFinite, RefusalsNameTheFirstOffendingEntry) {
  struct Case {
    const char* name;
    std::size_t i, j;
    double value;
    const char* detail;
  };
  const Case cases[] = {
      {"infinite covariance", 3, 5, kInf,
       "joint[3][5] = inf is not finite — every entry of the state↔parameter joint the sampler draws from must be "
       "a real number"},
      {"NaN variance", 8, 8, kNaN,
       "joint[8][8] = NaN is not finite — every entry of the state↔parameter joint the sampler draws from must be "
       "a real number"},
      {"negative variance", 7, 7, -2.5e-9, "joint[7][7] = -2.500000e-09 is negative — a variance cannot be"},
      {"unestimated but correlated", 7, 2, 1e-9,
       "joint[7][7] has zero variance but joint[7][2] = 1.000000e-09 is non-zero — an unestimated parameter "
       "cannot correlate with anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix17 joint{};
    for (std::size_t k = 0; k < 10; ++k) joint[k][k] = 1.0;
    // This case needs a zero variance besides its covariance, which the single value of the table
    // cannot express.
    if (std::string(c.name) == "unestimated but correlated") joint[7][7] = 0.0;
    joint[c.i][c.j] = c.value;
    // Keeps the joint symmetric. The entry expected in the message is the one a row-by-row scan
    // reaches first: [3][5] before [5][3]. In the zero-variance case row 2 passes because its own
    // variance is 1.
    joint[c.j][c.i] = c.value;
    const std::string text =
        std::string("orbit A1: the supplied state↔parameter joint covariance is not a covariance (") + c.detail + ")";
    const auto checked = check_joint_finite(joint, 10, "A1");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().which(), PropagationError::Case::JointNotCovariance);
    EXPECT_EQ(checked.error().message(), text);
    const auto factor = wide_sampling_factor(joint, 10, "A1");
    ASSERT_FALSE(factor);
    EXPECT_EQ(factor.error().message(), text);
  }
  // Entries at and beyond the width are not read; zero rows are not active.
  Matrix17 joint{};
  for (std::size_t k = 0; k < 6; ++k) joint[k][k] = 1.0;
  // Lies exactly at the width of 8, while slots 6 and 7 inside it are all zero, so both boundaries
  // are tested by one matrix.
  joint[8][8] = kNaN;
  const auto active = check_joint_finite(joint, 8, "A1");
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// Fills each record with small distinct values and sets no DT, so that the tests can see how an
// absent one is treated.
ForceParameters full_parameters() {
  ForceParameters p;
  p.nongrav = NonGravParams{};
  p.nongrav->a1 = 1e-9;
  p.nongrav->a2 = -2e-10;
  p.nongrav->a3 = 3e-11;
  p.srp = SRPForceParams{};
  p.srp->area_to_mass = 0.01;
  p.srp->amrat_variance = 1e-6;
  p.thrust = ThrustParams{};
  p.thrust->dv_corrections = {Vector3{1e-6, 2e-6, 3e-6}, Vector3{-4e-6, -5e-6, -6e-6}};
  return p;
}

TEST(WideSample, GatherThenApplyRoundTrips) {
  // Six state slots, three Marsden coefficients, DT, AMRAT and two thrust corrections of three
  // components add up to 17, the full width.
  const WideLayout layout = wide_layout(true, true, true, 2);
  ASSERT_EQ(layout.width, 17u);
  ForceParameters p = full_parameters();
  const std::array<double, 6> state{1, 2, 3, 4, 5, 6};
  const WideVector nominal = gather_wide_nominal(state, layout, p);
  // DT absent reads as 0.
  EXPECT_EQ(nominal, (WideVector{1, 2, 3, 4, 5, 6, 1e-9, -2e-10, 3e-11, 0.0, 0.01, 1e-6, 2e-6, 3e-6, -4e-6, -5e-6,
                                 -6e-6}));
  WideVector drawn = nominal;
  // The added 1e-12 changes slot 9 as well, whose nominal is 0, so the write of DT can be seen.
  // AMRAT becomes about 0.015 and stays positive, so the draw is accepted.
  for (std::size_t k = 6; k < kMaxWide; ++k) drawn[k] = nominal[k] * 1.5 + 1e-12;
  ASSERT_TRUE(apply_wide_sample(p, layout, drawn, "A1", "Monte Carlo sample 1", DrawKind::MonteCarlo, 17));
  EXPECT_EQ(p.nongrav->dt, drawn[9]);
  // The state slots were not altered in `drawn`, so gathering with the original state must return
  // the whole vector exactly.
  EXPECT_EQ(gather_wide_nominal(state, layout, p), drawn);

  // Records the layout does not solve for, and absent records, stay as they are.
  ForceParameters only_srp;
  only_srp.srp = SRPForceParams{};
  only_srp.srp->area_to_mass = 0.02;
  // Without the other parameters AMRAT moves to slot 6, which shows that positions come from the
  // layout and are not fixed.
  const WideLayout amrat_only = wide_layout(false, false, true, 0);
  const WideVector n2 = gather_wide_nominal(state, amrat_only, only_srp);
  EXPECT_EQ(n2[6], 0.02);
  for (std::size_t k = 7; k < kMaxWide; ++k) EXPECT_EQ(n2[k], 0.0);
}

// The drawn value is the same negative number in all cases; nominal, variance and draw kind vary,
// and with them the explanation. In the sigma point case sigma is 0.005 and the ratio 0.5, above
// the bound 1 / sqrt(9) = 0.333.
TEST(WideSample, NonPositiveAmratIsRefusedWithItsProbability) {
  const WideLayout layout = wide_layout(true, false, true, 0);  // A1..A3 at 6..8, AMRAT at 9
  struct Case {
    const char* name;
    double nominal;
    std::string nominal_text;
    std::optional<double> variance;
    DrawKind kind;
    std::size_t k;
    const char* explanation;
  };
  const Case cases[] = {
      {"sigma point", 0.01, "1.000000e-02", 2.5e-5, DrawKind::SigmaPoint, 9,
       "σ_AMRAT/AMRAT = 0.500 and the unscented set spreads along K = 9 estimated dimensions, so its extreme node "
       "sits at AMRAT − √K·σ_AMRAT and goes non-positive for every seed once the ratio reaches 1/√K = 0.333. K "
       "counts ALL estimated parameters, not just AMRAT, so declaring an unrelated covariance tightens this bound. "
       "Options: use UncertaintyMethod::MonteCarlo (where this is a rare draw rather than a certainty), reduce the "
       "solve-for set to lower K, or tighten σ_AMRAT if it overstates the fit"},
      // Phi(-2) = 0.02275.
      {"Monte Carlo, two sigma", 0.01, "1.000000e-02", 2.5e-5, DrawKind::MonteCarlo, 9,
       "σ_AMRAT/AMRAT = 0.500, so a Gaussian draw lands at or below zero with per-sample probability ≈ 2.28e-02. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
      // z = -10: below the clamp, exactly 0.
      {"Monte Carlo, z below -8", 0.01, "1.000000e-02", 1e-6, DrawKind::MonteCarlo, 9,
       "σ_AMRAT/AMRAT = 0.100, so a Gaussian draw lands at or below zero with per-sample probability ≈ 0.00e+00. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
      // z = +10 for a negative nominal: exactly 1.
      {"Monte Carlo, z above 8", -0.01, "-1.000000e-02", 1e-6, DrawKind::MonteCarlo, 9,
       "σ_AMRAT/AMRAT = 0.100, so a Gaussian draw lands at or below zero with per-sample probability ≈ 1.00e+00. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
      // No variance: sigma 0, the nominal decides.
      {"Monte Carlo, no variance, positive nominal", 0.01, "1.000000e-02", std::nullopt, DrawKind::MonteCarlo, 9,
       "σ_AMRAT/AMRAT = 0.000, so a Gaussian draw lands at or below zero with per-sample probability ≈ 0.00e+00. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
      {"Monte Carlo, zero variance, zero nominal", 0.0, "0.000000e+00", 0.0, DrawKind::MonteCarlo, 9,
       "σ_AMRAT/AMRAT = inf, so a Gaussian draw lands at or below zero with per-sample probability ≈ 1.00e+00. "
       "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
       "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
       "parameterization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parameters for each case, because a refused call still changes the Marsden
    // coefficients.
    ForceParameters p = full_parameters();
    p.srp->area_to_mass = c.nominal;
    p.srp->amrat_variance = c.variance;
    WideVector drawn{};
    drawn[6] = 5e-9;
    drawn[7] = 6e-9;
    drawn[8] = 7e-9;
    // Slot 9 holds AMRAT here because this layout leaves out DT, which otherwise would come before
    // it.
    drawn[9] = -1.25e-3;
    const auto r = apply_wide_sample(p, layout, drawn, "A1", "Monte Carlo sample 3", c.kind, c.k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().which(), PropagationError::Case::SampleOutOfDomain);
    EXPECT_EQ(r.error().message(),
              "orbit A1: a drawn sample left a solved parameter's physical domain (Monte Carlo sample 3 drove the "
              "SRP area-to-mass ratio to -1.250000e-03 m²/kg (must be > 0) from a nominal " +
                  c.nominal_text +
                  ". A non-positive AMRAT reverses the radiation force rather than weakening it and has no physical "
                  "continuation, so it is refused rather than clamped. " + c.explanation + ")");
    // The Marsden coefficients are written before the test; AMRAT is never clamped.
    EXPECT_EQ(p.nongrav->a1, 5e-9);
    EXPECT_EQ(p.nongrav->a3, 7e-9);
    EXPECT_EQ(p.srp->area_to_mass, c.nominal);
  }
  // Zero is refused too.
  ForceParameters p = full_parameters();
  // The draw is all zeros, so AMRAT is exactly 0, the edge of the condition that it must be
  // positive.
  WideVector drawn{};
  EXPECT_FALSE(apply_wide_sample(p, layout, drawn, "A1", "sigma point 0", DrawKind::SigmaPoint, 9));
}

// Passes two detections through three body filters. The NaN distance of the second shows that a
// kept row is not tested for a plausible distance.
TEST(SampleCloseApproaches, FilterWithoutTheDistanceCheck) {
  std::vector<events::DetectedCloseApproach<double>> detections(2);
  detections[0].body = Origin::earth();
  detections[0].body_name = "Earth";
  detections[0].distance_au = 0.01;  // disagrees with the zero relative position
  detections[0].t_ca = 60000.0;
  detections[0].body_radius = 4e-5;
  detections[1].body = Origin::sun();
  detections[1].body_name = "Sun";
  detections[1].distance_au = kNaN;
  struct Case {
    const char* name;
    std::optional<std::vector<Origin>> bodies;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"absent keeps all", std::nullopt, {"Earth", "Sun"}},
      {"present keeps the listed", std::vector<Origin>{Origin::earth()}, {"Earth"}},
      {"empty keeps none", std::vector<Origin>{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a copy, since the call empties the vector it is given.
    auto consumed = detections;
    std::vector<CloseApproachRecord> rows(1);  // appended after what is there
    append_sample_close_approaches(std::move(consumed), c.bodies, "A1", std::string("2023 AB"), rows);
    // Reading the vector after std::move is meaningful here because the function clears it
    // explicitly.
    EXPECT_TRUE(consumed.empty());
    // Stops the test on a wrong count, because the loop below indexes the rows; row 0 is the one
    // that was there before the call.
    ASSERT_EQ(rows.size(), 1 + c.kept.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(rows[1 + i].body_name, c.kept[i]);
      EXPECT_EQ(rows[1 + i].orbit_id, "A1");
      EXPECT_EQ(rows[1 + i].object_id, std::optional<std::string>("2023 AB"));
    }
    if (!c.kept.empty()) {
      // Earth comes first in both cases that keep rows. The expected value is the same product the
      // sampler forms, so exact equality holds.
      EXPECT_EQ(rows[1].distance_km, 0.01 * kAuKilometres);
      EXPECT_EQ(rows[1].body_radius_km, 4e-5 * kAuKilometres);
      EXPECT_EQ(rows[1].t_ca, Epoch::from_mjd_tdb(60000.0));
    }
  }
}

}}  // namespace
}  // namespace trelline
