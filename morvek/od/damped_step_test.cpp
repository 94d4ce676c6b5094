#include "morvek/od/damped_step.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "testsupport/alloc_counter.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <int N>
using Vec = quennic::Vector<N>;
template <int N>
using Mat = quennic::Matrix<N>;
// The Eigen oracles work at run-time sizes: one instantiation of each
// decomposition serves every width (fixed sizes cost a compile per width).
using EMat = Eigen::MatrixXd;
using EVec = Eigen::VectorXd;

template <int N>
EMat to_eigen(const Mat<N>& m) {
  EMat e(N, N);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) e(i, j) = m[i][j];
  }
  return e;
}

template <int N>
EVec to_eigen(const Vec<N>& v) {
  EVec e(N);
  for (int i = 0; i < N; ++i) e(i) = v[i];
  return e;
}

template <int N>
Vec<N> from_eigen(const EVec& e) {
  Vec<N> v;
  for (int i = 0; i < N; ++i) v[i] = e(i);
  return v;
}

template <class F>
void for_widths(F&& f) {
  [&]<int... Ns>(std::integer_sequence<int, Ns...>) { (f.template operator()<Ns>(), ...); }(
      std::integer_sequence<int, 6, 7, 9, 13, 17>{});
}

// Whitened rows with the column spread of a real fit (au, au/day and force
// parameters differ by orders of magnitude), m rows.
template <int N>
std::vector<Vec<N>> spread_rows(std::mt19937_64& rng, int m) {
  std::normal_distribution<double> g;
  std::vector<Vec<N>> rows(static_cast<std::size_t>(m));
  for (auto& r : rows) {
    for (int k = 0; k < N; ++k) r[k] = g(rng) * (k < 3 ? 1e6 : k < 6 ? 1e8 : 1e13);
  }
  return rows;
}

template <int N>
Mat<N> normal_of(const std::vector<Vec<N>>& rows) {
  Mat<N> m{};
  for (const auto& r : rows) {
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) m[i][j] += r[i] * r[j];
    }
  }
  return m;
}

template <int N>
Vec<N> random_vec(std::mt19937_64& rng, double scale = 1.0) {
  std::normal_distribution<double> g;
  Vec<N> v;
  for (int i = 0; i < N; ++i) v[i] = scale * g(rng);
  return v;
}

// (M + mu D'^2) s = b solved by Eigen's fully pivoted LU. The system is
// first scaled by the exact diagonal D' (which leaves the solution alone),
// so that the oracle is not itself defeated by the column-unit spread.
template <int N>
EVec eigen_damped_solution(const Mat<N>& m, const Vec<N>& d, double d_max, double mu, const Vec<N>& b) {
  EVec dp(N);
  for (int i = 0; i < N; ++i) dp(i) = d[i] > 0.0 ? d[i] : 1e-12 * d_max;
  EMat a = to_eigen<N>(m);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) a(i, j) /= dp(i) * dp(j);
    a(i, i) += mu;
  }
  const EVec z = a.fullPivLu().solve(to_eigen<N>(b).cwiseQuotient(dp));
  return z.cwiseQuotient(dp);
}

// Relative error in the norm that the damping scale makes natural: each
// component weighted by its column scale D'.
template <int N>
double scaled_relative_error(const Vec<N>& s, const EVec& ref, const Vec<N>& d, double d_max) {
  double num = 0.0, den = 0.0;
  for (int i = 0; i < N; ++i) {
    const double dp = d[i] > 0.0 ? d[i] : 1e-12 * d_max;
    num += std::pow(dp * (s[i] - ref(i)), 2);
    den += std::pow(dp * ref(i), 2);
  }
  return std::sqrt(num / den);
}

// --- damping scale -----------------------------------------------------------------

