// Second-order statistics of the miss distance against a million samples of
// the quadratic form, the distance Hessian against central differences, the
// degenerate branches and clamps, and the record of a second-order detection
// against the first-order pass on the same partials.
#include "trelline/events/impacts/second_order.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "trelline/events/impacts/linear.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using J2 = quennic::Jet2<6>;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

Matrix6 to_array(const Mat6& m) {
  Matrix6 a{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a[i][j] = m(i, j);
  }
  return a;
}
Vector6 to_array(const Vec6& v) {
  Vector6 a{};
  for (int i = 0; i < 6; ++i) a[i] = v(i);
  return a;
}

// A random symmetric positive definite 6x6 matrix A A^T + 0.1 I, scaled.
Mat6 random_covariance(std::mt19937_64& rng, double scale) {
  std::normal_distribution<double> normal(0.0, 1.0);
  Mat6 a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a(i, j) = normal(rng);
  }
  return scale * (a * a.transpose() + 0.1 * Mat6::Identity());
}

Mat6 random_symmetric(std::mt19937_64& rng, double scale) {
  std::normal_distribution<double> normal(0.0, 1.0);
  Mat6 a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a(i, j) = normal(rng);
  }
  return scale * (a + a.transpose()) / 2.0;
}

TEST(GaussianComponentProbability, CumulantsMatchSamplesOfTheQuadraticForm) {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double d = 0.002;
  Vec6 g;
  for (int i = 0; i < 6; ++i) g(i) = normal(rng);
  const Mat6 h = random_symmetric(rng, 200.0);
  const Mat6 c = random_covariance(rng, 1e-6);
  const double sigma_lin = std::sqrt(g.dot(c * g));
  const SecondOrderStats s = gaussian_component_probability(d, 4e-5, sigma_lin, to_array(g), to_array(h), to_array(c));
  // The case is meant to be clearly skewed and clearly nonlinear.
  ASSERT_GT(std::fabs(s.skewness), 0.1);
  ASSERT_GT(s.nonlinearity, 0.05);

  const Eigen::LLT<Mat6> llt(c);
  const Mat6 l = llt.matrixL();
  constexpr int kDraws = 1000000;
  std::vector<double> q(kDraws);
  long double sum = 0.0L;
  for (int n = 0; n < kDraws; ++n) {
    Vec6 z;
    for (int i = 0; i < 6; ++i) z(i) = normal(rng);
    const Vec6 x = l * z;
    q[n] = d + g.dot(x) + 0.5 * x.dot(h * x);
    sum += q[n];
  }
  const double mean = static_cast<double>(sum / kDraws);
  long double m2 = 0.0L;
  long double m3 = 0.0L;
  for (const double v : q) {
    const long double e = v - mean;
    m2 += e * e;
    m3 += e * e * e;
  }
  const double variance = static_cast<double>(m2 / (kDraws - 1));
  const double skewness = static_cast<double>(m3 / kDraws) / std::pow(variance, 1.5);
  // Sampling error of the mean: 5 standard errors.
  EXPECT_NEAR(mean, s.mean, 5.0 * std::sqrt(variance / kDraws));
  // The sample variance of 1e6 draws of a mildly skewed variable is good to
  // about 0.2%; 1% leaves room.
  EXPECT_NEAR(variance, s.sigma * s.sigma, 1e-2 * s.sigma * s.sigma);
  // The sample skewness' standard error is about 0.003 here.
  EXPECT_NEAR(skewness, s.skewness, 0.02);
  // A trace of a 6x6 product in two summation orders, with cancellation.
  EXPECT_NEAR(s.nonlinearity, 0.5 * std::fabs((h * c).trace()) / sigma_lin, 1e-12 * s.nonlinearity);
}

