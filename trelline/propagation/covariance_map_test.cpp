// The covariance maps: the 6x6 product's summation order; the second-order
// map against a Monte Carlo push of Gaussian draws through the quadratic
// expansion and against the trace form 1/2 tr(A_t A_i) of whitened tensors;
// the third-order cross term against Isserlis' theorem in whitened
// coordinates; 1-D closed forms; the zero-tensor identities and skips; no
// allocation; the eigenvalue test against Eigen and on diagonal cases; the
// nonlinearity ratio per block.
#include "trelline/propagation/covariance_map.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "testsupport/alloc_counter.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using Matrix66 = Eigen::Matrix<double, 6, 6>;
using Vector66 = Eigen::Matrix<double, 6, 1>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Matrix6 from_eigen(const Matrix66& e) {
  Matrix6 m;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m[i][j] = e(i, j);
  }
  return m;
}
Matrix66 to_eigen(const Matrix6& m) {
  Matrix66 e;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) e(i, j) = m[i][j];
  }
  return e;
}

bool same_bits(const Matrix6& a, const Matrix6& b) { return std::memcmp(&a, &b, sizeof(Matrix6)) == 0; }

double max_abs(const Matrix66& m) { return m.cwiseAbs().maxCoeff(); }

Matrix6 random_matrix(std::mt19937_64& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  Matrix6 m;
  for (auto& row : m) {
    for (double& x : row) x = u(rng);
  }
  return m;
}

// A random symmetric positive definite covariance with a spread of
// eigenvalues over two decades.
Matrix6 random_covariance(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Matrix66 a;
  for (int i = 0; i < 36; ++i) a(i) = normal(rng);
  const Matrix66 q = Eigen::HouseholderQR<Matrix66>(a).householderQ() * Matrix66::Identity();
  Vector66 lambda;
  for (int i = 0; i < 6; ++i) lambda(i) = std::pow(10.0, -2.0 * i / 5.0);
  const Matrix66 p = q * lambda.asDiagonal() * q.transpose();
  return from_eigen(0.5 * (p + p.transpose()));
}

// T[i][j][k] = T[i][k][j], entries uniform in [-scale, scale].
Stt random_symmetric_stt(std::mt19937_64& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  Stt t{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = j; k < 6; ++k) t[36 * i + 6 * j + k] = t[36 * i + 6 * k + j] = u(rng);
    }
  }
  return t;
}

// A general (not symmetrised) third-order tensor.
Stt3 random_stt3(std::mt19937_64& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  Stt3 t;
  for (double& x : t) x = u(rng);
  return t;
}

Matrix66 slice_of(const Stt& t, int i) {
  Matrix66 m;
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 6; ++k) m(j, k) = t[36 * i + 6 * j + k];
  }
  return m;
}

// --- mat6_mul ------------------------------------------------------------------

TEST(Mat6Mul, IdentityReturnsTheOtherFactorBitForBit) {
  std::mt19937_64 rng(61);
  Matrix6 identity{};
  for (int i = 0; i < 6; ++i) identity[i][i] = 1.0;
  for (int n = 0; n < 20; ++n) {
    const Matrix6 a = random_matrix(rng, std::pow(10.0, n - 10));
    EXPECT_TRUE(same_bits(mat6_mul(a, identity), a));
    EXPECT_TRUE(same_bits(mat6_mul(identity, a), a));
  }
}

TEST(Mat6Mul, SumsInIncreasingOrderFromZero) {
  // Row (1e16, 1, -1e16, 1, 0, 0) times a column of ones: left to right the
  // ones are absorbed (1e16 + 1 rounds to 1e16) except the last: 1; any
  // other order gives 0 or 2.
  Matrix6 a{}, b{};
  a[2] = {1e16, 1.0, -1e16, 1.0, 0.0, 0.0};
  for (int k = 0; k < 6; ++k) b[k][4] = 1.0;
  EXPECT_EQ(mat6_mul(a, b)[2][4], 1.0);
  // Entries are products summed from +0.0: an all -0.0 row gives +0.0.
  Matrix6 neg{};
  neg[0] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  EXPECT_FALSE(std::signbit(mat6_mul(neg, b)[0][4]));
  // Against Eigen's product on random input (rounding only: 1e-15 relative).
  std::mt19937_64 rng(62);
  const Matrix6 x = random_matrix(rng, 3.0), y = random_matrix(rng, 0.5);
  const Matrix66 want = to_eigen(x) * to_eigen(y);
  EXPECT_LE(max_abs(to_eigen(mat6_mul(x, y)) - want), 1e-15 * max_abs(want));
}

