// Phase functions and magnitudes: the closed cases of each system, the
// H-G12 branches, partials against central differences, and the
// uncertainty of a row from the photometric and the position covariance.
#include "trelline/observers/photometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kDeg = std::numbers::pi / 180.0;

PhotometricParams params(PhaseFunction f, double h, double s1, std::optional<double> s2 = std::nullopt) {
  PhotometricParams p;
  p.model = f;
  p.h = h;
  p.g1 = s1;
  p.g2 = s2;
  return p;
}

TEST(PhaseFunctions, OppositionAndUnitDistancesGiveH) {
  for (const PhotometricParams& p : {params(PhaseFunction::HG, 15.2, 0.15), params(PhaseFunction::HG1G2, 15.2, 0.5, 0.25),
                                     params(PhaseFunction::HG12, 15.2, 0.6)}) {
    EXPECT_EQ(phase_term(p.model, p.g1, p.g2.value_or(0.0), 0.0), 0.0);
    EXPECT_EQ(apparent_magnitude(p, 1.0, 1.0, 0.0), 15.2);
    // Only the product r * Delta enters.
    EXPECT_EQ(apparent_magnitude(p, 2.0, 0.5, 0.3), apparent_magnitude(p, 1.0, 1.0, 0.3));
  }
}

TEST(PhaseFunctions, G12Branches) {
  const auto low = hg12_to_g1g2(0.1), at = hg12_to_g1g2(0.2);
  EXPECT_DOUBLE_EQ(low[0], 0.7527 * 0.1 + 0.06164);
  EXPECT_DOUBLE_EQ(at[0], 0.21220);  // 0.2 takes the upper branch
  EXPECT_DOUBLE_EQ(at[1], 0.4347);
  const auto nan = hg12_to_g1g2(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
  // H-G12 at G12 = 0.5 is H-G1-G2 at its mapped pair (0.49807, 0.25095).
  const auto half = hg12_to_g1g2(0.5);
  EXPECT_NEAR(half[0], 0.49807, 1e-12);
  EXPECT_NEAR(half[1], 0.25095, 1e-12);
  EXPECT_EQ(phase_term(PhaseFunction::HG12, 0.5, 0.0, 0.7), phase_term(PhaseFunction::HG1G2, half[0], half[1], 0.7));
}

TEST(PhaseFunctions, BasisEdges) {
  const PhaseBasis at = hg1g2_basis(7.5 * kDeg);
  EXPECT_NEAR(at.phi1, 0.75, 1e-15);
  EXPECT_NEAR(at.phi2, 0.925, 1e-15);
  // Past the system's end the 150-degree values hold; phi3 is zero past 30.
  const PhaseBasis end = hg1g2_basis(150 * kDeg), beyond = hg1g2_basis(170 * kDeg);
  EXPECT_NEAR(end.phi1, 0.0036397, 1e-15);
  EXPECT_EQ(beyond.phi1, 0.0036397);
  EXPECT_EQ(beyond.phi2, 0.000165057);
  EXPECT_EQ(beyond.dphi1, 0.0);
  EXPECT_EQ(hg1g2_basis(45 * kDeg).phi3, 0.0);
  EXPECT_TRUE(std::isnan(hg1g2_basis(std::numeric_limits<double>::quiet_NaN()).phi1));
  // A combination with Phi <= 0 has no magnitude.
  EXPECT_FALSE(std::isfinite(apparent_magnitude(params(PhaseFunction::HG1G2, 10, -2.0, -2.0), 1, 1, 1.2)));
  // An H-G1-G2 record without its G2 has no magnitude either.
  EXPECT_TRUE(std::isnan(apparent_magnitude(params(PhaseFunction::HG1G2, 10, 0.5), 1, 1, 0.3)));
}

// The six partials of the jet against central differences of the plain
// magnitude, for each system on both sides of the 7.5-degree and 0.2 joins.
TEST(PhaseFunctions, JetPartialsMatchDifferences) {
  struct Case {
    PhaseFunction f;
    double s1, s2, alpha;
  };
  const Case cases[] = {{PhaseFunction::HG, 0.15, 0.0, 0.4},         {PhaseFunction::HG, 0.4, 0.0, 5 * kDeg},
                        {PhaseFunction::HG1G2, 0.5, 0.25, 3 * kDeg},  {PhaseFunction::HG1G2, 0.5, 0.25, 20 * kDeg},
                        {PhaseFunction::HG1G2, 0.3, 0.4, 70 * kDeg},  {PhaseFunction::HG12, 0.1, 0.0, 12 * kDeg},
                        {PhaseFunction::HG12, 0.6, 0.0, 40 * kDeg}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    const double in[6] = {14.0, c.s1, c.s2, 1.7, 0.9, c.alpha};
    const auto v = [&](const double* x) {
      return apparent_magnitude(params(c.f, x[0], x[1], x[2]), x[3], x[4], x[5]);
    };
    for (int k = 0; k < 6; ++k) {
      PhotometricJet j[6];
      for (int i = 0; i < 6; ++i) j[i] = PhotometricJet(in[i]);
      j[k].c[1] = 1.0;
      const PhotometricJet out = apparent_magnitude_jet(c.f, j[0], j[1], j[2], j[3], j[4], j[5]);
      double p[6], m[6];
      const double h = 1e-6;
      for (int i = 0; i < 6; ++i) p[i] = m[i] = in[i];
      p[k] += h;
      m[k] -= h;
      EXPECT_NEAR(out.c[0], v(in), 1e-14);
      // 1e-7 relative: truncation ~1e-12, rounding ~1e-10 of the magnitude.
      const double fd = (v(p) - v(m)) / (2 * h);
      EXPECT_NEAR(out.c[1], fd, 1e-7 * std::max(1.0, std::abs(fd))) << k;
    }
  }
  // H-G does not read slope2; its partial is zero.
  PhotometricJet s2(0.3);
  s2.c[1] = 1.0;
  const PhotometricJet out = apparent_magnitude_jet(PhaseFunction::HG, PhotometricJet(12.0), PhotometricJet(0.15), s2,
                                                    PhotometricJet(2.0), PhotometricJet(1.0), PhotometricJet(0.3));
  EXPECT_EQ(out.c[1], 0.0);
}

TEST(MagnitudeSigma, PartsAndAbsences) {
  PhotometricParams p = params(PhaseFunction::HG, 14.0, 0.15);
  const std::array<double, 3> sun = {0.0, 0.0, 0.0}, obs = {1.0, 0.0, 0.0}, target = {2.2, 0.6, 0.1};
  const auto dist = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  };
  const auto geometry = [&](const std::array<double, 3>& x) {
    const double r = dist(x, sun), d = dist(x, obs);
    const double c = ((x[0] - sun[0]) * (x[0] - obs[0]) + (x[1] - sun[1]) * (x[1] - obs[1]) +
                      (x[2] - sun[2]) * (x[2] - obs[2])) /
                     (r * d);
    return std::array<double, 3>{r, d, std::acos(c)};
  };
  const auto g = geometry(target);
  EXPECT_FALSE(apparent_magnitude_sigma(p, target, sun, obs, std::nullopt, g[0], g[1], g[2]));

  // Photometric part alone: sqrt(J^T C J) with J by differences.
  Matrix3 c{};
  c[0][0] = 0.04, c[1][1] = 0.01, c[0][1] = c[1][0] = 0.005, c[2][2] = 0.3;
  p.covariance = c;
  const double h = 1e-6;
  const double dh = 1.0;
  auto with_g = p;
  with_g.g1 += h;
  auto without_g = p;
  without_g.g1 -= h;
  const double dg = (apparent_magnitude(with_g, g[0], g[1], g[2]) - apparent_magnitude(without_g, g[0], g[1], g[2])) /
                    (2 * h);
  const double want = std::sqrt(dh * dh * 0.04 + 2 * dh * dg * 0.005 + dg * dg * 0.01);
  const auto sigma = apparent_magnitude_sigma(p, target, sun, obs, std::nullopt, g[0], g[1], g[2]);
  ASSERT_TRUE(sigma);
  // 1e-8 relative: the difference quotient of dV/dG.
  EXPECT_NEAR(*sigma, want, 1e-8 * want);

  // Position part alone: J over the target's position by differences.
  p.covariance.reset();
  Matrix6 pc{};
  pc[0][0] = 1e-10, pc[1][1] = 4e-10, pc[2][2] = 2.5e-11, pc[0][1] = pc[1][0] = 1e-10;
  double jx[3];
  for (int k = 0; k < 3; ++k) {
    auto a = target, b = target;
    a[k] += 1e-7;
    b[k] -= 1e-7;
    const auto ga = geometry(a), gb = geometry(b);
    jx[k] = (apparent_magnitude(p, ga[0], ga[1], ga[2]) - apparent_magnitude(p, gb[0], gb[1], gb[2])) / 2e-7;
  }
  double var = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) var += jx[i] * pc[i][j] * jx[j];
  }
  const auto pos = apparent_magnitude_sigma(p, target, sun, obs, pc, g[0], g[1], g[2]);
  ASSERT_TRUE(pos);
  // 1e-6 relative: differences over 1e-7 au of a 1-au geometry.
  EXPECT_NEAR(*pos, std::sqrt(var), 1e-6 * std::sqrt(var));

  // A NaN covariance entry leaves the row without an uncertainty.
  p.covariance = c;
  (*p.covariance)[2][1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(apparent_magnitude_sigma(p, target, sun, obs, pc, g[0], g[1], g[2]));

  // At exact opposition the angle's partial is not needed and stays out:
  // the photometric part is finite there.
  PhotometricParams q = params(PhaseFunction::HG, 14.0, 0.15);
  q.covariance = c;
  EXPECT_TRUE(apparent_magnitude_sigma(q, target, sun, obs, std::nullopt, 2.0, 1.0, 0.0));

  // The target between the Sun and the observer: the fixed angle, finite.
  const std::array<double, 3> between = {0.3, 0.0, 0.0};
  const auto mid = apparent_magnitude_sigma(params(PhaseFunction::HG, 14.0, 0.15), between, sun, obs, pc, 0.3, 0.7,
                                            3.127450400112281);
  ASSERT_TRUE(mid);
  EXPECT_TRUE(std::isfinite(*mid));
}

