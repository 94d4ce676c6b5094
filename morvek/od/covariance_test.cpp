#include "morvek/od/covariance.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "testsupport/alloc_counter.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kC = kMaxParamColumns;

// The Eigen oracles work at run-time sizes: one instantiation of each
// product and decomposition serves every width (fixed sizes cost a compile
// per width).
using EMat = Eigen::MatrixXd;
using EVec = Eigen::VectorXd;

template <int R, int C, class M>
EMat to_eigen(const M& m) {
  EMat e(R, C);
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) e(i, j) = m[i][j];
  }
  return e;
}

// A symmetric positive-definite normal matrix with the column-unit spread
// of a real fit: position, velocity and force-parameter columns differing by
// many orders of magnitude, and correlations up to ~0.9.
template <int N>
SolvedMatrix<N> spread_normal_matrix(std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  EMat b(N, N);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) b(i, j) = g(rng);
  }
  EMat core = b * b.transpose() + 0.5 * N * EMat::Identity(N, N);
  EVec scale(N);
  for (int i = 0; i < N; ++i) scale(i) = i < 3 ? 1e8 : i < 6 ? 1e10 : 1e16;  // 1/sigma of au, au/day, A_k
  SolvedMatrix<N> a;
  for (int i = 0; i < N; ++i) {
    for (int j = i; j < N; ++j) a[i][j] = a[j][i] = core(i, j) * scale(i) * scale(j);  // exactly symmetric
  }
  return a;
}

// Runs f<N>() for every solved width.
template <class F>
void for_each_width(F&& f) {
  [&]<int... Ns>(std::integer_sequence<int, Ns...>) { (f.template operator()<Ns>(), ...); }(
      std::integer_sequence<int, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17>{});
}

TEST(InvertNormalMatrix, DiagonalInvertsExactlyThroughTheScaledPath) {
  for_each_width([]<int N>() {
    SolvedMatrix<N> a{};
    for (int i = 0; i < N; ++i) a[i][i] = i % 2 == 0 ? 4.0 : 9.0;
    const auto inv = invert_normal_matrix<N>(a);
    ASSERT_TRUE(inv.has_value()) << N;
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) {
        // Bit for bit: the scaled matrix is the identity.
        EXPECT_EQ((*inv)[i][j], i != j ? 0.0 : i % 2 == 0 ? 0.25 : 1.0 / 9.0) << N << " " << i << "," << j;
      }
    }
  });
}

TEST(InvertNormalMatrix, AgreesWithEigenAcrossTheColumnUnitSpread) {
  std::mt19937_64 rng(20261215);
  for_each_width([&]<int N>() {
    for (int trial = 0; trial < 20; ++trial) {
      const SolvedMatrix<N> a = spread_normal_matrix<N>(rng);
      const auto inv = invert_normal_matrix<N>(a);
      ASSERT_TRUE(inv.has_value()) << N;
      const EMat want = to_eigen<N, N>(a).ldlt().solve(EMat::Identity(N, N));
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
          // Relative to the correlation scale sqrt(P_ii P_jj): the scaled
          // matrix has a condition number below ~1e3, so 1e-11 leaves two
          // orders of margin over double rounding through two eliminations.
          const double unit = std::sqrt(want(i, i) * want(j, j));
          EXPECT_NEAR((*inv)[i][j], want(i, j), 1e-11 * unit) << N << " " << i << "," << j;
        }
      }
    }
  });
}

TEST(InvertNormalMatrix, ZeroDiagonalSkipsTheScaling) {
  // A zero diagonal entry with a non-zero off-diagonal partner: the matrix
  // is invertible and is inverted as given.
  SolvedMatrix<7> a{};
  for (int i = 0; i < 7; ++i) a[i][i] = 2.0 + i;
  a[3][3] = 0.0;
  a[3][5] = a[5][3] = 1.5;
  a[0][1] = a[1][0] = 0.5;
  const auto inv = invert_normal_matrix<7>(a);
  ASSERT_TRUE(inv.has_value());
  const EMat want = to_eigen<7, 7>(a).fullPivLu().inverse();
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) EXPECT_NEAR((*inv)[i][j], want(i, j), 1e-14 * (1.0 + std::abs(want(i, j))));
  }

  // An all-zero row: singular, the fit reports a singular normal matrix.
  SolvedMatrix<9> z{};
  for (int i = 0; i < 9; ++i) z[i][i] = 1.0;
  z[4][4] = 0.0;
  EXPECT_FALSE(invert_normal_matrix<9>(z).has_value());
  // A negative or non-finite diagonal is not refused by itself.
  SolvedMatrix<6> n{};
  for (int i = 0; i < 6; ++i) n[i][i] = 1.0;
  n[2][2] = -4.0;
  const auto neg = invert_normal_matrix<6>(n);
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ((*neg)[2][2], -0.25);
  n[2][2] = kNaN;
  EXPECT_FALSE(invert_normal_matrix<6>(n).has_value());
}