TEST(UpdateDampingScale, GrowsOnlyAndSkipsNegativeDiagonals) {
  Mat<6> m{};
  const double diag[6] = {4.0, 9.0, 0.0, -1.0, kNaN, 0.25};
  for (int i = 0; i < 6; ++i) m[i][i] = diag[i];
  Vec<6> d{1.0, 5.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(update_damping_scale<6>(d, m), 5.0);
  const Vec<6> want{2.0, 5.0, 0.0, 0.0, 0.0, 0.5};
  EXPECT_EQ(d, want);
  // A smaller diagonal later never shrinks the scale.
  Mat<6> small{};
  for (const int i : {0, 1, 5}) small[i][i] = 0.01;
  EXPECT_EQ(update_damping_scale<6>(d, small), 5.0);
  EXPECT_EQ(d, want);
}

TEST(UpdateDampingScale, AllZeroDiagonalReturnsZero) {
  Mat<9> m{};
  m[0][1] = m[1][0] = 3.0;  // off-diagonal entries do not count
  m[2][2] = -4.0;
  Vec<9> d{};
  EXPECT_EQ(update_damping_scale<9>(d, m), 0.0);
  EXPECT_EQ(d, Vec<9>{});
}

TEST(FlooredScale, ZeroColumnsGetATrillionthOfTheLargest) {
  const Vec<6> d{0.0, 2.0, 0.0, 8.0, 1.0, 0.0};
  const Vec<6> f = floored_scale<6>(d, 8.0);
  const Vec<6> want{8e-12, 2.0, 8e-12, 8.0, 1.0, 8e-12};
  EXPECT_EQ(f, want);
}

// --- factor and solve against Eigen ----------------------------------------------------

TEST(DampedSystem, MatchesEigenOnRandomSpdMatrices) {
  std::mt19937_64 rng(1203);
  for_widths([&]<int N>() {
    for (const double mu : {0.0, 1e-6, 1e-3, 1.0, 1e4}) {
      const auto rows = spread_rows<N>(rng, 3 * N);
      const Mat<N> m = normal_of<N>(rows);
      Vec<N> d{};
      const double d_max = update_damping_scale<N>(d, m);
      const Vec<N> b = random_vec<N>(rng, 1e7);
      const auto l = factor_damped_system<N>(m, d, d_max, mu);
      ASSERT_TRUE(l.has_value()) << N << " " << mu;
      for (int i = 0; i < N; ++i) {
        for (int j = i + 1; j < N; ++j) EXPECT_EQ((*l)[i][j], 0.0);
      }
      const auto s = solve_damped_system<N>(*l, b, d, d_max);
      ASSERT_TRUE(s.has_value());
      // 3N random rows give a scaled condition number of order 10-100;
      // 1e-12 leaves room for that times the rounding of both solvers.
      EXPECT_LT(scaled_relative_error<N>(*s, eigen_damped_solution<N>(m, d, d_max, mu, b), d, d_max), 1e-12)
          << N << " " << mu;
    }
  });
}

TEST(DampedSystem, ZeroDiagonalColumnIsDampedThroughTheFloor) {
  std::mt19937_64 rng(77);
  for_widths([&]<int N>() {
    auto rows = spread_rows<N>(rng, 3 * N);
    const int z = N / 2;
    for (auto& r : rows) r[z] = 0.0;  // a parameter no row sees
    const Mat<N> m = normal_of<N>(rows);
    Vec<N> d{};
    const double d_max = update_damping_scale<N>(d, m);
    ASSERT_EQ(d[z], 0.0);
    const Vec<N> b = random_vec<N>(rng, 1e7);
    // Singular without damping ...
    EXPECT_FALSE(factor_damped_system<N>(m, d, d_max, 0.0).has_value()) << N;
    // ... and solvable with it, the zero column damped at mu (1e-12 d_max)^2.
    const double mu = 1e-3;
    const auto l = factor_damped_system<N>(m, d, d_max, mu);
    ASSERT_TRUE(l.has_value()) << N;
    const auto s = solve_damped_system<N>(*l, b, d, d_max);
    ASSERT_TRUE(s.has_value()) << N;
    const EVec ref = eigen_damped_solution<N>(m, d, d_max, mu, b);
    // The decoupled column is one division; the rest as in the random case.
    EXPECT_NEAR((*s)[z], ref(z), 1e-14 * std::abs(ref(z))) << N;
    const double dp = 1e-12 * d_max;
    EXPECT_NEAR((*s)[z], b[z] / (mu * dp * dp), 1e-14 * std::abs(ref(z))) << N;
    Vec<N> s_rest = *s;
    EVec ref_rest = ref;
    s_rest[z] = 0.0;
    ref_rest(z) = 0.0;
    EXPECT_LT(scaled_relative_error<N>(s_rest, ref_rest, d, d_max), 1e-12) << N;
  });
}

TEST(DampedSystem, AllZeroMatrixHasNoScaleAndNoFactor) {
  const Mat<7> m{};
  Vec<7> d{};
  const double d_max = update_damping_scale<7>(d, m);
  EXPECT_EQ(d_max, 0.0);
  EXPECT_FALSE(factor_damped_system<7>(m, d, d_max, 0.0).has_value());
  EXPECT_FALSE(factor_damped_system<7>(m, d, d_max, 1.0).has_value());
}

TEST(DampedSystem, SingularSemiDefiniteFactorsOnlyWithDamping) {
  std::mt19937_64 rng(5);
  // Fewer rows than columns: M is positive semi-definite of rank 4 with
  // every diagonal entry positive.
  const auto rows = spread_rows<9>(rng, 4);
  const Mat<9> m = normal_of<9>(rows);
  Vec<9> d{};
  const double d_max = update_damping_scale<9>(d, m);
  EXPECT_FALSE(factor_damped_system<9>(m, d, d_max, 0.0).has_value());
  const auto l = factor_damped_system<9>(m, d, d_max, 0.5);
  ASSERT_TRUE(l.has_value());
  const Vec<9> b = random_vec<9>(rng, 1e7);
  const auto s = solve_damped_system<9>(*l, b, d, d_max);
  ASSERT_TRUE(s.has_value());
  // Damping 0.5 on a unit-diagonal scaled matrix bounds its condition
  // number by about 2 (1 + rank share) / 0.5.
  EXPECT_LT(scaled_relative_error<9>(*s, eigen_damped_solution<9>(m, d, d_max, 0.5, b), d, d_max), 1e-13);
}

TEST(DampedSystem, NonFiniteEntriesGiveNone) {
  std::mt19937_64 rng(9);
  const Mat<6> good = normal_of<6>(spread_rows<6>(rng, 18));
  Vec<6> d{};
  const double d_max = update_damping_scale<6>(d, good);
  Mat<6> bad = good;
  bad[2][4] = kNaN;
  EXPECT_FALSE(factor_damped_system<6>(bad, d, d_max, 1.0).has_value());
  bad[2][4] = kInf;
  EXPECT_FALSE(factor_damped_system<6>(bad, d, d_max, 1.0).has_value());
  const auto l = factor_damped_system<6>(good, d, d_max, 1.0);
  ASSERT_TRUE(l.has_value());
  Vec<6> b{};
  b[3] = kNaN;
  EXPECT_FALSE(solve_damped_system<6>(*l, b, d, d_max).has_value());
}

// --- the Givens step ----------------------------------------------------------------

TEST(SquareRootDampedStep, MatchesEigenAndItsFactorSolvesTheSameSystem) {
  std::mt19937_64 rng(4711);
  for_widths([&]<int N>() {
    for (const double mu : {1e-9, 1e-3, 1.0, 1e3}) {
      const auto rows = spread_rows<N>(rng, 4 * N);
      std::vector<double> rhs(rows.size());
      std::normal_distribution<double> g;
      for (double& c : rhs) c = g(rng);
      const Mat<N> m = normal_of<N>(rows);
      Vec<N> b{};
      for (std::size_t i = 0; i < rows.size(); ++i) {
        for (int k = 0; k < N; ++k) b[k] += rows[i][k] * rhs[i];
      }
      Vec<N> d{};
      const double d_max = update_damping_scale<N>(d, m);
      const auto step = square_root_damped_step<N>(rows, rhs, d, d_max, mu);
      ASSERT_TRUE(step.has_value()) << N << " " << mu;
      // Scaled condition number of order 10-100 (4N random rows).
      EXPECT_LT(scaled_relative_error<N>(step->step, eigen_damped_solution<N>(m, d, d_max, mu, b), d, d_max), 1e-12)
          << N << " " << mu;
      // factor factor^T = D'^-1 M D'^-1 + mu I.
      EMat a = to_eigen<N>(m);
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) a(i, j) /= d[i] * d[j];
        a(i, i) += mu;
      }
      const EMat l = to_eigen<N>(step->factor);
      EXPECT_TRUE(l.isLowerTriangular(0.0));
      EXPECT_LT((l * l.transpose() - a).norm(), 1e-13 * a.norm()) << N;  // a few ulps of a unit-diagonal matrix
      // The same factor serves another right-hand side of the same system.
      const Vec<N> b2 = random_vec<N>(rng, 1e7);
      const auto s2 = solve_damped_system<N>(step->factor, b2, d, d_max);
      ASSERT_TRUE(s2.has_value());
      EXPECT_LT(scaled_relative_error<N>(*s2, eigen_damped_solution<N>(m, d, d_max, mu, b2), d, d_max), 1e-12);
    }
  });
}

