// The per-epoch output of the second- and third-order runs: an identity-seeded
// state, cubic polynomials of the variables whose partials are known in
// closed form (every permutation of every tensor entry, the six-variable
// blocks of the wide tensors, the zero columns of the wide Jacobian), the
// correlation form of the nine-variable covariance when variances are zero,
// negative or NaN, the state-parameter cross covariance against a direct
// product, and the joint's leading blocks; the builders allocate nothing.
#include "trelline/propagation/higher_order_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quennic/quennic.hpp"
#include "testsupport/alloc_counter.hpp"
#include "trelline/coordinates/transforms.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The variables' values: dyadic, so that every product in the jets and in
// the closed forms below is exact and the two agree bit for bit.
constexpr std::array<double, 9> kX0{0.5, 1.5, -2.0, 0.25, 3.0, -1.0, 0.75, 2.0, -0.5};

// coef * x_f0 * x_f1 * x_f2; -1 marks an absent factor.
struct Monomial {
  double coef;
  std::array<int, 3> factors;
};

// Each component: its own variable, then cross terms of second and third
// degree, some in A1..A3 (variables 6..8) only a nine-variable jet sees.
const std::array<std::vector<Monomial>, 6> kComponents{{
    {{1, {0, -1, -1}}, {1, {1, 2, -1}}, {1, {0, 0, 3}}, {2, {6, 0, -1}}},
    {{-3, {1, -1, -1}}, {0.5, {4, 4, 4}}, {1, {2, 5, -1}}, {1, {7, 8, 1}}},
    {{1, {2, -1, -1}}, {4, {0, 1, 2}}, {-1, {3, 3, -1}}, {1, {8, 8, -1}}},
    {{1, {3, -1, -1}}, {1, {5, 5, 0}}, {2, {1, 1, -1}}, {-1, {6, 7, 3}}},
    {{1, {4, -1, -1}}, {-2, {0, 3, 5}}, {1, {2, 2, 2}}, {3, {7, -1, -1}}},
    {{1, {5, -1, -1}}, {1, {4, 1, -1}}, {-1, {0, 0, 0}}, {1, {6, 6, 6}}},
}};

// The partial of `m` at kX0 by the multiset `by` (-1 absent), in closed form.
double monomial_partial(const Monomial& m, const std::array<int, 3>& by) {
  std::array<int, 9> have{}, want{};
  for (int f : m.factors) {
    if (f >= 0) ++have[f];
  }
  for (int d : by) {
    if (d >= 0) ++want[d];
  }
  double r = m.coef;
  for (int v = 0; v < 9; ++v) {
    if (want[v] > have[v]) return 0.0;
    for (int k = 0; k < want[v]; ++k) r *= have[v] - k;
    for (int k = 0; k < have[v] - want[v]; ++k) r *= kX0[v];
  }
  return r;
}

bool fits(const Monomial& m, int n) {
  return std::all_of(m.factors.begin(), m.factors.end(), [n](int f) { return f < n; });
}

// The partial of component i over an n-variable jet.
double partial(int i, int n, std::array<int, 3> by) {
  double sum = 0.0;
  for (const Monomial& m : kComponents[i]) {
    if (fits(m, n)) sum += monomial_partial(m, by);
  }
  return sum;
}

template <class J>
CartesianCoordinatesT<J> polynomial_state() {
  std::array<J, 6> c;
  for (int i = 0; i < 6; ++i) {
    J sum(0.0);
    for (const Monomial& m : kComponents[i]) {
      if (!fits(m, J::n)) continue;
      J term = J::constant(m.coef);
      for (int f : m.factors) {
        if (f >= 0) term = term * J::variable(kX0[f], f);
      }
      sum = sum + term;
    }
    c[i] = sum;
  }
  CartesianCoordinatesT<J> s;
  s.t = Epoch::from_mjd_tdb(60123.5);
  s.x = c[0];
  s.y = c[1];
  s.z = c[2];
  s.vx = c[3];
  s.vy = c[4];
  s.vz = c[5];
  s.frame = Frame::EclipticJ2000;
  s.origin = Origin::earth();
  return s;
}

// Component k is variable k.
template <class J>
CartesianCoordinatesT<J> identity_state() {
  CartesianCoordinatesT<J> s;
  s.t = Epoch::from_mjd_tdb(60000.0);
  s.x = J::variable(kX0[0], 0);
  s.y = J::variable(kX0[1], 1);
  s.z = J::variable(kX0[2], 2);
  s.vx = J::variable(kX0[3], 3);
  s.vy = J::variable(kX0[4], 4);
  s.vz = J::variable(kX0[5], 5);
  s.origin = Origin::sun();
  return s;
}

