// The acceleration terms of the equations of motion: the post-Newtonian term
// against its closed form and against the perihelion advance it must produce
// over one integrated orbit; the delayed distance against an independent conic
// reference; the non-gravitational, radiation-pressure and thrust terms
// against hand formulas; every jet partial against finite differences of the
// double instance; the seeding contracts; and no heap allocation per
// evaluation.
#include "trelline/integrators/system/force_terms.hpp"
#include "trelline/integrators/system/force_terms_impl.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quennic/number_types.hpp"
#include "testsupport/alloc_counter.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/dynamics/forces/vec3.hpp"
#include "trelline/coordinates/two_body_oracle_test.hpp"
#include "trelline/messages.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace tbo = two_body_oracle;
using quennic::gradient;
using quennic::hessian;
using quennic::Jet1;
using quennic::Jet2;
using quennic::Jet3;
using V3 = Vec3<double>;
using LD = long double;

constexpr double kMu = tbo::kMuSun;  // au^3/day^2
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const V3& a) { return std::sqrt(dot(a, a)); }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
V3 scale(const V3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
V3 unit(const V3& a) { return scale(a, 1.0 / norm(a)); }
double dist(const V3& a, const V3& b) { return norm({a[0] - b[0], a[1] - b[1], a[2] - b[2]}); }

template <class T>
V3 values(const Vec3<T>& a) {
  return {quennic::value(a[0]), quennic::value(a[1]), quennic::value(a[2])};
}

// --- finite differences -----------------------------------------------------------

// A function of K inputs with a vector of outputs, callable for double and
// for jets: F(std::array<T, K>) -> std::vector<T>.
template <int K>
using Inputs = std::array<double, K>;

// Fourth-order central difference of output `o` along input i:
//   (-f(x+2h) + 8 f(x+h) - 8 f(x-h) + f(x-2h)) / (12 h).
template <int K, class F>
std::vector<double> fd_column(const F& f, const Inputs<K>& x, int i, double h) {
  auto at = [&](double d) {
    Inputs<K> y = x;
    y[i] += d;
    return f(y);
  };
  const auto p2 = at(2 * h), p1 = at(h), m1 = at(-h), m2 = at(-2 * h);
  std::vector<double> out(p1.size());
  for (std::size_t o = 0; o < out.size(); ++o) out[o] = (-p2[o] + 8 * p1[o] - 8 * m1[o] + m2[o]) / (12 * h);
  return out;
}

// Seeds the K inputs as variables 0..K-1 of J.
template <class J, int K>
std::array<J, K> seed(const Inputs<K>& x) {
  std::array<J, K> out;
  for (int i = 0; i < K; ++i) out[i] = J::variable(x[i], i);
  return out;
}

// Every first partial of the J instance against the fourth-order difference
// of the double instance. h[i] is the step of input i. Tolerance: rtol of the
// difference's magnitude plus atol, chosen per call for the function's scale.
template <class J, int K, class Generic>
void expect_gradient_matches(const Generic& g, const Inputs<K>& x, const Inputs<K>& h, double rtol, double atol) {
  static_assert(J::n >= K);
  auto f = [&](const Inputs<K>& y) { return g.template operator()<double>(y); };
  const auto jet = g.template operator()<J>(seed<J, K>(x));
  const auto val = f(x);
  ASSERT_EQ(jet.size(), val.size());
  for (std::size_t o = 0; o < val.size(); ++o) {
    // Jet division rounds through the reciprocal, and second-order jets take
    // one more Newton step: values agree to rounding, not bit for bit.
    EXPECT_NEAR(quennic::value(jet[o]), val[o], 1e-13 * std::fabs(val[o])) << "value of output " << o;
  }
  for (int i = 0; i < K; ++i) {
    const auto fd = fd_column<K>(f, x, i, h[i]);
    for (std::size_t o = 0; o < val.size(); ++o) {
      EXPECT_NEAR(gradient(jet[o], i), fd[o], rtol * std::fabs(fd[o]) + atol) << "d output " << o << " / d input " << i;
    }
  }
}

// Every second partial of Jet2<K> against differences of the Jet1<K>
// gradient; and for Jet3<K>, every third partial against differences of the
// Jet2<K> Hessian.
template <int K, class Generic>
void expect_hessian_matches(const Generic& g, const Inputs<K>& x, const Inputs<K>& h, double rtol, double atol) {
  const auto jet2 = g.template operator()<Jet2<K>>(seed<Jet2<K>, K>(x));
  for (int j = 0; j < K; ++j) {
    auto grad_i = [&](const Inputs<K>& y) {
      const auto out = g.template operator()<Jet1<K>>(seed<Jet1<K>, K>(y));
      std::vector<double> flat;
      for (const auto& o : out) {
        for (int i = 0; i < K; ++i) flat.push_back(gradient(o, i));
      }
      return flat;
    };
    const auto fd = fd_column<K>(grad_i, x, j, h[j]);
    for (std::size_t o = 0; o < jet2.size(); ++o) {
      for (int i = 0; i < K; ++i) {
        const double want = fd[o * K + i];
        EXPECT_NEAR(hessian(jet2[o], i, j), want, rtol * std::fabs(want) + atol)
            << "d2 output " << o << " / d" << i << " d" << j;
      }
    }
  }
}

template <int K, class Generic>
void expect_third_matches(const Generic& g, const Inputs<K>& x, const Inputs<K>& h, double rtol, double atol) {
  const auto jet3 = g.template operator()<Jet3<K>>(seed<Jet3<K>, K>(x));
  for (int k = 0; k < K; ++k) {
    auto hess = [&](const Inputs<K>& y) {
      const auto out = g.template operator()<Jet2<K>>(seed<Jet2<K>, K>(y));
      std::vector<double> flat;
      for (const auto& o : out) {
        for (int i = 0; i < K; ++i) {
          for (int j = 0; j < K; ++j) flat.push_back(hessian(o, i, j));
        }
      }
      return flat;
    };
    const auto fd = fd_column<K>(hess, x, k, h[k]);
    for (std::size_t o = 0; o < jet3.size(); ++o) {
      for (int i = 0; i < K; ++i) {
        for (int j = 0; j < K; ++j) {
          const double want = fd[(o * K + i) * K + j];
          EXPECT_NEAR(quennic::third(jet3[o], i, j, k), want, rtol * std::fabs(want) + atol)
              << "d3 output " << o << " / d" << i << " d" << j << " d" << k;
        }
      }
    }
  }
}

template <class T>
std::vector<T> as_vector(const Vec3<T>& a) {
  return {a[0], a[1], a[2]};
}

// --- post-Newtonian correction ------------------------------------------------------

constexpr double kC = 173.1446326742403;  // au/day

// The Sun alone and at rest: mu/(c^2 r^3) [(4 mu/r - v^2) r + 4 (r.v) v].
V3 schwarzschild(const V3& r, const V3& v, double mu) {
  const double c2 = kC * kC;
  const double rn = norm(r);
  const double k = mu / (c2 * rn * rn * rn);
  const double radial = 4.0 * mu / rn - dot(v, v);
  const double along = 4.0 * dot(r, v);
  return {k * (radial * r[0] + along * v[0]), k * (radial * r[1] + along * v[1]), k * (radial * r[2] + along * v[2])};
}

TEST(Relativity, SunAloneMatchesClosedForm) {
  struct Case {
    const char* name;
    V3 r, v;
  };
  const Case cases[] = {
      {"circular 1 au", {1.0, 0.0, 0.0}, {0.0, 0.01720209895, 0.0}},
      {"Mercury-like perihelion", {0.307, 0.0, 0.0}, {0.0, 0.0340, 0.002}},
      {"inclined, outbound", {1.2, -0.7, 0.4}, {0.006, 0.011, -0.003}},
      {"sungrazer", {0.004, 0.003, -0.001}, {-0.1, 0.35, 0.05}},
      {"hyperbolic inbound", {-3.0, 2.0, 1.0}, {0.02, -0.015, -0.01}},
  };
  const RelativityRow sun{kMu, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    const V3 got = relativistic_acceleration<double>(c.r, c.v, &sun, 1);
    const V3 want = schwarzschild(c.r, c.v, kMu);
    for (int k = 0; k < 3; ++k) {
      // The stored multiples of 1/c^2 and the grouping differ from the closed
      // form's by a few roundings of the largest term.
      EXPECT_NEAR(got[k], want[k], 1e-14 * norm(want)) << c.name << " component " << k;
    }
  }
}

TEST(Relativity, NoRowsGiveZero) {
  const V3 got = relativistic_acceleration<double>({1.0, 2.0, 3.0}, {0.1, 0.2, 0.3}, nullptr, 0);
  EXPECT_EQ(got, (V3{0.0, 0.0, 0.0}));
  const auto x = seed<Jet1<6>, 6>({1, 2, 3, 0.1, 0.2, 0.3});
  const auto jet = relativistic_acceleration<Jet1<6>>({x[0], x[1], x[2]}, {x[3], x[4], x[5]}, nullptr, 0);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gradient(jet[k], i), 0.0);
  }
}

