// The two-body core: the Stumpff functions against a long-double reference
// series, the universal Kepler solver against the anomalies of Kepler's and
// Barker's equations, propagation against the closed-form conic, its failure
// paths, the state transition matrix of the jet form, and the Lagrange
// coefficient step.
#include "trelline/coordinates/kepler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "quennic/number_types.hpp"
#include "trelline/coordinates/two_body_oracle_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace tbo = two_body_oracle;
using quennic::gradient;
using quennic::Jet1;
using quennic::Jet2;
using quennic::Jet3;
using J6 = Jet1<6>;
using LD = long double;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kPi = std::numbers::pi;
constexpr double kMu = tbo::kMuSun;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- Stumpff functions ---------------------------------------------------------

// The m-th derivative of c_k at z from its power series,
//   sum_{j >= m} j!/(j - m)! (-1)^j z^(j - m) / (k + 2j)!,
// summed in long double until the terms no longer matter.
LD stumpff_reference(int k, int m, LD z) {
  LD term = (m % 2 == 0) ? 1.0L : -1.0L;
  for (int i = 2; i <= m; ++i) term *= i;
  for (int i = 2; i <= k + 2 * m; ++i) term /= i;
  LD sum = 0.0L;
  const LD reach = std::sqrt(std::fabs(z)) + 12.0L;
  for (int j = m; j < m + 600; ++j) {
    sum += term;
    term *= -z * static_cast<LD>(j + 1) /
            (static_cast<LD>(j + 1 - m) * static_cast<LD>(k + 2 * j + 1) * static_cast<LD>(k + 2 * j + 2));
    if (term == 0.0L || (j > reach && std::fabs(term) <= 1e-24L * std::fabs(sum))) break;
  }
  return sum;
}

std::array<double, 6> as_array(const StumpffValues<double>& c) { return {c.c0, c.c1, c.c2, c.c3, c.c4, c.c5}; }

template <class J>
std::array<J, 6> as_array(const StumpffValues<J>& c) {
  return {c.c0, c.c1, c.c2, c.c3, c.c4, c.c5};
}

// Absolute error allowed for the m-th derivative of c_k computed in double.
// Below |z| = 0.1 the Horner series loses a few ulps of the value, and its
// m-th derivative misses the m-th derivative of the first omitted term,
// 7!/(7 - m)! |z|^(7 - m) / (k + 14)! (1e-18 for values, but ~2e-13 for third
// derivatives at |z| = 0.1). The closed forms take cos/sin (cosh/sinh) of
// s = sqrt|z|, whose rounding is about (1 + s) ulps of max(1, cosh s); each
// step c_{k+2} = (1/k! - c_k)/z of the recurrence, and each derivative in z,
// divides that absolute error by |z| once more.
double stumpff_tolerance(int k, int m, double z, LD reference) {
  const double ref = static_cast<double>(std::fabs(reference));
  if (std::fabs(z) < 0.1) {
    double omitted = std::pow(std::fabs(z), 7 - m);
    for (int i = 7 - m + 1; i <= 7; ++i) omitted *= i;
    for (int i = 2; i <= k + 14; ++i) omitted /= i;
    return 16.0 * kEps * ref + 2.0 * omitted;
  }
  const double s = std::sqrt(std::fabs(z));
  const double big = z < 0.0 ? std::cosh(s) : 1.0;
  const double amplification = std::pow(1.0 + s, m + 1) * big / std::pow(std::fabs(z), k / 2 + m);
  return 16.0 * kEps * (ref + amplification);
}

const std::vector<double>& stumpff_grid() {
  static const std::vector<double> zs = {
      0.0,    1e-12, -1e-12, 1e-4,  -1e-4,  0.05,   -0.05,
      std::nextafter(0.1, 0.0),  -std::nextafter(0.1, 0.0),  0.1,  -0.1, 0.1000001, -0.1000001,
      0.5,    -0.5,  1.0,    -1.0,  4.0,    -4.0,   kPi * kPi, 20.0, 39.0, -20.0, -60.0, -150.0};
  return zs;
}

// The invariant test of every universal-variable step: the tolerance scales
// with the larger product once that exceeds 1, and a NaN never passes.
TEST(LagrangeInvariant, ToleranceScalesWithTheLargerProduct) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double f, g, f_dot, g_dot;
    bool holds;
  };
  const Case cases[] = {
      {"exact", 2.0, 0.5, 1.0, 0.75, true},                   // 1.5 - 0.5 = 1
      {"within 1e-10", 1.0, 0.0, 0.0, 1.0 + 0.9e-10, true},
      {"beyond 1e-10", 1.0, 0.0, 0.0, 1.0 + 1.1e-10, false},
      {"scaled by |f g'|", 1e3, 1.0, 1e3 * 1e3 - 1.0, 1e3 + 5e-8, true},  // 5e-5 <= 1e-10 x 1e6
      {"NaN residual", nan, 1.0, 1.0, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = lagrange_invariant_violation(c.f, c.g, c.f_dot, c.g_dot);
    EXPECT_EQ(!v.has_value(), c.holds);
  }
  const auto beyond = lagrange_invariant_violation(1.0, 0.0, 0.0, 1.0 + 1e-6);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_NEAR(*beyond, 1e-6, 1e-15);  // the residual itself, rounding only
  EXPECT_TRUE(std::isnan(*lagrange_invariant_violation(nan, 1.0, 1.0, 1.0)));
}

TEST(Stumpff, AtZeroTheValuesAreTheReciprocalFactorialsExactly) {
  const StumpffValues<double> c = stumpff_functions(0.0);
  EXPECT_EQ(c.c0, 1.0);
  EXPECT_EQ(c.c1, 1.0);
  EXPECT_EQ(c.c2, 0.5);
  EXPECT_EQ(c.c3, 1.0 / 6.0);
  EXPECT_EQ(c.c4, 1.0 / 24.0);
  EXPECT_EQ(c.c5, 1.0 / 120.0);
}

TEST(Stumpff, NaNGivesTheValuesAtZero) {
  const auto at_nan = as_array(stumpff_functions(kNaN));
  const auto at_zero = as_array(stumpff_functions(0.0));
  for (int k = 0; k < 6; ++k) EXPECT_EQ(at_nan[k], at_zero[k]) << "c" << k;

  // The jet form carries no derivatives there.
  const auto jet = as_array(stumpff_functions_jet(J6::variable(kNaN, 1)));
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(jet[k].value(), at_zero[k]) << "c" << k;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gradient(jet[k], i), 0.0) << "c" << k << " slot " << i;
  }
}

