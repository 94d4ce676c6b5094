#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quennic/number_types.hpp"
#include "quennic/quennic.hpp"
#include "testsupport/alloc_counter.hpp"

namespace { namespace TARSEL_UNITY_ID {

using quennic::Jet1;
using quennic::Jet2;
using quennic::Jet3;

// ---------------------------------------------------------------------------
// Packed layout

TEST(JetLayout, PackedHessianIndexIsSymmetric) {
  EXPECT_EQ(quennic::packed_index(0, 0), 0u);
  EXPECT_EQ(quennic::packed_index(2, 1), 4u);
  EXPECT_EQ(quennic::packed_index(1, 2), 4u);
  EXPECT_EQ(quennic::packed_index(5, 5), 20u);
  EXPECT_EQ(quennic::hessian_size(6), 21);
}

TEST(JetLayout, ThirdBlockOfSixVariables) {
  EXPECT_EQ(quennic::third_size(6), 56);
  EXPECT_EQ(quennic::packed_index3(5, 5, 5), 55u);
#if QUENNIC_ALL_JET_TYPES
  EXPECT_EQ(Jet3<6>::n_third, 56);
  EXPECT_EQ(Jet3<6>::size, 1 + 6 + 21 + 56);
  EXPECT_EQ(Jet3<6>::third_offset, 1 + 6 + 21);
#endif
  // Lower orders carry no higher blocks at all.
  EXPECT_EQ(Jet1<6>::size, 7);
  EXPECT_EQ(Jet2<6>::size, 1 + 6 + 21);
}

// The arithmetic loops walk (i >= j >= k) in this nesting order and assume
// each step lands on the next packed slot; the index functions must agree,
// cover 0..T-1 exactly once, and ignore argument order.
TEST(JetLayout, PackedIndicesFollowLoopOrderForAnyArgumentOrder) {
  constexpr int n = 9;
  std::size_t h = 0;
  std::size_t t = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j, ++h) {
      EXPECT_EQ(quennic::packed_index(i, j), h);
      EXPECT_EQ(quennic::packed_index(j, i), h);
      for (std::size_t k = 0; k <= j; ++k, ++t) {
        const std::array<std::size_t, 3> perm[] = {{i, j, k}, {i, k, j}, {j, i, k},
                                                   {j, k, i}, {k, i, j}, {k, j, i}};
        for (const auto& p : perm) {
          EXPECT_EQ(quennic::packed_index3(p[0], p[1], p[2]), t)
              << "(" << p[0] << "," << p[1] << "," << p[2] << ")";
        }
      }
    }
  }
  EXPECT_EQ(h, static_cast<std::size_t>(quennic::hessian_size(n)));
  EXPECT_EQ(t, static_cast<std::size_t>(quennic::third_size(n)));
}

// ---------------------------------------------------------------------------
// Typed tests over the widths and orders the system uses (with one width per
// order when the build instantiates the representative widths only).

template <class J>
class JetTest : public ::testing::Test {};

#if QUENNIC_ALL_JET_TYPES
using JetTypes = ::testing::Types<Jet1<6>, Jet1<17>, Jet2<6>, Jet2<9>, Jet3<6>, Jet3<9>>;
#else
using JetTypes = ::testing::Types<Jet1<6>, Jet2<6>>;
#endif

struct JetName {
  template <class J>
  static std::string GetName(int) {
    return "Jet" + std::to_string(J::order) + "_" + std::to_string(J::n);
  }
};

TYPED_TEST_SUITE(JetTest, JetTypes, JetName);

// Every coefficient except those at the listed positions must be zero.
template <class J>
void expect_zero_except(const J& x, const std::vector<int>& positions) {
  for (int p = 0; p < J::size; ++p) {
    if (std::find(positions.begin(), positions.end(), p) != positions.end()) continue;
    EXPECT_EQ(x.c[p], 0.0) << "coefficient " << p;
  }
}

TYPED_TEST(JetTest, ConstantCarriesNoDerivatives) {
  using J = TypeParam;
  const J zero;
  expect_zero_except(zero, {});
  const J k = J::constant(-2.5);
  EXPECT_EQ(k.value(), -2.5);
  expect_zero_except(k, {0});
  const J e(4.0);
  EXPECT_EQ(quennic::value(e), 4.0);
  expect_zero_except(e, {0});
}

TYPED_TEST(JetTest, VariableSetsOneGradientEntry) {
  using J = TypeParam;
  constexpr int N = J::n;
  for (int index : {0, N / 2, N - 1}) {
    const J x = J::variable(1.25, index);
    EXPECT_EQ(x.value(), 1.25);
    for (int i = 0; i < N; ++i) {
      EXPECT_EQ(quennic::gradient(x, i), i == index ? 1.0 : 0.0) << "index " << index;
    }
    expect_zero_except(x, {0, J::grad_offset + index});
  }
}