// A moving Sun with planets, against the Einstein-Infeld-Hoffmann sum for a
// massless particle written out term by term in long double, keeping only
// the Sun as relativistic source: the Sun's term of
//   a = sum_j mu_j (r_j - r)/r_j^3 [ -4/c^2 sum_k mu_k/r_k - 1/c^2 sum_{l!=j} mu_l/r_jl
//       + v^2/c^2 + 2 v_j^2/c^2 - 4 v.v_j/c^2 - 3/(2c^2) ((r - r_j).v_j / r_j)^2
//       + 1/(2c^2) (r_j - r).a_j ]
//     + sum_j mu_j/(c^2 r_j^3) [(r - r_j).(4 v - 3 v_j)] (v - v_j)
//     + 7/(2c^2) sum_j mu_j a_j / r_j,
// with the leading Newtonian 1 of the bracket removed.
std::array<LD, 3> eih_sun_term(const V3& r, const V3& v, const std::vector<RelativityRow>& rows) {
  const LD c2 = static_cast<LD>(kC) * static_cast<LD>(kC);
  auto sub = [](const V3& a, const V3& b) {
    return std::array<LD, 3>{LD(a[0]) - b[0], LD(a[1]) - b[1], LD(a[2]) - b[2]};
  };
  auto dotl = [](const std::array<LD, 3>& a, const std::array<LD, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  auto lenl = [&](const std::array<LD, 3>& a) { return std::sqrt(dotl(a, a)); };
  const RelativityRow& s = rows[0];
  std::array<LD, 3> a_s{0, 0, 0};
  LD pot_s = 0;
  for (std::size_t l = 1; l < rows.size(); ++l) {
    const auto d = sub(rows[l].r, s.r);
    const LD dl = lenl(d);
    for (int k = 0; k < 3; ++k) a_s[k] += rows[l].mu * d[k] / (dl * dl * dl);
    pot_s += rows[l].mu / dl;
  }
  LD pot = 0;
  for (const auto& row : rows) pot += row.mu / lenl(sub(r, row.r));
  const auto sr = sub(s.r, r);  // r_j - r
  const LD rj = lenl(sr);
  const std::array<LD, 3> vl{LD(v[0]), LD(v[1]), LD(v[2])};
  const std::array<LD, 3> vj{LD(s.v[0]), LD(s.v[1]), LD(s.v[2])};
  const LD proj = -dotl(sr, vj) / rj;
  const LD bracket = (-4 * pot - pot_s + dotl(vl, vl) + 2 * dotl(vj, vj) - 4 * dotl(vl, vj) - 1.5L * proj * proj +
                      0.5L * dotl(sr, a_s)) / c2;
  std::array<LD, 3> w;
  for (int k = 0; k < 3; ++k) w[k] = 4 * vl[k] - 3 * vj[k];
  const LD second = s.mu / (c2 * rj * rj * rj) * -dotl(sr, w);
  std::array<LD, 3> out;
  for (int k = 0; k < 3; ++k) {
    out[k] = s.mu * sr[k] / (rj * rj * rj) * bracket + second * (vl[k] - vj[k]) + 3.5L / c2 * s.mu * a_s[k] / rj;
  }
  return out;
}

// The Sun, Jupiter, Saturn and the Earth with rough DE-like barycentric
// states (au, au/day) and GMs (au^3/day^2).
std::vector<RelativityRow> solar_system_rows() {
  return {
      {2.9591220828559093e-4, {-7.1e-3, -2.6e-3, 2.0e-4}, {5.4e-6, -6.9e-6, -8.0e-8}},
      {2.8253458420837780e-7, {3.99, 2.93, -0.10}, {-4.5e-3, 6.4e-3, 7.4e-5}},
      {8.4597151856806587e-8, {6.40, 6.57, -0.37}, {-4.3e-3, 3.9e-3, 1.0e-4}},
      {8.8876924467071033e-10, {-0.17, 0.97, 0.0}, {-0.0172, -0.0030, 0.0}},
  };
}

TEST(Relativity, MovingSunWithPlanetsMatchesTextbookSum) {
  const auto rows = solar_system_rows();
  struct Case {
    const char* name;
    V3 r, v;
  };
  const Case cases[] = {
      {"main belt", {2.1, -1.4, 0.3}, {0.007, 0.009, -0.001}},
      {"near Jupiter", {3.95, 2.90, -0.09}, {-0.006, 0.004, 0.001}},
      {"near-Sun comet", {0.05, 0.02, -0.01}, {-0.02, 0.11, 0.03}},
  };
  for (const Case& c : cases) {
    const V3 got = relativistic_acceleration<double>(c.r, c.v, rows.data(), rows.size());
    const auto want = eih_sun_term(c.r, c.v, rows);
    const double mag = std::sqrt(double(want[0] * want[0] + want[1] * want[1] + want[2] * want[2]));
    for (int k = 0; k < 3; ++k) {
      // Double rounding over sums whose terms partly cancel; 1e-12 of the
      // result leaves room for that and nothing for a wrong sign or factor
      // (the smallest term, Phi_S of the Earth, is ~1e-9 of the total).
      EXPECT_NEAR(got[k], double(want[k]), 1e-12 * mag) << c.name << " component " << k;
    }
  }
}

// The perihelion advance of a Mercury-like orbit over one revolution,
// integrated with the Sun's point mass plus this term, against
// 6 pi mu / (c^2 a (1 - e^2)) (about 43 arcseconds per century).
struct Rk4Orbit {
  bool relativity;

  std::array<double, 6> rate(const std::array<double, 6>& y) const {
    const V3 r{y[0], y[1], y[2]};
    const V3 v{y[3], y[4], y[5]};
    const double rn = norm(r);
    V3 a = scale(r, -kMu / (rn * rn * rn));
    if (relativity) {
      const RelativityRow sun{kMu, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
      const V3 g = relativistic_acceleration<double>(r, v, &sun, 1);
      for (int k = 0; k < 3; ++k) a[k] += g[k];
    }
    return {v[0], v[1], v[2], a[0], a[1], a[2]};
  }

  std::array<double, 6> step(const std::array<double, 6>& y, double h) const {
    auto axpy = [](const std::array<double, 6>& y0, const std::array<double, 6>& k, double s) {
      std::array<double, 6> out;
      for (int i = 0; i < 6; ++i) out[i] = y0[i] + s * k[i];
      return out;
    };
    const auto k1 = rate(y);
    const auto k2 = rate(axpy(y, k1, h / 2));
    const auto k3 = rate(axpy(y, k2, h / 2));
    const auto k4 = rate(axpy(y, k3, h));
    std::array<double, 6> out;
    for (int i = 0; i < 6; ++i) out[i] = y[i] + h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    return out;
  }

  // The polar angle of the next perihelion (r.v changing from - to +) after
  // the start at perihelion.
  double next_perihelion_angle(std::array<double, 6> y, double period, int steps) const {
    const double h = period / steps;
    auto rv = [](const std::array<double, 6>& s) { return s[0] * s[3] + s[1] * s[4] + s[2] * s[5]; };
    for (int i = 0; i < 2 * steps; ++i) {
      const auto next = step(y, h);
      if (i > steps / 2 && rv(y) < 0.0 && rv(next) >= 0.0) {
        double lo = 0.0, hi = h;
        for (int it = 0; it < 200 && hi - lo > 0.0; ++it) {
          const double mid = 0.5 * (lo + hi);
          if (mid == lo || mid == hi) break;
          (rv(step(y, mid)) < 0.0 ? lo : hi) = mid;
        }
        const auto p = step(y, 0.5 * (lo + hi));
        return std::atan2(p[1], p[0]);
      }
      y = next;
    }
    return kNaN;
  }
};

TEST(Relativity, PerihelionAdvancePerOrbit) {
  const double a = 0.387098;  // au
  const double e = 0.205630;
  const double q = a * (1 - e);
  const double vq = std::sqrt(kMu * (1 + e) / q);
  const std::array<double, 6> start{q, 0.0, 0.0, 0.0, vq, 0.0};
  const double period = 2 * kPi * std::sqrt(a * a * a / kMu);  // day
  const int steps = 20000;
  const double with = Rk4Orbit{true}.next_perihelion_angle(start, period, steps);
  const double without = Rk4Orbit{false}.next_perihelion_angle(start, period, steps);
  // The Newtonian run measures the integrator's own drift of the apsides,
  // which the difference removes.
  const double advance = with - without;
  const double want = 6 * kPi * kMu / (kC * kC * a * (1 - e * e));
  // 1e-3: the brief's accuracy; the 1/c^4 terms and the step error are far
  // below it, the Newtonian drift is ~1e-12 rad.
  EXPECT_NEAR(advance, want, 1e-3 * want);
  EXPECT_NEAR(std::fabs(without), 0.0, 1e-3 * want);
  const double arcsec_per_century = advance * (36525.0 / period) * (180.0 / kPi) * 3600.0;
  // Mercury's classic 43"/century; its real a and e give 42.98.
  EXPECT_NEAR(arcsec_per_century, 42.98, 0.05);
}

struct RelativityFn {
  std::vector<RelativityRow> rows = solar_system_rows();
  template <class T>
  std::vector<T> operator()(const std::array<T, 6>& x) const {
    const Vec3<T> r{x[0], x[1], x[2]};
    const Vec3<T> v{x[3], x[4], x[5]};
    return as_vector(relativistic_acceleration<T>(r, v, rows.data(), rows.size()));
  }
};

TEST(Relativity, JetPartialsMatchFiniteDifferences) {
  const Inputs<6> x{2.1, -1.4, 0.3, 0.007, 0.009, -0.001};
  const Inputs<6> h{1e-3, 1e-3, 1e-3, 1e-5, 1e-5, 1e-5};
  // The term is ~1e-12 au/day^2 and smooth; a fourth-order difference with
  // these steps is good to ~1e-9 of each partial; atol covers partials that
  // vanish.
  expect_gradient_matches<Jet1<6>, 6>(RelativityFn{}, x, h, 1e-7, 1e-20);
#if QUENNIC_ALL_JET_TYPES
  expect_gradient_matches<Jet1<9>, 6>(RelativityFn{}, x, h, 1e-7, 1e-20);
#endif
  expect_hessian_matches<6>(RelativityFn{}, x, h, 1e-6, 1e-18);
#if QUENNIC_ALL_JET_TYPES
  expect_third_matches<6>(RelativityFn{}, x, h, 1e-5, 1e-16);
#endif
}

// The first-order jet instance forms the value in double arithmetic and the
// partials through 3x3 Jacobians; the second-order instance runs every
// operation in jet arithmetic, whose value and gradient parts are the same
// operations as a first-order jet's. So the values must agree bit for bit and
// the gradients to a few roundings. The object's partials are seeded from a
// random matrix so that every Jacobian entry reaches every column, and a
// fast-moving Sun gives the terms in v_S weight.
TEST(Relativity, FirstOrderJetsMatchTheFullJetArithmetic) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> unit_dist(-1.0, 1.0);
  const std::vector<RelativityRow> planets = solar_system_rows();
  std::vector<RelativityRow> fast_sun = planets;
  fast_sun[0].v = {0.004, -0.007, 0.002};
  const std::vector<RelativityRow> sun_alone = {planets[0]};
  const std::vector<RelativityRow>* row_sets[] = {&planets, &fast_sun, &sun_alone};
  for (const auto* rows : row_sets) {
    for (int trial = 0; trial < 200; ++trial) {
      const double distance = std::pow(10.0, -1.5 + 2.5 * (0.5 + 0.5 * unit_dist(rng)));  // au, 0.03 to 10
      const V3 dir = unit({unit_dist(rng), unit_dist(rng), unit_dist(rng)});
      const V3 r0 = scale(dir, distance);
      const V3 v0 = scale(V3{unit_dist(rng), unit_dist(rng), unit_dist(rng)}, 0.03);
      Vec3<Jet1<6>> r1, v1;
      Vec3<Jet2<6>> r2, v2;
      for (int k = 0; k < 6; ++k) {
        Jet1<6> a1(k < 3 ? r0[k] : v0[k - 3]);
        Jet2<6> a2(a1.c[0]);
        for (int i = 0; i < 6; ++i) a2.c[1 + i] = a1.c[1 + i] = unit_dist(rng);
        (k < 3 ? r1[k] : v1[k - 3]) = a1;
        (k < 3 ? r2[k] : v2[k - 3]) = a2;
      }
      const auto got = relativistic_acceleration<Jet1<6>>(r1, v1, rows->data(), rows->size());
      const auto full = relativistic_acceleration<Jet2<6>>(r2, v2, rows->data(), rows->size());
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(got[k].value(), full[k].value()) << "trial " << trial << " component " << k;
        double largest = 0.0;
        for (int i = 0; i < 6; ++i) largest = std::max(largest, std::abs(gradient(full[k], i)));
        for (int i = 0; i < 6; ++i) {
          // The same derivative summed in another order: a few roundings of
          // the row's largest partial, which a partial that cancels towards
          // zero still carries.
          EXPECT_NEAR(gradient(got[k], i), gradient(full[k], i), 1e-14 * largest)
              << "trial " << trial << " d a" << k << " / d x" << i;
        }
      }
    }
  }
}