TEST(Stumpff, ValuesMatchTheReferenceSeries) {
  for (double z : stumpff_grid()) {
    const auto c = as_array(stumpff_functions(z));
    for (int k = 0; k < 6; ++k) {
      const LD ref = stumpff_reference(k, 0, z);
      EXPECT_NEAR(c[k], static_cast<double>(ref), stumpff_tolerance(k, 0, z, ref)) << "c" << k << " at z = " << z;
    }
  }
}

// The closed forms of the functions written out in terms of sqrt(z).
TEST(Stumpff, ClosedFormsInTermsOfTheSquareRoot) {
  for (double z : {0.3, 2.0, 25.0}) {
    const double s = std::sqrt(z);
    const auto c = stumpff_functions(z);
    EXPECT_NEAR(c.c0, std::cos(s), 4 * kEps) << z;
    EXPECT_NEAR(c.c1, std::sin(s) / s, 4 * kEps) << z;
    // Half-angle form of 1 - cos, free of cancellation.
    const double half = std::sin(0.5 * s);
    EXPECT_NEAR(c.c2, 2.0 * half * half / z, stumpff_tolerance(2, 0, z, c.c2)) << z;
    EXPECT_NEAR(c.c3, (s - std::sin(s)) / (z * s), stumpff_tolerance(3, 0, z, c.c3)) << z;
  }
  for (double z : {-0.3, -2.0, -25.0}) {
    const double s = std::sqrt(-z);
    const auto c = stumpff_functions(z);
    EXPECT_NEAR(c.c0, std::cosh(s), 4 * kEps * std::cosh(s)) << z;
    EXPECT_NEAR(c.c1, std::sinh(s) / s, 4 * kEps * std::cosh(s)) << z;
    const double half = std::sinh(0.5 * s);
    EXPECT_NEAR(c.c2, 2.0 * half * half / -z, stumpff_tolerance(2, 0, z, c.c2)) << z;
    EXPECT_NEAR(c.c3, (std::sinh(s) - s) / (-z * s), stumpff_tolerance(3, 0, z, c.c3)) << z;
  }
}

// c_k = 1/k! - z c_{k+2}. In the series region this checks the coefficients;
// across the grid it ties the six functions to one another.
TEST(Stumpff, RecurrenceBetweenNeighbours) {
  const std::array<double, 4> inv_fact = {1.0, 1.0, 0.5, 1.0 / 6.0};
  for (double z : stumpff_grid()) {
    const auto c = as_array(stumpff_functions(z));
    for (int k = 0; k < 4; ++k) {
      // Rounding of the product and of both sides, relative to the larger term.
      const double scale = std::max({1.0, std::fabs(c[k]), std::fabs(z * c[k + 2])});
      EXPECT_NEAR(c[k], inv_fact[k] - z * c[k + 2], 8 * kEps * scale) << "c" << k << " at z = " << z;
    }
  }
}

// The series below |z| = 0.1 and the closed forms from there on meet without a
// jump. The series side is exact to ~1e-18 (its first omitted term is
// 0.1^7/14!); the closed side carries the cancellation of the recurrence, so
// c4 and c5 agree only to ~1e-13 relative there, within stumpff_tolerance.
TEST(Stumpff, ContinuousAcrossTheSeriesThreshold) {
  for (double edge : {0.1, -0.1}) {
    const double inside = std::nextafter(edge, 0.0);
    const auto series = as_array(stumpff_functions(inside));
    const auto closed = as_array(stumpff_functions(edge));
    for (int k = 0; k < 6; ++k) {
      const LD ref = stumpff_reference(k, 0, edge);
      // The functions themselves change by |c'| * ulp(0.1) < 1e-17 over the step.
      EXPECT_NEAR(series[k], static_cast<double>(ref), 4 * kEps * std::fabs(series[k])) << "c" << k << " " << edge;
      EXPECT_NEAR(closed[k], series[k], stumpff_tolerance(k, 0, edge, ref)) << "c" << k << " " << edge;
    }
  }
}

// Jet derivatives against the derivatives of the reference series. The
// argument is z = 3 u with u seeded in slot 2, so slot 2 holds 3 c', 9 c'',
// 27 c''' and the other slots stay zero.
template <int Order>
void check_stumpff_jet_derivatives() {
  using J = quennic::Jet<Order, 6>;
  for (double z : stumpff_grid()) {
    const J arg = 3.0 * J::variable(z / 3.0, 2);
    std::array<J, 6> c;
    if constexpr (Order == 3) {
      c = as_array(stumpff_functions_jet3(arg));
    } else {
      c = as_array(stumpff_functions_jet(arg));
    }
    for (int k = 0; k < 6; ++k) {
      const LD r0 = stumpff_reference(k, 0, quennic::value(arg));
      const LD r1 = stumpff_reference(k, 1, quennic::value(arg));
      const double zv = quennic::value(arg);
      EXPECT_NEAR(c[k].value(), static_cast<double>(r0), stumpff_tolerance(k, 0, zv, r0)) << "c" << k << " z " << z;
      EXPECT_NEAR(gradient(c[k], 2), 3.0 * static_cast<double>(r1), 3.0 * stumpff_tolerance(k, 1, zv, r1))
          << "c" << k << "' z " << z;
      EXPECT_EQ(gradient(c[k], 0), 0.0);
      EXPECT_EQ(gradient(c[k], 5), 0.0);
      if constexpr (Order >= 2) {
        const LD r2 = stumpff_reference(k, 2, zv);
        EXPECT_NEAR(quennic::hessian(c[k], 2, 2), 9.0 * static_cast<double>(r2),
                    9.0 * stumpff_tolerance(k, 2, zv, r2))
            << "c" << k << "'' z " << z;
        EXPECT_EQ(quennic::hessian(c[k], 1, 2), 0.0);
      }
      if constexpr (Order >= 3) {
        const LD r3 = stumpff_reference(k, 3, zv);
        EXPECT_NEAR(quennic::third(c[k], 2, 2, 2), 27.0 * static_cast<double>(r3),
                    27.0 * stumpff_tolerance(k, 3, zv, r3))
            << "c" << k << "''' z " << z;
        EXPECT_EQ(quennic::third(c[k], 2, 2, 4), 0.0);
      }
    }
  }
}

TEST(Stumpff, FirstOrderJetDerivatives) { check_stumpff_jet_derivatives<1>(); }
TEST(Stumpff, SecondOrderJetDerivatives) { check_stumpff_jet_derivatives<2>(); }
#if QUENNIC_ALL_JET_TYPES
TEST(Stumpff, ThirdOrderJetDerivatives) { check_stumpff_jet_derivatives<3>(); }
#endif