// At opposition the H-G partial by alpha is infinite, but a caller that
// holds the geometry fixed seeds no alpha partial and must get finite
// partials: zero, not infinity times zero.
TEST(PhaseFunctions, JetAtOppositionWithFixedAngle) {
  for (PhaseFunction f : {PhaseFunction::HG, PhaseFunction::HG1G2, PhaseFunction::HG12}) {
    PhotometricJet h(14.0), s1(0.3), s2(0.4), r(2.0), d(1.5);
    h.c[1] = 1.0;
    s1.c[2] = 1.0;
    s2.c[3] = 1.0;
    const PhotometricJet v = apparent_magnitude_jet(f, h, s1, s2, r, d, PhotometricJet(0.0));
    EXPECT_EQ(v.c[0], apparent_magnitude(f, 14.0, 0.3, 0.4, 2.0, 1.5, 0.0));
    EXPECT_EQ(v.c[1], 1.0);
    // Every basis function is 1 at opposition, so Phi does not depend on
    // the slopes there.
    EXPECT_EQ(v.c[2], 0.0);
    EXPECT_EQ(v.c[3], 0.0);
  }
  // The same with r and Delta seeded: their partials 5 / (r ln 10), and
  // still no NaN from the angle.
  PhotometricJet r(2.0), d(1.5);
  r.c[1] = 1.0;
  d.c[2] = 1.0;
  const PhotometricJet v = apparent_magnitude_jet(PhaseFunction::HG, PhotometricJet(14.0), PhotometricJet(0.15),
                                                  PhotometricJet(0.0), r, d, PhotometricJet(0.0));
  EXPECT_NEAR(v.c[1], 5.0 / (2.0 * std::log(10.0)), 1e-15);
  EXPECT_NEAR(v.c[2], 5.0 / (1.5 * std::log(10.0)), 1e-15);
  EXPECT_EQ(v.c[3], 0.0);
}

