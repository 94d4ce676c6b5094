#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "quennic/number_types.hpp"
#include "quennic/quennic.hpp"

namespace { namespace TARSEL_UNITY_ID {

using quennic::Jet1;
using quennic::Jet2;
using quennic::Jet3;

using P3 = std::array<double, 3>;

// ---------------------------------------------------------------------------
// The functions under test, written once for doubles and jets alike, the way
// generic model code calls them.

enum class Fn { Sqrt, Pow2, Pow3, PowNeg15, PowHalf, Sin, Cos, Sinh, Cosh, Ln, Asin, Acos };

template <class T>
T apply(Fn f, const T& u) {
  using quennic::ln;
  using quennic::powf;
  using std::acos;
  using std::asin;
  using std::cos;
  using std::cosh;
  using std::sin;
  using std::sinh;
  using std::sqrt;
  switch (f) {
    case Fn::Sqrt: return sqrt(u);
    case Fn::Pow2: return powf(u, 2.0);
    case Fn::Pow3: return powf(u, 3.0);
    case Fn::PowNeg15: return powf(u, -1.5);
    case Fn::PowHalf: return powf(u, 0.5);
    case Fn::Sin: return sin(u);
    case Fn::Cos: return cos(u);
    case Fn::Sinh: return sinh(u);
    case Fn::Cosh: return cosh(u);
    case Fn::Ln: return ln(u);
    case Fn::Asin: return asin(u);
    case Fn::Acos: return acos(u);
  }
  return u;
}

// Compositions of several variables. `Elementary` applies one function to a
// cubic argument, so that the argument's gradient, Hessian and third block
// all feed the chain rule.
enum class Comp { Elementary, Distance, InverseCube, TrigRatio, LogMix, Colatitude, Rational };

struct ChainCase {
  const char* name;
  Comp comp;
  Fn fn;
  P3 point;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

template <class T>
T evaluate(const ChainCase& c, const T& x, const T& y, const T& z) {
  using quennic::ln;
  using quennic::powf;
  using std::acos;
  using std::asin;
  using std::cos;
  using std::cosh;
  using std::sin;
  using std::sinh;
  using std::sqrt;
  switch (c.comp) {
    case Comp::Elementary:
      return apply(c.fn, 0.2 + 0.3 * x - 0.2 * y + 0.1 * x * z + 0.05 * y * y + 0.02 * x * y * z);
    case Comp::Distance: return sqrt(x * x + y * y + z * z);
    case Comp::InverseCube: return powf(x * x + y * y + z * z, -1.5) * z;
    case Comp::TrigRatio: return sin(x * y) * cos(z - x) / (2.0 + sinh(y * z));
    case Comp::LogMix: return ln(1.0 + x * x) * cosh(y) - asin(0.2 * (x - y) + 0.1 * z) * z;
    case Comp::Colatitude: return acos(z / sqrt(x * x + y * y + z * z)) * (x - 0.5 * y);
    case Comp::Rational: return (x - y) / (x + y * z) + powf(z, 2.5) / (1.0 + x * x * y * y);
  }
  return x;
}

// ---------------------------------------------------------------------------
// Finite differences. The five-point central stencil with h = 2^-12 (exact
// in binary) has truncation error h^4 f^(5) / 30 ~ 1e-16 f^(5) and rounding
// error ~eps |g| / h ~ 1e-12 |g|; the worst composition below stays near
// 1e-11 relative, so 1e-9 separates rounding from a wrong term (O(1)).

constexpr double kStep = 0x1p-12;
constexpr double kFdTol = 1e-9;

template <class G>
auto fd5(const G& g, const P3& p, int k) {
  auto at = [&](double s) {
    P3 q = p;
    q[k] += s * kStep;
    return g(q);
  };
  const auto f2 = at(2), f1 = at(1), m1 = at(-1), m2 = at(-2);
  auto out = f1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = (-f2[i] + 8.0 * f1[i] - 8.0 * m1[i] + m2[i]) / (12.0 * kStep);
  }
  return out;
}

void expect_fd_close(double jet, double fd, const std::string& what) {
  EXPECT_NEAR(jet, fd, kFdTol * std::max(1.0, std::fabs(fd))) << what;
}

// Jet of the case at p with x, y, z the variables var[0..2] of N.
template <class J>
J jet_at(const ChainCase& c, const P3& p, const std::array<int, 3>& var) {
  return evaluate(c, J::variable(p[0], var[0]), J::variable(p[1], var[1]),
                  J::variable(p[2], var[2]));
}

template <class J>
std::array<double, 3> grad3(const J& j, const std::array<int, 3>& var) {
  return {quennic::gradient(j, var[0]), quennic::gradient(j, var[1]), quennic::gradient(j, var[2])};
}

template <class J>
std::array<double, 9> hess3(const J& j, const std::array<int, 3>& var) {
  std::array<double, 9> h{};
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) h[a * 3 + b] = quennic::hessian(j, var[a], var[b]);
  }
  return h;
}