// A positive-definite joint: sigmas from 1e-8 to 1e-3 with correlations
// 0.3^|i - j|, the sign alternating.
Matrix9 test_joint() {
  Matrix9 c;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) {
      const double si = std::pow(10.0, -3.0 - 0.6 * i), sj = std::pow(10.0, -3.0 - 0.6 * j);
      c[i][j] = si * sj * std::pow(-0.3, std::abs(i - j));
    }
  }
  return c;
}

Matrix6 state_block(const Matrix9& c) {
  Matrix6 p;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) p[i][j] = c[i][j];
  }
  return p;
}

// Every array of the record NaN, so that an entry a builder does not write
// shows.
std::unique_ptr<HigherOrderOutput> nan_record() {
  auto out = std::make_unique<HigherOrderOutput>();
  for (auto& row : out->covariance) row.fill(kNaN);
  for (auto& row : out->stm) row.fill(kNaN);
  for (auto& row : out->wide_jacobian) row.fill(kNaN);
  out->stt.fill(kNaN);
  out->stt3.fill(kNaN);
  out->wide_stt.fill(kNaN);
  out->wide_stt3.fill(kNaN);
  return out;
}

// J C J^T with J the first `n` columns of the record's partials (stm for
// six, the wide Jacobian for nine), summed directly, and the sums of the
// terms' magnitudes that bound its rounding.
struct Reference {
  Matrix6 value{};
  Matrix6 magnitude{};
};
Reference direct_covariance(const HigherOrderOutput& o, const Matrix9& c, int n) {
  auto jac = [&](int i, int k) { return n == 6 ? o.stm[i][k] : o.wide_jacobian[i][k]; };
  Reference out;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < n; ++k) {
        for (int l = 0; l < n; ++l) {
          out.value[i][j] += jac(i, k) * c[k][l] * jac(j, l);
          out.magnitude[i][j] += std::fabs(jac(i, k) * c[k][l] * jac(j, l));
        }
      }
    }
  }
  return out;
}

void expect_covariance_near(const Matrix6& got, const Matrix6& want, const Matrix6& magnitude, double rel) {
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(got[i][j], want[i][j], rel * magnitude[i][j]) << i << ", " << j;
  }
}
void expect_covariance_near(const Matrix6& got, const Reference& want, double rel) {
  expect_covariance_near(got, want.value, want.magnitude, rel);
}

// --- the builders, one per jet type ---------------------------------------------------------

struct SecondSix {
  using J = quennic::Jet2<6>;
  static constexpr int kWidth = 6, kOrder = 2;
  static void build(HigherOrderOutput& o, const CartesianCoordinatesT<J>& s, const Matrix9& c) {
    second_order_output(o, s, state_block(c));
  }
};
#if QUENNIC_ALL_JET_TYPES
struct ThirdSix {
  using J = quennic::Jet3<6>;
  static constexpr int kWidth = 6, kOrder = 3;
  static void build(HigherOrderOutput& o, const CartesianCoordinatesT<J>& s, const Matrix9& c) {
    third_order_output(o, s, state_block(c));
  }
};
struct ThirdWide {
  using J = quennic::Jet3<9>;
  static constexpr int kWidth = 9, kOrder = 3;
  static void build(HigherOrderOutput& o, const CartesianCoordinatesT<J>& s, const Matrix9& c) {
    third_order_output_wide(o, s, c);
  }
};
struct SecondWide {
  using J = quennic::Jet2<9>;
  static constexpr int kWidth = 9, kOrder = 2;
  static void build(HigherOrderOutput& o, const CartesianCoordinatesT<J>& s, const Matrix9& c) {
    second_order_step_output(o, s, c);
  }
};
#endif

template <class B>
class HigherOrderOutputOf : public ::testing::Test {};
#if QUENNIC_ALL_JET_TYPES
using Builders = ::testing::Types<SecondSix, ThirdSix, ThirdWide, SecondWide>;
#else
using Builders = ::testing::Types<SecondSix>;  // the one higher-order jet this build has
#endif
TYPED_TEST_SUITE(HigherOrderOutputOf, Builders);