TEST(InvertNormalMatrix, RankDeficientIsAbsent) {
  std::mt19937_64 rng(7);
  SolvedMatrix<10> a = spread_normal_matrix<10>(rng);
  // Column 9 = column 8 scaled: an exactly unidentifiable parameter pair.
  for (int i = 0; i < 10; ++i) a[i][9] = 2.0 * a[i][8];
  for (int j = 0; j < 10; ++j) a[9][j] = 2.0 * a[8][j];
  EXPECT_FALSE(invert_normal_matrix<10>(a).has_value());
}

TEST(Symmetrize, MeanOfThePairsAndIdentityOnSymmetricInput) {
  std::mt19937_64 rng(11);
  SolvedMatrix<11> a = spread_normal_matrix<11>(rng);
  EXPECT_EQ(symmetrize_normal_matrix<11>(a), a);  // bit for bit
  const double delta = 1e-3 * a[2][7];
  SolvedMatrix<11> skew = a;
  skew[2][7] += delta;
  const SolvedMatrix<11> s = symmetrize_normal_matrix<11>(skew);
  EXPECT_EQ(s[2][7], s[7][2]);
  EXPECT_EQ(s[2][7], (a[2][7] + delta + a[7][2]) * 0.5);
  EXPECT_EQ(s[3][3], a[3][3]);
  // Inverting after symmetrisation is inverting the matrix of means.
  SolvedMatrix<11> mean = a;
  mean[2][7] = mean[7][2] = s[2][7];
  EXPECT_EQ(invert_normal_matrix<11>(s), invert_normal_matrix<11>(mean));

  quennic::Matrix<6> six{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) six[i][j] = i * 10 + j;
  }
  const quennic::Matrix<6> s6 = symmetrize_6x6(six);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_EQ(s6[i][j], (six[i][j] + six[j][i]) * 0.5);
  }
}

// --- consider covariance ------------------------------------------------------------

template <int N>
struct ConsiderInputs {
  SolvedMatrix<N> p{};
  ConsideredBlock<N> c{};
  ConsiderPriorTerms<N> prior{};
};

// Random inputs whose columns at and beyond `count` hold NaN: they must
// never reach either output.
template <int N>
ConsiderInputs<N> consider_inputs(std::mt19937_64& rng, std::size_t count) {
  std::normal_distribution<double> g;
  ConsiderInputs<N> in;
  const EMat b = EMat::NullaryExpr(N, N, [&] { return g(rng); });
  const EMat p = b * b.transpose() + EMat::Identity(N, N);
  const EMat l = EMat::NullaryExpr(N, N, [&] { return g(rng); });
  const EMat lambda = l * l.transpose();
  const EMat q = EMat::NullaryExpr(kC, kC, [&] { return g(rng); });
  const EMat pcc = q * q.transpose() + EMat::Identity(kC, kC);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) {
      in.p[i][j] = p(i, j);
      in.prior.information[i][j] = lambda(i, j);
    }
    for (std::size_t j = 0; j < kC; ++j) {
      in.c[i][j] = j < count ? g(rng) : kNaN;
      in.prior.cross[i][j] = j < count ? g(rng) : kNaN;
    }
  }
  for (std::size_t i = 0; i < kC; ++i) {
    for (std::size_t j = 0; j < kC; ++j) in.prior.considered_covariance[i][j] = i < count && j < count ? pcc(i, j) : kNaN;
  }
  in.prior.count = count;
  return in;
}

TEST(ConsiderCovariance, WithoutPriorOrConsideredParametersIsThePlainCovariance) {
  std::mt19937_64 rng(3);
  for_each_width([&]<int N>() {
    ConsiderInputs<N> in = consider_inputs<N>(rng, 0);
    for (int i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < kC; ++j) in.c[i][j] = 1e6 * (i + 1.0) * (j + 1.0);
    }
    const std::array<const ConsiderPriorTerms<N>*, 2> priors = {nullptr, &in.prior};
    for (const ConsiderPriorTerms<N>* prior : priors) {
      const ConsideredCovariance<N> out = consider_covariance<N>(in.p, in.c, prior);
      EXPECT_EQ(out.covariance, in.p) << N;  // bit for bit
      for (int i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < kC; ++j) EXPECT_EQ(out.cross[i][j], 0.0);
      }
    }
  });
}

TEST(ConsiderCovariance, OneConsideredParameterWithoutPriorCoupling) {
  std::mt19937_64 rng(5);
  ConsiderInputs<9> in = consider_inputs<9>(rng, 1);
  in.prior.information = {};
  for (auto& row : in.prior.cross) row[0] = 0.0;
  const ConsideredCovariance<9> out = consider_covariance<9>(in.p, in.c, &in.prior);
  const EMat p = to_eigen<9, 9>(in.p);
  EVec c(9);
  for (int i = 0; i < 9; ++i) c(i) = in.c[i][0];
  const EVec k = -p * c;
  const double pcc = in.prior.considered_covariance[0][0];
  const EMat want = p + pcc * k * k.transpose();
  for (int i = 0; i < 9; ++i) {
    // Sums of a few O(10) products: 1e-12 relative is ~100 ulps.
    EXPECT_NEAR(out.cross[i][0], pcc * k(i), 1e-12 * (1.0 + std::abs(pcc * k(i))));
    for (std::size_t j = 1; j < kC; ++j) EXPECT_EQ(out.cross[i][j], 0.0);
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(out.covariance[i][j], want(i, j), 1e-12 * (1.0 + std::abs(want(i, j))));
  }
}