// Checks the jets of orders 1..3 of one composition against finite
// differences, each order against the analytic derivative one order below:
// the gradient against the double-valued function, the Hessian against the
// first-order jet's gradient, the third block against the second-order jet's
// Hessian. Entries of the N - 3 unused variables must be exactly zero. The
// parts that need the third-order jet are compiled only with every jet width.
template <int N>
void check_chain(const ChainCase& c, const std::array<int, 3>& var) {
  SCOPED_TRACE(std::string(c.name) + " N=" + std::to_string(N));
  const P3& p = c.point;
  const Jet1<N> j1 = jet_at<Jet1<N>>(c, p, var);
  const Jet2<N> j2 = jet_at<Jet2<N>>(c, p, var);
#if QUENNIC_ALL_JET_TYPES
  const Jet3<N> j3 = jet_at<Jet3<N>>(c, p, var);
#endif

  const double f = evaluate(c, p[0], p[1], p[2]);
  ASSERT_TRUE(std::isfinite(f));
#if QUENNIC_ALL_JET_TYPES
  // Same operations on the value path; only jet / double (a scaling by the
  // reciprocal) can differ from the double division by an ulp.
  EXPECT_NEAR(j3.value(), f, 4e-16 * std::fabs(f));
#endif

  auto value_fn = [&](const P3& q) { return std::array<double, 1>{evaluate(c, q[0], q[1], q[2])}; };
  auto grad_fn = [&](const P3& q) { return grad3(jet_at<Jet1<N>>(c, q, var), var); };
#if QUENNIC_ALL_JET_TYPES
  auto hess_fn = [&](const P3& q) { return hess3(jet_at<Jet2<N>>(c, q, var), var); };
#endif

  for (int k = 0; k < 3; ++k) {
    const auto dv = fd5(value_fn, p, k);
    expect_fd_close(quennic::gradient(j1, var[k]), dv[0], "gradient " + std::to_string(k));
    const auto dg = fd5(grad_fn, p, k);
    for (int a = 0; a < 3; ++a) {
      expect_fd_close(quennic::hessian(j2, var[a], var[k]), dg[a],
                      "hessian " + std::to_string(a) + "," + std::to_string(k));
    }
#if QUENNIC_ALL_JET_TYPES
    const auto dh = fd5(hess_fn, p, k);
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        expect_fd_close(quennic::third(j3, var[a], var[b], var[k]), dh[a * 3 + b],
                        "third " + std::to_string(a) + "," + std::to_string(b) + "," +
                            std::to_string(k));
      }
    }