TEST(GaussianComponentProbability, LinearEncounterReducesToTheLinearProbability) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (const double d : {1e-5, 4e-5, 4.3e-5, 1e-4, 3e-4}) {
    SCOPED_TRACE(d);
    Vec6 g;
    for (int i = 0; i < 6; ++i) g(i) = normal(rng);
    const Mat6 c = random_covariance(rng, 1e-10);
    const double sigma = std::sqrt(g.dot(c * g));
    const double radius = 4.26e-5;
    const SecondOrderStats s = gaussian_component_probability(d, radius, sigma, to_array(g), Matrix6{}, to_array(c));
    EXPECT_EQ(s.mean, d);
    // sqrt(sigma^2) may differ from sigma in the last bit.
    EXPECT_NEAR(s.sigma, sigma, 1e-15 * sigma);
    EXPECT_EQ(s.skewness, 0.0);
    EXPECT_EQ(s.nonlinearity, 0.0);
    // The last bit of s2 moves z by an ulp; Phi' < 0.4 keeps that below 1e-15.
    EXPECT_NEAR(s.ip_second_order, linear_impact_probability(d, radius, sigma), 1e-15);
  }
}

TEST(GaussianComponentProbability, ZeroLinearSigmaWithCurvature) {
  std::mt19937_64 rng(3);
  const Mat6 h = random_symmetric(rng, 10.0);
  const Mat6 c = random_covariance(rng, 1e-8);
  const SecondOrderStats s = gaussian_component_probability(0.01, 1e-5, 0.0, Vector6{}, to_array(h), to_array(c));
  const Mat6 m = h * c;
  EXPECT_EQ(s.nonlinearity, 0.0);
  // Two summation orders of a 36-term sum.
  EXPECT_NEAR(s.sigma, std::sqrt(0.5 * (m * m).trace()), 1e-13 * s.sigma);
  // With g = 0 the third cumulant is tr M^3 alone.
  EXPECT_NEAR(s.skewness, (m * m * m).trace() / std::pow(s.sigma, 3), 1e-11 * std::fabs(s.skewness));
  // The trace (about 1e-6) in two summation orders, added to 0.01.
  EXPECT_NEAR(s.mean, 0.01 + 0.5 * m.trace(), 1e-16);
}

// The Edgeworth series evaluated independently (Phi from erfc).
double edgeworth_difference(double z1, double z2, double gamma) {
  const auto f = [gamma](double z) {
    const double phi = std::exp(-z * z / 2.0) / std::sqrt(2.0 * std::numbers::pi);
    return 0.5 * std::erfc(-z / std::sqrt(2.0)) - phi * gamma / 6.0 * (z * z - 1.0);
  };
  return f(z1) - f(z2);
}

TEST(GaussianComponentProbability, DegenerateAndClampedBranches) {
  // g = 0, C = I and H = diag(k, 0, ...): mu = d + k/2, s2 = |k|/sqrt2 and
  // gamma = 2 sqrt2 sign(k), so mu, s2 and R place z1 and z2 where the
  // truncated series leaves [0, 1].
  struct Case {
    const char* name;
    double k;
    double z1, z2;  // (R - mu)/s2, (-R - mu)/s2
    double p2;
    bool outside;  // the raw series value is outside [0, 1]
  };
  const std::vector<Case> cases = {
      {"above 1: negative skew, z1 = 2, z2 = -10", -1e-4, 2.0, -10.0, 1.0, true},
      {"below 0: positive skew, z1 = -2, z2 = -3", 1e-4, -2.0, -3.0, 0.0, true},
  };
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) c[i][i] = 1.0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Matrix6 h{};
    h[0][0] = cs.k;
    const double s2 = std::fabs(cs.k) / std::sqrt(2.0);
    const double radius = (cs.z1 - cs.z2) * s2 / 2.0;
    const double mu = radius - cs.z1 * s2;
    const double d = mu - cs.k / 2.0;
    const SecondOrderStats s = gaussian_component_probability(d, radius, 0.0, Vector6{}, h, c);
    // A square root of a square and a cube of it: a few ulps.
    EXPECT_NEAR(s.sigma, s2, 1e-15 * s2);
    EXPECT_NEAR(s.skewness, std::copysign(2.0 * std::sqrt(2.0), cs.k), 1e-12);
    const double raw = edgeworth_difference(cs.z1, cs.z2, s.skewness);
    EXPECT_TRUE(raw > 1.02 || raw < -0.02) << raw;
    EXPECT_EQ(s.ip_second_order, cs.p2);
  }

  // s2 = 0: gamma 0 and P2 from mu against R.
  const SecondOrderStats inside = gaussian_component_probability(1e-5, 4e-5, 0.0, Vector6{}, Matrix6{}, c);
  EXPECT_EQ(inside, (SecondOrderStats{1.0, 0.0, 1e-5, 0.0, 0.0}));
  const SecondOrderStats at = gaussian_component_probability(4e-5, 4e-5, 0.0, Vector6{}, Matrix6{}, c);
  EXPECT_EQ(at, (SecondOrderStats{0.0, 0.0, 4e-5, 0.0, 0.0}));

  // A NaN second-order variance: NaN sigma and probability, never a clean 0 or 1.
  Matrix6 h_nan{};
  h_nan[2][2] = kNaN;
  const SecondOrderStats nan = gaussian_component_probability(1e-5, 4e-5, 1e-5, Vector6{}, h_nan, c);
  EXPECT_TRUE(std::isnan(nan.sigma));
  EXPECT_TRUE(std::isnan(nan.ip_second_order));
}