// --- second order ------------------------------------------------------------------

// Draws d ~ N(0, P), pushes them through Phi d + 1/2 T[d, d] and returns the
// sample covariance and mean.
struct Sample {
  Matrix66 covariance;
  Vector66 mean;
};
Sample monte_carlo(const Matrix6& phi, const Stt& t, const Matrix6& p, std::size_t draws, std::uint64_t seed) {
  const Matrix66 l = Eigen::LLT<Matrix66>(to_eigen(p)).matrixL();
  const Matrix66 ephi = to_eigen(phi);
  Matrix66 slices[6];
  for (int i = 0; i < 6; ++i) slices[i] = slice_of(t, i);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  // One-pass sums about the origin: the mean is below the spread, so the
  // subtraction at the end costs about one digit, far below the 1e-3
  // sampling error.
  Vector66 sum = Vector66::Zero();
  Matrix66 outer = Matrix66::Zero();
  for (std::size_t n = 0; n < draws; ++n) {
    Vector66 z;
    for (int i = 0; i < 6; ++i) z(i) = normal(rng);
    const Vector66 d = l * z;
    Vector66 y = ephi * d;
    for (int i = 0; i < 6; ++i) y(i) += 0.5 * d.dot(slices[i] * d);
    sum += y;
    outer.selfadjointView<Eigen::Lower>().rankUpdate(y);
  }
  Sample s;
  s.mean = sum / static_cast<double>(draws);
  const Matrix66 full = outer.selfadjointView<Eigen::Lower>();
  s.covariance = (full - static_cast<double>(draws) * s.mean * s.mean.transpose()) / static_cast<double>(draws - 1);
  return s;
}

TEST(CovarianceMapSecondOrder, MatchesMonteCarloAndNotTheHalfQuadraticForm) {
  std::mt19937_64 rng(20);
  const Matrix6 phi = random_matrix(rng, 1.0);
  const Stt t = random_symmetric_stt(rng, 1.0);
  Matrix6 p = random_covariance(rng);
  // Scale P so that the quadratic part is about 10 % of the total: the
  // linear part grows with P, the quadratic one with P squared.
  const double linear0 = max_abs(to_eigen(mat6_mul(mat6_mul(phi, p), from_eigen(to_eigen(phi).transpose()))));
  const double quadratic0 = 0.25 * max_abs(to_eigen(second_order_quadratic_sum(t, p)));
  const double scale = 0.1 / 0.9 * linear0 / quadratic0;
  for (auto& row : p) {
    for (double& x : row) x *= scale;
  }

  const MappedCovariance mapped = map_covariance_second_order(phi, t, p);
  const Matrix66 quarter_s = 0.25 * to_eigen(second_order_quadratic_sum(t, p));
  const Matrix66 c = to_eigen(mapped.covariance);
  const double ratio = max_abs(quarter_s) / max_abs(c);
  EXPECT_GT(ratio, 0.07);
  EXPECT_LT(ratio, 0.13);

  constexpr std::size_t kDraws = 1'000'000;
  const Sample s = monte_carlo(phi, t, p, kDraws, 2006);
  // Sampling error of a covariance entry is about sqrt(2/N) = 1.4e-3 of the
  // largest variance; 5e-3 is three and a half of those.
  const double tolerance = 5e-3 * max_abs(c);
  EXPECT_LE(max_abs(s.covariance - c), tolerance) << "sample\n" << s.covariance << "\nmapped\n" << c;
  // The quadratic part added with 1/2 instead of 1/4 misses by about 10 %.
  EXPECT_GT(max_abs(s.covariance - (c + quarter_s)), 10 * tolerance);
  // The mean within five standard errors sqrt(C_ii / N) per component.
  for (int i = 0; i < 6; ++i) {
    const double standard_error = std::sqrt(c(i, i) / static_cast<double>(kDraws));
    EXPECT_LE(std::fabs(s.mean(i) - mapped.mean_shift[i]), 5.0 * standard_error) << i;
  }
}