#if QUENNIC_ALL_JET_TYPES
// Second-order jets over more than six variables take the term in a
// six-variable jet of (r, v) and carry it over by the chain rule; the full
// jet arithmetic of the generic form is the other route. Seeds with random
// gradients and second derivatives make every chain-rule term count.
TEST(Relativity, WideSecondOrderJetsMatchTheFullJetArithmetic) {
  using J = Jet2<9>;
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> unit_dist(-1.0, 1.0);
  std::vector<RelativityRow> fast_sun = solar_system_rows();
  fast_sun[0].v = {0.004, -0.007, 0.002};
  const std::vector<RelativityRow> sun_alone = {solar_system_rows()[0]};
  const std::vector<RelativityRow>* row_sets[] = {&fast_sun, &sun_alone};
  for (const auto* rows : row_sets) {
    const RelativitySunField field = relativity_sun_field(rows->data(), rows->size());
    for (int trial = 0; trial < 50; ++trial) {
      const double distance = std::pow(10.0, -1.5 + 2.5 * (0.5 + 0.5 * unit_dist(rng)));  // au, 0.03 to 10
      const V3 r0 = scale(unit({unit_dist(rng), unit_dist(rng), unit_dist(rng)}), distance);
      const V3 v0 = scale(V3{unit_dist(rng), unit_dist(rng), unit_dist(rng)}, 0.03);
      Vec3<J> r, v;
      for (int k = 0; k < 6; ++k) {
        J a(k < 3 ? r0[k] : v0[k - 3]);
        for (int i = 1; i < J::size; ++i) a.c[i] = unit_dist(rng) * (i < J::hessian_offset ? 1.0 : 0.1);
        (k < 3 ? r[k] : v[k - 3]) = a;
      }
      const auto got = relativistic_acceleration<J>(r, v, rows->data(), rows->size());
      const auto full =
          force_terms_detail::relativistic_acceleration_generic<J>(r, v, rows->data(), rows->size(), field);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(got[k].value(), full[k].value()) << "trial " << trial << " component " << k;
        double largest = 0.0;
        for (int i = 1; i < J::size; ++i) largest = std::max(largest, std::abs(full[k].c[i]));
        for (int i = 1; i < J::size; ++i) {
          // The same derivatives summed in other orders: some tens of
          // roundings of the largest, which a cancelling entry still carries.
          EXPECT_NEAR(got[k].c[i], full[k].c[i], 1e-13 * largest)
              << "trial " << trial << " component " << k << " coefficient " << i;
        }
      }
    }
  }
}
#endif

// The one-direction second-order jet runs its inverse distances and point
// masses through written-out derivatives. Along a curve x(t) of the state
// with x' = e and x'' = g, any f has f' = grad f . e and
// f'' = e^T H e + grad f . g, so the full six-variable jet (identity-seeded,
// all jet arithmetic) gives the same numbers by another route.
TEST(Relativity, DirectionalJetsMatchTheSixVariableJetAlongTheCurve) {
  using D = Jet2<1>;
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit_dist(-1.0, 1.0);
  const std::vector<RelativityRow> planets = solar_system_rows();
  for (int trial = 0; trial < 200; ++trial) {
    const double distance = std::pow(10.0, -1.5 + 2.5 * (0.5 + 0.5 * unit_dist(rng)));  // au, 0.03 to 10
    const V3 r0 = scale(unit({unit_dist(rng), unit_dist(rng), unit_dist(rng)}), distance);
    const V3 v0 = scale(V3{unit_dist(rng), unit_dist(rng), unit_dist(rng)}, 0.03);
    std::array<double, 6> x{}, e{}, g{};
    for (int k = 0; k < 6; ++k) {
      x[k] = k < 3 ? r0[k] : v0[k - 3];
      e[k] = (k < 3 ? 1.0 : 0.01) * unit_dist(rng);
      g[k] = (k < 3 ? 0.01 : 1e-4) * unit_dist(rng);
    }
    Vec3<D> rd, vd;
    Vec3<Jet2<6>> rf, vf;
    for (int k = 0; k < 6; ++k) {
      D a(x[k]);
      a.c[1] = e[k];
      a.c[2] = g[k];
      (k < 3 ? rd[k] : vd[k - 3]) = a;
      (k < 3 ? rf[k] : vf[k - 3]) = Jet2<6>::variable(x[k], k);
    }
    const auto along = [&](const Jet2<6>& f) {
      double d1 = 0.0, d2 = 0.0;
      for (int i = 0; i < 6; ++i) {
        d1 += gradient(f, i) * e[i];
        d2 += gradient(f, i) * g[i];
        for (int j = 0; j < 6; ++j) d2 += hessian(f, i, j) * e[i] * e[j];
      }
      return std::array<double, 2>{d1, d2};
    };
    const auto check = [&](const Vec3<D>& got, const Vec3<Jet2<6>>& full, const char* what) {
      for (int k = 0; k < 3; ++k) {
        const auto want = along(full[k]);
        // Two summation orders of the same derivatives: roundings of the
        // largest term, which the chain's sums (30 products) carry.
        const double scale1 = std::abs(want[0]) + std::abs(got[k].c[1]) + 1e-300;
        const double scale2 = std::abs(want[1]) + std::abs(got[k].c[2]) + 1e-300;
        EXPECT_NEAR(got[k].c[0], full[k].value(), 1e-15 * std::abs(full[k].value())) << what << " trial " << trial;
        EXPECT_NEAR(got[k].c[1], want[0], 1e-12 * scale1) << what << " trial " << trial << " k " << k;
        EXPECT_NEAR(got[k].c[2], want[1], 1e-11 * scale2) << what << " trial " << trial << " k " << k;
      }
    };
    check(relativistic_acceleration<D>(rd, vd, planets.data(), planets.size()),
          relativistic_acceleration<Jet2<6>>(rf, vf, planets.data(), planets.size()), "relativity");
    check(point_mass_acceleration_jet(rd, 2.959e-4), point_mass_acceleration_jet(rf, 2.959e-4), "point mass");
  }
}

// --- delayed state ------------------------------------------------------------------

V3 pos(const CartesianCoordinates& c) { return {c.x, c.y, c.z}; }
V3 vel(const CartesianCoordinates& c) { return {c.vx, c.vy, c.vz}; }

struct DelayCase {
  const char* name;
  tbo::Conic conic;
  LD tau;     // days since periapsis of the current state
  double dt;  // the delay DT, days
};

const DelayCase kDelayCases[] = {
    {"main-belt ellipse, DT 30 d", {2.2L, 0.15L, 0.2L, 1.0L, 2.0L}, 100.0L, 30.0},
    {"ellipse, negative DT", {2.2L, 0.15L, 0.2L, 1.0L, 2.0L}, 100.0L, -45.5},
    {"comet e = 0.97 near perihelion", {0.55L, 0.97L, 1.1L, 0.3L, 4.0L}, 3.0L, 12.0},
    {"comet across perihelion", {0.55L, 0.97L, 1.1L, 0.3L, 4.0L}, 5.0L, 20.0},
    {"hyperbola", {1.3L, 1.8L, 2.5L, 5.0L, 0.7L}, -40.0L, 25.0},
    {"tiny DT", {1.0L, 0.4L, 0.05L, 0.0L, 0.0L}, 50.0L, 1e-6},
    {"DT spanning revolutions", {1.0L, 0.4L, 0.05L, 0.0L, 0.0L}, 50.0L, 1000.0},
};