#endif
  }

  // Higher-order jets carry the lower-order coefficients unchanged (up to
  // rounding: the formulas per order are the same).
  for (int i = 0; i < N; ++i) {
    EXPECT_NEAR(quennic::gradient(j2, i), quennic::gradient(j1, i),
                1e-15 * std::fabs(quennic::gradient(j1, i)));
#if QUENNIC_ALL_JET_TYPES
    EXPECT_NEAR(quennic::gradient(j3, i), quennic::gradient(j1, i),
                1e-15 * std::fabs(quennic::gradient(j1, i)));
    for (int j = 0; j <= i; ++j) {
      EXPECT_NEAR(quennic::hessian(j3, i, j), quennic::hessian(j2, i, j),
                  1e-15 * std::fabs(quennic::hessian(j2, i, j)));
    }
#endif
  }

#if QUENNIC_ALL_JET_TYPES
  auto used = [&](int i) { return std::find(var.begin(), var.end(), i) != var.end(); };
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j <= i; ++j) {
      for (int k = 0; k <= j; ++k) {
        if (used(i) && used(j) && used(k)) continue;
        EXPECT_EQ(quennic::third(j3, i, j, k), 0.0) << i << "," << j << "," << k;
      }
      if (used(i) && used(j)) continue;
      EXPECT_EQ(quennic::hessian(j3, i, j), 0.0) << i << "," << j;
    }
    if (!used(i)) {
      EXPECT_EQ(quennic::gradient(j3, i), 0.0) << i;
    }
  }
#endif
}

class JetChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(JetChainTest, DerivativesMatchFiniteDifferences) {
  check_chain<6>(GetParam(), {0, 3, 5});
#if QUENNIC_ALL_JET_TYPES
  check_chain<9>(GetParam(), {8, 1, 4});  // variables out of index order
#endif
}

const ChainCase kChainCases[] = {
    {"sqrt", Comp::Elementary, Fn::Sqrt, {0.4, -0.3, 0.5}},
    {"pow2", Comp::Elementary, Fn::Pow2, {0.9, 0.6, -1.2}},
    {"pow3", Comp::Elementary, Fn::Pow3, {-1.1, 0.5, 0.7}},
    {"pow_neg_1_5", Comp::Elementary, Fn::PowNeg15, {1.3, -0.8, 0.6}},
    {"pow_half", Comp::Elementary, Fn::PowHalf, {0.7, 0.2, 1.1}},
    {"sin", Comp::Elementary, Fn::Sin, {1.1, 0.8, -0.6}},
    {"cos", Comp::Elementary, Fn::Cos, {-0.7, 1.4, 0.9}},
    {"sinh", Comp::Elementary, Fn::Sinh, {1.5, -1.0, 0.8}},
    {"cosh", Comp::Elementary, Fn::Cosh, {-1.2, 0.4, 1.3}},
    {"ln", Comp::Elementary, Fn::Ln, {0.5, -0.9, 0.3}},
    {"asin", Comp::Elementary, Fn::Asin, {0.4, -0.3, 0.5}},
    {"asin_negative", Comp::Elementary, Fn::Asin, {-1.5, 0.9, 0.6}},
    {"acos", Comp::Elementary, Fn::Acos, {0.9, 0.4, -0.8}},
    {"distance", Comp::Distance, Fn::Sqrt, {1.2, -0.7, 2.1}},
    {"inverse_cube", Comp::InverseCube, Fn::Sqrt, {0.8, 1.1, -0.6}},
    {"trig_ratio", Comp::TrigRatio, Fn::Sqrt, {0.6, -1.3, 0.4}},
    {"log_mix", Comp::LogMix, Fn::Sqrt, {0.7, -0.4, 1.2}},
    {"colatitude", Comp::Colatitude, Fn::Sqrt, {0.5, -0.6, 0.8}},
    {"rational", Comp::Rational, Fn::Sqrt, {1.4, 0.3, 0.9}},
};