TEST(SquareRootDampedStep, AvoidsSquaringTheConditionNumber) {
  // J with singular values 1 .. 1e-9 (after the column scaling): the normal
  // matrix's condition number, 1e18, is beyond double precision, J's is not.
  constexpr int N = 6;
  std::mt19937_64 rng(31);
  EMat u = EMat::Random(30, N);
  const Eigen::HouseholderQR<EMat> qr_u(u);
  const EMat q = qr_u.householderQ() * EMat::Identity(30, N);
  EMat v = EMat::Random(N, N);
  const EMat qv = Eigen::HouseholderQR<EMat>(v).householderQ();
  EVec sigma(N);
  for (int i = 0; i < N; ++i) sigma(i) = std::pow(10.0, -9.0 * i / (N - 1));
  const EMat j = q * sigma.asDiagonal() * qv.transpose();
  std::vector<Vec<N>> rows(30);
  std::vector<double> rhs(30);
  std::normal_distribution<double> g;
  for (int i = 0; i < 30; ++i) {
    for (int k = 0; k < N; ++k) rows[i][k] = j(i, k);
    rhs[i] = g(rng);
  }
  Vec<N> d{};
  for (int k = 0; k < N; ++k) d[k] = 1.0;  // unit scale: J is already the scaled matrix
  const double mu = 1e-20;
  const auto step = square_root_damped_step<N>(rows, rhs, d, 1.0, mu);
  ASSERT_TRUE(step.has_value());
  // Reference: Householder QR of the stacked system [J; sqrt(mu) I].
  EMat stacked(30 + N, N);
  stacked.topRows(30) = j;
  stacked.bottomRows(N) = std::sqrt(mu) * EMat::Identity(N, N);
  EVec c = EVec::Zero(30 + N);
  for (int i = 0; i < 30; ++i) c(i) = rhs[i];
  const EVec ref = stacked.householderQr().solve(c);
  // Backward-stable solvers of a problem with condition number 1e9 agree
  // to about 1e9 * eps ~ 2e-7; the normal equations would lose everything.
  EXPECT_LT((to_eigen<N>(step->step) - ref).norm(), 1e-5 * ref.norm());
}