// The derivative identity dc_k/dz = (k c_{k+2} - c_{k+1})/2, which holds on
// both sides of zero, on first-order jets.
TEST(Stumpff, JetDerivativesSatisfyTheDerivativeIdentity) {
  for (double z : {0.03, -0.07, 0.7, -3.0, 12.0}) {
    const auto c = as_array(stumpff_functions_jet(J6::variable(z, 0)));
    const auto d = as_array(stumpff_functions(z));
    for (int k = 0; k < 4; ++k) {
      const double expected = 0.5 * (k * d[k + 2] - d[k + 1]);
      const LD r1 = stumpff_reference(k, 1, z);
      EXPECT_NEAR(gradient(c[k], 0), expected, stumpff_tolerance(k, 1, z, r1) + 4 * kEps) << "c" << k << " " << z;
    }
  }
}

// --- the universal Kepler solver ------------------------------------------------

struct Magnitudes {
  double r0, v, sigma;
};

Magnitudes magnitudes(const CartesianCoordinates& s) {
  return {std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z), std::sqrt(s.vx * s.vx + s.vy * s.vy + s.vz * s.vz),
          s.x * s.vx + s.y * s.vy + s.z * s.vz};
}

TEST(UniversalKepler, QuarterTurnOnACircle) {
  // alpha = 1, so the anomaly is the angle swept and the start guess is exact.
  const auto sol = solve_universal_kepler(1.0, 1.0, 0.0, kPi / 2, 1.0);
  ASSERT_TRUE(sol.ok());
  EXPECT_NEAR(sol->chi, kPi / 2, 2 * kEps);
  EXPECT_NEAR(sol->r, 1.0, 2 * kEps);
  EXPECT_EQ(sol->iterations, 1u);
}

TEST(UniversalKepler, ZeroSpanNeedsOneEvaluation) {
  const std::vector<Magnitudes> starts = {{1.3, 0.8, 0.2}, {0.7, 1.9, -0.4}, {2.0, 0.1, 0.0}};
  for (const auto& m : starts) {
    const auto sol = solve_universal_kepler(m.r0, m.v, m.sigma, 0.0, 1.0);
    ASSERT_TRUE(sol.ok());
    EXPECT_EQ(sol->chi, 0.0);
    EXPECT_EQ(sol->r, m.r0);
    EXPECT_EQ(sol->iterations, 1u);
  }
}

TEST(UniversalKepler, NaNSpanFindsNoBracket) {
  const auto sol = solve_universal_kepler(1.0, 0.01, 0.001, kNaN, kMu);
  ASSERT_FALSE(sol.ok());
  EXPECT_EQ(sol.error().kind(), KeplerError::Kind::NonConvergence);
  EXPECT_TRUE(std::isnan(sol.error().residual()));
  // The failed Newton start plus the 256 bracket trials are all counted.
  EXPECT_GE(sol.error().iterations(), 257u);
}

struct SolverCase {
  const char* name;
  tbo::Conic conic;
  LD tau0;  // days since periapsis at the start
  LD dt;    // days
};

std::vector<SolverCase> conic_cases() {
  return {
      {"elliptic e=0.1", {1.1L, 0.1L, 0.3L, 1.0L, 2.0L}, 30.0L, 100.0L},
      {"elliptic e=0.6 through periapsis", {0.7L, 0.6L, 0.3L, 1.0L, 2.0L}, -30.0L, 400.0L},
      {"elliptic e=0.97 at periapsis", {0.3L, 0.97L, 1.3L, 4.0L, 5.0L}, -10.0L, 20.0L},
      {"elliptic backwards", {1.1L, 0.2L, 0.3L, 1.0L, 2.0L}, 30.0L, -3000.0L},
      {"elliptic 190 revolutions", {1.1L, 0.2L, 0.3L, 1.0L, 2.0L}, 30.0L, 1.0e5L},
      {"near-parabolic e=1-1e-6", {1.0L, 0.999999L, 0.5L, 1.0L, 2.0L}, -40.0L, 80.0L},
      {"near-parabolic e=1+1e-6", {1.0L, 1.000001L, 0.5L, 1.0L, 2.0L}, -40.0L, 80.0L},
      {"parabolic", {1.0L, 1.0L, 0.5L, 1.0L, 2.0L}, -40.0L, 80.0L},
      {"parabolic, far out and back", {1.0L, 1.0L, 0.5L, 1.0L, 2.0L}, 4000.0L, -8000.0L},
      {"hyperbolic e=1.5", {0.5L, 1.5L, 2.5L, 1.0L, 2.0L}, -40.0L, 80.0L},
      {"hyperbolic e=4", {2.0L, 4.0L, 0.1L, 1.0L, 2.0L}, -400.0L, 800.0L},
      {"hyperbolic e=4, 1e6 days out", {2.0L, 4.0L, 0.1L, 1.0L, 2.0L}, 0.0L, 1.0e6L},
      // Near-straight lines at 1.7 and 54 au/day, as an orbit search meets
      // them: a = -1e-4 and -1e-7 au.
      {"hyperbolic e=5001, two weeks", {0.5L, 5001.0L, 0.4L, 1.0L, 2.0L}, -5.0L, 14.0L},
      {"hyperbolic e=5000001, back two weeks", {0.5L, 5000001.0L, 0.4L, 1.0L, 2.0L}, 3.0L, -14.0L},
  };
}

double alpha_of(const Magnitudes& m, double mu) { return 2.0 / m.r0 - m.v * m.v / mu; }

// On every hyperbola of the table Newton starts within a few steps of the
// root: from the circle's start alone the near-straight ones took about 250
// steps and the e = 4 one 27.
TEST(UniversalKepler, HyperbolasStartNearTheRoot) {
  for (const auto& c : conic_cases()) {
    if (c.conic.e <= 1.0L) continue;
    SCOPED_TRACE(c.name);
    const Magnitudes m = magnitudes(tbo::state_at(c.conic, c.tau0, kMu));
    const auto sol = solve_universal_kepler(m.r0, m.v, m.sigma, static_cast<double>(c.dt), kMu);
    ASSERT_TRUE(sol.ok());
    EXPECT_LE(sol->iterations, 12u);  // quadratic convergence from a start a few scale lengths out
  }
}