TEST(DelayedState, MatchesConicReference) {
  for (const DelayCase& c : kDelayCases) {
    const auto now = tbo::state_at(c.conic, c.tau, kMu);
    const auto then = tbo::state_at(c.conic, c.tau - static_cast<LD>(c.dt), kMu);
    const auto got = delayed_state_for_dt<double>(pos(now), vel(now), -c.dt, kMu);
    ASSERT_TRUE(got.ok()) << c.name;
    // The reference is exact to long double; a few hundred roundings of the
    // anomaly and the Lagrange sums, amplified by |f| and |g| |v| / |r| over
    // several revolutions, stay within 1e-11 of |p|.
    EXPECT_LT(dist(*got, pos(then)), 1e-11 * norm(pos(then))) << c.name;

    // And the engine's own two-body propagation agrees to rounding.
    const auto prop = propagate_two_body(now, -c.dt, kMu);
    ASSERT_TRUE(prop.ok()) << c.name;
    EXPECT_LT(dist(*got, pos(*prop)), 1e-13 * norm(pos(then))) << c.name;
  }
}

TEST(DelayedState, ZeroDelayReturnsThePosition) {
  const V3 q{1.1, -0.4, 0.2};
  const V3 u{0.004, 0.015, -0.001};
  const auto got = delayed_state_for_dt<double>(q, u, 0.0, kMu);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, q);
}

TEST(DelayedState, FailuresCarryIterationsAndResidual) {
  const V3 q{1.1, -0.4, 0.2};
  const V3 u{0.004, 0.015, -0.001};
  // A NaN delay defeats the solver; its count and residual are passed on.
  const auto direct = solve_universal_kepler(norm(q), norm(u), dot(q, u), kNaN, kMu);
  ASSERT_FALSE(direct.ok());
  const auto got = delayed_state_for_dt<double>(q, u, kNaN, kMu);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().iterations, direct.error().iterations());
  EXPECT_TRUE(std::isnan(got.error().residual));

  // A hyperbola driven so far that the Lagrange coefficients overflow: the
  // solve succeeds but the invariant check refuses the non-finite position.
  const V3 fast{0.0, 3.0, 0.0};
  const auto far = delayed_state_for_dt<double>({1.0, 0.0, 0.0}, fast, -1e300, kMu);
  ASSERT_FALSE(far.ok());
#if QUENNIC_ALL_JET_TYPES
  const auto jet = delayed_state_for_dt<Jet1<7>>({Jet1<7>(1.0), Jet1<7>(0.0), Jet1<7>(0.0)},
                                                 {Jet1<7>(0.0), Jet1<7>(3.0), Jet1<7>(0.0)},
                                                 Jet1<7>::variable(-1e300, 6), kMu);
  ASSERT_FALSE(jet.ok());
  EXPECT_EQ(jet.error().iterations, far.error().iterations);
#endif
}

struct DelayFn {
  template <class T>
  std::vector<T> operator()(const std::array<T, 7>& x) const {
    const auto p = delayed_state_for_dt<T>({x[0], x[1], x[2]}, {x[3], x[4], x[5]}, -x[6], kMu);
    if (!p.ok()) return {T(kNaN), T(kNaN), T(kNaN)};
    return as_vector(*p);
  }
};
struct DelayFn6 {  // the state only, for the higher-order jets of 6 variables
  double dt;
  template <class T>
  std::vector<T> operator()(const std::array<T, 6>& x) const {
    const auto p = delayed_state_for_dt<T>({x[0], x[1], x[2]}, {x[3], x[4], x[5]}, T(-dt), kMu);
    if (!p.ok()) return {T(kNaN), T(kNaN), T(kNaN)};
    return as_vector(*p);
  }
};

TEST(DelayedState, JetPartialsMatchFiniteDifferences) {
#if QUENNIC_ALL_JET_TYPES
  for (const DelayCase& c : kDelayCases) {
    SCOPED_TRACE(c.name);
    const auto now = tbo::state_at(c.conic, c.tau, kMu);
    const Inputs<7> x{now.x, now.y, now.z, now.vx, now.vy, now.vz, c.dt};
    const double hv = 1e-4 * norm(vel(now));
    const Inputs<7> h{1e-4, 1e-4, 1e-4, hv, hv, hv, std::max(1e-3, 1e-4 * std::fabs(c.dt))};
    // Differences of a solution that is itself iterated: the solver's 1e-14
    // convergence over the step leaves ~1e-10 of noise, so 1e-7 relative
    // with a 1e-9 floor (the partials are 1e-6 to 1e3).
    expect_gradient_matches<Jet1<7>, 7>(DelayFn{}, x, h, 1e-7, 1e-9);
    expect_gradient_matches<Jet1<17>, 7>(DelayFn{}, x, h, 1e-7, 1e-9);
  }
#endif
  const auto now = tbo::state_at(kDelayCases[0].conic, kDelayCases[0].tau, kMu);
  const Inputs<6> x{now.x, now.y, now.z, now.vx, now.vy, now.vz};
  const Inputs<6> h{1e-3, 1e-3, 1e-3, 1e-5, 1e-5, 1e-5};
  // Second and third derivatives by differences of the jets one order down
  // (observed agreement ~1e-9): each order loses a digit more. A single
  // Newton step from a constant anomaly is off by O(1) here.
  expect_hessian_matches<6>(DelayFn6{kDelayCases[0].dt}, x, h, 1e-7, 1e-8);
#if QUENNIC_ALL_JET_TYPES
  expect_third_matches<6>(DelayFn6{kDelayCases[0].dt}, x, h, 1e-6, 1e-7);
#endif
}

#if QUENNIC_ALL_JET_TYPES
TEST(DelayedState, DistancePartialInDtIsMinusTheRadialVelocityThen) {
  // d|p(t - DT)|/dDT = -(p . p')/|p| at t - DT: an independent closed form.
  for (const DelayCase& c : kDelayCases) {
    const auto now = tbo::state_at(c.conic, c.tau, kMu);
    const auto then = tbo::state_at(c.conic, c.tau - static_cast<LD>(c.dt), kMu);
    using J = Jet1<7>;
    const auto rho = nongrav_distance<J>({J(now.x), J(now.y), J(now.z)}, {J(now.vx), J(now.vy), J(now.vz)}, c.dt,
                                         std::size_t{6}, kMu);
    ASSERT_TRUE(rho.ok()) << c.name;
    const double want = -dot(pos(then), vel(then)) / norm(pos(then));
    // The conic's radial velocity to long double; the jet's partial to a few
    // roundings of the Lagrange coefficients.
    EXPECT_NEAR(gradient(*rho, 6), want, 1e-10 * norm(vel(then))) << c.name;
  }
}
#endif

// --- non-gravitational term ---------------------------------------------------------

NonGravParams comet_params(double k = 4.6142) {
  NonGravParams p;
  p.a1 = 1.2e-8;
  p.a2 = -3.4e-9;
  p.a3 = 5.0e-10;
  p.k = k;
  return p;
}

// g by hand: alpha (rho/r0)^-m (1 + (rho/r0)^n)^-k.
double g_hand(const NonGravParams& p, double rho) {
  return p.alpha * std::pow(rho / p.r0, -p.m) * std::pow(1.0 + std::pow(rho / p.r0, p.n), -p.k);
}

TEST(NonGrav, ComponentsAlongRadialTransverseNormal) {
  struct Case {
    const char* name;
    V3 r, v;
    double rho;
    NonGravParams p;
  };
  NonGravParams asteroid;
  asteroid.a1 = 0.0;
  asteroid.a2 = -2.9e-14;
  asteroid.a3 = 0.0;
  asteroid.alpha = 1.0;
  asteroid.r0 = 1.0;
  asteroid.m = 2.0;
  asteroid.n = 0.0;
  asteroid.k = 0.0;
  const Case cases[] = {
      {"comet, current distance", {0.9, 0.8, -0.1}, {-0.01, 0.012, 0.002}, norm({0.9, 0.8, -0.1}), comet_params()},
      {"comet, delayed distance", {0.9, 0.8, -0.1}, {-0.01, 0.012, 0.002}, 1.3, comet_params()},
      {"comet far out", {4.0, -2.0, 1.0}, {0.001, 0.006, 0.0}, 4.6, comet_params()},
      {"Yarkovsky-style 1/r^2", {1.1, 0.2, 0.05}, {-0.002, 0.016, 0.0}, 1.12, asteroid},
  };
  for (const Case& c : cases) {
    const V3 a = nongrav_acceleration<double>(c.r, c.v, {c.p.a1, c.p.a2, c.p.a3}, c.p, c.rho);
    // The frame built independently: R along r, N along r x v, T completing it.
    const V3 rhat = unit(c.r);
    const V3 nhat = unit(cross(c.r, c.v));
    const V3 that = cross(nhat, rhat);
    const double g = c.p.k == 0.0 ? c.p.alpha * std::pow(c.rho / c.p.r0, -c.p.m) : g_hand(c.p, c.rho);
    const double mag = g * std::sqrt(c.p.a1 * c.p.a1 + c.p.a2 * c.p.a2 + c.p.a3 * c.p.a3);
    // A few roundings of g and of the unit vectors.
    EXPECT_NEAR(dot(a, rhat), g * c.p.a1, 1e-14 * mag) << c.name;
    EXPECT_NEAR(dot(a, that), g * c.p.a2, 1e-14 * mag) << c.name;
    EXPECT_NEAR(dot(a, nhat), g * c.p.a3, 1e-14 * mag) << c.name;
  }
}