TEST(SquareRootDampedStep, ZeroColumnNeedsDampingAndRowsBeyondTheRhsAreIgnored) {
  std::mt19937_64 rng(8);
  auto rows = spread_rows<7>(rng, 21);
  for (auto& r : rows) r[6] = 0.0;
  std::vector<double> rhs(rows.size());
  std::normal_distribution<double> g;
  for (double& c : rhs) c = g(rng);
  const Mat<7> m = normal_of<7>(rows);
  Vec<7> d{};
  const double d_max = update_damping_scale<7>(d, m);
  EXPECT_FALSE(square_root_damped_step<7>(rows, rhs, d, d_max, 0.0).has_value());
  const auto with = square_root_damped_step<7>(rows, rhs, d, d_max, 1e-2);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->step[6], 0.0);  // nothing pulls the unseen parameter

  // Extra rows without a right-hand side take no part.
  auto more = rows;
  more.push_back(random_vec<7>(rng, 1e9));
  more.push_back(random_vec<7>(rng, 1e9));
  const auto same = square_root_damped_step<7>(more, rhs, d, d_max, 1e-2);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->step, with->step);
  // No rows at all: the damped system is mu I with a zero right-hand side.
  const auto none = square_root_damped_step<7>({}, {}, d, d_max, 1.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->step, Vec<7>{});
  EXPECT_FALSE(square_root_damped_step<7>({}, {}, d, d_max, 0.0).has_value());
}