TEST(CovarianceMapSecondOrder, QuadraticPartIsTheTraceFormOfWhitenedTensors) {
  // With P = L L^T and A_i = L^T T_i L (symmetric T), the covariance of
  // 1/2 d^T T_t d and 1/2 d^T T_i d is 1/2 tr(A_t A_i), and the mean of
  // 1/2 d^T T_i d is 1/2 tr(A_i).
  std::mt19937_64 rng(21);
  for (int n = 0; n < 20; ++n) {
    const Matrix6 phi = random_matrix(rng, 2.0);
    const Stt t = random_symmetric_stt(rng, 3.0);
    const Matrix6 p = random_covariance(rng);
    const Matrix66 l = Eigen::LLT<Matrix66>(to_eigen(p)).matrixL();
    Matrix66 a[6];
    for (int i = 0; i < 6; ++i) a[i] = l.transpose() * slice_of(t, i) * l;
    Matrix66 want = to_eigen(phi) * to_eigen(p) * to_eigen(phi).transpose();
    Vector66 mean;
    for (int ti = 0; ti < 6; ++ti) {
      mean(ti) = 0.5 * a[ti].trace();
      for (int i = 0; i < 6; ++i) want(ti, i) += 0.5 * (a[ti] * a[i]).trace();
    }
    const MappedCovariance got = map_covariance_second_order(phi, t, p);
    // Rounding of a few hundred products of order-one terms.
    EXPECT_LE(max_abs(to_eigen(got.covariance) - want), 1e-12 * max_abs(want)) << n;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got.mean_shift[i], mean(i), 1e-12 * mean.cwiseAbs().maxCoeff()) << n;
  }
}

Matrix6 identity6() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

TEST(CovarianceMap, OneDimensionalClosedForms) {
  // P = diag(sigma^2, 0, ...), Phi = I, T[0][0][0] = tau, T3[0][0][0][0] =
  // kappa: C00 = sigma^2 + tau^2 sigma^4 / 2, mean tau sigma^2 / 2, and the
  // third order adds kappa sigma^4 (E[d^4] = 3 sigma^4, twice, over 6).
  struct Case {
    double sigma, tau, kappa;
  };
  const Case cases[] = {
      {1.0, 1.0, 1.0}, {1e-4, 3.0e3, -2.0e5}, {2.5, -0.1, 0.3}, {1e-8, 1e6, 1e10}, {0.3, 0.0, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sigma << " " << c.tau << " " << c.kappa);
    const double s2 = c.sigma * c.sigma, s4 = s2 * s2;
    Matrix6 p{};
    p[0][0] = s2;
    Stt t{};
    t[0] = c.tau;
    Stt3 t3{};
    t3[0] = c.kappa;
    const MappedCovariance second = map_covariance_second_order(identity6(), t, p);
    const MappedCovariance third = map_covariance_third_order(identity6(), t, t3, p);
    const double want2 = s2 + 0.5 * c.tau * c.tau * s4;
    const double want3 = want2 + c.kappa * s4;
    // A handful of roundings on each side.
    EXPECT_NEAR(second.covariance[0][0], want2, 1e-15 * std::fabs(want2));
    EXPECT_NEAR(third.covariance[0][0], want3, 1e-15 * std::fabs(want3));
    EXPECT_NEAR(second.mean_shift[0], 0.5 * c.tau * s2, 1e-15 * std::fabs(0.5 * c.tau * s2));
    EXPECT_EQ(third.mean_shift, second.mean_shift);
    // Nothing leaks into the other components.
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        if (i == 0 && j == 0) continue;
        EXPECT_EQ(second.covariance[i][j], 0.0);
        EXPECT_EQ(third.covariance[i][j], 0.0);
      }
      if (i > 0) {
        EXPECT_EQ(second.mean_shift[i], 0.0);
      }
    }
  }
}

// --- third order -------------------------------------------------------------------