TEST(NonGrav, ZeroKDropsTheSecondFactor) {
  // With k = 0 the factor (1 + x^n)^-k is not formed at all, so g is
  // alpha x^-m even where x^n overflows; raising it to the power -0 instead
  // would leave the value alone but give the jets 0 * inf = NaN partials.
  NonGravParams p = comet_params(0.0);
  p.n = 400.0;  // (rho/r0)^n overflows for rho = 10 r0
  const double rho = 28.08;
  const V3 r{rho, 0.0, 0.0};
  const V3 v{0.0, 0.003, 0.0};
  const double g = p.alpha * std::pow(rho / p.r0, -p.m);
  const V3 a = nongrav_acceleration<double>(r, v, {1.0, 0.0, 0.0}, p, rho);
  EXPECT_EQ(a, (V3{g, 0.0, 0.0}));

  using J = Jet1<6>;
  const auto aj = nongrav_acceleration<J>({J(r[0]), J(r[1]), J(r[2])}, {J(v[0]), J(v[1]), J(v[2])},
                                          {J(1.0), J(0.0), J(0.0)}, p, J::variable(rho, 0));
  EXPECT_EQ(quennic::value(aj[0]), g);
  // dg/drho = -m g / rho; one rounding of the power's derivative.
  EXPECT_NEAR(gradient(aj[0], 0), -p.m * g / rho, 4 * kEps * p.m * g / rho);
}

TEST(NonGrav, VanishingFrameGivesZero) {
  const NonGravParams p = comet_params();
  struct Case {
    const char* name;
    V3 r, v;
  };
  const Case cases[] = {
      {"at the Sun", {0.0, 0.0, 0.0}, {0.01, 0.0, 0.0}},
      {"radial motion", {1.0, 2.0, 0.5}, {0.002, 0.004, 0.001}},
      {"at rest", {1.0, 2.0, 0.5}, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const V3 a = nongrav_acceleration<double>(c.r, c.v, {p.a1, p.a2, p.a3}, p, 1.0);
    EXPECT_EQ(a, (V3{0.0, 0.0, 0.0})) << c.name;
  }
}

// The first-order jet instance forms the value in double arithmetic and the
// partials from closed-form derivatives of the frame; the generic form runs
// every operation in jet arithmetic, whose value parts are the same double
// operations. So the values must agree bit for bit and the partials to a few
// roundings. The partials of r, v, rho and the coefficients are seeded from
// random numbers so that every term of the chain rule reaches every column;
// the states run from near-circular to e = 0.999 and to motion within a
// microradian of radial, where the frame's derivatives grow as r v / h.
TEST(NonGrav, FirstOrderJetsMatchTheFullJetArithmetic) {
  using J = Jet1<6>;
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> unit_dist(-1.0, 1.0);
  struct Geometry {
    const char* name;
    V3 r, v;
  };
  std::vector<Geometry> geometries;
  const tbo::Conic conics[] = {{0.9L, 0.1L, 0.4L, 1.2L, 2.0L}, {0.55L, 0.97L, 1.1L, 0.3L, 4.0L},
                               {0.2L, 0.999L, 2.6L, 5.1L, 0.7L}};
  for (const tbo::Conic& k : conics) {
    for (const LD tau : {0.0L, 3.0L, 40.0L, 400.0L}) {
      const auto s = tbo::state_at(k, tau, kMu);
      geometries.push_back({"conic", pos(s), vel(s)});
    }
  }
  for (const double tilt : {1e-3, 1e-6}) {
    const V3 r{1.3, -0.4, 0.2};
    const V3 side = unit(cross(r, {0.0, 0.0, 1.0}));
    const V3 along = unit(r);
    geometries.push_back({"near radial",
                          r,
                          {0.02 * (along[0] + tilt * side[0]), 0.02 * (along[1] + tilt * side[1]),
                           0.02 * (along[2] + tilt * side[2])}});
  }
  NonGravParams asteroid;
  asteroid.a1 = 0.0;
  asteroid.a2 = -2.9e-14;
  asteroid.a3 = 0.0;
  asteroid.alpha = 1.0;
  asteroid.r0 = 1.0;
  asteroid.m = 2.0;
  asteroid.n = 0.0;
  asteroid.k = 0.0;
  const NonGravParams shapes[] = {asteroid, comet_params(), comet_params(0.0)};
  const auto seeded = [&](double value) {
    J x(value);
    for (int i = 0; i < 6; ++i) x.c[1 + i] = unit_dist(rng);
    return x;
  };
  for (const Geometry& geo : geometries) {
    const double amplification = norm(geo.r) * norm(geo.v) / norm(cross(geo.r, geo.v));
    for (const NonGravParams& p : shapes) {
      for (int variant = 0; variant < 4; ++variant) {
        Vec3<J> r, v;
        for (int k = 0; k < 3; ++k) {
          r[k] = seeded(geo.r[k]);
          v[k] = seeded(geo.v[k]);
        }
        // Constant coefficients (the common case), or solved for; the
        // distance now (its partials through r) or with partials of its own.
        const bool solved = (variant & 1) != 0;
        Vec3<J> coefficients{J(p.a1), J(p.a2), J(p.a3)};
        if (solved) coefficients = {seeded(p.a1), seeded(p.a2), seeded(p.a3)};
        const J rho = (variant & 2) != 0 ? seeded(1.1 * norm(geo.r)) : quennic::sqrt(jet_vec3_norm_squared(r));
        const auto got = nongrav_acceleration<J>(r, v, coefficients, p, rho);
        const auto full = force_terms_detail::nongrav_acceleration_generic<J>(r, v, coefficients, p, rho);
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(got[k].value(), full[k].value()) << geo.name << " component " << k;
          double largest = 0.0;
          for (int i = 0; i < 6; ++i) largest = std::max(largest, std::abs(gradient(full[k], i)));
          for (int i = 0; i < 6; ++i) {
            // The same derivative in another association: h = |r x v|
            // carries an absolute rounding ~eps r v, so both forms' frame
            // derivatives carry ~eps r v / h relative; 32 such roundings of
            // the component's largest partial (measured: under 8 for the
            // conics, ~0.02 of the bound at 1e-6 rad).
            EXPECT_NEAR(gradient(got[k], i), gradient(full[k], i), 32.0 * kEps * amplification * largest)
                << geo.name << " variant " << variant << " d a" << k << " / d x" << i;
          }
        }
      }
    }
  }
}

std::string dt_warning_text(const std::string& dt, const std::string& iterations, const std::string& residual) {
  return "kepler-dt-backprop-nonconvergence[dt_days=" + dt + ";iterations=" + iterations + ";residual=" + residual +
         "]: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = " + dt + " d; " +
         iterations + " iterations, residual " + residual +
         ") — cannot silently fall back to unshifted g(r) mid-fit";
}

TEST(NonGrav, DtWarningText) {
  EXPECT_EQ(format_kepler_dt_warning(12.5, 3.25e-7, 17), dt_warning_text("12.5", "17", "0.000000325"));
  EXPECT_EQ(format_kepler_dt_warning(30.0, kNaN, 258), dt_warning_text("30", "258", "NaN"));
}

TEST(NonGrav, DistanceFollowsTheDtRules) {
  const auto now = tbo::state_at({0.55L, 0.97L, 1.1L, 0.3L, 4.0L}, 3.0L, kMu);
  const V3 r = pos(now);
  const V3 v = vel(now);
  const double current = norm(r);
  const double delayed = norm(pos(tbo::state_at({0.55L, 0.97L, 1.1L, 0.3L, 4.0L}, 3.0L - 10.0L, kMu)));
  const auto nan_solve = solve_universal_kepler(norm(r), norm(v), dot(r, v), kNaN, kMu);
  ASSERT_FALSE(nan_solve.ok());
  const std::string nan_iterations = std::to_string(nan_solve.error().iterations());
  struct Case {
    const char* name;
    std::optional<double> dt;
    std::optional<std::size_t> column;
    std::optional<double> want;  // absent: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"DT absent", std::nullopt, std::nullopt, current, ""},
      {"DT absent, column given", std::nullopt, std::size_t{6}, current, ""},
      {"DT zero, not solved", 0.0, std::nullopt, current, ""},
      {"DT zero, solved", 0.0, std::size_t{6}, current, ""},
      {"DT 10, not solved", 10.0, std::nullopt, delayed, ""},
      {"DT 10, solved", 10.0, std::size_t{6}, delayed, ""},
      {"DT NaN, not solved: silent fallback", kNaN, std::nullopt, current, ""},
      {"DT NaN, solved: error", kNaN, std::size_t{6}, std::nullopt,
       dt_warning_text("NaN", nan_iterations, "NaN")},
  };
  for (const Case& c : cases) {
    const auto d = nongrav_distance<double>(r, v, c.dt, c.column, kMu);
#if QUENNIC_ALL_JET_TYPES
    using J = Jet1<7>;
    const auto j = nongrav_distance<J>({J(r[0]), J(r[1]), J(r[2])}, {J(v[0]), J(v[1]), J(v[2])}, c.dt, c.column,
                                       kMu);
#endif
    if (c.want) {
      ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
#if QUENNIC_ALL_JET_TYPES
      ASSERT_TRUE(j.ok()) << c.name;
#endif
      // The conic reference is exact to long double; 1e-12 covers the solve.
      EXPECT_NEAR(*d, *c.want, 1e-12 * *c.want) << c.name;
#if QUENNIC_ALL_JET_TYPES
      EXPECT_EQ(quennic::value(*j), *d) << c.name;
#endif
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error(), c.error) << c.name;
#if QUENNIC_ALL_JET_TYPES
      ASSERT_FALSE(j.ok()) << c.name;
      EXPECT_EQ(j.error(), c.error) << c.name;
#endif
    }
  }

#if QUENNIC_ALL_JET_TYPES
  // DT = 0 solved for goes through the back-propagation: the distance keeps
  // its value but gains the partial -dr/dt = -(r.v)/|r|; unsolved it has none.
  using J = Jet1<7>;
  const Vec3<J> rj{J(r[0]), J(r[1]), J(r[2])};
  const Vec3<J> vj{J(v[0]), J(v[1]), J(v[2])};
  const auto solved0 = nongrav_distance<J>(rj, vj, 0.0, std::size_t{6}, kMu);
  const auto unsolved0 = nongrav_distance<J>(rj, vj, 0.0, std::nullopt, kMu);
  ASSERT_TRUE(solved0.ok());
  ASSERT_TRUE(unsolved0.ok());
  // Rounding of the one Newton step and the Lagrange coefficients.
  EXPECT_NEAR(gradient(*solved0, 6), -dot(r, v) / current, 1e-12 * norm(v));
  EXPECT_EQ(gradient(*unsolved0, 6), 0.0);