TYPED_TEST(JetTest, OutOfRangeIndicesThrow) {
  using J = TypeParam;
  constexpr int N = J::n;
  EXPECT_THROW(J::variable(1.0, N), std::out_of_range);
  EXPECT_THROW(J::variable(1.0, -1), std::out_of_range);
  const J x = J::variable(1.0, N - 1);
  EXPECT_EQ(quennic::gradient(x, N - 1), 1.0);
  EXPECT_THROW(quennic::gradient(x, N), std::out_of_range);
  EXPECT_THROW(quennic::gradient(x, -1), std::out_of_range);
  if constexpr (J::order >= 2) {
    EXPECT_EQ(quennic::hessian(x, N - 1, N - 1), 0.0);
    EXPECT_THROW(quennic::hessian(x, N, 0), std::out_of_range);
    EXPECT_THROW(quennic::hessian(x, 0, N), std::out_of_range);
    EXPECT_THROW(quennic::hessian(x, N - 1, N), std::out_of_range);
    EXPECT_THROW(quennic::hessian(x, -1, 0), std::out_of_range);
  }
  if constexpr (J::order >= 3) {
    EXPECT_EQ(quennic::third(x, N - 1, N - 1, N - 1), 0.0);
    EXPECT_THROW(quennic::third(x, N, 0, 0), std::out_of_range);
    EXPECT_THROW(quennic::third(x, 0, 0, N), std::out_of_range);
    EXPECT_THROW(quennic::third(x, N - 1, N - 1, N), std::out_of_range);
    EXPECT_THROW(quennic::third(x, 0, -1, 0), std::out_of_range);
  }
}

TYPED_TEST(JetTest, AccessorsReadThePackedBlocks) {
  using J = TypeParam;
  constexpr int N = J::n;
  J x;
  for (int p = 0; p < J::size; ++p) x.c[p] = 1.0 + p;  // every slot distinct
  for (int i = 0; i < N; ++i) EXPECT_EQ(quennic::gradient(x, i), 2.0 + i);
  if constexpr (J::order >= 2) {
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) {
        const double expected =
            x.c[J::hessian_offset + quennic::packed_index(static_cast<std::size_t>(i),
                                                          static_cast<std::size_t>(j))];
        EXPECT_EQ(quennic::hessian(x, i, j), expected);
        EXPECT_EQ(quennic::hessian(x, i, j), quennic::hessian(x, j, i));
      }
    }
    // The last Hessian slot sits right before the third block (or the end).
    EXPECT_EQ(quennic::hessian(x, N - 1, N - 1), 1.0 + J::hessian_offset + J::n_hessian - 1);
  }
  if constexpr (J::order >= 3) {
    const auto full = quennic::expand_third(x);
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) {
        for (int k = 0; k < N; ++k) {
          const double stored = x.c[J::third_offset + quennic::packed_index3(i, j, k)];
          EXPECT_EQ(quennic::third(x, i, j, k), stored);
          EXPECT_EQ(full[(i * N + j) * N + k], stored) << i << "," << j << "," << k;
        }
      }
    }
    EXPECT_EQ(quennic::third(x, N - 1, N - 1, N - 1), static_cast<double>(J::size));
  }
}

TYPED_TEST(JetTest, SquareOfAVariable) {
  using J = TypeParam;
  const J x = J::variable(3.0, 0);
  const J y = x * x;
  EXPECT_EQ(y.value(), 9.0);
  EXPECT_EQ(quennic::gradient(y, 0), 6.0);
  std::vector<int> nonzero = {0, J::grad_offset};
  if constexpr (J::order >= 2) {
    EXPECT_EQ(quennic::hessian(y, 0, 0), 2.0);
    nonzero.push_back(J::hessian_offset);
  }
  // Everything else, including every third derivative, is zero.
  expect_zero_except(y, nonzero);
}

#if QUENNIC_ALL_JET_TYPES
// The one-variable second-order jet: y = x^3 / (1 + x) at x = 2 has
// y = 8/3, y' = (2x^3 + 3x^2)/(1 + x)^2 = 28/9, y'' = (2x^3 + 6x^2 + 6x)/(1 + x)^3 = 52/27.
TEST(JetSingleVariable, SecondOrderRationalFunction) {
  using J = Jet2<1>;
  EXPECT_THROW(J::variable(2.0, 1), std::out_of_range);
  const J x = J::variable(2.0, 0);
  const J y = x * x * x / (1.0 + x);
  // A handful of roundings on numbers below 10.
  EXPECT_NEAR(y.value(), 8.0 / 3.0, 1e-15);
  EXPECT_NEAR(quennic::gradient(y, 0), 28.0 / 9.0, 1e-15);
  EXPECT_NEAR(quennic::hessian(y, 0, 0), 52.0 / 27.0, 1e-15);
  EXPECT_EQ(J::size, 3);
}
#endif