// Against the universal anomaly sqrt(a) dE, sqrt(-a) dF or sqrt(p) dD of the
// reference; F(chi) vanishes to the rounding of its terms.
TEST(UniversalKepler, AnomalyMatchesKeplerAndBarker) {
  for (const auto& c : conic_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau0, kMu);
    const Magnitudes m = magnitudes(s);
    const double dt = static_cast<double>(c.dt);
    const auto sol = solve_universal_kepler(m.r0, m.v, m.sigma, dt, kMu);
    ASSERT_TRUE(sol.ok());
    EXPECT_EQ(sol->chi > 0.0, dt > 0.0);

    const double alpha = alpha_of(m, kMu);
    const KeplerResidual at = universal_kepler_residual(sol->chi, alpha, m.r0, m.sigma / m.r0, std::sqrt(kMu), dt);
    // Each of F's four terms is rounded to a few ulps; one ulp of chi moves F
    // by r |chi| eps.
    const double f_tol = 16 * kEps * at.scale + 2 * kEps * std::fabs(sol->chi) * at.derivative;
    EXPECT_LE(std::fabs(at.residual), f_tol);

    // The same budget turned into anomaly through F' = r, once for the
    // residual accepted and once for the noise in evaluating F, plus the
    // rounding of the start state (a few ulps of chi).
    const double chi_ref = static_cast<double>(tbo::universal_anomaly_between(c.conic, c.tau0, c.tau0 + c.dt, kMu));
    EXPECT_NEAR(sol->chi, chi_ref, 2 * f_tol / at.derivative + 16 * kEps * std::fabs(chi_ref));
  }
}

// The Stumpff values and radius of the result belong to an anomaly within
// 1e-14 of chi: they lie between their values at chi -+ 1e-14.
TEST(UniversalKepler, ReturnedStumpffValuesAndRadiusBelongToTheSolution) {
  for (const auto& c : conic_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau0, kMu);
    const Magnitudes m = magnitudes(s);
    const double dt = static_cast<double>(c.dt);
    const auto sol = solve_universal_kepler(m.r0, m.v, m.sigma, dt, kMu);
    ASSERT_TRUE(sol.ok());
    const double alpha = alpha_of(m, kMu);
    const double v_r = m.sigma / m.r0;
    const auto lo = universal_kepler_residual(sol->chi - 1e-14, alpha, m.r0, v_r, std::sqrt(kMu), dt);
    const auto hi = universal_kepler_residual(sol->chi + 1e-14, alpha, m.r0, v_r, std::sqrt(kMu), dt);
    auto within = [](double x, double a, double b, double slack) {
      return x >= std::min(a, b) - slack && x <= std::max(a, b) + slack;
    };
    // A few ulps of evaluation noise on either end.
    const double r_slack = 16 * kEps * (m.r0 + std::fabs(lo.derivative) + std::fabs(hi.derivative) +
                                        lo.scale / std::max(std::fabs(sol->chi), 1e-300));
    EXPECT_TRUE(within(sol->r, lo.derivative, hi.derivative, r_slack))
        << sol->r << " not in [" << lo.derivative << ", " << hi.derivative << "]";
    const auto got = as_array(sol->stumpff);
    const auto a = as_array(lo.stumpff);
    const auto b = as_array(hi.stumpff);
    for (int k = 0; k < 6; ++k) {
      EXPECT_TRUE(within(got[k], a[k], b[k], 8 * kEps * std::max(1.0, std::fabs(got[k]))))
          << "c" << k << " " << got[k] << " not in [" << a[k] << ", " << b[k] << "]";
    }
  }
}

TEST(UniversalKepler, NegativeSpanMirrorsPositiveSpanWhenSigmaIsZero) {
  // With sigma = 0 the equation is odd in x: chi(-dt) = -chi(dt).
  for (double dt : {0.3, 7.0, 40.0}) {
    const auto fwd = solve_universal_kepler(1.2, 0.9, 0.0, dt, 1.0);
    const auto back = solve_universal_kepler(1.2, 0.9, 0.0, -dt, 1.0);
    ASSERT_TRUE(fwd.ok());
    ASSERT_TRUE(back.ok());
    EXPECT_LT(back->chi, 0.0);
    // Both solutions are good to a few ulps of |chi| (F' = r is O(1) here).
    EXPECT_NEAR(back->chi, -fwd->chi, 16 * kEps * std::fabs(fwd->chi));
  }
}

// --- propagation -----------------------------------------------------------------

CartesianCoordinatesT<J6> seeded(const CartesianCoordinates& s) {
  CartesianCoordinatesT<J6> j;
  j.t = s.t;
  j.x = J6::variable(s.x, 0);
  j.y = J6::variable(s.y, 1);
  j.z = J6::variable(s.z, 2);
  j.vx = J6::variable(s.vx, 3);
  j.vy = J6::variable(s.vy, 4);
  j.vz = J6::variable(s.vz, 5);
  j.frame = s.frame;
  j.origin = s.origin;
  return j;
}

CartesianCoordinatesT<J6> constant_jets(const CartesianCoordinates& s) {
  CartesianCoordinatesT<J6> j;
  j.t = s.t;
  j.x = J6(s.x);
  j.y = J6(s.y);
  j.z = J6(s.z);
  j.vx = J6(s.vx);
  j.vy = J6(s.vy);
  j.vz = J6(s.vz);
  j.frame = s.frame;
  j.origin = s.origin;
  return j;
}

std::array<double, 6> components(const CartesianCoordinates& s) { return {s.x, s.y, s.z, s.vx, s.vy, s.vz}; }

std::array<J6, 6> components(const CartesianCoordinatesT<J6>& s) { return {s.x, s.y, s.z, s.vx, s.vy, s.vz}; }

CartesianCoordinates with_components(CartesianCoordinates s, const std::array<double, 6>& c) {
  s.x = c[0];
  s.y = c[1];
  s.z = c[2];
  s.vx = c[3];
  s.vy = c[4];
  s.vz = c[5];
  return s;
}

CartesianCoordinates propagated(const CartesianCoordinates& s, double dt, double mu = kMu) {
  const auto r = propagate_two_body(s, dt, mu);
  EXPECT_TRUE(r.ok()) << "propagation by " << dt << " failed";
  return r.ok() ? r.value() : s;
}

TEST(Propagation, ZeroSpanReturnsTheInputStateExactly) {
  const CartesianCoordinates s = tbo::state_at({0.7L, 0.6L, 0.3L, 1.0L, 2.0L}, 25.0L, kMu);
  const auto r = propagate_two_body(s, 0.0, kMu);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(components(*r), components(s));
  EXPECT_EQ(r->t.scale, TimeScale::TDB);
  EXPECT_EQ(r->t.mjd, s.t.mjd);
  EXPECT_EQ(r->frame, s.frame);
  EXPECT_EQ(r->origin, s.origin);
}