// A quadratic map r(x) = r0 + A x + 1/2 [x^T B_k x]_k as second-order jets.
struct QuadraticMap {
  std::array<double, 3> r0;
  Eigen::Matrix<double, 3, 6> a;
  std::array<Mat6, 3> b;

  long double distance(const Eigen::Matrix<long double, 6, 1>& x) const {
    long double s = 0.0L;
    for (int k = 0; k < 3; ++k) {
      long double rk = r0[k];
      for (int j = 0; j < 6; ++j) rk += static_cast<long double>(a(k, j)) * x(j);
      long double quad = 0.0L;
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) quad += x(i) * static_cast<long double>(b[k](i, j)) * x(j);
      }
      rk += 0.5L * quad;
      s += rk * rk;
    }
    return std::sqrt(s);
  }

  std::array<J2, 3> jets() const {
    std::array<J2, 3> r;
    for (int k = 0; k < 3; ++k) {
      r[k] = J2(r0[k]);
      for (int j = 0; j < 6; ++j) r[k].c[J2::grad_offset + j] = a(k, j);
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j <= i; ++j) r[k].c[J2::hessian_offset + quennic::packed_index(i, j)] = b[k](i, j);
      }
    }
    return r;
  }
};

QuadraticMap random_map(std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  QuadraticMap m;
  m.r0 = {0.6, -0.5, 0.3};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 6; ++j) m.a(k, j) = normal(rng);
    m.b[k] = random_symmetric(rng, 1.0);
  }
  return m;
}

Vector6 distance_gradient(const QuadraticMap& m) {
  const double d = std::sqrt(m.r0[0] * m.r0[0] + m.r0[1] * m.r0[1] + m.r0[2] * m.r0[2]);
  Vector6 g{};
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 3; ++k) g[j] += m.r0[k] / d * m.a(k, j);
  }
  return g;
}

TEST(EncounterGeometry, MatchesCentralDifferencesOfTheDistance) {
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    const QuadraticMap m = random_map(rng);
    const double d = std::sqrt(m.r0[0] * m.r0[0] + m.r0[1] * m.r0[1] + m.r0[2] * m.r0[2]);
    const Matrix6 h = encounter_geometry(m.jets(), m.r0, distance_gradient(m), d);
    const long double step = 1e-4L;
    double scale = 0.0;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) scale = std::max(scale, std::fabs(h[i][j]));
    }
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        const auto at = [&](int si, int sj) {
          Eigen::Matrix<long double, 6, 1> x = Eigen::Matrix<long double, 6, 1>::Zero();
          x(i) += si * step;
          x(j) += sj * step;
          return m.distance(x);
        };
        const double fd =
            static_cast<double>((at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0L * step * step));
        // Truncation O(step^2) ~ 1e-8 of the scale, rounding in long double
        // ~ 1e-11: well inside 1e-6.
        EXPECT_NEAR(h[i][j], fd, 1e-6 * scale) << i << "," << j;
        EXPECT_EQ(h[i][j], h[j][i]);
      }
    }
  }
}