// E[(Phi d)_g (T3[d, d, d])_i] by Isserlis' theorem in whitened coordinates:
// d = L z, E[z_p z_q z_r z_s] = [pq][rs] + [pr][qs] + [ps][qr], so with
// F = Phi L and W = T3 contracted with L in its three slots,
// E = sum_p F[g][p] (sum_a W[i][p][a][a] + W[i][a][p][a] + W[i][a][a][p]).
Matrix66 isserlis_cross(const Matrix6& phi, const Stt3& t3, const Matrix6& p) {
  const Matrix66 l = Eigen::LLT<Matrix66>(to_eigen(p)).matrixL();
  const Matrix66 f = to_eigen(phi) * l;
  Matrix66 e = Matrix66::Zero();
  for (int i = 0; i < 6; ++i) {
    // W[i] as 6x6x6, contracted one slot at a time.
    double w1[216] = {}, w2[216] = {}, w3[216] = {};
    for (int k = 0; k < 6; ++k) {
      for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
          for (int m = 0; m < 6; ++m) w1[36 * k + 6 * a + b] += t3[216 * i + 36 * k + 6 * a + m] * l(m, b);
        }
      }
    }
    for (int k = 0; k < 6; ++k) {
      for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
          for (int m = 0; m < 6; ++m) w2[36 * k + 6 * a + b] += w1[36 * k + 6 * m + b] * l(m, a);
        }
      }
    }
    for (int k = 0; k < 6; ++k) {
      for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
          for (int m = 0; m < 6; ++m) w3[36 * k + 6 * a + b] += w2[36 * m + 6 * a + b] * l(m, k);
        }
      }
    }
    for (int q = 0; q < 6; ++q) {
      double contraction = 0.0;
      for (int a = 0; a < 6; ++a) contraction += w3[36 * q + 7 * a] + w3[36 * a + 6 * q + a] + w3[42 * a + q];
      for (int g = 0; g < 6; ++g) e(g, i) += f(g, q) * contraction;
    }
  }
  return e;
}

TEST(CovarianceMapThirdOrder, AddsTheIsserlisCrossTermOverSix) {
  std::mt19937_64 rng(30);
  for (int n = 0; n < 20; ++n) {
    const Matrix6 phi = random_matrix(rng, 2.0);
    const Stt t = random_symmetric_stt(rng, 1.0);
    const Stt3 t3 = random_stt3(rng, 4.0);
    const Matrix6 p = random_covariance(rng);
    const Matrix66 e = isserlis_cross(phi, t3, p);
    const Matrix66 want = to_eigen(map_covariance_second_order(phi, t, p).covariance) + (e + e.transpose()) / 6.0;
    const MappedCovariance got = map_covariance_third_order(phi, t, t3, p);
    // Rounding of about a thousand order-one products.
    EXPECT_LE(max_abs(to_eigen(got.covariance) - want), 1e-12 * max_abs(want)) << n;
    EXPECT_EQ(got.mean_shift, map_covariance_second_order(phi, t, p).mean_shift);
  }
}

// --- summation order ---------------------------------------------------------------

// The sums written as one plain loop nest per output entry, in index order,
// with the skips: the maps interleave independent output entries only, so
// they agree bit for bit.
Matrix6 quadratic_sum_in_index_order(const Stt& t, const Matrix6& p) {
  Matrix6 s{};
  for (int ti = 0; ti < 6; ++ti) {
    for (int i = 0; i < 6; ++i) {
      double sum = 0.0;
      for (int j = 0; j < 6; ++j) {
        for (int u = 0; u < 6; ++u) {
          for (int a = 0; a < 6; ++a) {
            for (int b = 0; b < 6; ++b) {
              const double x = t[36 * ti + 6 * j + u], y = t[36 * i + 6 * a + b];
              if (x == 0.0 || y == 0.0) continue;
              sum += x * y * (p[j][b] * p[u][a] + p[j][a] * p[u][b]);
            }
          }
        }
      }
      s[ti][i] = sum;
    }
  }
  return s;
}
Matrix6 cross_sum_in_index_order(const Matrix6& phi, const Stt3& t3, const Matrix6& p) {
  Matrix6 u{};
  for (int g = 0; g < 6; ++g) {
    for (int i = 0; i < 6; ++i) {
      double sum = 0.0;
      for (int j = 0; j < 6; ++j) {
        for (int k = 0; k < 6; ++k) {
          for (int a = 0; a < 6; ++a) {
            for (int b = 0; b < 6; ++b) {
              const double m = p[j][k] * p[a][b] + p[j][a] * p[k][b] + p[j][b] * p[k][a];
              if (m == 0.0) continue;
              const int kab = 36 * k + 6 * a + b;
              sum += (phi[i][j] * t3[216 * g + kab] + phi[g][j] * t3[216 * i + kab]) * m;
            }
          }
        }
      }
      u[g][i] = sum;
    }
  }
  return u;
}