// --- reductions --------------------------------------------------------------------

TEST(Reductions, PredictedAndLinearizedEqualTheExactDecreaseOfALinearCost) {
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> g;
  for_widths([&]<int N>() {
    const auto rows = spread_rows<N>(rng, 5 * N);
    std::vector<double> r(rows.size());
    for (double& v : r) v = 3.0 * g(rng);
    Mat<N> m = normal_of<N>(rows);
    Vec<N> b{};
    std::vector<double> rhs(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (int k = 0; k < N; ++k) b[k] -= rows[i][k] * r[i];
      rhs[i] = -r[i];
    }
    Vec<N> s;
    for (int k = 0; k < N; ++k) s[k] = g(rng) * (k < 3 ? 1e-6 : k < 6 ? 1e-8 : 1e-13);
    // ||r||^2 - ||r + J s||^2, summed directly in long double.
    long double before = 0.0L, after = 0.0L;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      long double js = 0.0L;
      for (int k = 0; k < N; ++k) js += static_cast<long double>(rows[i][k]) * s[k];
      before += static_cast<long double>(r[i]) * r[i];
      after += (r[i] + js) * (r[i] + js);
    }
    const double exact = static_cast<double>(before - after);
    // Both forms cancel the cost's own size, ~||r||^2; relative to it they
    // agree to rounding.
    const double scale = static_cast<double>(before);
    EXPECT_NEAR(predicted_reduction<N>(s, m, b), exact, 1e-12 * scale) << N;
    EXPECT_NEAR(linearized_cost_reduction<N>(s, rows, rhs), exact, 1e-12 * scale) << N;
    // The q-norm is ||J s||^2.
    long double js2 = 0.0L;
    for (const auto& row : rows) {
      long double js = 0.0L;
      for (int k = 0; k < N; ++k) js += static_cast<long double>(row[k]) * s[k];
      js2 += js * js;
    }
    EXPECT_NEAR(quadratic_form<N>(s, m), static_cast<double>(js2), 1e-12 * static_cast<double>(js2)) << N;
  });
}

TEST(Reductions, LinearizedUsesOnlyRowsWithARightHandSide) {
  const std::vector<Vec<6>> rows{{1, 0, 0, 0, 0, 0}, {0, 2, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0}};
  const Vec<6> s{1, 1, 1, 0, 0, 0};
  const std::vector<double> two{0.5, 1.0};
  // Rows 0 and 1 only: (2*0.5*1 - 1) + (2*1*2 - 4) = 0.
  EXPECT_EQ(linearized_cost_reduction<6>(s, rows, two), 0.0);
  const std::vector<double> three{0.5, 1.0, 5.0};
  EXPECT_EQ(linearized_cost_reduction<6>(s, rows, three), 30.0 - 9.0);
  EXPECT_EQ(linearized_cost_reduction<6>(s, rows, {}), 0.0);
  EXPECT_EQ(linearized_cost_reduction<6>(s, {}, three), 0.0);
}

TEST(Reductions, PriorCostAgainstEigen) {
  std::mt19937_64 rng(3);
  const Mat<9> p = normal_of<9>(spread_rows<9>(rng, 12));
  Prior<9> prior;
  prior.information = p;
  prior.mean = random_vec<9>(rng, 1e-9);
  const Vec<9> x = random_vec<9>(rng, 1e-9);
  const EVec dx = to_eigen<9>(x) - to_eigen<9>(prior.mean);
  const double want = dx.dot(to_eigen<9>(p) * dx);
  EXPECT_NEAR(prior_cost<9>(prior, x), want, 1e-12 * want);  // a few roundings of a positive sum
  EXPECT_EQ(prior_cost<9>(std::nullopt, x), 0.0);
}

// --- the convergence test ------------------------------------------------------------