// The photometric part of a row's variance is J^T C J with J written out:
// dV/dH = 1, dV/dG_k = -2.5 / ln 10 (phi_k - phi_3) / Phi.
TEST(MagnitudeSigma, PhotometricPartByHand) {
  const double alpha = 23.0 * kDeg;
  PhotometricParams p = params(PhaseFunction::HG1G2, 14.0, 0.35, 0.3);
  const Matrix3 c = {{{0.04, 0.003, -0.002}, {0.003, 0.01, -0.004}, {-0.002, -0.004, 0.02}}};
  p.covariance = c;
  const PhaseBasis b = hg1g2_basis(alpha);
  const double phi = 0.35 * b.phi1 + 0.3 * b.phi2 + 0.35 * b.phi3;
  const double k = -2.5 / std::log(10.0);
  const double j[3] = {1.0, k * (b.phi1 - b.phi3) / phi, k * (b.phi2 - b.phi3) / phi};
  double var = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int m = 0; m < 3; ++m) var += j[i] * c[i][m] * j[m];
  }
  const std::array<double, 3> any = {1.0, 2.0, 3.0};
  const auto sigma = apparent_magnitude_sigma(p, any, any, any, std::nullopt, 2.0, 1.2, alpha);
  ASSERT_TRUE(sigma);
  // 1e-14 relative: the same products summed in another order.
  EXPECT_NEAR(*sigma, std::sqrt(var), 1e-14 * std::sqrt(var));
}