#endif
}

TEST(NonGrav, FailedBackPropagationWithFiniteDt) {
  // A hyperbola and a delay so long that the Lagrange coefficients overflow.
  const V3 r{1.0, 0.0, 0.0};
  const V3 v{0.0, 3.0, 0.0};
  const double dt = 1e300;
  const auto failure = delayed_state_for_dt<double>(r, v, -dt, kMu);
  ASSERT_FALSE(failure.ok());
  const std::string want = dt_warning_text(text::number(dt), std::to_string(failure.error().iterations),
                                           text::number(failure.error().residual));

  NonGravParams p = comet_params();
  p.dt = dt;
  const auto solved = nongrav_term<double>(r, v, {p.a1, p.a2, p.a3}, p, std::size_t{6}, kMu);
  ASSERT_FALSE(solved.ok());
  EXPECT_EQ(solved.error(), want);
  const auto silent = nongrav_term<double>(r, v, {p.a1, p.a2, p.a3}, p, std::nullopt, kMu);
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(*silent, nongrav_acceleration<double>(r, v, {p.a1, p.a2, p.a3}, p, norm(r)));
}

// State (6), A1..A3 (3) and DT (1) as jet variables.
struct NonGravFn {
  template <class T>
  std::vector<T> operator()(const std::array<T, 10>& x) const {
    NonGravParams p = comet_params();
    p.dt = quennic::value(x[9]);
    std::optional<std::size_t> column;
    if constexpr (quennic::is_jet_v<T>) column = 9;
    // The delay is seeded by the term itself; for the double instance the
    // difference in DT goes through p.dt.
    const auto a = nongrav_term<T>({x[0], x[1], x[2]}, {x[3], x[4], x[5]}, {x[6], x[7], x[8]}, p, column, kMu);
    if (!a.ok()) return {T(kNaN), T(kNaN), T(kNaN)};
    return as_vector(*a);
  }
};

#if QUENNIC_ALL_JET_TYPES
TEST(NonGrav, JetPartialsMatchFiniteDifferences) {
  const auto now = tbo::state_at({0.55L, 0.97L, 1.1L, 0.3L, 4.0L}, 8.0L, kMu);
  const Inputs<10> x{now.x, now.y, now.z, now.vx, now.vy, now.vz, 1.2e-8, -3.4e-9, 5.0e-10, 14.0};
  const double hv = 1e-4 * norm(vel(now));
  const Inputs<10> h{1e-4, 1e-4, 1e-4, hv, hv, hv, 1e-10, 1e-10, 1e-10, 1e-2};
  // Differences through the iterated back-propagation: 1e-6 relative; the
  // floor is far below the ~1e-8 au/day^2 scale of the term.
  expect_gradient_matches<Jet1<10>, 10>(NonGravFn{}, x, h, 1e-6, 1e-16);
  expect_gradient_matches<Jet1<13>, 10>(NonGravFn{}, x, h, 1e-6, 1e-16);
}
#endif

// Position, two velocity components and DT (column 5), for the second- and
// third-order jets of six variables.
struct NonGravFn6 {
  double vz;
  template <class T>
  std::vector<T> operator()(const std::array<T, 6>& x) const {
    NonGravParams p = comet_params();
    p.dt = quennic::value(x[5]);
    std::optional<std::size_t> column;
    if constexpr (quennic::is_jet_v<T>) column = 5;
    const auto a = nongrav_term<T>({x[0], x[1], x[2]}, {x[3], x[4], T(vz)}, {T(p.a1), T(p.a2), T(p.a3)}, p, column,
                                   kMu);
    if (!a.ok()) return {T(kNaN), T(kNaN), T(kNaN)};
    return as_vector(*a);
  }
};

TEST(NonGrav, HigherOrderPartialsThroughTheDelay) {
  const auto now = tbo::state_at({0.55L, 0.97L, 1.1L, 0.3L, 4.0L}, 8.0L, kMu);
  const Inputs<6> x{now.x, now.y, now.z, now.vx, now.vy, 14.0};
  const double hv = 1e-4 * norm(vel(now));
  const Inputs<6> h{1e-4, 1e-4, 1e-4, hv, hv, 1e-2};
  // Each order is checked by differences of the one below: 1e-5 and 1e-4
  // relative, floors ~1e-6 of the largest partial of that order.
  expect_hessian_matches<6>(NonGravFn6{now.vz}, x, h, 1e-5, 1e-12);
#if QUENNIC_ALL_JET_TYPES
  expect_third_matches<6>(NonGravFn6{now.vz}, x, h, 1e-4, 1e-9);
#endif
}

#if QUENNIC_ALL_JET_TYPES
TEST(NonGrav, DirectionSeedingOnlyInTheOneVariableSecondOrderJet) {
  const NonGravParams p = comet_params();
  const V3 d{0.3, -0.5, 2.0};
  const V3 r{0.9, 0.8, -0.1};
  const V3 v{-0.01, 0.012, 0.002};
  const double rho = norm(r);
  using J = Jet2<1>;
  const auto coeffs = seed_marsden_direction<J>(p, d);
  const auto a = nongrav_acceleration<J>({J(r[0]), J(r[1]), J(r[2])}, {J(v[0]), J(v[1]), J(v[2])}, coeffs, p,
                                         J(rho));
  // da/deps = g (d1 R + d2 T + d3 N), exactly the term with A replaced by d;
  // the term is linear in A so the second derivative is zero.
  const V3 along = nongrav_acceleration<double>(r, v, d, p, rho);
  const V3 base = nongrav_acceleration<double>(r, v, {p.a1, p.a2, p.a3}, p, rho);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(quennic::value(a[k]), base[k], 4 * kEps * norm(base));  // jet division via the reciprocal
    // The same products in a different association.
    EXPECT_NEAR(gradient(a[k], 0), along[k], 4 * kEps * norm(along));
    EXPECT_EQ(hessian(a[k], 0, 0), 0.0);
  }
  // Every other type: constants.
  const auto c6 = seed_marsden_direction<Jet2<6>>(p, d);
  const auto c17 = seed_marsden_direction<Jet1<17>>(p, d);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gradient(c6[k], i), 0.0);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(gradient(c17[k], i), 0.0);
  }
  EXPECT_EQ(quennic::value(c6[1]), p.a2);
  EXPECT_EQ(seed_marsden_direction<double>(p, d), (V3{p.a1, p.a2, p.a3}));
}
#endif

// --- solar radiation pressure -------------------------------------------------------

TEST(Srp, RadialInverseSquare) {
  struct Case {
    const char* name;
    V3 d;
    double cr, amrat;
  };
  const Case cases[] = {
      {"1 au, unit values", {1.0, 0.0, 0.0}, 1.0, 1.0},
      {"typical small body", {1.3, -0.8, 0.2}, 1.3, 0.01},
      {"spacecraft at 0.3 au", {-0.1, 0.25, 0.13}, 1.8, 0.02},
  };
  for (const Case& c : cases) {
    const V3 a = srp_acceleration<double>(c.d, c.cr, c.amrat);
    const double rho = norm(c.d);
    // |a| = Cr P0 AMRAT / rho^2, with P0 from 4.56e-6 N/m^2 converted.
    const double want = c.cr * 4.56e-6 * 86400.0 * 86400.0 / 149597870700.0 * c.amrat / (rho * rho);
    EXPECT_NEAR(norm(a), want, 1e-14 * want) << c.name;  // a handful of roundings
    EXPECT_NEAR(dot(unit(a), unit(c.d)), 1.0, 4 * kEps) << c.name;  // radially outwards
  }
  EXPECT_EQ(srp_acceleration<double>({0.0, 0.0, 0.0}, 1.0, 1.0), (V3{0.0, 0.0, 0.0}));
  EXPECT_EQ(srp_acceleration<double>({1e-31, 0.0, 0.0}, 1.0, 1.0), (V3{0.0, 0.0, 0.0}));
}

struct SrpFn {
  template <class T>
  std::vector<T> operator()(const std::array<T, 7>& x) const {
    return as_vector(srp_acceleration<T>({x[0], x[1], x[2]}, 1.3, x[6]));
  }
};

#if QUENNIC_ALL_JET_TYPES
TEST(Srp, JetPartialsMatchFiniteDifferences) {
  const Inputs<7> x{1.3, -0.8, 0.2, 0.0, 0.0, 0.0, 0.01};
  const Inputs<7> h{1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-4};
  // Smooth rational function: the fourth-order difference is good to ~1e-11.
  expect_gradient_matches<Jet1<7>, 7>(SrpFn{}, x, h, 1e-8, 1e-22);
  // AMRAT seeded by its helper carries exactly a / AMRAT.
  using J = Jet1<9>;
  const auto a = srp_acceleration<J>({J(1.3), J(-0.8), J(0.2)}, 1.3, seed_amrat<J>(0.01, std::size_t{8}));
  const V3 a0 = srp_acceleration<double>({1.3, -0.8, 0.2}, 1.3, 0.01);
  // Linear in AMRAT: the partial is the same product without it, to rounding.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(gradient(a[k], 8), a0[k] / 0.01, 4 * kEps * std::fabs(a0[k] / 0.01));
}
#endif

// --- thrust -------------------------------------------------------------------------

ThrustArc make_arc(SteeringLaw law, double start, double end, double thrust_n, double mass_kg, double k,
                   std::optional<double> isp = std::nullopt) {
  ThrustArc a;
  a.steering_law = law;
  a.start_mjd_tdb = start;
  a.end_mjd_tdb = end;
  a.thrust_n = thrust_n;
  a.mass_kg = mass_kg;
  a.sharpness = k;
  a.isp_s = isp;
  return a;
}