// An assembly of the linear residuals r + J dx at dx = 0.
template <int N>
Assembly<N> linear_assembly(const std::vector<Vec<N>>& rows, const std::vector<double>& r) {
  Assembly<N> a;
  a.normal = normal_of<N>(rows);
  SquareRootSystem<N> s;
  s.rows = rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int k = 0; k < N; ++k) a.b[k] -= rows[i][k] * r[i];
    a.total_cost += r[i] * r[i];
    s.rhs.push_back(-r[i]);
  }
  a.observation_cost = a.total_cost;
  a.residual_count = a.row_count = rows.size();
  a.square_root = std::move(s);
  return a;
}

LmOptions options(double gtol, double qtol, double ftol, double xtol = 0.0) {
  LmOptions o;
  o.gtol = gtol;
  o.qtol = qtol;
  o.ftol = ftol;
  o.xtol = xtol;
  return o;
}

struct LmStepCase {
  const char* name;
  LmOptions options;
  double residual_scale;   // of the residuals' component along J's columns
  double orthogonal;       // residual part J cannot explain
  std::optional<AcceptedStep> accepted;
  std::optional<StopReason::Kind> want;
};

TEST(LmStep, ConvergenceCriteriaInOrder) {
  // 12 rows, 6 columns: r = J h0 * residual_scale + orthogonal * e, so the
  // undamped step is -h0 * residual_scale and C ~ orthogonal^2 + ...
  std::mt19937_64 rng(600);
  std::normal_distribution<double> g;
  EMat j = EMat::Random(12, 6);
  const Eigen::HouseholderQR<EMat> qr(j);
  const EMat q = qr.householderQ();
  const EVec e = q.col(7);  // orthogonal to J's columns
  EVec h0(6);
  for (int k = 0; k < 6; ++k) h0(k) = g(rng);
  const double h0q = (j * h0).squaredNorm();

  const AcceptedStep good{.cost_before = 100.0, .predicted = 1e-9, .actual = 1e-9, .clamped = false};
  AcceptedStep clamped = good;
  clamped.clamped = true;
  AcceptedStep overshoot = good;
  overshoot.actual = 3e-9;  // more than twice the prediction
  AcceptedStep no_cost = good;
  no_cost.cost_before = 0.0;

  const std::vector<LmStepCase> cases = {
      {"gradient met", options(1e-6, 0.0, 0.0), 1e-9, 10.0, std::nullopt, StopReason::Kind::GradientTolerance},
      {"gradient off", options(0.0, 0.0, 0.0), 1e-9, 10.0, std::nullopt, std::nullopt},
      {"gradient not met", options(1e-12, 0.0, 0.0), 1e-3, 10.0, std::nullopt, std::nullopt},
      {"q-norm met", options(0.0, 2e-6 * h0q, 0.0), 1e-3, 10.0, std::nullopt, StopReason::Kind::StepTolerance},
      {"q-norm just missed", options(0.0, 0.5e-6 * h0q, 0.0), 1e-3, 10.0, std::nullopt, std::nullopt},
      {"relative step met", options(0.0, 0.0, 0.0, 1e-2), 1e-5, 10.0, std::nullopt, StopReason::Kind::StepTolerance},
      {"relative step missed", options(0.0, 0.0, 0.0, 1e-8), 1e-5, 10.0, std::nullopt, std::nullopt},
      {"cost met", options(0.0, 0.0, 1e-10), 1e-6, 10.0, good, StopReason::Kind::CostTolerance},
      {"cost without a record", options(0.0, 0.0, 1e-10), 1e-6, 10.0, std::nullopt, std::nullopt},
      {"cost after a clamped step", options(0.0, 0.0, 1e-10), 1e-6, 10.0, clamped, std::nullopt},
      {"cost off", options(0.0, 0.0, 0.0), 1e-6, 10.0, good, std::nullopt},
      {"cost overshoot", options(0.0, 0.0, 1e-10), 1e-6, 10.0, overshoot, std::nullopt},
      {"cost before zero", options(0.0, 0.0, 1e-10), 1e-6, 10.0, no_cost, std::nullopt},
      {"cost model still decreasing", options(0.0, 0.0, 1e-10), 1e-3, 10.0, good, std::nullopt},
  };
  for (const LmStepCase& c : cases) {
    const EVec r = c.residual_scale * (j * h0) + c.orthogonal * e;
    std::vector<Vec<6>> rows(12);
    std::vector<double> rv(12);
    for (int i = 0; i < 12; ++i) {
      for (int k = 0; k < 6; ++k) rows[i][k] = j(i, k);
      rv[i] = r(i);
    }
    const Assembly<6> a = linear_assembly<6>(rows, rv);
    Vec<6> d{};
    const double d_max = update_damping_scale<6>(d, a.normal);
    const Vec<6> x{0.1, 0.2, 0.3, 0.0, 0.0, 0.0};
    const auto got = lm_step<6>(c.options, x, a, d, d_max, c.accepted);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->kind(), *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " gave " << got->debug();
    }
  }
}