// ---------------------------------------------------------------------------
// A cubic in three variables: every derivative up to third order is a
// polynomial in the point, so the jets must reproduce the closed forms to
// rounding. Dyadic inputs keep the reference arithmetic exact.

struct CubicReference {
  double x, y, z;
  // P = 2x^3 - 3x^2 y + xyz + 4y^2 z - z^3 + (1 - x) z^2 + 5x - y/4 + 7
  double value() const {
    return 2 * x * x * x - 3 * x * x * y + x * y * z + 4 * y * y * z - z * z * z +
           (1 - x) * z * z + 5 * x - y / 4 + 7;
  }
  std::array<double, 3> grad() const {
    return {6 * x * x - 6 * x * y + y * z - z * z + 5, -3 * x * x + x * z + 8 * y * z - 0.25,
            x * y - 2 * x * z + 4 * y * y - 3 * z * z + 2 * z};
  }
  std::array<std::array<double, 3>, 3> hess() const {
    return {{{12 * x - 6 * y, -6 * x + z, y - 2 * z},
             {-6 * x + z, 8 * z, x + 8 * y},
             {y - 2 * z, x + 8 * y, -2 * x - 6 * z + 2}}};
  }
  static double third(int a, int b, int c) {
    // d3P/dx^3 = 12, d3P/dx^2dy = -6, d3P/dxdydz = 1, d3P/dxdz^2 = -2,
    // d3P/dy^2dz = 8, d3P/dz^3 = -6, all others 0.
    std::array<int, 3> s = {a, b, c};
    std::sort(s.begin(), s.end());
    const int key = s[0] * 100 + s[1] * 10 + s[2];
    switch (key) {
      case 0: return 12;
      case 1: return -6;
      case 12: return 1;
      case 22: return -2;
      case 112: return 8;
      case 222: return -6;
      default: return 0;
    }
  }
};

// The same polynomial written with every operator flavour the jets offer.
template <class J>
J cubic_by_jet_ops(const J& x, const J& y, const J& z) {
  const J x2 = x * x;
  const J x3 = x2 * x;
  // 2x^3 as x3 * 1 + 1 * x3: a jet with third derivatives on either side.
  J p = x3 * J::constant(1.0) + J::constant(1.0) * x3;
  p -= quennic::scale(x2 * y, 3.0);
  J xyz = x;
  xyz *= y;
  xyz *= z;
  p += xyz;
  p = p + z * (y * y) * 4.0;
  p = p - (z * z) * z;
  p += (1.0 - x) * (z * z);
  p = p + 5.0 * x;
  p = p - y / 4.0;
  J w = -y;
  w *= 0.0625;  // -y/16
  p += w * 4.0 + 0.25 * y;  // adds 0 in a roundabout way
  p += 3.5;
  p = 3.5 + p;
  return +p;
}

TYPED_TEST(JetTest, CubicPolynomialMatchesClosedForm) {
  using J = TypeParam;
  constexpr int N = J::n;
  const std::array<int, 3> var = {N - 1, 0, N / 2};  // deliberately not ascending
  const CubicReference ref{1.5, -0.75, 2.25};
  const J p = cubic_by_jet_ops(J::variable(ref.x, var[0]), J::variable(ref.y, var[1]),
                               J::variable(ref.z, var[2]));
  auto role = [&](int i) {
    for (int r = 0; r < 3; ++r) {
      if (var[r] == i) return r;
    }
    return -1;
  };
  // Dyadic operands keep every operation exact; the margin only allows for
  // rounding of terms up to ~64 should the evaluation order change.
  const double tol = 64.0 * 1e-14;
  EXPECT_NEAR(p.value(), ref.value(), tol);
  const auto g = ref.grad();
  const auto h = ref.hess();
  for (int i = 0; i < N; ++i) {
    const int a = role(i);
    EXPECT_NEAR(quennic::gradient(p, i), a < 0 ? 0.0 : g[a], tol) << "i=" << i;
    if constexpr (J::order >= 2) {
      for (int j = 0; j <= i; ++j) {
        const int b = role(j);
        const double e = (a < 0 || b < 0) ? 0.0 : h[a][b];
        EXPECT_NEAR(quennic::hessian(p, i, j), e, tol) << i << "," << j;
        if constexpr (J::order >= 3) {
          for (int k = 0; k <= j; ++k) {
            const int c = role(k);
            const double e3 = (a < 0 || b < 0 || c < 0) ? 0.0 : CubicReference::third(a, b, c);
            EXPECT_NEAR(quennic::third(p, i, j, k), e3, tol) << i << "," << j << "," << k;
          }
        }
      }
    }
  }
}