// Nearly collinear geometries take the fixed angle of the 0.9999 clamps and
// no angle partial: V then moves with the target only through r and Delta,
// dV/dx = 5 / ln 10 ((x - s) / r^2 + (x - o) / Delta^2).
TEST(MagnitudeSigma, CollinearClamps) {
  const std::array<double, 3> sun = {0.0, 0.0, 0.0}, obs = {1.0, 0.0, 0.0};
  struct Case {
    std::array<double, 3> target;
    double alpha;
  };
  const Case cases[] = {{{2.5, 1e-4, 0.0}, 0.014142253477512098},   // beyond the observer: cos > 0.9999
                        {{0.3, 1e-4, 0.0}, 3.127450400112281}};     // between: cos < -0.9999
  Matrix6 pc{};
  pc[0][0] = 1e-10, pc[1][1] = 4e-10, pc[2][2] = 2.5e-11, pc[0][1] = pc[1][0] = -5e-11;
  for (const Case& c : cases) {
    const std::array<double, 3>& x = c.target;
    const double r = std::hypot(x[0], x[1], x[2]), d = std::hypot(x[0] - 1.0, x[1], x[2]);
    double j[3];
    for (int i = 0; i < 3; ++i) j[i] = 5.0 / std::log(10.0) * ((x[i] - sun[i]) / (r * r) + (x[i] - obs[i]) / (d * d));
    double var = 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int m = 0; m < 3; ++m) var += j[i] * pc[i][m] * j[m];
    }
    for (PhaseFunction f : {PhaseFunction::HG, PhaseFunction::HG1G2}) {
      const auto sigma = apparent_magnitude_sigma(params(f, 14.0, 0.3, 0.4), x, sun, obs, pc, r, d, c.alpha);
      ASSERT_TRUE(sigma);
      // 1e-12 relative: the jets' quotient rule against the closed form.
      EXPECT_NEAR(*sigma, std::sqrt(var), 1e-12 * std::sqrt(var)) << c.alpha;
    }
  }
  // A NaN in the position block leaves the row without an uncertainty.
  pc[2][0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(apparent_magnitude_sigma(params(PhaseFunction::HG, 14.0, 0.15), {2.2, 0.6, 0.1}, sun, obs, pc, 2.3,
                                        1.4, 0.4));
}

}}  // namespace
}  // namespace trelline
