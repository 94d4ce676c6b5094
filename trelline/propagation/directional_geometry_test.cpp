// Observable geometry on directional jets: closed forms and unguarded
// degenerate legs, second differences of the plain-double kernels along a
// curved line, and the second-order light-time term against the exact
// emission epoch of a perturbed object found by iterating the light-time
// equation.
#include "trelline/propagation/directional_geometry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using D = DirectionalJet;

constexpr double kC = 173.1446326742403;  // au/day

// The value and the first and second derivatives along the direction.
double value(const D& x) { return x.c[0]; }
double first(const D& x) { return x.c[D::grad_offset]; }
double second(const D& x) { return x.c[D::hessian_offset]; }

D directional(double v, double d, double dd) {
  D x;
  x.c[0] = v;
  x.c[D::grad_offset] = d;
  x.c[D::hessian_offset] = dd;
  return x;
}

// A curve through six (or three) numbers: value + t·first + t²/2·second.
struct Curve6 {
  std::array<double, 6> v;
  std::array<double, 6> d;
  std::array<double, 6> dd;
  std::array<double, 6> at(double t) const {
    std::array<double, 6> out;
    for (int i = 0; i < 6; ++i) out[i] = v[i] + t * d[i] + 0.5 * t * t * dd[i];
    return out;
  }
  JetState<D> jet() const {
    JetState<D> out;
    for (int i = 0; i < 6; ++i) out[i] = directional(v[i], d[i], dd[i]);
    return out;
  }
};

std::array<double, 3> first3(const std::array<double, 6>& s) { return {s[0], s[1], s[2]}; }
JetPosition<D> first3(const JetState<D>& s) { return {s[0], s[1], s[2]}; }

TEST(DirectionalGeometry, RangeCurvatureOfASidewaysStep) {
  // A - B = (1, 0, 0) in value and (0, 1, 0) in first derivative: the range
  // is flat to first order and curves by |Δ'|²/ρ = 1.
  JetState<D> a;
  a[0] = directional(1.0, 0.0, 0.0);
  a[1] = directional(0.0, 1.0, 0.0);
  const JetState<D> b{};
  const RangeAndRate<D> leg = leg_range_and_rate(a, b);
  EXPECT_EQ(value(leg.range), 1.0);
  EXPECT_EQ(first(leg.range), 0.0);
  EXPECT_EQ(second(leg.range), 1.0);
  EXPECT_EQ(value(leg.rate), 0.0);
  EXPECT_EQ(first(leg.rate), 0.0);
  EXPECT_EQ(second(leg.rate), 0.0);
}

TEST(DirectionalGeometry, CoincidentEndsAreNotGuarded) {
  const Curve6 end{{0.8, -0.3, 0.2, 0.01, -0.004, 0.002},
                   {0.1, 0.2, -0.1, 0.001, 0.0, 0.002},
                   {0.0, 0.01, 0.0, 0.0, 0.0003, 0.0}};
  const RangeAndRate<D> leg = leg_range_and_rate(end.jet(), end.jet());
  EXPECT_EQ(value(leg.range), 0.0);
  EXPECT_FALSE(std::isfinite(first(leg.range)));
  EXPECT_FALSE(std::isfinite(second(leg.range)));
  EXPECT_FALSE(std::isfinite(value(leg.rate)));
  EXPECT_FALSE(std::isfinite(first(leg.rate)));
  EXPECT_FALSE(std::isfinite(second(leg.rate)));
  const JetPosition<D> sun{directional(0.001, 0.0, 0.0), directional(-0.002, 0.0, 0.0), D(0.0)};
  const D shapiro = shapiro_delay_leg(first3(end.jet()), first3(end.jet()), sun);
  EXPECT_EQ(value(shapiro), 0.0);  // L = 1
  EXPECT_FALSE(std::isfinite(first(shapiro)));
  EXPECT_FALSE(std::isfinite(second(shapiro)));
}

TEST(DirectionalGeometry, LightTimeTermOfNoPerturbationIsZero) {
  const JetPosition<D> zero{};
  const D s = directional(0.0, 0.0, 0.0);
  const D term = directional_light_time_geometry({0.6, 0.8, 0.0}, zero, zero, {0.01, -0.02, 0.003},
                                                 {1e-4, 2e-4, -1e-4}, 1.3, kC + 0.01 * 0.6 - 0.02 * 0.8, s);
  EXPECT_EQ(value(term), 0.0);
  EXPECT_EQ(first(term), 0.0);
  EXPECT_EQ(second(term), 0.0);
}