// The full form against the expanded formula
// P' = P + K Pcc K^T + P L G K^T + K G^T L P, X = K Pcc + P L G, K = -P C,
// evaluated by Eigen; NaN in every unused column proves those columns are
// never read.
TEST(ConsiderCovariance, AgreesWithTheExpandedFormula) {
  std::mt19937_64 rng(13);
  for_each_width([&]<int N>() {
    for (std::size_t n : {std::size_t{1}, std::size_t{4}, kC}) {
      const ConsiderInputs<N> in = consider_inputs<N>(rng, n);
      const ConsideredCovariance<N> out = consider_covariance<N>(in.p, in.c, &in.prior);
      const EMat p = to_eigen<N, N>(in.p);
      const EMat lambda = to_eigen<N, N>(in.prior.information);
      const Eigen::MatrixXd c = to_eigen<N, kC>(in.c).leftCols(n);
      const Eigen::MatrixXd g = to_eigen<N, kC>(in.prior.cross).leftCols(n);
      const Eigen::MatrixXd pcc = to_eigen<kC, kC>(in.prior.considered_covariance).topLeftCorner(n, n);
      const Eigen::MatrixXd k = -p * c;
      const Eigen::MatrixXd x = k * pcc + p * lambda * g;
      const Eigen::MatrixXd want =
          p + k * pcc * k.transpose() + p * lambda * g * k.transpose() + k * g.transpose() * lambda * p;
      const double scale = want.cwiseAbs().maxCoeff();
      const double xscale = x.cwiseAbs().maxCoeff();
      for (int i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < kC; ++j) {
          if (j < n) {
            // Products of up to four O(10)-entry matrices summed over <= 17
            // terms, in another association order: 1e-12 of the largest
            // entry covers the cancellation.
            EXPECT_NEAR(out.cross[i][j], x(i, j), 1e-12 * xscale) << N << " n=" << n;
          } else {
            EXPECT_EQ(out.cross[i][j], 0.0) << N << " n=" << n;
          }
        }
        for (int j = 0; j < N; ++j) {
          EXPECT_NEAR(out.covariance[i][j], want(i, j), 1e-12 * scale) << N << " n=" << n << " " << i << "," << j;
        }
      }
    }
  });
}

TEST(ConsiderCovariance, AllocatesNothing) {
  std::mt19937_64 rng(17);
  const ConsiderInputs<17> in = consider_inputs<17>(rng, kC);
  const SolvedMatrix<17> a = spread_normal_matrix<17>(rng);
  tarsel::testing::AllocationCounter counter;
  const auto inv = invert_normal_matrix<17>(symmetrize_normal_matrix<17>(a));
  const ConsideredCovariance<17> out = consider_covariance<17>(in.p, in.c, &in.prior);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(inv.has_value());
  EXPECT_TRUE(std::isfinite(out.covariance[16][16]));
}

TEST(AssembleSolvedCovariance, CopiesTheDescriptorsAndSymmetrises) {
  ParamLayout layout;
  layout.width = 13;
  layout.amrat_slot = 6;
  layout.thrust_groups = 2;
  layout.thrust_slots = {{{7, 8, 9}, {10, 11, 12}, {0, 0, 0}}};
  layout.thrust_group_index = {0, 2, 0};
  layout.considered[0] = trelline::ParamColumn::dt();  // not part of the record
  SolvedMatrix<13> p{};
  for (int i = 0; i < 13; ++i) {
    for (int j = 0; j < 13; ++j) p[i][j] = i == j ? 1.0 + i : 0.01 * (i + 2 * j);
  }
  const SolvedCovariance r = assemble_solved_covariance<13>(layout, p);
  EXPECT_EQ(r.dimension, 13u);
  EXPECT_EQ(r.marsden_slot, std::nullopt);
  EXPECT_EQ(r.dt_slot, std::nullopt);
  EXPECT_EQ(r.amrat_slot, std::optional<std::size_t>(6));
  EXPECT_EQ(r.thrust_groups, 2u);
  EXPECT_EQ(r.thrust_slots, layout.thrust_slots);
  EXPECT_EQ(r.thrust_group_index, layout.thrust_group_index);
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; j < 17; ++j) {
      const double want = i < 13 && j < 13 ? (p[i][j] + p[j][i]) * 0.5 : 0.0;
      EXPECT_EQ(r.covariance[i][j], want) << i << "," << j;
    }
  }
}

}}  // namespace
}  // namespace morvek