// The wider and higher-order jets of the other writers read the same six
// state variables: the Hessian is that of the six-variable second-order jets.
template <class T>
std::array<T, 3> widened(const std::array<J2, 3>& r) {
  std::array<T, 3> w;
  for (int k = 0; k < 3; ++k) {
    w[k] = T(r[k].value());
    for (int i = 0; i < 6; ++i) {
      w[k].c[T::grad_offset + i] = quennic::gradient(r[k], i);
      for (int j = 0; j <= i; ++j) {
        w[k].c[T::hessian_offset + quennic::packed_index(i, j)] = quennic::hessian(r[k], i, j);
      }
    }
    // Partials in the extra variables and third derivatives play no part.
    for (int i = 6; i < quennic::JetTraits<T>::n; ++i) w[k].c[T::grad_offset + i] = 7.0;
    if constexpr (T::order >= 3) w[k].c[T::third_offset] = 5.0;
  }
  return w;
}

TEST(EncounterGeometry, SameOverEveryJetTypeWithSixStateVariables) {
  std::mt19937_64 rng(17);
  const QuadraticMap m = random_map(rng);
  const double d = std::sqrt(m.r0[0] * m.r0[0] + m.r0[1] * m.r0[1] + m.r0[2] * m.r0[2]);
  const Vector6 g = distance_gradient(m);
  const Matrix6 h = encounter_geometry(m.jets(), m.r0, g, d);
  EXPECT_EQ(encounter_geometry(widened<quennic::Jet2<9>>(m.jets()), m.r0, g, d), h);
  EXPECT_EQ(encounter_geometry(widened<quennic::Jet3<6>>(m.jets()), m.r0, g, d), h);
  EXPECT_EQ(encounter_geometry(widened<quennic::Jet3<9>>(m.jets()), m.r0, g, d), h);
}

// A second-order detection of the Earth from a quadratic map, and the same
// detection's first-order partials.
events::DetectedCloseApproach<J2> second_order_detection(const QuadraticMap& m, std::optional<double> radius) {
  events::DetectedCloseApproach<J2> ca;
  ca.body_radius = radius;
  ca.body_name = "Earth";
  ca.body = Origin::earth();
  ca.t_ca = 61000.25;
  ca.distance_au = std::sqrt(m.r0[0] * m.r0[0] + m.r0[1] * m.r0[1] + m.r0[2] * m.r0[2]);
  ca.relative_speed = 0.02;
  ca.relative_position = m.r0;
  ca.relative_velocity = {0.0, 0.0, 0.02};
  ca.nearest_state.position = m.jets();
  return ca;
}

events::DetectedCloseApproach<quennic::Jet1<6>> first_order_twin(const events::DetectedCloseApproach<J2>& ca) {
  events::DetectedCloseApproach<quennic::Jet1<6>> twin;
  twin.body_radius = ca.body_radius;
  twin.body_name = ca.body_name;
  twin.body = ca.body;
  twin.t_ca = ca.t_ca;
  twin.distance_au = ca.distance_au;
  twin.relative_speed = ca.relative_speed;
  twin.relative_position = ca.relative_position;
  twin.relative_velocity = ca.relative_velocity;
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 7; ++j) twin.nearest_state.position[k].c[j] = ca.nearest_state.position[k].c[j];
  }
  return twin;
}