struct LineCase {
  std::string name;
  std::function<double(const Curve6&, const Curve6&, const Curve6&, double)> plain;  // at t
  std::function<D(const Curve6&, const Curve6&, const Curve6&)> jet;
};

// Both ends and the Sun move along curves in t; every kernel's directional
// jet against the plain-double kernel at t = -h, 0, h.
TEST(DirectionalGeometry, KernelsMatchDifferencesAlongACurve) {
  const Curve6 object{{1.21, -0.43, 0.32, 0.0043, 0.0112, -0.0061},
                 {0.12, 0.31, -0.08, 0.002, -0.001, 0.0015},
                 {-0.05, 0.02, 0.04, 0.0003, 0.0001, -0.0002}};
  const Curve6 station{{-0.31, 0.88, 0.41, -0.0158, -0.0049, -0.0021},
                 {0.01, -0.02, 0.015, 0.0001, 0.0002, -0.0001},
                 {0.0, 0.003, -0.001, 0.0, 0.0, 0.00005}};
  const Curve6 sun_path{{0.0021, -0.0034, 0.0011, 0.0, 0.0, 0.0}, {0.001, 0.0005, 0.0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  constexpr double kFrequency = 8.56e9;  // Hz
  const LineCase cases[] = {
      {"range", [](const Curve6& a, const Curve6& b, const Curve6&, double t) {
         return leg_range_and_rate(a.at(t), b.at(t)).range;
       },
       [](const Curve6& a, const Curve6& b, const Curve6&) { return leg_range_and_rate(a.jet(), b.jet()).range; }},
      {"range rate", [](const Curve6& a, const Curve6& b, const Curve6&, double t) {
         return leg_range_and_rate(a.at(t), b.at(t)).rate;
       },
       [](const Curve6& a, const Curve6& b, const Curve6&) { return leg_range_and_rate(a.jet(), b.jet()).rate; }},
      {"Shapiro delay", [](const Curve6& a, const Curve6& b, const Curve6& s, double t) {
         return shapiro_delay_leg(first3(a.at(t)), first3(b.at(t)), first3(s.at(t)));
       },
       [](const Curve6& a, const Curve6& b, const Curve6& s) {
         return shapiro_delay_leg(first3(a.jet()), first3(b.jet()), first3(s.jet()));
       }},
      {"echo delay", [=](const Curve6& a, const Curve6& b, const Curve6& s, double t) {
         return light_time_geometry(kFrequency, a.at(t), b.at(t), b.at(t), first3(s.at(t))).delay;
       },
       [=](const Curve6& a, const Curve6& b, const Curve6& s) {
         return light_time_geometry(kFrequency, a.jet(), b.jet(), b.jet(), first3(s.jet())).delay;
       }},
      {"echo Doppler", [=](const Curve6& a, const Curve6& b, const Curve6& s, double t) {
         return light_time_geometry(kFrequency, a.at(t), b.at(t), b.at(t), first3(s.at(t))).doppler;
       },
       [=](const Curve6& a, const Curve6& b, const Curve6& s) {
         return light_time_geometry(kFrequency, a.jet(), b.jet(), b.jet(), first3(s.jet())).doppler;
       }},
  };
  const double h = 1e-3;  // moves the ends by about 3e-4 au
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const D jet = c.jet(object, station, sun_path);
    const double f0 = c.plain(object, station, sun_path, 0.0);
    const double fp = c.plain(object, station, sun_path, h);
    const double fm = c.plain(object, station, sun_path, -h);
    // The same operations on doubles and on the jet's value.
    EXPECT_NEAR(value(jet), f0, 1e-14 * std::fabs(f0));
    // Central differences: truncation (3e-4 au / 1 au)² and rounding
    // eps·|f|/h² both stay near 1e-8 of these derivatives.
    EXPECT_NEAR(first(jet), (fp - fm) / (2.0 * h), 1e-6 * std::fabs(first(jet)));
    EXPECT_NEAR(second(jet), (fp - 2.0 * f0 + fm) / (h * h), 1e-6 * std::fabs(second(jet)));
  }
}

using Vec3 = std::array<double, 3>;

double dot(const Vec3& x, const Vec3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }

// The emission-epoch shift σ of an object whose state at the nominal
// emission epoch is perturbed by t·(δr, δv): the root of
// c·(τ₀ - σ) = |r0 + t δr + (v + t δv) σ + a σ²/2 - station| with c τ₀ the
// unperturbed distance, by fixed-point iteration (it contracts by about
// |v|/c per step).
double emission_shift(const Vec3& r0, const Vec3& v, const Vec3& a, const Vec3& station, const Vec3& dr,
                      const Vec3& dv, double t) {
  const double rho = std::sqrt(dot({r0[0] - station[0], r0[1] - station[1], r0[2] - station[2]},
                                   {r0[0] - station[0], r0[1] - station[1], r0[2] - station[2]}));
  double sigma = 0.0;
  for (int iteration = 0; iteration < 50; ++iteration) {
    Vec3 x;
    for (int i = 0; i < 3; ++i) {
      x[i] = r0[i] + t * dr[i] + (v[i] + t * dv[i]) * sigma + 0.5 * a[i] * sigma * sigma - station[i];
    }
    sigma = (rho - std::sqrt(dot(x, x))) / kC;
  }
  return sigma;
}

struct LightTimeCase {
  std::string name;
  Vec3 r0;       // au, the object at the nominal emission epoch
  Vec3 v;        // au/day
  Vec3 acc;      // au/day²
  Vec3 station;  // au, at the reception epoch
  Vec3 dr;       // au per unit t
  Vec3 dv;       // au/day per unit t
};

// The second-order light-time term against the second difference of the
// exact shift along t: the first-order shift s is linear in t, so the whole
// second derivative of σ is the term's. An ordinary acceleration adds only
// about 1e-7 of the result, so a second, strongly accelerated object makes
// the acceleration term count.
TEST(DirectionalGeometry, LightTimeTermMatchesTheExactEmissionEpoch) {
  const LightTimeCase cases[] = {
      {"near-Earth object", {1.1, 0.6, -0.2}, {0.004, -0.012, 0.007}, {-2e-4, 1e-4, 5e-5}, {-0.2, 0.95, 0.35},
       {0.3, -0.2, 0.25}, {0.01, 0.02, -0.015}},
      {"strongly accelerated object", {1.1, 0.6, -0.2}, {0.004, -0.012, 0.007}, {30.0, -20.0, 10.0},
       {-0.2, 0.95, 0.35}, {0.3, -0.2, 0.25}, {0.01, 0.02, -0.015}},
  };
  for (const LightTimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Vec3 rel = {c.r0[0] - c.station[0], c.r0[1] - c.station[1], c.r0[2] - c.station[2]};
    const double rho = std::sqrt(dot(rel, rel));
    const Vec3 n = {rel[0] / rho, rel[1] / rho, rel[2] / rho};
    const double denominator = kC + dot(n, c.v);
    const JetPosition<D> p{directional(0.0, c.dr[0], 0.0), directional(0.0, c.dr[1], 0.0),
                           directional(0.0, c.dr[2], 0.0)};
    const JetPosition<D> q{directional(0.0, c.dv[0], 0.0), directional(0.0, c.dv[1], 0.0),
                           directional(0.0, c.dv[2], 0.0)};
    const D s = -(n[0] * p[0] + n[1] * p[1] + n[2] * p[2]) / denominator;
    const D term = directional_light_time_geometry(n, p, q, c.v, c.acc, rho, denominator, s);
    EXPECT_EQ(value(term), 0.0);
    EXPECT_EQ(first(term), 0.0);

    const double h = 1e-3;  // moves the object by about 4e-4 au
    const double sp = emission_shift(c.r0, c.v, c.acc, c.station, c.dr, c.dv, h);
    const double s0 = emission_shift(c.r0, c.v, c.acc, c.station, c.dr, c.dv, 0.0);
    const double sm = emission_shift(c.r0, c.v, c.acc, c.station, c.dr, c.dv, -h);
    EXPECT_EQ(s0, 0.0);
    // The first-order shift: truncation (4e-4)² of a derivative of order 1e-3.
    EXPECT_NEAR(first(s), (sp - sm) / (2.0 * h), 1e-6 * std::fabs(first(s)));
    // Second difference: truncation about (4e-4 au / 1.5 au)² and rounding
    // 4·1e-18 day / (h² · 6e-4 day) ≈ 1e-8 of the second derivative.
    const double second_difference = (sp - 2.0 * s0 + sm) / (h * h);
    EXPECT_NEAR(second(term), second_difference, 1e-6 * std::fabs(second_difference));
  }
}

}}  // namespace
}  // namespace trelline