const V3 kR{1.1, 0.3, -0.05};       // au
const V3 kV{-0.004, 0.016, 0.001};  // au/day

V3 thrust(const ThrustParams& p, double t, const V3& r = kR, const V3& v = kV,
          std::span<const ThrustReference> refs = {}) {
  return thrust_acceleration<double>(p, t, r, v, refs, {});
}

TEST(Thrust, OneNewtonOnOneTonneAlongTheVelocity) {
  ThrustParams p;
  p.arcs = {make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60010.0, 1.0, 1000.0, 10.0)};
  const V3 a = thrust(p, 60005.0);
  // Deep inside the window sigma is exactly 1 (tanh(50) rounds to 1).
  const double want = 0.049900175484249056 * 1e-3;
  EXPECT_NEAR(norm(a), want, 2 * kEps * want);  // 1/1000 then times the factor: two roundings
  EXPECT_NEAR(dot(unit(a), unit(kV)), 1.0, 4 * kEps);  // cosine of two unit vectors: rounding only
}

TEST(Thrust, WindowAndMass) {
  const double t0 = 60000.0, t1 = 60010.0;
  const double k = 2.0;
  const double isp = 3000.0;
  const double thrust_n = 0.5;
  const double mass = 1000.0;
  const double flow = thrust_n / (isp * 9.80665) * 86400.0;  // kg/day
  auto window = [&](double t) { return 0.5 * (std::tanh(k * (t - t0)) - std::tanh(k * (t - t1))); };
  struct Case {
    const char* name;
    double t;
    std::optional<double> isp;
    double want;  // |a|, au/day^2
  };
  const double c = 0.049900175484249056;
  const Case cases[] = {
      {"constant mass, mid window", 60005.0, std::nullopt, window(60005.0) * thrust_n / mass * c},
      {"constant mass, on the rising edge", 60000.2, std::nullopt, window(60000.2) * thrust_n / mass * c},
      {"depleting, 3 days in", 60003.0, isp, window(60003.0) * thrust_n / (mass - flow * 3.0) * c},
      {"depleting, before the start: full mass", 59999.0, isp, window(59999.0) * thrust_n / mass * c},
      {"depleting, after the end: end-of-burn mass", 60012.0, isp,
       window(60012.0) * thrust_n / (mass - flow * 10.0) * c},
      {"far before the window: exactly nothing", 59980.0, std::nullopt, 0.0},
      {"far after the window: exactly nothing", 60030.0, isp, 0.0},
  };
  for (const Case& cs : cases) {
    ThrustParams p;
    p.arcs = {make_arc(SteeringLaw::velocity_tangent(), t0, t1, thrust_n, mass, k, cs.isp)};
    const V3 a = thrust(p, cs.t);
    if (cs.want == 0.0) {
      EXPECT_EQ(a, (V3{0.0, 0.0, 0.0})) << cs.name;
    } else {
      EXPECT_NEAR(norm(a), cs.want, 8 * kEps * cs.want) << cs.name;  // a few roundings of the same product
    }
  }
}

TEST(Thrust, BurntOutOrMasslessArcsAddNothing) {
  struct Case {
    const char* name;
    double mass_kg;
    std::optional<double> isp;
    double t;
  };
  // 100 N at isp 1 s burns 10.2 kg/s: 100 kg last under 10 s.
  const Case cases[] = {
      {"burnt out mid window", 100.0, 1.0, 60005.0},
      {"burnt out after the end", 100.0, 1.0, 60010.5},
      {"zero mass", 0.0, std::nullopt, 60005.0},
      {"negative mass", -5.0, std::nullopt, 60005.0},
      {"NaN mass", kNaN, std::nullopt, 60005.0},
      {"zero isp once burning", 100.0, 0.0, 60005.0},
  };
  for (const Case& c : cases) {
    ThrustParams p;
    p.arcs = {make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60010.0, 100.0, c.mass_kg, 3.0, c.isp)};
    EXPECT_EQ(thrust(p, c.t), (V3{0.0, 0.0, 0.0})) << c.name;
  }
  // A zero isp before the start has burnt nothing yet: the full mass, not NaN.
  ThrustParams p;
  p.arcs = {make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60010.0, 1.0, 1000.0, 3.0, 0.0)};
  const V3 a = thrust(p, 59999.5);
  const double sigma = p.arcs[0].window(59999.5);
  EXPECT_NEAR(norm(a), sigma * 1e-3 * 0.049900175484249056, 8 * kEps * sigma * 1e-4);  // a few roundings
}

TEST(Thrust, SteeringLaws) {
  const double alpha = 0.4, beta = -0.3;
  const V3 rhat = unit(kR);
  const V3 nhat = unit(cross(kR, kV));
  const V3 that = cross(nhat, rhat);
  const V3 rtn_dir{std::cos(alpha) * std::cos(beta) * rhat[0] + std::sin(alpha) * std::cos(beta) * that[0] +
                       std::sin(beta) * nhat[0],
                   std::cos(alpha) * std::cos(beta) * rhat[1] + std::sin(alpha) * std::cos(beta) * that[1] +
                       std::sin(beta) * nhat[1],
                   std::cos(alpha) * std::cos(beta) * rhat[2] + std::sin(alpha) * std::cos(beta) * that[2] +
                       std::sin(beta) * nhat[2]};
  SteeringLaw other = SteeringLaw::inertial_fixed({0.0, 3.0, 4.0});
  other.kind = static_cast<SteeringLaw::Kind>(7);  // an unknown tag steers as InertialFixed
  struct Case {
    const char* name;
    SteeringLaw law;
    V3 r, v;
    V3 dir;  // expected unit direction; zero: no force
  };
  const Case cases[] = {
      {"RTN", SteeringLaw::constant_rtn(alpha, beta), kR, kV, rtn_dir},
      {"RTN pure radial", SteeringLaw::constant_rtn(0.0, 0.0), kR, kV, rhat},
      {"RTN pure normal", SteeringLaw::constant_rtn(0.0, kPi / 2), kR, kV, nhat},
      {"RTN radial motion: no frame", SteeringLaw::constant_rtn(alpha, beta), kR, scale(kR, 0.5), {0, 0, 0}},
      {"RTN at the reference: no frame", SteeringLaw::constant_rtn(alpha, beta), {0, 0, 0}, kV, {0, 0, 0}},
      {"tangent", SteeringLaw::velocity_tangent(), kR, kV, unit(kV)},
      {"tangent at rest: none", SteeringLaw::velocity_tangent(), kR, {0, 0, 0}, {0, 0, 0}},
      {"inertial, not unit", SteeringLaw::inertial_fixed({0.0, 3.0, 4.0}), kR, kV, {0.0, 0.6, 0.8}},
      {"inertial, zero direction", SteeringLaw::inertial_fixed({0.0, 0.0, 0.0}), kR, kV, {0, 0, 0}},
      {"unknown tag", other, kR, kV, {0.0, 0.6, 0.8}},
  };
  const double mag = 2.0 / 500.0 * 0.049900175484249056;
  for (const Case& c : cases) {
    ThrustParams p;
    p.arcs = {make_arc(c.law, 60000.0, 60010.0, 2.0, 500.0, 10.0)};
    const V3 a = thrust(p, 60005.0, c.r, c.v);
    for (int k = 0; k < 3; ++k) {
      // Unit vectors built in another order: a few roundings.
      EXPECT_NEAR(a[k], mag * c.dir[k], 8 * kEps * mag) << c.name << " component " << k;
    }
  }
}

TEST(Thrust, SteeringFrameOfTheReferenceBody) {
  // The second arc steers relative to a body at offset (r_B - r_O, v_B - v_O);
  // the first relative to the origin. Two arcs with disjoint windows.
  ThrustParams p;
  p.arcs = {make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60010.0, 1.0, 1000.0, 10.0),
            make_arc(SteeringLaw::velocity_tangent(), 60020.0, 60030.0, 1.0, 1000.0, 10.0)};
  const ThrustReference refs[] = {ThrustReference{}, ThrustReference{{1.0, 0.0, 0.0}, {0.0, 0.0172, 0.0}}};
  const V3 first = thrust(p, 60005.0, kR, kV, refs);
  const V3 second = thrust(p, 60025.0, kR, kV, refs);
  const V3 v_rel{kV[0], kV[1] - 0.0172, kV[2]};
  // Cosines of unit vectors: rounding only.
  EXPECT_NEAR(dot(unit(first), unit(kV)), 1.0, 4 * kEps);
  EXPECT_NEAR(dot(unit(second), unit(v_rel)), 1.0, 4 * kEps);
  // Without references both steer relative to the origin.
  const V3 plain = thrust(p, 60025.0);
  EXPECT_NEAR(dot(unit(plain), unit(kV)), 1.0, 4 * kEps);
}