TEST(Propagation, UtcEpochComesBackAsTdbDatePlusSpan) {
  CartesianCoordinates s = tbo::state_at({1.1L, 0.1L, 0.3L, 1.0L, 2.0L}, 30.0L, kMu);
  const auto utc = Epoch::try_from_mjd_utc(60000.25);
  ASSERT_TRUE(utc.ok());
  s.t = utc.value();
  for (double dt : {0.0, 12.5, -300.0}) {
    const auto r = propagate_two_body(s, dt, kMu);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->t.scale, TimeScale::TDB);
    // TDB - UTC in 2023 is 37 s + 32.184 s plus the periodic TDB - TT term
    // (below 1.7 ms, 2e-8 day).
    EXPECT_NEAR(r->t.mjd - (60000.25 + dt), 69.184 / 86400.0, 2e-8) << dt;
    EXPECT_NEAR(r->t.mjd, s.t.mjd_tdb() + dt, 1e-9);
    if (dt == 0.0) {
      EXPECT_EQ(components(*r), components(s));
    }
  }
}

// The angle of anomaly swept, in radians: rounding in the solved anomaly
// grows with it.
double radians_swept(const SolverCase& c) {
  const LD chi = tbo::universal_anomaly_between(c.conic, c.tau0, c.tau0 + c.dt, kMu);
  if (c.conic.e == 1.0L) return 1.0;
  const LD a = std::fabs(c.conic.q / (1.0L - c.conic.e));
  return 1.0 + static_cast<double>(std::fabs(chi) / std::sqrt(a));
}

TEST(Propagation, MatchesTheClosedFormConic) {
  for (const auto& c : conic_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates start = tbo::state_at(c.conic, c.tau0, kMu);
    const CartesianCoordinates expected = tbo::state_at(c.conic, c.tau0 + c.dt, kMu);
    const auto r = propagate_two_body(start, static_cast<double>(c.dt), kMu);
    ASSERT_TRUE(r.ok());
    // A few tens of ulps per radian of anomaly swept (the closed-form Stumpff
    // functions take sin/cos of the swept angle) on top of the rounding of the
    // start state itself.
    EXPECT_LE(tbo::state_error(*r, expected), 64 * kEps * radians_swept(c));
    EXPECT_EQ(r->t.mjd, start.t.mjd + static_cast<double>(c.dt));
  }
}

// The largest entry of the partials of the propagation from `from` by dt,
// with `from`'s components in units of its own |r|, |v| and the result's in
// units of `to`'s |r|, |v|.
double amplification(const CartesianCoordinates& from, double dt, const CartesianCoordinates& to) {
  const auto jr = propagate_two_body_jet(seeded(from), J6(dt), kMu);
  EXPECT_TRUE(jr.ok());
  if (!jr.ok()) return 0.0;
  const Magnitudes a = magnitudes(from);
  const Magnitudes b = magnitudes(to);
  const auto out = components(*jr);
  double m = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      m = std::max(m, std::fabs(gradient(out[i], j)) * (j < 3 ? a.r0 : a.v) / (i < 3 ? b.r0 : b.v));
  return m;
}

TEST(Propagation, ForwardThenBackwardReturnsTheStart) {
  for (const auto& c : conic_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates start = tbo::state_at(c.conic, c.tau0, kMu);
    const double dt = static_cast<double>(c.dt);
    const CartesianCoordinates there = propagated(start, dt);
    const CartesianCoordinates back = propagated(there, -dt);
    // The way back carries the forward step's error (the budget above)
    // through its transition matrix, and adds its own.
    const double budget = 64 * kEps * radians_swept(c);
    EXPECT_LE(tbo::state_error(back, start), budget * (1.0 + 6.0 * amplification(there, -dt, start)));
  }
}

struct Invariants {
  LD energy, energy_scale;
  std::array<LD, 3> h;
  LD h_scale;
};

Invariants invariants(const CartesianCoordinates& s, double mu) {
  const LD x = s.x, y = s.y, z = s.z, vx = s.vx, vy = s.vy, vz = s.vz;
  const LD r = std::sqrt(x * x + y * y + z * z);
  const LD v2 = vx * vx + vy * vy + vz * vz;
  Invariants out{};
  out.energy = 0.5L * v2 - mu / r;
  // Energy and angular momentum are judged against the size of the terms
  // they are made of: what rounding of the state can move them by.
  out.energy_scale = 0.5L * v2 + mu / r;
  out.h = {y * vz - z * vy, z * vx - x * vz, x * vy - y * vx};
  out.h_scale = r * std::sqrt(v2);
  return out;
}

double energy_drift(const Invariants& a, const Invariants& b) {
  return static_cast<double>(std::fabs(b.energy - a.energy) / a.energy_scale);
}

double h_drift(const Invariants& a, const Invariants& b) {
  return static_cast<double>(std::hypot(b.h[0] - a.h[0], b.h[1] - a.h[1], b.h[2] - a.h[2]) / a.h_scale);
}

// 1000 revolutions in ~985 steps of 1.014 periods, a step that does not
// divide the period, so the phases at which rounding happens do not repeat.
TEST(Propagation, ConservesEnergyAndAngularMomentumOver1000Revolutions) {
  for (LD e : {0.05L, 0.3L, 0.7L}) {
    SCOPED_TRACE(static_cast<double>(e));
    const tbo::Conic conic{0.8L, e, 0.4L, 1.0L, 2.0L};
    CartesianCoordinates s = tbo::state_at(conic, 37.0L, kMu);
    const Invariants first = invariants(s, kMu);
    const double a = static_cast<double>(conic.q / (1.0L - e));
    const double period = 2 * kPi * std::sqrt(a * a * a / kMu);
    const double step = (std::numbers::sqrt2 - 0.4) * period;
    double worst_e = 0.0, worst_h = 0.0;
    for (int i = 0; i * 1.014 < 1000.0; ++i) {
      s = propagated(s, step);
      const Invariants now = invariants(s, kMu);
      worst_e = std::max(worst_e, energy_drift(first, now));
      worst_h = std::max(worst_h, h_drift(first, now));
    }
    // A random walk of a few ulps per step over ~1000 steps: sqrt(1000) * 4 eps.
    EXPECT_LE(worst_e, 3e-14);
    EXPECT_LE(worst_h, 3e-14);
  }
}

// One step over 1000.3 revolutions. g = dt - chi^3 c3/sqrt(mu) is a
// difference of two terms ~2 pi N times larger than g, so about log10(2 pi N)
// digits of g are lost; the invariants follow f' dg.
TEST(Propagation, SingleStepOver1000RevolutionsKeepsTheInvariants) {
  for (LD e : {0.05L, 0.3L, 0.7L}) {
    SCOPED_TRACE(static_cast<double>(e));
    const tbo::Conic conic{0.8L, e, 0.4L, 1.0L, 2.0L};
    const CartesianCoordinates s = tbo::state_at(conic, 37.0L, kMu);
    const double a = static_cast<double>(conic.q / (1.0L - e));
    const double period = 2 * kPi * std::sqrt(a * a * a / kMu);
    const CartesianCoordinates r = propagated(s, 1000.3 * period);
    const double lost = 2 * kPi * 1000.3;
    EXPECT_LE(energy_drift(invariants(s, kMu), invariants(r, kMu)), 16 * kEps * lost);
    EXPECT_LE(h_drift(invariants(s, kMu), invariants(r, kMu)), 16 * kEps * lost);
    const CartesianCoordinates expected = tbo::state_at(conic, 37.0L + 1000.3L * period, kMu);
    EXPECT_LE(tbo::state_error(r, expected), 64 * kEps * lost);
  }
}