TEST(CovarianceMap, SumsEachEntryInIndexOrder) {
  std::mt19937_64 rng(50);
  std::bernoulli_distribution sparse(0.6);
  for (int n = 0; n < 10; ++n) {
    const Matrix6 phi = random_matrix(rng, 2.0);
    Stt t = random_symmetric_stt(rng, 1.0);
    Stt3 t3 = random_stt3(rng, 1.0);
    Matrix6 p = random_covariance(rng);
    if (n % 2 == 1) {  // zeros to skip, in the tensors and in the moments
      for (double& x : t) x = sparse(rng) ? 0.0 : x;
      for (double& x : t3) x = sparse(rng) ? 0.0 : x;
      for (int k = 0; k < 6; ++k) p[4][k] = p[k][4] = 0.0;
    }
    EXPECT_TRUE(same_bits(second_order_quadratic_sum(t, p), quadratic_sum_in_index_order(t, p))) << n;
    EXPECT_TRUE(same_bits(third_order_cross_sum(phi, t3, p), cross_sum_in_index_order(phi, t3, p))) << n;
  }
}

// --- zero tensors and skips --------------------------------------------------------

TEST(CovarianceMap, ZeroTensorsGiveTheLowerOrderBitForBit) {
  std::mt19937_64 rng(40);
  for (int n = 0; n < 10; ++n) {
    const Matrix6 phi = random_matrix(rng, 5.0);
    const Matrix6 p = random_covariance(rng);
    const Stt t = random_symmetric_stt(rng, 1.0);
    Matrix6 phi_t;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) phi_t[j][i] = phi[i][j];
    }
    const MappedCovariance linear = map_covariance_second_order(phi, Stt{}, p);
    EXPECT_TRUE(same_bits(linear.covariance, mat6_mul(mat6_mul(phi, p), phi_t)));
    EXPECT_EQ(linear.mean_shift, Vector6{});
    const MappedCovariance second = map_covariance_second_order(phi, t, p);
    const MappedCovariance third = map_covariance_third_order(phi, t, Stt3{}, p);
    EXPECT_TRUE(same_bits(third.covariance, second.covariance));
    EXPECT_EQ(third.mean_shift, second.mean_shift);
  }
}

TEST(CovarianceMap, NonFiniteCovarianceMetOnlyByZeroTensorEntriesAddsNothing) {
  // T involves components 0..4 only; P's entries in row and column 5 are not
  // finite. Every quadratic term that would read them has a zero tensor
  // factor and is skipped, so the quadratic sum equals the one with those
  // entries zeroed, bit for bit. (The linear part Phi P Phi^T and the mean
  // shift multiply every entry of P and are not finite here; that is the
  // arithmetic, not a skip.)
  std::mt19937_64 rng(41);
  Stt t = random_symmetric_stt(rng, 1.0);
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) t[36 * i + 6 * 5 + k] = t[36 * i + 6 * k + 5] = 0.0;
  }
  Matrix6 clean = random_covariance(rng);
  for (int k = 0; k < 6; ++k) clean[5][k] = clean[k][5] = 0.0;
  const double poisons[] = {kNaN, kInf, -kInf};
  for (const double poison : poisons) {
    Matrix6 p = clean;
    p[5][5] = poison;
    p[2][5] = p[5][2] = poison;
    EXPECT_TRUE(same_bits(second_order_quadratic_sum(t, p), second_order_quadratic_sum(t, clean))) << poison;
  }
  // A NaN tensor entry is never skipped.
  Stt bad = t;
  bad[36 * 1 + 6 * 2 + 3] = kNaN;
  const Matrix6 s = second_order_quadratic_sum(bad, clean);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::isnan(s[1][i])) << i;
    EXPECT_TRUE(std::isnan(s[i][1])) << i;
  }
  EXPECT_FALSE(std::isnan(s[0][0]));
}

TEST(CovarianceMap, ThirdOrderSkipsZeroMoments) {
  // With P block diagonal over {0, 1, 2} and {3, 4, 5} and the second block
  // zero, a non-finite T3 entry whose four indices touch the zero block
  // meets only zero moments and is skipped.
  std::mt19937_64 rng(42);
  const Matrix6 phi = random_matrix(rng, 1.0);
  const Stt t = random_symmetric_stt(rng, 1.0);
  Matrix6 p{};
  const Matrix6 full = random_covariance(rng);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) p[i][j] = full[i][j];
  }
  const Stt3 t3 = random_stt3(rng, 1.0);
  Stt3 poisoned = t3;
  poisoned[216 * 2 + 36 * 4 + 6 * 0 + 1] = kNaN;  // index (k, a, b) = (4, 0, 1): M[j][4][0][1] = 0 for every j
  poisoned[216 * 0 + 36 * 5 + 6 * 5 + 5] = kInf;
  EXPECT_TRUE(same_bits(third_order_cross_sum(phi, poisoned, p), third_order_cross_sum(phi, t3, p)));
  EXPECT_TRUE(same_bits(map_covariance_third_order(phi, t, poisoned, p).covariance,
                        map_covariance_third_order(phi, t, t3, p).covariance));
}