// Random jets with every block filled, as intermediate results carry them.
template <class J>
J random_jet(std::mt19937_64& rng, double value) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  J x;
  x.c[0] = value;
  for (int p = 1; p < J::size; ++p) x.c[p] = u(rng);
  return x;
}

TYPED_TEST(JetTest, QuotientTimesDivisorGivesDividendAtEveryOrder) {
  using J = TypeParam;
  std::mt19937_64 rng(0x5eed + J::size);
  for (int trial = 0; trial < 20; ++trial) {
    const J a = random_jet<J>(rng, std::uniform_real_distribution<double>(-3, 3)(rng));
    const double bv = std::uniform_real_distribution<double>(0.5, 2.0)(rng);
    const J b = random_jet<J>(rng, trial % 2 == 0 ? bv : -bv);
    const J back = (a / b) * b;
    // The third-order coefficient of a/b sums ~10 products of O(1) terms,
    // each divided by |b| >= 0.5; multiplying back repeats that: a few
    // hundred roundings of numbers below ~50 at worst.
    for (int p = 0; p < J::size; ++p) EXPECT_NEAR(back.c[p], a.c[p], 1e-12) << "slot " << p;
    J q = a;
    q /= b;
    for (int p = 0; p < J::size; ++p) EXPECT_EQ(q.c[p], (a / b).c[p]);
  }
}

// q = x / y and r = 1 / y in closed form:
// q_x = 1/y, q_y = -x/y^2, q_xx = 0, q_xy = -1/y^2, q_yy = 2x/y^3,
// q_xyy = 2/y^3, q_yyy = -6x/y^4, other third derivatives 0.
TYPED_TEST(JetTest, QuotientOfVariablesMatchesClosedForm) {
  using J = TypeParam;
  constexpr int N = J::n;
  const double xv = 3.0;
  const double yv = -2.0;
  const int ix = N - 1;
  const int iy = 1;
  const J x = J::variable(xv, ix);
  const J y = J::variable(yv, iy);
  const J q = x / y;
  EXPECT_EQ(q.value(), xv / yv);
  EXPECT_EQ(quennic::gradient(q, ix), 1 / yv);
  EXPECT_EQ(quennic::gradient(q, iy), -xv / (yv * yv));
  const J r = 1.0 / y;
  EXPECT_EQ(r.value(), 1 / yv);
  EXPECT_EQ(quennic::gradient(r, iy), -1 / (yv * yv));
  EXPECT_EQ(quennic::gradient(r, ix), 0.0);
  if constexpr (J::order >= 2) {
    EXPECT_EQ(quennic::hessian(q, ix, ix), 0.0);
    EXPECT_EQ(quennic::hessian(q, ix, iy), -1 / (yv * yv));
    EXPECT_EQ(quennic::hessian(q, iy, iy), 2 * xv / (yv * yv * yv));
    EXPECT_EQ(quennic::hessian(r, iy, iy), 2 / (yv * yv * yv));
    EXPECT_EQ(quennic::hessian(q, 0, 0), 0.0);
  }
  if constexpr (J::order >= 3) {
    EXPECT_EQ(quennic::third(q, ix, ix, ix), 0.0);
    EXPECT_EQ(quennic::third(q, ix, ix, iy), 0.0);
    EXPECT_EQ(quennic::third(q, iy, ix, iy), 2 / (yv * yv * yv));
    EXPECT_EQ(quennic::third(q, iy, iy, iy), -6 * xv / (yv * yv * yv * yv));
    EXPECT_EQ(quennic::third(r, iy, iy, iy), -6 / (yv * yv * yv * yv));
  }
}