TYPED_TEST(HigherOrderOutputOf, IdentitySeededStateMapsNothing) {
  using B = TypeParam;
  using J = typename B::J;
  constexpr int W = B::kWidth;
  const Matrix9 c = test_joint();
  const auto out = nan_record();
  B::build(*out, identity_state<J>(), c);

  EXPECT_EQ(out->state.t, Epoch::from_mjd_tdb(60000.0));
  EXPECT_EQ(out->state.origin, Origin::sun());
  EXPECT_EQ(out->state.frame, Frame::ICRF);
  EXPECT_EQ(out->state.x, kX0[0]);
  EXPECT_EQ(out->state.vz, kX0[5]);
  for (int i = 0; i < 6; ++i) {
    for (int a = 0; a < 6; ++a) EXPECT_EQ(out->stm[i][a], i == a ? 1.0 : 0.0) << i << ", " << a;
  }
  EXPECT_TRUE(std::all_of(out->stt.begin(), out->stt.end(), [](double v) { return v == 0.0; }));
  if constexpr (B::kOrder == 3) {
    EXPECT_TRUE(std::all_of(out->stt3.begin(), out->stt3.end(), [](double v) { return v == 0.0; }));
  }
  if constexpr (W == 6) {
    // Exact: every other term of STM P STM^T is a product with zero.
    EXPECT_EQ(out->covariance, state_block(c));
  } else {
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 17; ++k) EXPECT_EQ(out->wide_jacobian[i][k], i == k ? 1.0 : 0.0) << i << ", " << k;
    }
    EXPECT_TRUE(std::all_of(out->wide_stt.begin(), out->wide_stt.end(), [](double v) { return v == 0.0; }));
    if constexpr (B::kOrder == 3) {
      EXPECT_TRUE(std::all_of(out->wide_stt3.begin(), out->wide_stt3.end(), [](double v) { return v == 0.0; }));
    }
    // The correlation form scales by sigma and 1/sigma: a few roundings.
    Matrix6 magnitude;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) magnitude[i][j] = std::fabs(c[i][j]);
    }
    expect_covariance_near(out->covariance, state_block(c), magnitude, 1e-14);
  }
}

TYPED_TEST(HigherOrderOutputOf, PolynomialStateGivesClosedFormPartials) {
  using B = TypeParam;
  using J = typename B::J;
  constexpr int W = B::kWidth;
  const Matrix9 c = test_joint();
  const auto out = nan_record();
  B::build(*out, polynomial_state<J>(), c);

  EXPECT_EQ(out->state.t, Epoch::from_mjd_tdb(60123.5));
  EXPECT_EQ(out->state.frame, Frame::EclipticJ2000);
  EXPECT_EQ(out->state.origin, Origin::earth());
  const std::array<double, 6> values{out->state.x,  out->state.y,  out->state.z,
                                     out->state.vx, out->state.vy, out->state.vz};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("component " + std::to_string(i));
    EXPECT_EQ(values[i], partial(i, W, {-1, -1, -1}));
    for (int a = 0; a < 6; ++a) EXPECT_EQ(out->stm[i][a], partial(i, W, {a, -1, -1})) << a;
    for (int a = 0; a < 6; ++a) {
      for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(out->stt[36 * i + 6 * a + b], partial(i, W, {a, b, -1})) << a << ", " << b;
        if constexpr (B::kOrder == 3) {
          for (int d = 0; d < 6; ++d) {
            EXPECT_EQ(out->stt3[216 * i + 36 * a + 6 * b + d], partial(i, W, {a, b, d})) << a << ", " << b << ", " << d;
          }
        }
      }
    }
    if constexpr (W == 9) {
      for (int a = 0; a < 9; ++a) EXPECT_EQ(out->wide_jacobian[i][a], partial(i, 9, {a, -1, -1})) << a;
      for (int a = 9; a < 17; ++a) EXPECT_EQ(out->wide_jacobian[i][a], 0.0) << a;
      for (int a = 0; a < 9; ++a) {
        for (int b = 0; b < 9; ++b) {
          EXPECT_EQ(out->wide_stt[81 * i + 9 * a + b], partial(i, 9, {a, b, -1})) << a << ", " << b;
          if constexpr (B::kOrder == 3) {
            for (int d = 0; d < 9; ++d) {
              EXPECT_EQ(out->wide_stt3[729 * i + 81 * a + 9 * b + d], partial(i, 9, {a, b, d}))
                  << a << ", " << b << ", " << d;
            }
          }
        }
      }
    }
  }
  // The closed forms hold non-zero entries off the diagonal of every
  // tensor, so a dropped permutation would have shown above.
  EXPECT_NE(partial(0, 6, {0, 3, -1}), 0.0);
  EXPECT_NE(partial(2, 6, {2, 0, 1}), 0.0);
  if constexpr (W == 9) {
    EXPECT_NE(partial(1, 9, {8, 1, 7}), 0.0);
    // 81 terms in another order, and the sigma scalings of the correlation form.
    expect_covariance_near(out->covariance, direct_covariance(*out, c, 9), 1e-13);
  } else {
    // The 36 terms of STM P STM^T in another order.
    expect_covariance_near(out->covariance, direct_covariance(*out, c, 6), 1e-14);
  }
}