TEST(CovarianceMap, NoAllocation) {
  std::mt19937_64 rng(43);
  const Matrix6 phi = random_matrix(rng, 1.0);
  const Stt t = random_symmetric_stt(rng, 1.0);
  const Stt3 t3 = random_stt3(rng, 1.0);
  const Matrix6 p = random_covariance(rng);
  tarsel::testing::AllocationCounter counter;
  const MappedCovariance a = map_covariance_second_order(phi, t, p);
  const MappedCovariance b = map_covariance_third_order(phi, t, t3, p);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(a.covariance[0][0] + b.covariance[0][0]));
}

// --- eigenvalue test and nonlinearity ratio ----------------------------------------

std::array<double, 6> sorted(std::array<double, 6> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CovariancePsdCheck, EigenvaluesAgreeWithEigenOnRandomSymmetricMatrices) {
  std::mt19937_64 rng(71);
  std::normal_distribution<double> normal;
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    // Even draws are semi-definite products B B^T (rank 6 or 3), odd draws
    // indefinite symmetric matrices; scales from 1e-12 to 1e6.
    const double scale = std::pow(10.0, -12.0 + 18.0 * (n % 7) / 6.0);
    Matrix66 b;
    for (int i = 0; i < 36; ++i) b(i) = normal(rng);
    if (n % 4 == 2) b.rightCols<3>().setZero();
    Matrix66 a = n % 2 == 0 ? Matrix66(b * b.transpose()) : Matrix66(b + b.transpose());
    a *= scale;
    const Eigen::SelfAdjointEigenSolver<Matrix66> solver(a, Eigen::EigenvaluesOnly);
    const Vector66 expected = solver.eigenvalues();  // ascending
    const double lmax = expected.cwiseAbs().maxCoeff();
    const std::array<double, 6> got = sorted(jacobi_eigenvalues_6x6(from_eigen(a)));
    // Both methods are backward stable: each eigenvalue is within a small
    // multiple of eps * |A| of the exact one.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected(i), 1e-12 * lmax) << i;
    const PsdVerdict v = covariance_psd_check_6x6(from_eigen(a));
    EXPECT_EQ(v.min_eigenvalue, got[0]);
    // Semi-definite products sit within round-off of their zero eigenvalues
    // and pass; a random indefinite matrix is far from semi-definite.
    EXPECT_EQ(v.negative, n % 2 == 1);
  }
}

TEST(CovariancePsdCheck, GradesTheSymmetrisedMatrixAndLeavesTheInputAlone) {
  std::mt19937_64 rng(72);
  for (int n = 0; n < 20; ++n) {
    const Matrix6 m = random_matrix(rng, 2.0);
    const Matrix6 before = m;
    const Matrix66 e = to_eigen(m);
    const Matrix66 sym = 0.5 * (e + e.transpose());
    const Vector66 expected = Eigen::SelfAdjointEigenSolver<Matrix66>(sym, Eigen::EigenvaluesOnly).eigenvalues();
    const PsdVerdict v = covariance_psd_check_6x6(m);
    // Backward-stable eigenvalues of a matrix of norm about 10.
    EXPECT_NEAR(v.min_eigenvalue, expected(0), 1e-12 * expected.cwiseAbs().maxCoeff());
    EXPECT_EQ(v.negative, expected(0) < 0.0);
    EXPECT_TRUE(same_bits(m, before));
  }
}