TYPED_TEST(JetTest, MixedAndCompoundOperationsTreatDoublesAsConstants) {
  using J = TypeParam;
  std::mt19937_64 rng(42 + J::size);
  const J a = random_jet<J>(rng, 0.75);
  const J k = J::constant(-1.5);
  // Each mixed form must equal the all-jet form with a constant jet.
  auto same = [](const J& u, const J& v, const char* what) {
    for (int p = 0; p < J::size; ++p) EXPECT_EQ(u.c[p], v.c[p]) << what << " slot " << p;
  };
  same(a + -1.5, a + k, "a + s");
  same(-1.5 + a, k + a, "s + a");
  same(a - -1.5, a - k, "a - s");
  same(-1.5 - a, k - a, "s - a");
  same(a * -1.5, a * k, "a * s");
  same(-1.5 * a, k * a, "s * a");
  same(quennic::scale(a, -1.5), a * k, "scale");
  same(a / 2.0, a / J::constant(2.0), "a / s");  // 1/2 is exact, so scaling is exact
  same(-1.5 / a, k / a, "s / a");
  same(-a, a * -1.0, "negation");

  J c = a;
  c += -1.5;
  same(c, a + k, "+= s");
  c = a;
  c -= -1.5;
  same(c, a - k, "-= s");
  c = a;
  c *= -1.5;
  same(c, a * k, "*= s");
  c = a;
  c /= 4.0;
  same(c, a * 0.25, "/= s");
  const J b = random_jet<J>(rng, 1.25);
  c = a;
  c += b;
  same(c, a + b, "+= jet");
  c = a;
  c -= b;
  same(c, a - b, "-= jet");
  c = a;
  c *= b;
  same(c, a * b, "*= jet");
  // Sums and differences are coefficient-wise.
  const J s = a + b;
  const J d = a - b;
  for (int p = 0; p < J::size; ++p) {
    EXPECT_EQ(s.c[p], a.c[p] + b.c[p]);
    EXPECT_EQ(d.c[p], a.c[p] - b.c[p]);
  }
}

TYPED_TEST(JetTest, ComparisonsLookAtTheValueOnly) {
  using J = TypeParam;
  const J a = J::variable(1.0, 0);                    // derivatives (1, 0, ...)
  const J b = J::constant(1.0) - J::variable(0.0, 0);  // same value, derivative -1
  const J c = J::constant(2.0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a > b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(a >= b);
  EXPECT_TRUE(a == 1.0);
  EXPECT_FALSE(a == 1.5);
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(c > a);
  EXPECT_FALSE(c <= a);
  EXPECT_TRUE(a < 1.5);
  EXPECT_FALSE(a > 1.0);
  EXPECT_TRUE(a >= 1.0);
  EXPECT_TRUE(a <= 1.0);
  EXPECT_TRUE(0.5 < a);
  EXPECT_TRUE(2.0 > a);
  EXPECT_TRUE(1.0 <= a);
  EXPECT_FALSE(1.5 <= a);
  EXPECT_TRUE(1.0 >= a);
}

// ---------------------------------------------------------------------------
// Jets are plain values: the hot paths built on them must never allocate.

template <class J>
double exercise_jets(int rounds) {
  constexpr int N = J::n;
  double sink = 0.0;
  for (int r = 0; r < rounds; ++r) {
    const J x = J::variable(0.3 + 0.01 * r, 0);
    const J y = J::variable(-0.2, N / 2);
    const J z = J::variable(1.7, N - 1);
    J t = x * y + z / (x - 2.0) - 3.0 * y;
    t += quennic::sqrt(z) + quennic::powf(z, -1.5) + quennic::ln(z);
    t -= quennic::sin(x) * quennic::cos(y) + quennic::sinh(x) / quennic::cosh(y);
    t *= quennic::asin(x) + quennic::acos(y);
    t /= z;
    if constexpr (J::order == 1) t += quennic::atan2(y, x);
    const J copy = t;  // copies are by value too
    sink += copy.value() + copy.c[J::size - 1];
  }
  return sink;
}

TEST(JetAllocation, ArithmeticAndElementaryFunctionsDoNotAllocate) {
  double sink = 0.0;
  std::size_t allocations = 0;
  {
    tarsel::testing::AllocationCounter counter;
#if QUENNIC_ALL_JET_TYPES
    sink += exercise_jets<Jet1<17>>(8);
    sink += exercise_jets<Jet2<9>>(8);
    sink += exercise_jets<Jet3<9>>(8);
#else
    // The widest jets are not compiled in this build: the representative ones.
    sink += exercise_jets<Jet1<6>>(8);
    sink += exercise_jets<Jet2<6>>(8);
#endif
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(std::isfinite(sink));

  // The counter must see a real allocation, or the zero above proves nothing.
  std::size_t seen = 0;
  {
    tarsel::testing::AllocationCounter counter;
    std::vector<double> v(100, sink);
    seen = counter.count();
    EXPECT_EQ(v.size(), 100u);
  }
  EXPECT_GE(seen, 1u);
}

}}  // namespace