TEST(Thrust, CorrectionsSpreadOverTheirWindows) {
  ThrustParams p;
  p.arcs = {make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60004.0, 0.0, 1000.0, 3.0),
            make_arc(SteeringLaw::velocity_tangent(), 60010.0, 60011.0, 0.0, 1000.0, 50.0)};
  p.dv_corrections = {V3{1e-6, -2e-6, 5e-7}, V3{3e-7, 0.0, -1e-7}};

  // Zero thrust: only the corrections act, sigma_k / (end - start) dv_k.
  const double t = 60001.7;
  const V3 a = thrust(p, t);
  const double w = p.arcs[0].window(t) / 4.0;
  // The same product in another order: rounding only.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], w * p.dv_corrections[0][k], 4 * kEps * 2e-6 * w);

  // Over the whole burn each correction delivers its delta-v: the integral of
  // sigma is end - start up to terms of exp(-2 k (end - start)).
  for (std::size_t arc = 0; arc < 2; ++arc) {
    ThrustParams one = p;  // the other correction set to zero
    one.dv_corrections[1 - arc] = V3{0.0, 0.0, 0.0};
    const double lo = p.arcs[arc].start_mjd_tdb - 20.0, hi = p.arcs[arc].end_mjd_tdb + 20.0;
    const int n = 200000;
    V3 sum{0.0, 0.0, 0.0};
    for (int i = 0; i <= n; ++i) {
      const double ti = lo + (hi - lo) * i / n;
      const V3 ai = thrust(one, ti);
      const double wt = (i == 0 || i == n) ? 0.5 : 1.0;
      for (int k = 0; k < 3; ++k) sum[k] += wt * ai[k] * (hi - lo) / n;
    }
    for (int k = 0; k < 3; ++k) {
      // Trapezoid error on the tanh edges (k = 50 resolved by 2e-4-day
      // steps): ~1e-7 of the delta-v.
      EXPECT_NEAR(sum[k], p.dv_corrections[arc][k], 1e-6 * 2e-6) << "arc " << arc << " component " << k;
    }
  }

  // A correction at or beyond the number of arcs adds nothing (validation
  // forbids it; the term must not read past the arcs).
  ThrustParams excess = p;
  excess.arcs.resize(1);
  const V3 only_first = thrust(excess, 60010.5);
  EXPECT_EQ(only_first, (V3{0.0, 0.0, 0.0}));
  EXPECT_EQ(thrust(excess, t), a);

  // Far outside every window: exactly nothing.
  EXPECT_EQ(thrust(p, 60100.0), (V3{0.0, 0.0, 0.0}));
}

// The object's state (6) and the first correction's three components as jet
// variables; the columns of correction 0 are 6, 7, 8.
struct ThrustFn {
  ThrustParams p;
  double t;
  template <class T>
  std::vector<T> operator()(const std::array<T, 9>& x) const {
    ThrustParams q = p;
    for (int k = 0; k < 3; ++k) q.dv_corrections[0][k] = quennic::value(x[6 + k]);
    const ThrustReference refs[] = {ThrustReference{{0.2, -0.1, 0.0}, {0.0, 0.003, 0.0}}, ThrustReference{}};
    const DvColumns columns[] = {{6, 7, 8}};
    std::span<const DvColumns> cols;
    if constexpr (quennic::is_jet_v<T>) cols = columns;
    return as_vector(thrust_acceleration<T>(q, t, {x[0], x[1], x[2]}, {x[3], x[4], x[5]}, refs, cols));
  }
};

#if QUENNIC_ALL_JET_TYPES
TEST(Thrust, JetPartialsMatchFiniteDifferences) {
  ThrustParams p;
  p.arcs = {make_arc(SteeringLaw::constant_rtn(0.4, -0.3), 60000.0, 60004.0, 0.3, 800.0, 3.0, 2500.0),
            make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60003.0, 0.2, 400.0, 1.0),
            make_arc(SteeringLaw::inertial_fixed({1.0, 2.0, -1.0}), 60001.0, 60005.0, 0.1, 300.0, 2.0)};
  p.dv_corrections = {V3{1e-6, -2e-6, 5e-7}, V3{3e-7, 0.0, -1e-7}};
  const Inputs<9> x{kR[0], kR[1], kR[2], kV[0], kV[1], kV[2], 1e-6, -2e-6, 5e-7};
  const Inputs<9> h{1e-4, 1e-4, 1e-4, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6};
  // Smooth in the state away from the guards: 1e-8 relative; the floor is
  // the differences' rounding noise, eps |a| / h with |a| ~ 1e-4 au/day^2.
  for (double t : {60000.1, 60002.0, 60004.2}) {
    SCOPED_TRACE(t);
    expect_gradient_matches<Jet1<9>, 9>(ThrustFn{p, t}, x, h, 1e-8, 1e-13);
    expect_gradient_matches<Jet1<12>, 9>(ThrustFn{p, t}, x, h, 1e-8, 1e-13);
    expect_gradient_matches<Jet2<9>, 9>(ThrustFn{p, t}, x, h, 1e-8, 1e-13);
    expect_gradient_matches<Jet3<9>, 9>(ThrustFn{p, t}, x, h, 1e-8, 1e-13);
  }
  // The delta-v partials are the weights sigma / (end - start) exactly.
  using J = Jet1<9>;
  const auto a = ThrustFn{p, 60002.0}.operator()<J>(seed<J, 9>(x));
  const double w = p.arcs[0].window(60002.0) / 4.0;
  for (int k = 0; k < 3; ++k) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(gradient(a[k], 6 + c), k == c ? w : 0.0);
  }
}
#endif

// --- seeding ------------------------------------------------------------------------

TEST(Seeding, ColumnsAndWidths) {
#if QUENNIC_ALL_JET_TYPES
  using J = Jet1<9>;
  const auto a = seed_marsden_columns<J>(comet_params(), {std::size_t{6}, std::nullopt, std::size_t{8}});
  EXPECT_EQ(quennic::value(a[0]), 1.2e-8);
  EXPECT_EQ(gradient(a[0], 6), 1.0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(gradient(a[1], i), 0.0);  // not solved: constant
  EXPECT_EQ(gradient(a[2], 8), 1.0);
  EXPECT_EQ(gradient(a[2], 6), 0.0);

  const J delay = seed_dt_delay<J>(12.0, std::size_t{7});
  EXPECT_EQ(quennic::value(delay), -12.0);
  EXPECT_EQ(gradient(delay, 7), -1.0);
#endif
  EXPECT_EQ(seed_dt_delay<double>(12.0, std::size_t{70}), -12.0);  // doubles ignore columns

  const DvColumns triple{3, 4, 5};
  const auto dv = seed_dv_correction<Jet2<6>>({1e-6, 2e-6, 3e-6}, &triple);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gradient(dv[k], i), i == 3 + k ? 1.0 : 0.0);
  }
#if QUENNIC_ALL_JET_TYPES
  EXPECT_EQ(seed_amrat<Jet3<6>>(0.02, std::nullopt).c[1], 0.0);
#endif

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
#if QUENNIC_ALL_JET_TYPES
      {"A2 at the width", [] { (void)seed_marsden_columns<Jet1<7>>(comet_params(), {std::nullopt, 7, std::nullopt}); },
       "A2 seeding column 7 is at or above the jet width 7"},
#endif
      {"DT beyond", [] { (void)seed_dt_delay<Jet2<6>>(3.0, std::size_t{10}); },
       "DT seeding column 10 is at or above the jet width 6"},
#if QUENNIC_ALL_JET_TYPES
      {"AMRAT in a one-variable jet", [] { (void)seed_amrat<Jet2<1>>(0.1, std::size_t{1}); },
       "AMRAT seeding column 1 is at or above the jet width 1"},
      {"delta-v triple", [] {
         const DvColumns t{15, 16, 17};
         (void)seed_dv_correction<Jet1<17>>({0, 0, 0}, &t);
       },
       "delta-v seeding column 17 is at or above the jet width 17"},
#endif
      {"delta-v through the thrust term", [] {
         ThrustParams p;
         p.arcs = {make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60010.0, 1.0, 1000.0, 10.0)};
         p.dv_corrections = {V3{0, 0, 0}};
         const DvColumns cols[] = {{6, 7, 8}};
         using J8 = Jet1<6>;
         (void)thrust_acceleration<J8>(p, 60005.0, {J8(1), J8(0), J8(0)}, {J8(0), J8(1), J8(0)}, {}, cols);
       },
       "delta-v seeding column 6 is at or above the jet width 6"},
      {"DT through the distance", [] {
         using J6 = Jet1<6>;
         (void)nongrav_distance<J6>({J6(1), J6(0), J6(0)}, {J6(0), J6(0.017), J6(0)}, 5.0, std::size_t{6}, kMu);
       },
       "DT seeding column 6 is at or above the jet width 6"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no FatalError";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

// --- no allocation ------------------------------------------------------------------

template <class T>
void evaluate_every_term(const ThrustParams& tp, std::span<const DvColumns> cols) {
  const auto rows = solar_system_rows();
  const Vec3<T> r{T(0.9), T(0.8), T(-0.1)};
  const Vec3<T> v{T(-0.01), T(0.012), T(0.002)};
  NonGravParams p = comet_params();
  p.dt = 12.0;
  const std::optional<std::size_t> dt_col = quennic::is_jet_v<T> ? std::optional<std::size_t>{5} : std::nullopt;
  tarsel::testing::AllocationCounter counter;
  for (int i = 0; i < 3; ++i) {
    const auto g = relativistic_acceleration<T>(r, v, rows.data(), rows.size());
    const auto a = seed_marsden_columns<T>(p, {std::nullopt, std::nullopt, std::nullopt});
    const auto ng = nongrav_term<T>(r, v, a, p, dt_col, kMu);
    const auto s = srp_acceleration<T>(r, 1.2, seed_amrat<T>(0.01, std::nullopt));
    const auto th = thrust_acceleration<T>(tp, 60002.0, r, v, {}, cols);
    ASSERT_TRUE(ng.ok());
    (void)g;
    (void)s;
    (void)th;
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ForceTerms, NoAllocationPerEvaluation) {
  ThrustParams tp;
  tp.arcs = {make_arc(SteeringLaw::constant_rtn(0.4, -0.3), 60000.0, 60004.0, 0.3, 800.0, 3.0, 2500.0),
             make_arc(SteeringLaw::velocity_tangent(), 60000.0, 60003.0, 0.2, 400.0, 1.0)};
  tp.dv_corrections = {V3{1e-6, -2e-6, 5e-7}, V3{3e-7, 0.0, -1e-7}};
  const DvColumns cols[] = {{0, 1, 2}, {3, 4, 5}};
  evaluate_every_term<double>(tp, {});
  evaluate_every_term<Jet1<6>>(tp, cols);
#if QUENNIC_ALL_JET_TYPES
  evaluate_every_term<Jet1<17>>(tp, cols);
  evaluate_every_term<Jet2<9>>(tp, cols);
  evaluate_every_term<Jet3<9>>(tp, cols);
#endif
}

}}  // namespace
}  // namespace trelline
