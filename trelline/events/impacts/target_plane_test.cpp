// The disk probability of a Gaussian in the plane against closed forms
// (Rayleigh, Marcum Q by its Bessel series, the one-dimensional limit), a
// million samples and rotations of the frame; the target plane of a passage
// against the impact parameter of a two-body hyperbola of known periapsis
// and speed at infinity, on both legs, on a radial orbit and against
// central differences of its own plain form.
#include "trelline/events/impacts/target_plane.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// Phi by the library's erfc: independent of the engine's approximation.
double phi(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// The Marcum Q function Q1(a, b) = exp(-(a^2 + b^2)/2) sum_k (a/b)^k I_k(ab).
double marcum_q1(double a, double b) {
  double sum = 0.0;
  for (int k = 0; k < 200; ++k) sum += std::pow(a / b, k) * std::cyl_bessel_i(static_cast<double>(k), a * b);
  return std::exp(-(a * a + b * b) / 2.0) * sum;
}

Matrix2 rotated(const Matrix2& c, double angle) {
  const double ct = std::cos(angle), st = std::sin(angle);
  const double r[2][2] = {{ct, -st}, {st, ct}};
  Matrix2 out{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) out[i][j] += r[i][k] * c[k][l] * r[j][l];
  return out;
}

// The engine's normal_cdf is within 7.5e-8 of Phi; the quadrature adds far
// less, so a disk probability built of it is good to a few 1e-7.
constexpr double kQuadratureTolerance = 5e-7;

TEST(DiskProbability, IsotropicAgainstRayleighAndMarcum) {
  const struct {
    double sigma, offset, radius;
  } cases[] = {{1.0, 0.0, 0.5}, {1.0, 0.0, 1.0}, {1.0, 0.0, 3.0}, {2.0, 0.0, 1.0},
               {1.0, 1.0, 2.0}, {1.0, 0.5, 3.0}, {1.0, 2.0, 2.5}, {3.0, 9.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sigma << " " << c.offset << " " << c.radius);
    const double want = c.offset == 0.0 ? 1.0 - std::exp(-c.radius * c.radius / (2.0 * c.sigma * c.sigma))
                                        : 1.0 - marcum_q1(c.offset / c.sigma, c.radius / c.sigma);
    const Matrix2 cov = {{{c.sigma * c.sigma, 0.0}, {0.0, c.sigma * c.sigma}}};
    for (double angle : {0.0, 0.7, 2.0}) {
      const std::array<double, 2> mean = {c.offset * std::cos(angle), c.offset * std::sin(angle)};
      EXPECT_NEAR(disk_probability(mean, cov, c.radius), want, kQuadratureTolerance) << angle;
    }
  }
}

// A Gaussian with no spread across one axis: the disk's full chord along the
// other, the one-dimensional probability.
TEST(DiskProbability, DegenerateAxisGivesTheLineProbability) {
  for (double angle : {0.0, 0.4, 1.9}) {
    for (double m : {0.0, 0.8, 1.5, 4.0}) {
      const double sigma = 0.7, radius = 1.2;
      const Matrix2 cov = rotated({{{sigma * sigma, 0.0}, {0.0, 0.0}}}, angle);
      const std::array<double, 2> mean = {m * std::cos(angle), m * std::sin(angle)};
      const double want = phi((radius - m) / sigma) - phi((-radius - m) / sigma);
      EXPECT_NEAR(disk_probability(mean, cov, radius), want, kQuadratureTolerance) << angle << " " << m;
    }
  }
}

// An elongated, offset, correlated Gaussian against a million draws, in
// several orientations of the same picture.
TEST(DiskProbability, AnisotropicAgainstSamplesAndRotations) {
  const Matrix2 base = {{{4.0, 1.2}, {1.2, 0.5}}};
  const std::array<double, 2> mean0 = {1.5, -0.4};
  const double radius = 2.0;
  const double p = disk_probability(mean0, base, radius);
  std::mt19937_64 rng(20261217);
  std::normal_distribution<double> n01;
  const double l11 = std::sqrt(base[0][0]), l21 = base[1][0] / l11, l22 = std::sqrt(base[1][1] - l21 * l21);
  const int draws = 1000000;
  int hits = 0;
  for (int i = 0; i < draws; ++i) {
    const double z1 = n01(rng), z2 = n01(rng);
    const double x = mean0[0] + l11 * z1, y = mean0[1] + l21 * z1 + l22 * z2;
    hits += std::hypot(x, y) < radius;
  }
  // Five binomial standard deviations of a million draws.
  EXPECT_NEAR(p, hits / static_cast<double>(draws), 5.0 * std::sqrt(p * (1.0 - p) / draws));
  for (double angle : {0.3, 1.0, 2.5, -1.2}) {
    const std::array<double, 2> mean = {std::cos(angle) * mean0[0] - std::sin(angle) * mean0[1],
                                        std::sin(angle) * mean0[0] + std::cos(angle) * mean0[1]};
    // The same integral in rotated coordinates: rounding only.
    EXPECT_NEAR(disk_probability(mean, rotated(base, angle), radius), p, 1e-12) << angle;
  }
}

TEST(DiskProbability, DegenerateCases) {
  const Matrix2 zero{};
  EXPECT_EQ(disk_probability({0.3, 0.4}, zero, 1.0), 1.0);
  EXPECT_EQ(disk_probability({0.6, 0.8}, zero, 1.0), 0.0);  // on the edge: a miss
  EXPECT_EQ(disk_probability({3.0, 0.0}, zero, 1.0), 0.0);
  // Far outside: nothing within nine standard deviations.
  EXPECT_EQ(disk_probability({100.0, 0.0}, {{{1.0, 0.0}, {0.0, 1.0}}}, 1.0), 0.0);
  EXPECT_TRUE(std::isnan(disk_probability({std::nan(""), 0.0}, zero, 1.0)));
}

// --- the target plane ---------------------------------------------------------------------

constexpr double kMu = 8.887692445125634e-10;  // the Earth, au^3/day^2
constexpr double kKm = 1.0 / 149597870.7;     // au

// A point of the hyperbola of periapsis q and speed at infinity v_inf about
// kMu, at hyperbolic anomaly f, in a plane tilted so every axis moves.
template <class T = double>
events::SurfaceEntry<T> on_hyperbola(double q, double v_inf, double f) {
  const double a = kMu / (v_inf * v_inf), e = 1.0 + q / a, b = a * std::sqrt(e * e - 1.0);
  const double n = std::sqrt(kMu / (a * a * a));
  const double fdot = n / (e * std::cosh(f) - 1.0);
  const double x = a * (e - std::cosh(f)), y = b * std::sinh(f);
  const double vx = -a * std::sinh(f) * fdot, vy = b * std::cosh(f) * fdot;
  const double cw = std::cos(0.7), sw = std::sin(0.7), ci = std::cos(0.4), si = std::sin(0.4);
  const auto tilt = [&](double u, double w) {
    return std::array<double, 3>{u * cw - w * sw, (u * sw + w * cw) * ci, (u * sw + w * cw) * si};
  };
  const auto p = tilt(x, y), v = tilt(vx, vy);
  events::SurfaceEntry<T> s;
  // The body moves (only relative states matter); at the origin, so that the
  // relative position keeps its precision.
  s.body = {0.0, 0.0, 0.0, 0.004, 0.01, -0.002};
  for (int k = 0; k < 3; ++k) {
    s.outside.position[k] = T(p[k] + s.body[k]);
    s.outside.velocity[k] = T(v[k] + s.body[3 + k]);
  }
  s.body_gm = kMu;
  s.body_radius = 6378.137 * kKm;
  return s;
}

TEST(TargetPlane, ImpactParameterOfTheHyperbolaOnBothLegs) {
  const double v_inf = 10.0 * kKm * 86400.0;
  for (double q_km : {50.0, 3000.0, 12000.0}) {
    const double q = q_km * kKm;
    // b = q sqrt(1 + 2 mu/(q v_inf^2)): angular momentum over v_inf.
    const double b = q * std::sqrt(1.0 + 2.0 * kMu / (q * v_inf * v_inf));
    for (double f : {-3.0, -0.5, 0.0, 0.8}) {
      SCOPED_TRACE(testing::Message() << q_km << " km, anomaly " << f);
      const auto plane = target_plane(on_hyperbola(q, v_inf, f));
      ASSERT_TRUE(plane);
      // 1e-11 relative: v_inf^2 = v^2 - 2 mu/r cancels, near a 50 km
      // periapsis, by (v/v_inf)^2 ~ 160, on states rounded to 1e-16.
      EXPECT_NEAR(std::hypot(plane->b[0], plane->b[1]), b, 1e-11 * b);
      EXPECT_NEAR(plane->v_inf, v_inf, 1e-11 * v_inf);
      const double radius = 6378.137 * kKm;
      const double focused = radius * std::sqrt(1.0 + 2.0 * kMu / (radius * v_inf * v_inf));
      EXPECT_NEAR(plane->focused_radius, focused, 1e-11 * focused);
    }
  }
}

// A radial fall: B is zero, and its partials are finite.
TEST(TargetPlane, RadialOrbitHasZeroImpactParameterAndFinitePartials) {
  using J = quennic::Jet1<6>;
  events::SurfaceEntry<J> s;
  s.body_gm = kMu;
  s.body_radius = 6378.137 * kKm;
  const double r[3] = {2e-4, -1e-4, 5e-5}, speed = 0.01;
  const double rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  for (int k = 0; k < 3; ++k) {
    s.outside.position[k] = J::variable(r[k], k);
    s.outside.velocity[k] = J::variable(-speed * r[k] / rn, 3 + k);
  }
  const auto plane = target_plane(s);
  ASSERT_TRUE(plane);
  EXPECT_NEAR(quennic::value(plane->b[0]), 0.0, 1e-18);  // rounding of a product of au-sized terms
  EXPECT_NEAR(quennic::value(plane->b[1]), 0.0, 1e-18);
  for (int j = 0; j < 6; ++j) {
    EXPECT_TRUE(std::isfinite(quennic::gradient(plane->b[0], j)));
    EXPECT_TRUE(std::isfinite(quennic::gradient(plane->b[1], j)));
  }
}

TEST(TargetPlane, PartialsAgainstCentralDifferences) {
  using J = quennic::Jet1<6>;
  const double v_inf = 12.0 * kKm * 86400.0;
  const auto base = on_hyperbola(900.0 * kKm, v_inf, -0.6);
  events::SurfaceEntry<J> s;
  s.body = base.body;
  s.body_gm = base.body_gm;
  s.body_radius = base.body_radius;
  for (int k = 0; k < 3; ++k) {
    s.outside.position[k] = J::variable(base.outside.position[k], k);
    s.outside.velocity[k] = J::variable(base.outside.velocity[k], 3 + k);
  }
  const auto jet = target_plane(s);
  ASSERT_TRUE(jet);
  for (int j = 0; j < 6; ++j) {
    // Steps of 1e-7 of the position and velocity relative to the body.
    const double h = j < 3 ? 1e-7 * 3e-4 : 1e-7 * v_inf;
    auto plus = base, minus = base;
    (j < 3 ? plus.outside.position[j] : plus.outside.velocity[j - 3]) += h;
    (j < 3 ? minus.outside.position[j] : minus.outside.velocity[j - 3]) -= h;
    const auto p = target_plane(plus), m = target_plane(minus);
    ASSERT_TRUE(p && m);
    // |B|, which the frame of each perturbed asymptote leaves alone (B lies
    // in the plane, so d|B| = B.dB/|B| also in the nominal frame).
    const double fd = (std::hypot(p->b[0], p->b[1]) - std::hypot(m->b[0], m->b[1])) / (2.0 * h);
    const double b0 = quennic::value(jet->b[0]), b1 = quennic::value(jet->b[1]);
    const double jet_gradient =
        (b0 * quennic::gradient(jet->b[0], j) + b1 * quennic::gradient(jet->b[1], j)) / std::hypot(b0, b1);
    // Central differences: truncation ~1e-14 relative and rounding ~1e-16 |B| / (1e-7 x): 1e-6.
    EXPECT_NEAR(jet_gradient, fd, 1e-6 * std::fabs(fd) + 1e-9) << j;
  }
}

TEST(TargetPlane, NothingWithoutAnAsymptote) {
  auto bound = on_hyperbola(1000.0 * kKm, 1.0 * kKm * 86400.0, -1.0);
  for (int k = 0; k < 3; ++k) bound.outside.velocity[k] = bound.body[3 + k] + 1e-6;  // far below escape speed
  EXPECT_FALSE(target_plane(bound));
  auto no_radius = on_hyperbola(1000.0 * kKm, 10.0 * kKm * 86400.0, -1.0);
  no_radius.body_radius.reset();
  EXPECT_FALSE(target_plane(no_radius));
}

}}  // namespace
}  // namespace trelline