TEST(LmStep, NonFiniteCostNeverMeetsTheGradientTest) {
  const std::vector<Vec<6>> rows{{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
                                 {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  Assembly<6> a = linear_assembly<6>(rows, {0, 0, 0, 0, 0, 0});  // b = 0: any finite cost passes
  Vec<6> d{};
  const double d_max = update_damping_scale<6>(d, a.normal);
  for (const double cost : {kInf, kNaN}) {
    a.total_cost = cost;
    EXPECT_FALSE(lm_step<6>(options(1e-3, 0.0, 0.0), Vec<6>{}, a, d, d_max, std::nullopt).has_value()) << cost;
  }
  a.total_cost = 1.0;
  const auto met = lm_step<6>(options(1e-3, 0.0, 0.0), Vec<6>{}, a, d, d_max, std::nullopt);
  ASSERT_TRUE(met.has_value());
  EXPECT_EQ(met->kind(), StopReason::Kind::GradientTolerance);
}

TEST(LmStep, UndefinedGradientComparisonCountsAsPassed) {
  // Column 2 has a negative diagonal (sqrt is NaN): its comparison is
  // undefined and does not hold the test back.
  Assembly<6> a;
  for (int i = 0; i < 6; ++i) a.normal[i][i] = 1.0;
  a.normal[2][2] = -1.0;
  a.b[2] = 5.0;
  a.total_cost = 1.0;
  Vec<6> d{};
  const double d_max = update_damping_scale<6>(d, a.normal);
  const auto got = lm_step<6>(options(1e-3, 0.0, 0.0), Vec<6>{}, a, d, d_max, std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind(), StopReason::Kind::GradientTolerance);
}

TEST(LmStep, SingularUndampedSystemStopsNothing) {
  Assembly<6> a;
  for (int i = 0; i < 5; ++i) a.normal[i][i] = 1.0;  // column 5 unseen
  a.b[0] = 1.0;
  a.total_cost = 4.0;
  Vec<6> d{};
  const double d_max = update_damping_scale<6>(d, a.normal);
  // Even a q-norm bound every step would meet is not tested.
  EXPECT_FALSE(lm_step<6>(options(0.0, 1e300, 0.0), Vec<6>{}, a, d, d_max, std::nullopt).has_value());
}

TEST(LmStep, CostTestReadsTheSquareRootSystemWhenAskedTo) {
  // Normal equations with a tiny remaining step, but square-root rows that
  // promise a large linearized reduction: the linearized test refuses, the
  // quadratic-model test accepts.
  const std::vector<Vec<6>> rows{{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
                                 {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  Assembly<6> a = linear_assembly<6>(rows, {1e-7, 0, 0, 0, 0, 0});
  a.total_cost = 100.0;
  a.square_root->rhs[0] = -1e3;  // rows disagree with b on purpose
  Vec<6> d{};
  const double d_max = update_damping_scale<6>(d, a.normal);
  const AcceptedStep good{.cost_before = 100.0, .predicted = 1e-9, .actual = 1e-9, .clamped = false};
  LmOptions o = options(0.0, 0.0, 1e-10);
  EXPECT_FALSE(lm_step<6>(o, Vec<6>{}, a, d, d_max, good).has_value());
  o.linearized_cost_test = false;
  const auto got = lm_step<6>(o, Vec<6>{}, a, d, d_max, good);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind(), StopReason::Kind::CostTolerance);
  // Without a square-root system the quadratic model is used either way.
  o.linearized_cost_test = true;
  a.square_root.reset();
  EXPECT_TRUE(lm_step<6>(o, Vec<6>{}, a, d, d_max, good).has_value());
}

TEST(DampedStep, RoutinesMakeNoAllocation) {
  std::mt19937_64 rng(12);
  const auto rows = spread_rows<17>(rng, 51);
  std::vector<double> rhs(rows.size(), 0.5);
  Assembly<17> a;
  a.normal = normal_of<17>(rows);
  a.total_cost = 10.0;
  a.b = random_vec<17>(rng, 1e7);
  a.square_root = SquareRootSystem<17>{rows, rhs};
  const AcceptedStep accepted{.cost_before = 11.0, .predicted = 1.0, .actual = 1.0, .clamped = false};
  Vec<17> d{};
  double sink = 0.0;
  tarsel::testing::AllocationCounter counter;
  const double d_max = update_damping_scale<17>(d, a.normal);
  const auto l = factor_damped_system<17>(a.normal, d, d_max, 1e-3);
  const auto s = solve_damped_system<17>(*l, a.b, d, d_max);
  const auto g = square_root_damped_step<17>(rows, rhs, d, d_max, 1e-3);
  sink += predicted_reduction<17>(*s, a.normal, a.b) + linearized_cost_reduction<17>(g->step, rows, rhs);
  sink += prior_cost<17>(std::nullopt, *s);
  const auto stop = lm_step<17>(options(1e-10, 1e-5, 1e-10), *s, a, d, d_max, accepted);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(sink));
  (void)stop;
}

// --- options -------------------------------------------------------------------------

TEST(LmOptions, ComeFromTheConfigurationAndAreCheckedInOrder) {
  ODConfig c;
  c.max_iterations = 7;
  c.tau = 0.25;
  c.gtol = 1e-9;
  c.convergence_tol = 2e-6;
  c.ftol = 3e-11;
  const LmOptions o = LmOptions::from_config(c);
  EXPECT_EQ(o.max_iterations, 7u);
  EXPECT_EQ(o.tau, 0.25);
  EXPECT_EQ(o.gtol, 1e-9);
  EXPECT_EQ(o.qtol, 2e-6);
  EXPECT_EQ(o.ftol, 3e-11);
  EXPECT_EQ(o.xtol, 0.0);
  EXPECT_EQ(o.max_inner_trials, 30u);
  EXPECT_EQ(o.mu_max, 1e32);
  EXPECT_EQ(o.min_relative_decrease, 1e-4);
  EXPECT_EQ(o.max_consecutive_invalid, 5u);
  EXPECT_EQ(o.avmax, 0.75);
  EXPECT_TRUE(o.linearized_cost_test);
  EXPECT_FALSE(o.check().has_value());

  struct Case {
    LmOptions o;
    const char* want;
  };
  LmOptions zero = o;
  zero.max_iterations = 0;
  zero.tau = -1.0;  // the iteration count is reported first
  LmOptions big = o;
  big.tau = 1e33;
  big.gtol = -1.0;
  LmOptions nan_tau = o;
  nan_tau.tau = kNaN;
  LmOptions qtol = o;
  qtol.qtol = kInf;
  qtol.ftol = -1.0;
  LmOptions ftol = o;
  ftol.ftol = -1e-3;
  const Case cases[] = {
      {zero, "MaxIterationsZero"},
      {big, "TauExceedsMuMax { tau: 1e33, mu_max: 1e32 }"},
      {nan_tau, "TauNotPositive { value: NaN }"},
      {qtol, "QtolNegative { value: inf }"},
      {ftol, "FtolNegative { value: -0.001 }"},
  };
  for (const Case& c2 : cases) {
    const auto defect = c2.o.check();
    ASSERT_TRUE(defect.has_value()) << c2.want;
    EXPECT_EQ(defect->debug(), c2.want);
  }
}

}}  // namespace
}  // namespace morvek
