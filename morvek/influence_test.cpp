#include "morvek/influence.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Problem {
  std::vector<Mat2x6> h;
  std::vector<Mat2> w;
  std::vector<Vec2> r;
  Mat6 n{};
};

// Random partials, weights from random sigmas and correlations, residuals of
// about one sigma, and the normal matrix they sum to.
Problem random_problem(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_real_distribution<double> sigma(0.2, 2.0);
  std::uniform_real_distribution<double> rho(-0.8, 0.8);
  Problem p;
  for (std::size_t i = 0; i < count; ++i) {
    Mat2x6 h;
    for (double& v : h) v = u(rng);
    const double sa = sigma(rng), sd = sigma(rng), c = rho(rng);
    const double det = sa * sa * sd * sd * (1 - c * c);
    const Mat2 w{sd * sd / det, -c * sa * sd / det, -c * sa * sd / det, sa * sa / det};
    p.h.push_back(h);
    p.w.push_back(w);
    p.r.push_back({u(rng) * sa, u(rng) * sd});
    Mat6 o;
    information_matrix_2x6(h, w, o);
    for (int k = 0; k < 36; ++k) p.n[k] += o[k];
  }
  return p;
}

std::vector<ObservationInfluence> influence_of(const Problem& p) {
  auto r = compute_influence(p.h, p.w, p.r, p.n);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<ObservationInfluence>{};
}

Eigen::Matrix<double, 6, 6> eigen6(const Mat6& m) {
  Eigen::Matrix<double, 6, 6> e;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) e(i, k) = m[6 * i + k];
  return e;
}

double eigen_log_abs_det(const Eigen::Matrix<double, 6, 6>& m) {
  return std::log(std::fabs(m.fullPivLu().determinant()));
}

TEST(ObservationInfluence, RandomProblemsAgainstEigen) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    const Problem p = random_problem(12, seed);
    const auto recs = influence_of(p);
    ASSERT_EQ(recs.size(), 12u);
    double total_leverage = 0.0;
    const auto n = eigen6(p.n);
    const double log_det_n = eigen_log_abs_det(n);
    for (std::size_t i = 0; i < recs.size(); ++i) {
      const auto& rec = recs[i];
      total_leverage += rec.leverage;
      // tr(S W) and tr(X O) are the same number summed in another order.
      EXPECT_NEAR(rec.leverage, rec.fractional_information, 1e-12) << i;
      // Independent log-determinants by Eigen's full-pivot LU; the
      // difference of two logs of well-conditioned 6x6 matrices.
      const double expected_loss = log_det_n - eigen_log_abs_det(n - eigen6(rec.information));
      EXPECT_NEAR(rec.information_loss, expected_loss, 1e-10) << i;
      // The hat block from Eigen: H N^-1 H^T W.
      Eigen::Matrix<double, 2, 6> h;
      for (int a = 0; a < 2; ++a)
        for (int k = 0; k < 6; ++k) h(a, k) = p.h[i][6 * a + k];
      Eigen::Matrix2d w;
      w << p.w[i][0], p.w[i][1], p.w[i][2], p.w[i][3];
      const Eigen::Matrix2d s = h * n.inverse() * h.transpose();
      const Eigen::Matrix2d a = s * w;
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(rec.hat_block[k], a(k / 2, k % 2), 1e-12) << i;
      const Eigen::Vector2d r(p.r[i][0], p.r[i][1]);
      const Eigen::Vector2d uu = (Eigen::Matrix2d::Identity() - a).inverse() * r;
      const double cooks = uu.dot(w * s * w * uu) / 6.0;
      EXPECT_NEAR(rec.cooks_distance, cooks, 1e-11 * std::max(1.0, cooks)) << i;
    }
    // The hat matrix of a full-rank fit of six parameters has trace 6.
    EXPECT_NEAR(total_leverage, 6.0, 1e-11);
  }
}

TEST(ObservationInfluence, CooksDistanceClosedFormForOneRow) {
  // An observation that measures one combination only (second row zero,
  // diagonal weight): D = w r^2 h / (6 (1 - h)^2) with h its leverage.
  Problem p = random_problem(10, 11);
  Mat2x6 h = p.h[0];
  for (int k = 6; k < 12; ++k) h[k] = 0.0;
  const double w0 = 4.0;
  p.h[0] = h;
  p.w[0] = {w0, 0.0, 0.0, 9.0};
  p.r[0] = {0.7, -0.4};
  p.n = {};
  for (std::size_t i = 0; i < p.h.size(); ++i) {
    Mat6 o;
    information_matrix_2x6(p.h[i], p.w[i], o);
    for (int k = 0; k < 36; ++k) p.n[k] += o[k];
  }
  const auto recs = influence_of(p);
  const double lev = recs[0].leverage;
  ASSERT_GT(lev, 0.0);
  ASSERT_LT(lev, 1.0);
  const double expected = w0 * 0.7 * 0.7 * lev / (6.0 * (1.0 - lev) * (1.0 - lev));
  EXPECT_NEAR(recs[0].cooks_distance, expected, 1e-12 * expected);
}