// h_out = (f g' - f' g) h_in exactly for the coefficients used, so a result
// that passes the invariant check keeps the angular momentum to 1e-10; beyond
// that the step must fail. Spans grow until the check trips.
TEST(Propagation, LongSpansEitherKeepAngularMomentumOrFail) {
  const tbo::Conic conic{1.1L, 0.3L, 0.4L, 1.0L, 2.0L};
  const CartesianCoordinates s = tbo::state_at(conic, 37.0L, kMu);
  const Invariants first = invariants(s, kMu);
  const LD hn = std::hypot(first.h[0], first.h[1], first.h[2]);
  int failures = 0;
  for (double span = 1e2; span <= 1e14; span *= 10.0) {
    SCOPED_TRACE(span);
    const auto r = propagate_two_body(s, span, kMu);
    if (!r.ok()) {
      ++failures;
      EXPECT_EQ(r.error().kind(), KeplerError::Kind::LagrangeInvariantViolated);
      EXPECT_GT(r.error().residual(), 1e-10);
      continue;
    }
    const Invariants now = invariants(*r, kMu);
    const double dh = static_cast<double>(std::hypot(now.h[0] - first.h[0], now.h[1] - first.h[1],
                                                     now.h[2] - first.h[2]) / hn);
    // The check's 1e-10 (scale ~1 here) plus the rounding of the output state.
    EXPECT_LE(dh, 1e-10 + 64 * kEps);
  }
  // ~1e10 revolutions and beyond lose the invariant.
  EXPECT_GE(failures, 1);
  const auto far = propagate_two_body(s, 1e13, kMu);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().kind(), KeplerError::Kind::LagrangeInvariantViolated);
}

// Far from the Sun and fast, gravity is negligible over these spans (the
// deviation from a straight line, mu dt^2 / (2 r^2), is below 1e-14 of r), so
// straight-line motion is the reference. A result must match it or the step
// must fail with LagrangeInvariantViolated.
TEST(Propagation, FastDistantStatesFollowTheStraightLineOrFail) {
  struct Row {
    double r0, v, angle, dt;
  };
  const std::vector<Row> rows = {
      {1e5, 100.0, 1e-8, -100.0},  // the solver's start guess overflows; near-radial
      {1e5, 100.0, 0.3, -100.0},   {1e5, 100.0, 1.2, 100.0}, {1e7, 1.0, 0.5, 1e4},
      {1e6, 1.0, 0.7, 300.0},      {1e6, 10.0, 0.0, 300.0},
  };
  int failures = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.r0 << " au, " << row.v << " au/d, angle " << row.angle << ", "
                                    << row.dt << " d");
    ASSERT_LT(kMu * row.dt * row.dt / (2 * row.r0 * row.r0), 1e-14 * row.r0);
    ASSERT_LT(kMu * std::fabs(row.dt) / (row.r0 * row.r0), 1e-13 * row.v);
    CartesianCoordinates s;
    s.t = Epoch::from_mjd_tdb(60000.0);
    s.x = row.r0;
    s.vx = row.v * std::cos(row.angle);
    s.vy = row.v * std::sin(row.angle) * 0.8;
    s.vz = row.v * std::sin(row.angle) * 0.6;
    const auto r = propagate_two_body(s, row.dt, kMu);
    if (!r.ok()) {
      ++failures;
      EXPECT_EQ(r.error().kind(), KeplerError::Kind::LagrangeInvariantViolated);
      continue;
    }
    CartesianCoordinates line = s;
    line.x += s.vx * row.dt;
    line.y += s.vy * row.dt;
    line.z += s.vz * row.dt;
    // The deviation bound above plus the rounding of the output.
    EXPECT_LE(tbo::state_error(*r, line), 1e-12);
  }
  RecordProperty("failures", failures);
}

// A radial state moving out fast, taken back past the moment it left the
// centre: there is no two-body state there. The step must fail, naming the
// cause, or at least keep the energy: a root of F found in cosh-overflow
// noise once gave a state ~1e39 au away as a success.
TEST(Propagation, RadialStateTakenBackThroughTheCentreFails) {
  for (double angle : {0.0, 1e-12}) {
    for (double dt : {-1001.0, -1e4}) {
      SCOPED_TRACE(testing::Message() << "angle " << angle << ", dt " << dt);
      CartesianCoordinates s;
      s.t = Epoch::from_mjd_tdb(60000.0);
      s.x = 1e5;
      s.vx = 100.0 * std::cos(angle);
      s.vy = 100.0 * std::sin(angle);
      const auto r = propagate_two_body(s, dt, kMu);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), KeplerError::Kind::EnergyNotConserved);
        EXPECT_NE(r.error().to_string().find("through the centre"), std::string::npos) << r.error().to_string();
        continue;
      }
      EXPECT_LE(energy_drift(invariants(s, kMu), invariants(*r, kMu)), 1e-9);
    }
  }
}

// --- the state transition matrix of the jet form ------------------------------------

using Matrix6 = std::array<std::array<double, 6>, 6>;

// Partials of the propagated state, scaled to dimensionless form: positions
// by |r0|, velocities by |v0|.
struct ScaledStm {
  Matrix6 jet{}, fd{};
  double scale_r = 1.0, scale_v = 1.0;
};

double unit(int i, const ScaledStm& m) { return i < 3 ? m.scale_r : m.scale_v; }

ScaledStm stm_pair(const CartesianCoordinates& s, double dt, double step) {
  ScaledStm m;
  const Magnitudes mag = magnitudes(s);
  m.scale_r = mag.r0;
  m.scale_v = mag.v;
  const auto jr = propagate_two_body_jet(seeded(s), J6(dt), kMu);
  EXPECT_TRUE(jr.ok());
  if (!jr.ok()) return m;
  const auto out = components(*jr);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m.jet[i][j] = gradient(out[i], j) * unit(j, m) / unit(i, m);
  // Five-point central differences with a step of `step` times each scale.
  const auto base = components(s);
  for (int j = 0; j < 6; ++j) {
    const double h = step * unit(j, m);
    std::array<std::array<double, 6>, 4> p{};
    const double offsets[4] = {-2 * h, -h, h, 2 * h};
    for (int q = 0; q < 4; ++q) {
      auto c = base;
      c[j] += offsets[q];
      p[q] = components(propagated(with_components(s, c), dt));
    }
    for (int i = 0; i < 6; ++i) {
      const double d = (p[0][i] - 8 * p[1][i] + 8 * p[2][i] - p[3][i]) / (12 * h);
      m.fd[i][j] = d * unit(j, m) / unit(i, m);
    }
  }
  return m;
}