TEST(GaussianImpactProbability, LinearFieldsAgreeWithTheFirstOrderPass) {
  std::mt19937_64 rng(5);
  const QuadraticMap m = random_map(rng);
  const Mat6 c = random_covariance(rng, 0.02);
  const events::DetectedCloseApproach<J2> ca = second_order_detection(m, 0.5);
  const std::optional<ImpactProbabilityRecord> rec =
      gaussian_impact_probability(ca, to_array(c), "2024 AB", std::string("obj"));
  ASSERT_TRUE(rec);

  LinearImpactPass<6> pass;
  pass.request.orbit_id = "2024 AB";
  pass.request.object_id = "obj";
  pass.impacts = true;
  pass.joint_covariance = to_array(c);
  std::vector<KeyholeSample> keyholes;
  const LinearImpactOutput linear =
      compute_ip_jet1<6>(pass, PropagationConfig{}, {first_order_twin(ca)}, keyholes);
  ASSERT_EQ(linear.impacts.size(), 1u);

  // The record is the first-order one plus the second-order fields.
  ImpactProbabilityRecord expected = linear.impacts[0];
  const Matrix6 h = encounter_geometry(ca.nearest_state.position, ca.relative_position, expected.gradient,
                                       ca.distance_au);
  const SecondOrderStats s = gaussian_component_probability(ca.distance_au, 0.5, expected.sigma_distance_au,
                                                            expected.gradient, h, to_array(c));
  std::array<double, 36> packed{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) packed[6 * i + j] = h[i][j];
  }
  expected.distance_hessian = packed;
  expected.ip_second_order = s.ip_second_order;
  expected.nonlinearity = s.nonlinearity;
  expected.mean_distance_second_order_au = s.mean;
  expected.sigma_distance_second_order_au = s.sigma;
  expected.skewness = s.skewness;
  EXPECT_EQ(*rec, expected);
  // Not a trivial case: a probability strictly inside (0, 1), skewed.
  EXPECT_GT(rec->ip_linear, 0.01);
  EXPECT_LT(rec->ip_linear, 0.99);
  EXPECT_NE(*rec->skewness, 0.0);
}

TEST(GaussianImpactProbability, Cases) {
  std::mt19937_64 rng(8);
  const QuadraticMap m = random_map(rng);
  const Matrix6 c = to_array(random_covariance(rng, 0.02));

  // No body radius: no record.
  EXPECT_FALSE(gaussian_impact_probability(second_order_detection(m, std::nullopt), c, "a", std::nullopt));

  // d below 1e-30: the linear record only.
  events::DetectedCloseApproach<J2> hit = second_order_detection(m, 0.5);
  hit.relative_position = {0.0, 0.0, 0.0};
  hit.distance_au = 0.0;
  const std::optional<ImpactProbabilityRecord> at_centre = gaussian_impact_probability(hit, c, "a", std::nullopt);
  ASSERT_TRUE(at_centre);
  EXPECT_EQ(at_centre->ip_linear, 1.0);
  EXPECT_EQ(at_centre->sigma_distance_au, 0.0);
  EXPECT_EQ(at_centre->gradient, (std::array<double, 6>{}));
  EXPECT_FALSE(at_centre->distance_hessian);
  EXPECT_FALSE(at_centre->ip_second_order);
  EXPECT_FALSE(at_centre->nonlinearity);
  EXPECT_FALSE(at_centre->mean_distance_second_order_au);
  EXPECT_FALSE(at_centre->sigma_distance_second_order_au);
  EXPECT_FALSE(at_centre->skewness);

  // Zero covariance: sigma 0, the 0/1 rule, and the second-order fields
  // still present.
  const std::optional<ImpactProbabilityRecord> certain =
      gaussian_impact_probability(second_order_detection(m, 1.0), Matrix6{}, "a", std::nullopt);
  ASSERT_TRUE(certain);
  EXPECT_EQ(certain->ip_linear, 1.0);
  EXPECT_EQ(certain->sigma_distance_au, 0.0);
  EXPECT_EQ(certain->ip_second_order, std::optional<double>(1.0));
  EXPECT_EQ(certain->nonlinearity, std::optional<double>(0.0));
  EXPECT_EQ(certain->skewness, std::optional<double>(0.0));
  EXPECT_TRUE(certain->distance_hessian);

  // NaN covariance: NaN sigma and probabilities; the record is written.
  Matrix6 c_nan = c;
  c_nan[1][1] = kNaN;
  const std::optional<ImpactProbabilityRecord> failed =
      gaussian_impact_probability(second_order_detection(m, 0.5), c_nan, "a", std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(std::isnan(failed->sigma_distance_au));
  EXPECT_TRUE(std::isnan(failed->ip_linear));
  EXPECT_TRUE(std::isnan(*failed->sigma_distance_second_order_au));
  EXPECT_TRUE(std::isnan(*failed->ip_second_order));
}

}}  // namespace
}  // namespace trelline