TYPED_TEST(HigherOrderOutputOf, WritesIntoTheRecordWithoutAllocating) {
  using B = TypeParam;
  const Matrix9 c = test_joint();
  const auto state = polynomial_state<typename B::J>();
  const auto out = nan_record();
  tarsel::testing::AllocationCounter counter;
  B::build(*out, state, c);
  EXPECT_EQ(counter.count(), 0u);
}

// --- the nine-variable covariance -------------------------------------------------------------

#if QUENNIC_ALL_JET_TYPES
template <class B>
class WideHigherOrderOutput : public ::testing::Test {};
using WideBuilders = ::testing::Types<ThirdWide, SecondWide>;
TYPED_TEST_SUITE(WideHigherOrderOutput, WideBuilders);

TYPED_TEST(WideHigherOrderOutput, CorrelationFormDropsVariablesWithoutVariance) {
  using B = TypeParam;
  struct Case {
    const char* name;
    std::vector<int> variables;
    double variance;
  };
  const Case cases[] = {
      {"A1..A3 zero", {6, 7, 8}, 0.0},
      {"A2 negative", {7}, -1e-9},
      {"y negative", {1}, -1e-12},
      {"A3 NaN", {8}, kNaN},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Matrix9 c = test_joint();
    Matrix9 dropped = c;
    for (int v : k.variables) {
      c[v][v] = k.variance;
      for (int l = 0; l < 9; ++l) dropped[v][l] = dropped[l][v] = 0.0;
    }
    const auto out = nan_record();
    B::build(*out, polynomial_state<typename B::J>(), c);
    // 81 terms in another order, and the sigma scalings of the correlation form.
    const Reference reference = direct_covariance(*out, dropped, 9);
    expect_covariance_near(out->covariance, reference, 1e-13);
    if (k.variables.size() == 3) {
      // Only the state block is left, though its cross terms with A1..A3
      // are not zero; same bound as above.
      expect_covariance_near(out->covariance, transform_covariance_6x6(out->stm, state_block(c)), reference.magnitude,
                             1e-13);
    }
  }
}

TEST(StateParamCrossCovariance, IsTheDirectProductAndTheParameterBlock) {
  WideJacobianMatrix j;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 17; ++k) j[i][k] = k < 9 ? std::sin(1.0 + 9 * i + k) : kNaN;  // columns 9.. unused
  }
  const Matrix9 c = test_joint();
  const std::array<double, 27> got = state_param_cross_covariance(j, c);
  for (int i = 0; i < 6; ++i) {
    for (int m = 0; m < 3; ++m) {
      double sum = 0.0;
      double scale = 0.0;
      for (int k = 0; k < 9; ++k) {
        sum += j[i][k] * c[k][6 + m];
        scale += std::fabs(j[i][k] * c[k][6 + m]);
      }
      // Nine terms, perhaps summed in another order.
      EXPECT_NEAR(got[3 * i + m], sum, 1e-14 * scale) << i << ", " << m;
    }
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) EXPECT_EQ(got[18 + 3 * a + b], c[6 + a][6 + b]) << a << ", " << b;
  }
}
#endif

TEST(JointBlockCopy, TakesTheLeadingBlock) {
  Matrix17 joint;
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; j < 17; ++j) joint[i][j] = 100.0 * i + j;
  }
  auto check = [&joint](const auto& block, int k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(static_cast<int>(block.size()), k);
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) EXPECT_EQ(block[i][j], joint[i][j]) << i << ", " << j;
    }
  };
  check(joint_block_copy<1>(joint), 1);
  check(joint_block_copy<6>(joint), 6);
  check(joint_block_copy<9>(joint), 9);
  check(joint_block_copy<17>(joint), 17);
}

}}  // namespace
}  // namespace trelline