double max_abs(const Matrix6& a) {
  double m = 0.0;
  for (const auto& row : a)
    for (double x : row) m = std::max(m, std::fabs(x));
  return m;
}

std::vector<SolverCase> stm_cases() {
  return {
      {"elliptic e=0.2, 100 days", {1.1L, 0.2L, 0.3L, 1.0L, 2.0L}, 30.0L, 100.0L},
      {"elliptic e=0.9 through periapsis", {0.4L, 0.9L, 1.1L, 3.0L, 0.5L}, -20.0L, 60.0L},
      {"elliptic, 6 revolutions back", {1.1L, 0.2L, 0.3L, 1.0L, 2.0L}, 30.0L, -3000.0L},
      {"near-parabolic", {1.0L, 0.999999L, 0.5L, 1.0L, 2.0L}, 10.0L, 80.0L},
      {"hyperbolic e=2", {0.9L, 2.0L, 2.2L, 5.0L, 1.0L}, -50.0L, 200.0L},
  };
}

TEST(PropagationJet, StateTransitionMatrixMatchesFiniteDifferences) {
  for (const auto& c : stm_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau0, kMu);
    // A perturbation of relative size h shifts the phase by ~ h x (radians
    // swept), and the five-point rule's truncation goes as that to the 4th
    // power: h = 1e-4 / swept keeps it near 1e-16. The rounding of the
    // propagated states (64 eps x swept, see above) divided by h is the other
    // part of the error.
    const double swept = radians_swept(c);
    const double step = 1e-4 / swept;
    const ScaledStm m = stm_pair(s, static_cast<double>(c.dt), step);
    const double tol = 1e-10 * std::max(1.0, max_abs(m.jet)) + 64 * kEps * swept / step;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(m.jet[i][j], m.fd[i][j], tol) << "(" << i << ", " << j << ")";
  }
}

TEST(PropagationJet, StateTransitionMatrixIsSymplectic) {
  for (const auto& c : stm_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau0, kMu);
    const auto jr = propagate_two_body_jet(seeded(s), J6(static_cast<double>(c.dt)), kMu);
    ASSERT_TRUE(jr.ok());
    const auto out = components(*jr);
    // In units scaled by |r0| and |v0| the form J = [[0, I], [-I, 0]] is unchanged.
    const Magnitudes mag = magnitudes(s);
    Matrix6 phi{};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        phi[i][j] = gradient(out[i], j) * (j < 3 ? mag.r0 : mag.v) / (i < 3 ? mag.r0 : mag.v);
    const double size = max_abs(phi);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        double form = 0.0;
        for (int k = 0; k < 3; ++k) form += phi[k][i] * phi[k + 3][j] - phi[k + 3][i] * phi[k][j];
        const double expected = (j == i + 3) ? 1.0 : (i == j + 3 ? -1.0 : 0.0);
        // Six products of entries of size |phi|, each a few ulps off.
        EXPECT_NEAR(form, expected, 1e-12 * std::max(1.0, size * size)) << "(" << i << ", " << j << ")";
      }
    }
  }
}

std::array<double, 6> velocity_and_acceleration(const CartesianCoordinates& s, double mu) {
  const double r = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  const double k = -mu / (r * r * r);
  return {s.vx, s.vy, s.vz, k * s.x, k * s.y, k * s.z};
}

// d(state)/d(dt) is the velocity and acceleration at the end. The span here
// is dt0 + 2.5 (p - p0) for a parameter p in slot 4.
TEST(PropagationJet, SpanAsAParameterGivesVelocityAndAcceleration) {
  for (const auto& c : stm_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau0, kMu);
    const double dt0 = static_cast<double>(c.dt);
    const J6 span = dt0 + 2.5 * (J6::variable(0.75, 4) - 0.75);
    const auto jr = propagate_two_body_jet(constant_jets(s), span, kMu);
    ASSERT_TRUE(jr.ok());
    const auto out = components(*jr);
    const CartesianCoordinates end = propagated(s, dt0);
    const auto rate = velocity_and_acceleration(end, kMu);
    for (int i = 0; i < 6; ++i) {
      EXPECT_DOUBLE_EQ(out[i].value(), components(end)[i]);
      // The one Newton step that carries chi's partials is exact to first
      // order; what remains is rounding of size ~ radians swept x eps.
      EXPECT_NEAR(gradient(out[i], 4), 2.5 * rate[i], 64 * kEps * radians_swept(c) * 2.5 * std::fabs(rate[i]) +
                                                            1e-300)
          << i;
      for (int j : {0, 1, 2, 3, 5}) EXPECT_EQ(gradient(out[i], j), 0.0) << i << " slot " << j;
    }
  }
}

// The initial x and the span both depend on the parameter in slot 0: the
// partial is the first column of the transition matrix plus the rate at the
// end times d(dt)/dp, compared with differences that move both at once.
TEST(PropagationJet, StateAndSpanSharingAParameter) {
  const tbo::Conic conic{1.1L, 0.2L, 0.3L, 1.0L, 2.0L};
  const CartesianCoordinates s = tbo::state_at(conic, 30.0L, kMu);
  const double dt0 = 100.0;
  const double slope = 40.0;  // days per au
  CartesianCoordinatesT<J6> js = constant_jets(s);
  js.x = J6::variable(s.x, 0);
  const J6 span = dt0 + slope * (js.x - s.x);
  const auto jr = propagate_two_body_jet(js, span, kMu);
  ASSERT_TRUE(jr.ok());
  const auto out = components(*jr);
  const double h = 1e-3;
  std::array<std::array<double, 6>, 4> p{};
  const double offsets[4] = {-2 * h, -h, h, 2 * h};
  for (int q = 0; q < 4; ++q) {
    CartesianCoordinates moved = s;
    moved.x += offsets[q];
    p[q] = components(propagated(moved, dt0 + slope * offsets[q]));
  }
  for (int i = 0; i < 6; ++i) {
    const double fd = (p[0][i] - 8 * p[1][i] + 8 * p[2][i] - p[3][i]) / (12 * h);
    const double scale = i < 3 ? 1.0 : magnitudes(s).v;
    // Five-point rule with step 1e-3 au: ~1e-12 truncation and ~1e-13 rounding
    // relative to the entry scale.
    EXPECT_NEAR(gradient(out[i], 0), fd, 1e-9 * scale) << i;
  }
}