TEST(CovariancePsdCheck, DiagonalCases) {
  const double nan = kNaN;
  struct Case {
    const char* name;
    std::array<double, 6> diagonal;
    bool negative;
    double min;
  };
  const double at_threshold = -1e-12 * 1e6;
  const Case cases[] = {
      {"identity", {1, 1, 1, 1, 1, 1}, false, 1.0},
      {"round-off below zero", {1, 0.5, -1e-13, 1, 1, 0.25}, false, -1e-13},
      {"clearly below zero", {1, 0.5, -2e-12, 1, 1, 0.25}, true, -2e-12},
      {"small matrix keeps the absolute floor", {1e-20, 1e-20, -5e-13, 1e-20, 1e-20, 1e-20}, false, -5e-13},
      {"large matrix, just above", {1e6, 1, 1, -0.999e-6, 1, 1}, false, -0.999e-6},
      {"large matrix, at the threshold", {1e6, 1, 1, at_threshold, 1, 1}, true, at_threshold},
      {"large matrix, below", {-1e6, 1, 1, 1, 1, 1}, true, -1e6},
      {"NaN estimates are ignored", {1, 2, nan, -3, 4, 5}, true, -3.0},
      {"all NaN", {nan, nan, nan, nan, nan, nan}, false, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix6 m{};
    for (int i = 0; i < 6; ++i) m[i][i] = c.diagonal[i];
    // Nothing to rotate: the estimates are the diagonal itself.
    const std::array<double, 6> ev = jacobi_eigenvalues_6x6(m);
    for (int i = 0; i < 6; ++i) {
      if (std::isnan(c.diagonal[i])) {
        EXPECT_TRUE(std::isnan(ev[i]));
      } else {
        EXPECT_EQ(ev[i], c.diagonal[i]);
      }
    }
    const PsdVerdict v = covariance_psd_check_6x6(m);
    EXPECT_EQ(v.negative, c.negative);
    EXPECT_EQ(v.min_eigenvalue, c.min);
  }
}

TEST(CovariancePsdCheck, NonFiniteEntriesPropagateWithoutFailing) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  m[1][4] = m[4][1] = kNaN;
  const std::array<double, 6> ev = jacobi_eigenvalues_6x6(m);
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](double x) { return std::isnan(x); }));
  m[1][4] = m[4][1] = kInf;
  const std::array<double, 6> inf_ev = jacobi_eigenvalues_6x6(m);
  EXPECT_TRUE(std::any_of(inf_ev.begin(), inf_ev.end(), [](double x) { return !std::isfinite(x); }));
}

TEST(NonlinearityKappa, Blocks) {
  const double nan = kNaN;
  struct Case {
    const char* name;
    std::array<double, 6> linear_diagonal;
    std::array<double, 6> excess;  // c_kk - linear_kk
    Vector6 shift;
    double kappa;
  };
  const Case cases[] = {
      {"nothing in excess", {1, 1, 1, 1, 1, 1}, {}, {}, 0.0},
      {"position excess only", {1, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 0}, {}, 1.0},
      {"velocity shift wins", {1, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 0}, {0, 0, 0, 2, 0, 0}, std::sqrt(4.0 / 3.0)},
      {"excess and shift add", {2, 2, 4, 1, 1, 1}, {4, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0}, 1.0},
      {"a deficit counts as no excess", {1, 1, 1, 1, 1, 1}, {-3, 0, 0, 0, 0, 0}, {}, 0.0},
      {"a deficit does not hide the shift", {1, 1, 1, 1, 1, 1}, {-3, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, 1.0},
      {"zero position trace with a shift", {0, 0, 0, 1, 1, 1}, {}, {1e-30, 0, 0, 0, 0, 0}, kInf},
      {"zero position trace, nothing in excess", {0, 0, 0, 1, 1, 1}, {0, 0, 0, 3, 0, 0}, {}, 1.0},
      {"negative trace with excess", {1, 1, -5, 1, 1, 1}, {0, 0, 1, 0, 0, 0}, {}, kInf},
      {"NaN excess counts as 0", {1, 1, 1, 1, 1, 1}, {nan, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0.0},
      {"NaN ratio gives way to the other block", {nan, 1, 1, 1, 1, 1}, {}, {1, 0, 0, 0, 0, 3}, std::sqrt(3.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix6 linear{}, cov{};
    for (int k = 0; k < 6; ++k) {
      linear[k][k] = c.linear_diagonal[k];
      cov[k][k] = c.linear_diagonal[k] + c.excess[k];
    }
    // Only the ratio's square root and a few additions separate the result
    // from the closed form.
    const double got = nonlinearity_kappa(cov, linear, c.shift);
    if (std::isinf(c.kappa)) {
      EXPECT_EQ(got, c.kappa);
    } else {
      EXPECT_NEAR(got, c.kappa, 1e-15 * std::max(1.0, c.kappa));
    }
  }
}

}}  // namespace
}  // namespace trelline