INSTANTIATE_TEST_SUITE_P(Compositions, JetChainTest, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if QUENNIC_ALL_JET_TYPES
// ---------------------------------------------------------------------------
// One variable against the closed-form derivatives of each function.

struct ClosedForm {
  const char* name;
  Fn fn;
  double x;
  std::function<std::array<double, 4>(double)> truth;  // f, f', f'', f'''
};

void PrintTo(const ClosedForm& c, std::ostream* os) { *os << c.name << " at " << c.x; }

const ClosedForm kClosedForms[] = {
    {"sqrt", Fn::Sqrt, 2.5,
     [](double x) {
       return std::array<double, 4>{std::sqrt(x), 0.5 * std::pow(x, -0.5),
                                    -0.25 * std::pow(x, -1.5), 0.375 * std::pow(x, -2.5)};
     }},
    {"pow3_negative_base", Fn::Pow3, -2.0,
     [](double) { return std::array<double, 4>{-8.0, 12.0, -12.0, 6.0}; }},
    // Each factor is its own power: 6 x^0 = 6 at 0, where x^3 / x^3 is 0/0.
    {"pow3_at_zero", Fn::Pow3, 0.0,
     [](double) { return std::array<double, 4>{0.0, 0.0, 0.0, 6.0}; }},
    {"pow_neg_1_5", Fn::PowNeg15, 1.7,
     [](double x) {
       return std::array<double, 4>{std::pow(x, -1.5), -1.5 * std::pow(x, -2.5),
                                    3.75 * std::pow(x, -3.5), -13.125 * std::pow(x, -4.5)};
     }},
    {"sin", Fn::Sin, 0.7,
     [](double x) {
       return std::array<double, 4>{std::sin(x), std::cos(x), -std::sin(x), -std::cos(x)};
     }},
    {"cos", Fn::Cos, 2.3,
     [](double x) {
       return std::array<double, 4>{std::cos(x), -std::sin(x), -std::cos(x), std::sin(x)};
     }},
    {"sinh", Fn::Sinh, -1.4,
     [](double x) {
       const double e = std::exp(x), m = std::exp(-x);
       return std::array<double, 4>{(e - m) / 2, (e + m) / 2, (e - m) / 2, (e + m) / 2};
     }},
    {"cosh", Fn::Cosh, 0.9,
     [](double x) {
       const double e = std::exp(x), m = std::exp(-x);
       return std::array<double, 4>{(e + m) / 2, (e - m) / 2, (e + m) / 2, (e - m) / 2};
     }},
    {"ln", Fn::Ln, 0.6,
     [](double x) {
       return std::array<double, 4>{std::log(x), 1 / x, -1 / (x * x), 2 / (x * x * x)};
     }},
    {"asin", Fn::Asin, -0.8,
     [](double x) {
       const double w = 1 - x * x;
       return std::array<double, 4>{std::asin(x), std::pow(w, -0.5), x * std::pow(w, -1.5),
                                    (1 + 2 * x * x) * std::pow(w, -2.5)};
     }},
    {"acos", Fn::Acos, 0.45,
     [](double x) {
       const double w = 1 - x * x;
       return std::array<double, 4>{std::acos(x), -std::pow(w, -0.5), -x * std::pow(w, -1.5),
                                    -(1 + 2 * x * x) * std::pow(w, -2.5)};
     }},
};

class JetClosedFormTest : public ::testing::TestWithParam<ClosedForm> {};

TEST_P(JetClosedFormTest, ThirdOrderJetOfOneVariable) {
  const ClosedForm& c = GetParam();
  constexpr int k = 2;
  const auto y = apply(c.fn, Jet3<6>::variable(c.x, k));
  const auto t = c.truth(c.x);
  // Different but equivalent expressions: a few roundings apart.
  const auto close = [](double got, double want) {
    EXPECT_NEAR(got, want, 8e-16 * std::max(1.0, std::fabs(want)));
  };
  close(y.value(), t[0]);
  close(quennic::gradient(y, k), t[1]);
  close(quennic::hessian(y, k, k), t[2]);
  close(quennic::third(y, k, k, k), t[3]);
  // The variable's own entries are the only ones set.
  for (int i = 0; i < 6; ++i) {
    if (i == k) continue;
    EXPECT_EQ(quennic::gradient(y, i), 0.0);
    EXPECT_EQ(quennic::hessian(y, i, k), 0.0);
    EXPECT_EQ(quennic::third(y, i, k, k), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Functions, JetClosedFormTest, ::testing::ValuesIn(kClosedForms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JetMath, SqrtOfFourAtThirdOrder) {
  const auto y = quennic::sqrt(Jet3<6>::variable(4.0, 0));
  EXPECT_EQ(y.value(), 2.0);
  EXPECT_EQ(quennic::gradient(y, 0), 0.25);
  EXPECT_EQ(quennic::hessian(y, 0, 0), -0.03125);
  EXPECT_EQ(quennic::third(y, 0, 0, 0), 0.01171875);
}
#endif

// ---------------------------------------------------------------------------
// atan2 (first order only).

#if QUENNIC_ALL_JET_TYPES
struct Atan2Case {
  const char* name;
  double y, x;
};

void PrintTo(const Atan2Case& c, std::ostream* os) { *os << c.name; }

class JetAtan2Test : public ::testing::TestWithParam<Atan2Case> {};

template <int N>
void check_atan2(const Atan2Case& c) {
  SCOPED_TRACE("N=" + std::to_string(N));
  const int iy = N - 1;
  const int ix = N / 3;
  // Scaled arguments with a shared variable, so both partials mix.
  auto eval = [&](double yv, double xv) {
    const auto y = Jet1<N>::variable(yv, iy);
    const auto x = Jet1<N>::variable(xv, ix);
    return quennic::atan2(y * 1.5, x + 0.25 * y);
  };
  const auto r = eval(c.y, c.x);
  EXPECT_EQ(r.value(), std::atan2(1.5 * c.y, c.x + 0.25 * c.y));
  const P3 p = {c.y, c.x, 0.0};
  auto value_fn = [&](const P3& q) {
    return std::array<double, 1>{std::atan2(1.5 * q[0], q[1] + 0.25 * q[0])};
  };
  expect_fd_close(quennic::gradient(r, iy), fd5(value_fn, p, 0)[0], "d/dy");
  expect_fd_close(quennic::gradient(r, ix), fd5(value_fn, p, 1)[0], "d/dx");
  for (int i = 0; i < N; ++i) {
    if (i != ix && i != iy) {
      EXPECT_EQ(quennic::gradient(r, i), 0.0);
    }
  }
}

TEST_P(JetAtan2Test, GradientMatchesFiniteDifferences) {
  check_atan2<7>(GetParam());
  check_atan2<17>(GetParam());
}

// All four quadrants, and both sides of the branch cut on the negative x
// axis, where the value jumps by 2 pi but the derivative is continuous.
const Atan2Case kAtan2Cases[] = {
    {"first_quadrant", 0.8, 1.3},      {"second_quadrant", 0.9, -1.6},
    {"third_quadrant", -0.7, -1.2},    {"fourth_quadrant", -1.1, 0.4},
    {"above_cut", 0.05, -2.0},         {"below_cut", -0.05, -2.0},
    {"positive_y_axis", 1.0, -0.25},
};

INSTANTIATE_TEST_SUITE_P(Quadrants, JetAtan2Test, ::testing::ValuesIn(kAtan2Cases),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

TEST(JetMath, Atan2ClosedFormGradient) {
  // d atan2(y, x) = (x dy - y dx) / (x^2 + y^2); at (y, x) = (3, -4) the
  // partials are -4/25 in y and -3/25 in x.
  const auto r = quennic::atan2(Jet1<6>::variable(3.0, 1), Jet1<6>::variable(-4.0, 4));
  EXPECT_DOUBLE_EQ(quennic::gradient(r, 1), -4.0 / 25.0);
  EXPECT_DOUBLE_EQ(quennic::gradient(r, 4), -3.0 / 25.0);
}

// ---------------------------------------------------------------------------
// Nothing is checked at the edges of the domains: the IEEE results of the
// formulas come through.

TEST(JetMath, SqrtAtZeroGivesInfiniteOrNaNSlopes) {
  Jet1<6> x(0.0);
  x.c[1 + 0] = 2.0;
  x.c[1 + 2] = -1.0;
  x.c[1 + 5] = 0.5;
  const auto y = quennic::sqrt(x);
  EXPECT_EQ(y.value(), 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(quennic::gradient(y, 0), inf);
  EXPECT_EQ(quennic::gradient(y, 2), -inf);
  EXPECT_EQ(quennic::gradient(y, 5), inf);
  for (int i : {1, 3, 4}) EXPECT_TRUE(std::isnan(quennic::gradient(y, i))) << i;
}

#if QUENNIC_ALL_JET_TYPES
TEST(JetMath, PowfSquareThirdFactor) {
  // A square has a vanishing third derivative away from 0 ...
  const auto y = quennic::powf(Jet3<6>::variable(1.5, 3), 2.0);
  EXPECT_EQ(y.value(), 2.25);
  EXPECT_EQ(quennic::gradient(y, 3), 3.0);
  EXPECT_EQ(quennic::hessian(y, 3, 3), 2.0);
  for (int p = 0; p < Jet3<6>::n_third; ++p) EXPECT_EQ(y.c[Jet3<6>::third_offset + p], 0.0);

  // ... but at 0 the factor is 0 * 0^-1 = 0 * inf, which is NaN and spreads
  // to every third-derivative entry; the lower orders stay exact.
  const auto z = quennic::powf(Jet3<6>::variable(0.0, 3), 2.0);
  EXPECT_EQ(z.value(), 0.0);
  EXPECT_EQ(quennic::gradient(z, 3), 0.0);
  EXPECT_EQ(quennic::hessian(z, 3, 3), 2.0);
  for (int p = 0; p < Jet3<6>::n_third; ++p) {
    EXPECT_TRUE(std::isnan(z.c[Jet3<6>::third_offset + p])) << p;
  }
}
#endif

TEST(JetMath, OutOfDomainArgumentsGiveIEEEResults) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto l0 = quennic::ln(Jet1<6>::variable(0.0, 0));
  EXPECT_EQ(l0.value(), -inf);
  EXPECT_EQ(quennic::gradient(l0, 0), inf);

  const auto ln_neg = quennic::ln(Jet1<6>::variable(-1.0, 0));
  EXPECT_TRUE(std::isnan(ln_neg.value()));
  EXPECT_EQ(quennic::gradient(ln_neg, 0), -1.0);  // 1/x is still defined

  const auto s = quennic::sqrt(Jet1<6>::variable(-4.0, 1));
  EXPECT_TRUE(std::isnan(s.value()));
  EXPECT_TRUE(std::isnan(quennic::gradient(s, 1)));

  const auto as = quennic::asin(Jet2<6>::variable(2.0, 0));
  EXPECT_TRUE(std::isnan(as.value()));
  EXPECT_TRUE(std::isnan(quennic::gradient(as, 0)));
  EXPECT_TRUE(std::isnan(quennic::hessian(as, 0, 0)));

  const auto ac = quennic::acos(Jet1<6>::variable(-1.5, 0));
  EXPECT_TRUE(std::isnan(ac.value()));
  EXPECT_TRUE(std::isnan(quennic::gradient(ac, 0)));

  // At the end of the domain the value is finite, the slope is not.
  const auto edge = quennic::asin(Jet1<6>::variable(1.0, 0));
  EXPECT_EQ(edge.value(), std::asin(1.0));
  EXPECT_EQ(quennic::gradient(edge, 0), inf);
}

TEST(JetMath, PlainDoubleOverloads) {
  EXPECT_EQ(quennic::powf(2.0, 0.5), std::pow(2.0, 0.5));
  EXPECT_EQ(quennic::powf(-8.0, 3.0), -512.0);
  EXPECT_EQ(quennic::ln(2.0), std::log(2.0));
}

}}  // namespace