// --- the Lagrange coefficient step ------------------------------------------------------

std::array<J6, 3> seeded_position(const CartesianCoordinates& s) {
  return {J6::variable(s.x, 0), J6::variable(s.y, 1), J6::variable(s.z, 2)};
}
std::array<J6, 3> seeded_velocity(const CartesianCoordinates& s) {
  return {J6::variable(s.vx, 3), J6::variable(s.vy, 4), J6::variable(s.vz, 5)};
}

TEST(LagrangeStep, ZeroAnomalyAndSpanIsTheIdentity) {
  const CartesianCoordinates s = tbo::state_at({0.7L, 0.6L, 0.3L, 1.0L, 2.0L}, 25.0L, kMu);
  const auto l = kepler_fg_step_jet<6>(seeded_position(s), seeded_velocity(s), J6(0.0), J6(0.0), kMu);
  EXPECT_EQ(l.f.value(), 1.0);
  EXPECT_EQ(l.g.value(), 0.0);
  EXPECT_EQ(l.f_dot.value(), 0.0);
  EXPECT_EQ(l.g_dot.value(), 1.0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(gradient(l.f, i), 0.0) << i;
    EXPECT_EQ(gradient(l.g, i), 0.0) << i;
    EXPECT_EQ(gradient(l.f_dot, i), 0.0) << i;
    EXPECT_EQ(gradient(l.g_dot, i), 0.0) << i;
  }
}

// At a solved anomaly the coefficients map the start onto the reference conic,
// r = f r0 + g v0 and v = f' r0 + g' v0, and f g' - f' g = 1.
TEST(LagrangeStep, CoefficientsAtASolvedAnomalyReproduceTheConic) {
  for (const auto& c : conic_cases()) {
    SCOPED_TRACE(c.name);
    const CartesianCoordinates s = tbo::state_at(c.conic, c.tau0, kMu);
    const CartesianCoordinates e = tbo::state_at(c.conic, c.tau0 + c.dt, kMu);
    const Magnitudes m = magnitudes(s);
    const double dt = static_cast<double>(c.dt);
    const auto sol = solve_universal_kepler(m.r0, m.v, m.sigma, dt, kMu);
    ASSERT_TRUE(sol.ok());
    const auto l = kepler_fg_step_jet<6>(seeded_position(s), seeded_velocity(s), J6(sol->chi), J6(dt), kMu);
    const double f = l.f.value(), g = l.g.value(), fd = l.f_dot.value(), gd = l.g_dot.value();
    // g cancels ~2 pi N digits over N revolutions, like the propagation.
    const double budget = 64 * kEps * radians_swept(c);
    const double scale = std::max({1.0, std::fabs(f * gd), std::fabs(fd * g)});
    EXPECT_NEAR(f * gd - fd * g, 1.0, budget * scale);
    CartesianCoordinates mapped = s;
    mapped.x = f * s.x + g * s.vx;
    mapped.y = f * s.y + g * s.vy;
    mapped.z = f * s.z + g * s.vz;
    mapped.vx = fd * s.x + gd * s.vx;
    mapped.vy = fd * s.y + gd * s.vy;
    mapped.vz = fd * s.z + gd * s.vz;
    EXPECT_LE(tbo::state_error(mapped, e), budget);
  }
}

// With the anomaly's own partials (chi depends on the start state through
// F(chi; r0, v0) = 0), f g' - f' g is identically 1, so its gradient vanishes,
// and the partials of f and g match differences of the coefficients.
TEST(LagrangeStep, PartialsAlongTheSolutionFamily) {
  const tbo::Conic conic{0.9L, 0.4L, 0.6L, 1.0L, 2.0L};
  const CartesianCoordinates s = tbo::state_at(conic, 15.0L, kMu);
  const double dt = 90.0;
  auto solved_chi = [&](const CartesianCoordinates& st) {
    const Magnitudes m = magnitudes(st);
    const auto sol = solve_universal_kepler(m.r0, m.v, m.sigma, dt, kMu);
    EXPECT_TRUE(sol.ok());
    return sol.ok() ? sol->chi : kNaN;
  };
  auto coefficients = [&](const CartesianCoordinates& st) {
    const auto pos = std::array<J6, 3>{J6(st.x), J6(st.y), J6(st.z)};
    const auto vel = std::array<J6, 3>{J6(st.vx), J6(st.vy), J6(st.vz)};
    const auto l = kepler_fg_step_jet<6>(pos, vel, J6(solved_chi(st)), J6(dt), kMu);
    return std::array<double, 4>{l.f.value(), l.g.value(), l.f_dot.value(), l.g_dot.value()};
  };
  // chi's partials by five-point differences of the solver.
  J6 chi(solved_chi(s));
  std::array<std::array<double, 4>, 6> coeff_fd{};
  const auto base = components(s);
  const Magnitudes mag = magnitudes(s);
  for (int j = 0; j < 6; ++j) {
    const double h = 1e-3 * (j < 3 ? mag.r0 : mag.v);
    double chi_p[4];
    std::array<std::array<double, 4>, 4> cp{};
    const double offsets[4] = {-2 * h, -h, h, 2 * h};
    for (int q = 0; q < 4; ++q) {
      auto comp = base;
      comp[j] += offsets[q];
      chi_p[q] = solved_chi(with_components(s, comp));
      cp[q] = coefficients(with_components(s, comp));
    }
    chi.c[1 + j] = (chi_p[0] - 8 * chi_p[1] + 8 * chi_p[2] - chi_p[3]) / (12 * h);
    for (int k = 0; k < 4; ++k) coeff_fd[j][k] = (cp[0][k] - 8 * cp[1][k] + 8 * cp[2][k] - cp[3][k]) / (12 * h);
  }
  const auto l = kepler_fg_step_jet<6>(seeded_position(s), seeded_velocity(s), chi, J6(dt), kMu);
  const J6 inv = l.f * l.g_dot - l.f_dot * l.g;
  for (int j = 0; j < 6; ++j) {
    const double h_unit = j < 3 ? mag.r0 : mag.v;
    // chi's partials carry the ~1e-10 relative error of the differences.
    EXPECT_NEAR(gradient(inv, j) * h_unit, 0.0, 1e-8) << j;
    const std::array<J6, 4> got = {l.f, l.g, l.f_dot, l.g_dot};
    const std::array<double, 4> coeff_scale = {1.0, dt, 1.0 / dt, 1.0};
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(gradient(got[k], j) * h_unit, coeff_fd[j][k] * h_unit, 1e-8 * coeff_scale[k])
          << "coefficient " << k << " slot " << j;
    }
  }
}

}}  // namespace
}  // namespace trelline