TEST(ObservationInfluence, UnchangedWhenTheResidualUnitChanges) {
  // r and H in units ten times smaller, W accordingly: every field is a
  // pure number and must not move.
  const Problem p = random_problem(9, 5);
  Problem q = p;
  for (auto& h : q.h)
    for (double& v : h) v *= 10.0;
  for (auto& r : q.r)
    for (double& v : r) v *= 10.0;
  for (auto& w : q.w)
    for (double& v : w) v /= 100.0;
  const auto a = influence_of(p);
  const auto b = influence_of(q);
  ASSERT_EQ(a.size(), b.size());
  auto near = [](double x, double y) { return std::fabs(x - y) <= 1e-10 * std::max(1.0, std::fabs(x)); };
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(near(a[i].leverage, b[i].leverage)) << i;
    EXPECT_TRUE(near(a[i].information_loss, b[i].information_loss)) << i;
    EXPECT_TRUE(near(a[i].cooks_distance, b[i].cooks_distance)) << i;
    EXPECT_TRUE(near(a[i].fractional_information, b[i].fractional_information)) << i;
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(near(a[i].hat_block[k], b[i].hat_block[k])) << i;
    for (int k = 0; k < 36; ++k) EXPECT_TRUE(near(a[i].information[k], b[i].information[k])) << i;
  }
}

TEST(ObservationInfluence, EdgeCases) {
  Problem p = random_problem(8, 9);
  // No observations with an invertible N; a singular N whatever the count.
  EXPECT_TRUE(compute_influence({}, {}, {}, p.n)->empty());
  EXPECT_FALSE(compute_influence(p.h, p.w, p.r, Mat6{}));

  // A zero residual and all-zero partials.
  p.r[2] = {0.0, 0.0};
  p.h[3] = Mat2x6{};
  const auto recs = influence_of(p);
  EXPECT_EQ(recs[2].cooks_distance, 0.0);
  EXPECT_GT(recs[2].leverage, 0.0);
  EXPECT_EQ(recs[3].leverage, 0.0);
  EXPECT_EQ(recs[3].fractional_information, 0.0);
  EXPECT_EQ(recs[3].information_loss, 0.0);
  EXPECT_EQ(recs[3].cooks_distance, 0.0);
  for (const double v : recs[3].information) EXPECT_EQ(v, 0.0);
  for (const double v : recs[3].hat_block) EXPECT_EQ(v, 0.0);

  // Three observations that each alone fix two of the six parameters: none
  // can be dropped, and each hat block is the identity.
  Problem e;
  for (int i = 0; i < 3; ++i) {
    Mat2x6 h{};
    h[2 * i] = 1.0;
    h[6 + 2 * i + 1] = 1.0;
    e.h.push_back(h);
    e.w.push_back({1.0, 0.0, 0.0, 1.0});
    e.r.push_back({0.1, 0.2});
    e.n[6 * (2 * i) + 2 * i] = 1.0;
    e.n[6 * (2 * i + 1) + 2 * i + 1] = 1.0;
  }
  for (const auto& rec : influence_of(e)) {
    EXPECT_EQ(rec.information_loss, kInf);
    EXPECT_EQ(rec.cooks_distance, kInf);
    EXPECT_EQ(rec.leverage, 2.0);
  }
}

TEST(ObservationInfluence, OrderOfObservationsDoesNotMatter) {
  const Problem p = random_problem(7, 13);
  Problem q = p;
  std::swap(q.h[1], q.h[5]);
  std::swap(q.w[1], q.w[5]);
  std::swap(q.r[1], q.r[5]);
  const auto a = influence_of(p);
  const auto b = influence_of(q);
  EXPECT_EQ(a[1].cooks_distance, b[5].cooks_distance);
  EXPECT_EQ(a[5].information_loss, b[1].information_loss);
  EXPECT_EQ(a[0].leverage, b[0].leverage);
}

TEST(ObservationInfluence, MismatchedListsAreTheCallersFault) {
  const Problem p = random_problem(3, 1);
  const std::vector<Mat2> two(p.w.begin(), p.w.begin() + 2);
  EXPECT_THROW((void)compute_influence(p.h, two, p.r, p.n), trelline::FatalError);
  const std::vector<Vec2> one(p.r.begin(), p.r.begin() + 1);
  EXPECT_THROW((void)compute_influence(p.h, p.w, one, p.n), trelline::FatalError);
}

}}  // namespace
}  // namespace morvek
