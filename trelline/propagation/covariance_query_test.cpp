// The per-epoch covariance by resolved kind: the chain orders (the chain's
// own tagged covariance, bit for bit), the moment-matched mixture against
// the closed form, the basis and weight refusals with their texts, the
// sample-based kinds refused whatever the chain holds; the thrust-parameter
// check and its texts.
#include "trelline/propagation/covariance_query.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trelline/coordinates/transforms.hpp"
#include "trelline/propagation/covariance_map.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using Matrix66 = Eigen::Matrix<double, 6, 6>;
using Vector66 = Eigen::Matrix<double, 6, 1>;

// The two non-finite values appear only as mixture weights in the Refusals test, where each must
// be refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Entry i is first + step * i, so diagonal(1e-8, 1e-9) runs from 1e-8 to 1.5e-8. Used as a
// covariance, such a matrix has its eigenvalues on the diagonal, and they are positive as long as
// first is positive and step is not negative.
Matrix6 diagonal(double first, double step) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = first + step * i;
  return m;
}

// Three epochs: first, second and third order, small tensors, in ICRF about
// the Sun, with a solved-parameter summary.
SensitivityChain three_order_chain(std::optional<Matrix6> p) {
  // The sine and cosine fill gives the tensors varied entries of both signs, so swapped indices or
  // a skipped term would alter the result, which a constant fill could hide.
  Stt stt{};
  Stt3 stt3{};
  for (std::size_t k = 0; k < stt.size(); ++k) stt[k] = 1e-3 * std::sin(static_cast<double>(k));
  for (std::size_t k = 0; k < stt3.size(); ++k) stt3[k] = 1e-4 * std::cos(static_cast<double>(k));
  Matrix6 stm = diagonal(1.0, 0.1);
  // This couples the first position row to the first velocity column and makes the matrix
  // non-symmetric, so using its transpose would give a different covariance.
  stm[0][3] = 2.0;
  SensitivityRows r;
  // The row at index k has order k + 1: index 0 has no second-order tensor and index 1 no
  // third-order one. The refusal cases below depend on this layout, so changing the pushes changes
  // which error each case meets.
  r.push_linear(0.0, stm);
  r.push_second_order(1.0, stm, stt);
  r.push_third_order(2.0, stm, stt, stt3);
  // Both slice bounds are inclusive: (0, 2) keeps all three rows, which makes index 3 the first
  // one past the end. The covariance p may be absent, which gives the chain that refuses every
  // order.
  SensitivityChain c = r.slice(0, 2, p, Frame::ICRF);
  // The origin must be Sun and the frame ICRF because component() below builds its components in
  // that basis, and a mixture in another basis is refused.
  c.origin = Origin::sun();
  SolvedShape shape;
  shape.has_a1 = shape.has_a2 = true;
  c.solved_shape = shape;
  return c;
}

// Draws from the caller's generator, so each call advances it and successive components differ
// while a fixed seed keeps them repeatable. The mean entries are of order 1. The covariance is B
// B^T with entries of B near 1e-3, so it is positive semidefinite with entries near 1e-6.
MixtureComponent component(std::mt19937_64& rng, double weight) {
  std::normal_distribution<double> normal;
  MixtureComponent c;
  c.origin = Origin::sun();
  c.frame = Frame::ICRF;
  c.weight = weight;
  for (double& m : c.mean) m = normal(rng);
  Matrix66 b;
  for (int i = 0; i < 36; ++i) b(i) = 1e-3 * normal(rng);
  const Matrix66 cov = b * b.transpose();
  for (int i = 0; i < 6; ++i) {
    // The flat array is row-major, entry (i, j) at 6 * i + j; cov_of below reads the same layout.
    for (int j = 0; j < 6; ++j) c.covariance[6 * i + j] = cov(i, j);
  }
  return c;
}

// Both helpers return an Eigen value rather than a Map, so the result does not depend on the
// component staying alive.
Vector66 mean_of(const MixtureComponent& c) { return Eigen::Map<const Vector66>(c.mean.data()); }
Matrix66 cov_of(const MixtureComponent& c) {
  // RowMajor has to be spelled out because Eigen's default is column-major.
  return Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(c.covariance.data());
}

// Accepted cases are compared exactly with what covariance_at returns for the same chain, index
// and order, and refused cases must carry the same error. The quality grade is worked out
// separately from the eigenvalue verdict and kappa.
TEST(CovarianceByResolvedKind, ChainOrdersAreTheChainCovarianceGraded) {
  const Matrix6 p = diagonal(1e-8, 1e-9);
  const SensitivityChain chain = three_order_chain(p);
  const SensitivityChain without = three_order_chain(std::nullopt);
  using T = ResolvedKind::Tag;
  struct Case {
    const SensitivityChain* chain;
    std::size_t index;
    T kind;
  };
  // The first six rows pair each epoch with every order it can supply: one for index 0, two for
  // index 1, three for index 2. The remaining four must fail.
  const Case cases[] = {
      {&chain, 0, T::Linear},      {&chain, 1, T::Linear},     {&chain, 2, T::Linear},
      {&chain, 1, T::SecondOrder}, {&chain, 2, T::SecondOrder}, {&chain, 2, T::ThirdOrder},
      // Refusals: missing tensors, missing STM, missing initial covariance.
      {&chain, 0, T::SecondOrder}, {&chain, 1, T::ThirdOrder},  {&chain, 3, T::Linear},
      {&without, 2, T::ThirdOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " kind " << static_cast<int>(c.kind));
    // The cast holds only while Linear, SecondOrder and ThirdOrder have the same numeric values in
    // both enums. The table therefore uses just those three tags.
    const auto order = static_cast<CovarianceOrder>(c.kind);
    // The components pointer is null because the chain orders must work without a mixture.
    const auto got = covariance_by_resolved_kind({ResolvedKind{c.kind, 0}, c.chain, c.index, nullptr});
    const auto plain = c.chain->covariance_at(c.index, order);
    // ASSERT rather than EXPECT: the code below dereferences both results and may do so only when
    // both succeeded.
    ASSERT_EQ(got.ok(), plain.ok());
    if (!plain.ok()) {
      EXPECT_EQ(got.error(), plain.error());
      EXPECT_EQ(got.error().to_string(), plain.error().to_string());
      continue;
    }
    // Exact equality, with no tolerance: the tagged result has to be the chain's matrix bit for
    // bit.
    EXPECT_EQ(got->matrix, plain->covariance);
    EXPECT_EQ(got->kind.tag, c.kind);
    EXPECT_EQ(got->kind.mc_seed, 0u);
    // A linear map moves the mean without a correction, so the shift is absent rather than zero.
    // The higher orders pass on the chain's shift.
    if (order == CovarianceOrder::Linear) {
      EXPECT_FALSE(got->mean_shift_prop.has_value());
    } else {
      EXPECT_EQ(got->mean_shift_prop, plain->mean_shift);
    }
    EXPECT_FALSE(got->mean_shift_input.has_value());
    // The grade is decided in order: a negative eigenvalue gives Indefinite at any order, and only
    // a second- or third-order result that passes goes on to the kappa test.
    const PsdVerdict psd = covariance_psd_check_6x6(plain->covariance);
    if (order == CovarianceOrder::Linear || psd.negative) {
      EXPECT_EQ(got->quality, psd.negative ? CovarianceQuality::indefinite(psd.min_eigenvalue)
                                           : CovarianceQuality::ok(psd.min_eigenvalue));
    } else {
      // Kappa compares the higher-order covariance and its mean shift with the linear covariance,
      // rebuilt here from the STM of the same epoch and p. Using p is valid because each case that
      // gets this far runs on the chain built with it.
      const double kappa =
          nonlinearity_kappa(plain->covariance, transform_covariance_6x6(c.chain->stms[c.index], p), plain->mean_shift);
      // The limit belongs to the nonlinear side: a kappa of exactly 10 is Nonlinear and carries
      // kappa, while anything lower is Ok and carries the smallest eigenvalue.
      EXPECT_EQ(got->quality, kappa >= 10.0 ? CovarianceQuality::nonlinear(kappa)
                                            : CovarianceQuality::ok(psd.min_eigenvalue));
    }
    // The direct function and the lookup by kind must agree, so a change to one route cannot drift
    // from the other.
    EXPECT_EQ(tagged_covariance_at(*c.chain, c.index, order)->matrix, got->matrix);
    EXPECT_EQ(got->frame, Frame::ICRF);
    EXPECT_EQ(got->target_functional, 0u);
    EXPECT_EQ(got->solved, *chain.solved_shape);
    EXPECT_EQ(got->origin, Origin::sun());
  }
}

Matrix6 identity6() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

// One second-order epoch with an identity STM and the given STT.
SensitivityChain second_order_chain(const Matrix6& p, const Stt& stt) {
  // A single row with slice bounds (0, 0) gives a chain of one epoch. With an identity STM the
  // linear covariance is p itself, so any difference from p in a result comes from the STT alone.
  SensitivityRows r;
  r.push_second_order(0.0, identity6(), stt);
  return r.slice(0, 0, p, Frame::ICRF);
}

// Walks through the grades with inputs small enough to work out by hand: Ok at linear order, Ok
// with kappa 0, infinite kappa, kappa on both sides of the limit, and Indefinite.
TEST(TaggedCovarianceAt, QualityCases) {
  Matrix6 p{};
  // The diagonal is 0.5, 1.5, ..., 5.5, so the smallest eigenvalue is 0.5, the value the Ok grades
  // below must carry.
  for (int i = 0; i < 6; ++i) p[i][i] = 0.5 + i;
  {
    SCOPED_TRACE("identity STM, linear: the initial covariance itself");
    SensitivityRows r;
    r.push_linear(0.0, identity6());
    const auto got = tagged_covariance_at(r.slice(0, 0, p, Frame::ICRF), 0, CovarianceOrder::Linear);
    ASSERT_TRUE(got.ok());
    // Exact comparison is possible because multiplying by 1 and adding zeros does not round.
    EXPECT_EQ(got->matrix, p);
    EXPECT_EQ(got->kind, ResolvedKind::linear());
    EXPECT_FALSE(got->mean_shift_prop.has_value());
    EXPECT_EQ(got->quality, CovarianceQuality::ok(0.5));
  }
  {
    SCOPED_TRACE("no excess and no shift: kappa 0, Ok with the smallest eigenvalue");
    const auto got = tagged_covariance_at(second_order_chain(p, Stt{}), 0, CovarianceOrder::SecondOrder);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->matrix, p);
    // At second order the shift is present even when it is all zeros; only the linear order leaves
    // it empty.
    EXPECT_EQ(*got->mean_shift_prop, Vector6{});
    EXPECT_EQ(got->quality, CovarianceQuality::ok(0.5));
  }
  {
    SCOPED_TRACE("zero linear position trace with a positional shift: kappa +inf");
    Matrix6 velocity_only{};
    for (int i = 3; i < 6; ++i) velocity_only[i][i] = 1e-6;
    Stt stt{};
    // The flat index is 36 * output + 6 * first input + second input, so this sets output x with
    // both inputs vx.
    stt[36 * 0 + 6 * 3 + 3] = 1.0;  // x picks up 1/2 vx^2
    const auto got = tagged_covariance_at(second_order_chain(velocity_only, stt), 0, CovarianceOrder::SecondOrder);
    ASSERT_TRUE(got.ok());
    // The shift on x is 1/2 * 1 * 1e-6 = 5e-7. The linear position variances are all zero, so
    // kappa divides a positive amount by zero and must come out as +inf, not NaN.
    EXPECT_GT((*got->mean_shift_prop)[0], 0.0);
    EXPECT_EQ(got->quality, CovarianceQuality::nonlinear(std::numeric_limits<double>::infinity()));
  }
  {
    SCOPED_TRACE("kappa just below and at 10");
    // Position variances 1, a shift s on x: kappa = sqrt((excess + s^2) / 3).
    Matrix6 unit = identity6();
    for (const double target : {9.99, 10.0, 30.0}) {
      Stt stt{};
      // mean shift x = 1/2 T[0][3][3] P33 = T/2, excess C00 - L00 = 1/4 * 2 T^2 = T^2 / 2;
      // kappa^2 = (T^2/2 + T^2/4) / 3 = T^2 / 4, so T = 2 kappa.
      stt[36 * 0 + 6 * 3 + 3] = 2.0 * target;
      const auto got = tagged_covariance_at(second_order_chain(unit, stt), 0, CovarianceOrder::SecondOrder);
      ASSERT_TRUE(got.ok());
      if (target < 10.0) {
        EXPECT_EQ(got->quality.tag, CovarianceQuality::Tag::Ok);
        // The value means different things by tag: an Ok grade holds the smallest eigenvalue, not
        // the kappa that was compared with the limit.
        EXPECT_EQ(got->quality.value, covariance_psd_check_6x6(got->matrix).min_eigenvalue);
      } else {
        EXPECT_EQ(got->quality.tag, CovarianceQuality::Tag::Nonlinear) << target;
        // The closed form above, up to the rounding of a few sums.
        EXPECT_NEAR(got->quality.value, target, 1e-13 * target);
      }
    }
  }
  {
    SCOPED_TRACE("an indefinite result is graded Indefinite before kappa");
    // Here kappa alone would also fail: the linear position trace is 0.5 + 1.5 - 1 = 1, the shift
    // 1/2 * 100 * 3.5 = 175 and the excess 1/2 * (100 * 3.5)^2 = 61250, so kappa is about 303. The
    // grade must still be Indefinite, which fixes the order of the two checks.
    Matrix6 indefinite = p;
    indefinite[2][2] = -1.0;
    Stt stt{};
    stt[36 * 0 + 6 * 3 + 3] = 100.0;
    const auto got = tagged_covariance_at(second_order_chain(indefinite, stt), 0, CovarianceOrder::SecondOrder);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->quality, CovarianceQuality::indefinite(covariance_psd_check_6x6(got->matrix).min_eigenvalue));
    EXPECT_LT(got->quality.value, 0.0);
  }
}

// Compares whole messages, so any rewording must be made here too. Several cases break two
// conditions at once to fix which one is reported.
TEST(CovarianceByResolvedKind, RefusalTexts) {
  const SensitivityChain chain = three_order_chain(diagonal(1e-8, 1e-9));
  const SensitivityChain without = three_order_chain(std::nullopt);
  std::mt19937_64 rng(5);
  // One valid component, handed to the Monte Carlo and sigma-point cases to show that these kinds
  // are refused even when chain and mixture are both usable.
  const std::vector<MixtureComponent> good = {component(rng, 1.0)};
  using T = ResolvedKind::Tag;
  struct Case {
    const char* name;
    // The lookup points at the chains and the component list above, which must therefore outlive
    // the table.
    EpochCovarianceLookup lookup;
    const char* text;
  };
  const Case cases[] = {
      {"no initial covariance", {ResolvedKind::linear(), &without, 0, nullptr},
       "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
       "covariance)"},
      {"no initial covariance comes before the index", {ResolvedKind::linear(), &without, 7, nullptr},
       "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
       "covariance)"},
      {"index past the end", {ResolvedKind{T::SecondOrder, 0}, &chain, 3, nullptr}, "no STM stored at this epoch"},
      {"first-order epoch at second order", {ResolvedKind{T::SecondOrder, 0}, &chain, 0, nullptr},
       "covariance order SecondOrder unavailable: no STT — propagation was not SecondOrder/ThirdOrder"},
      {"first-order epoch at third order", {ResolvedKind{T::ThirdOrder, 0}, &chain, 0, nullptr},
       "covariance order ThirdOrder unavailable: no STT — propagation was not SecondOrder/ThirdOrder"},
      {"second-order epoch at third order", {ResolvedKind{T::ThirdOrder, 0}, &chain, 1, nullptr},
       "covariance order ThirdOrder unavailable: no STT3 — propagation was not ThirdOrder"},
      {"mixture without components", {ResolvedKind{T::Mixture, 0}, &chain, 0, nullptr},
       "epoch resolved to Mixture but no mixture components were retained"},
      {"Monte Carlo, whatever the chain holds", {ResolvedKind::monte_carlo(9), &chain, 2, &good},
       "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
       "chain-based Uncertainty handle"},
      {"Monte Carlo without a covariance", {ResolvedKind::monte_carlo(9), &without, 9, nullptr},
       "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
       "chain-based Uncertainty handle"},
      {"sigma point, whatever the chain holds", {ResolvedKind{T::SigmaPoint, 0}, &chain, 2, &good},
       "sigma-point sample covariance lives on the propagated states, not the sensitivity chain — read it via "
       "covariance_series_cartesian or the per-state covariance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = covariance_by_resolved_kind(c.lookup);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), c.text);
  }
}

// Rebuilds the mixture moments with Eigen and compares them with the library's result for several
// pairs of weights.
TEST(MomentMatchedMixture, TwoComponentsMatchTheClosedForm) {
  std::mt19937_64 rng(17);
  const SensitivityChain chain = three_order_chain(std::nullopt);  // the mixture needs no initial covariance
  // The weights need not sum to 1: 0.3 and 0.9 act as 0.25 and 0.75. A zero weight is accepted
  // while the sum stays positive, and then the other component alone decides the result.
  for (const auto& [w0, w1] : {std::pair{0.3, 0.9}, std::pair{1.0, 1.0}, std::pair{2e-3, 5.0}, std::pair{0.7, 0.0}}) {
    SCOPED_TRACE(testing::Message() << w0 << " " << w1);
    const std::vector<MixtureComponent> comps = {component(rng, w0), component(rng, w1)};
    const auto got = covariance_by_resolved_kind({ResolvedKind{ResolvedKind::Tag::Mixture, 0}, &chain, 2, &comps});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const double w = w0 + w1;
    const Vector66 mean = (w0 * mean_of(comps[0]) + w1 * mean_of(comps[1])) / w;
    Matrix66 expected = Matrix66::Zero();
    for (const MixtureComponent& c : comps) {
      const Vector66 d = mean_of(c) - mean;
      // Each component adds its own covariance plus the spread of its mean about the common mean.
      // Without d d^T the result would miss the distance between the components, which dominates
      // here: means of order 1 against covariances near 1e-6.
      expected += c.weight / w * (cov_of(c) + d * d.transpose());
    }
    // The same sums in another order: a few roundings of entries of order 1.
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(got->matrix[i][j], expected(i, j), 1e-14) << i << " " << j;
    }
    EXPECT_EQ(got->kind.tag, ResolvedKind::Tag::Mixture);
    EXPECT_FALSE(got->mean_shift_prop.has_value());
    EXPECT_FALSE(got->mean_shift_input.has_value());
    // A mixture is graded by its eigenvalues only; there is no kappa test, and both mean shifts
    // stay empty.
    EXPECT_EQ(got->quality, CovarianceQuality::ok(covariance_psd_check_6x6(got->matrix).min_eigenvalue));
    EXPECT_EQ(got->solved, *chain.solved_shape);
    EXPECT_EQ(got->origin, Origin::sun());
    EXPECT_EQ(got->frame, Frame::ICRF);
  }
}

TEST(MomentMatchedMixture, OneComponentIsItselfWhateverItsWeight) {
  std::mt19937_64 rng(18);
  const SensitivityChain chain = three_order_chain(std::nullopt);
  const std::vector<MixtureComponent> one = {component(rng, 0.3)};
  const auto got = moment_matched_mixture(&one, chain);
  ASSERT_TRUE(got.ok());
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The mean survives 0.3 m / 0.3 within an ulp, so d d^T adds at most
      // about 1e-31 to entries of order 1e-6.
      const double expected = one[0].covariance[6 * i + j];
      // The absolute term is needed for entries close to zero, where the relative allowance
      // shrinks to almost nothing.
      EXPECT_NEAR(got->matrix[i][j], expected, 1e-15 * std::fabs(expected) + 1e-30);
    }
  }
}

TEST(MomentMatchedMixture, AnIndefiniteResultIsGradedIndefinite) {
  std::mt19937_64 rng(19);
  const SensitivityChain chain = three_order_chain(std::nullopt);
  std::vector<MixtureComponent> comps = {component(rng, 1.0), component(rng, 1.0)};
  for (MixtureComponent& c : comps) {
    // Equal means remove the spread term, which could otherwise outweigh the negative variance set
    // on the next line.
    c.mean = {};
    // Both components carry -1 at (4, 4), so their average does too, and a symmetric matrix with a
    // diagonal entry of -1 has an eigenvalue of at most -1.
    c.covariance[6 * 4 + 4] = -1.0;
  }
  const auto got = moment_matched_mixture(&comps, chain);
  ASSERT_TRUE(got.ok());
  const PsdVerdict psd = covariance_psd_check_6x6(got->matrix);
  ASSERT_TRUE(psd.negative);
  EXPECT_EQ(got->quality, CovarianceQuality::indefinite(psd.min_eigenvalue));
}

// Each case must fail identically through the direct call and through the lookup by kind.
TEST(MomentMatchedMixture, Refusals) {
  std::mt19937_64 rng(20);
  const SensitivityChain chain = three_order_chain(std::nullopt);
  const MixtureComponent base = component(rng, 1.0);
  // Copies one base component and changes only weight, frame and origin, so a refusal can come
  // from nothing else.
  auto with = [&](double weight, Frame frame, Origin origin) {
    MixtureComponent c = base;
    c.weight = weight;
    c.frame = frame;
    c.origin = origin;
    return c;
  };
  const Origin sun = Origin::sun();
  const char* kNone = "epoch resolved to Mixture but no mixture components were retained";
  struct Case {
    const char* name;
    std::vector<MixtureComponent> components;
    std::string text;
  };
  // Unusable weights share the message of an empty list. In the overflow case each weight is
  // finite, but 1.5e308 + 1.5e308 exceeds the largest double and becomes infinite, so the sum has
  // to be checked as well as the entries.
  const std::vector<Case> cases = {
      {"empty list", {}, kNone},
      {"weights cancel", {with(0.5, Frame::ICRF, sun), with(-0.5, Frame::ICRF, sun)}, kNone},
      {"weights sum below zero", {with(-1.0, Frame::ICRF, sun)}, kNone},
      {"zero weight", {with(0.0, Frame::ICRF, sun)}, kNone},
      {"NaN weight", {with(1.0, Frame::ICRF, sun), with(kNaN, Frame::ICRF, sun)}, kNone},
      {"infinite weight", {with(kInf, Frame::ICRF, sun)}, kNone},
      {"overflowing weights", {with(1.5e308, Frame::ICRF, sun), with(1.5e308, Frame::ICRF, sun)}, kNone},
      {"ecliptic component on an ICRF chain",
       {with(1.0, Frame::EclipticJ2000, sun)},
       "mixture component basis (EclipticJ2000/Sun) does not match the chain basis (ICRF/Sun)"},
      {"the first differing component is named",
       {with(1.0, Frame::ICRF, sun), with(1.0, Frame::ICRF, Origin::earth()), with(1.0, Frame::ITRF93, sun)},
       "mixture component basis (ICRF/Earth) does not match the chain basis (ICRF/Sun)"},
      {"the basis is checked before the weights",
       {with(0.0, Frame::ICRF, Origin::asteroid(433).value())},
       "mixture component basis (ICRF/Asteroid(433)) does not match the chain basis (ICRF/Sun)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto direct = moment_matched_mixture(&c.components, chain);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().to_string(), c.text);
    const auto by_kind =
        covariance_by_resolved_kind({ResolvedKind{ResolvedKind::Tag::Mixture, 0}, &chain, 0, &c.components});
    ASSERT_FALSE(by_kind.ok());
    EXPECT_EQ(by_kind.error(), direct.error());
  }
  // Asteroids differ by number too.
  SensitivityChain about_ceres = chain;
  // Both origins are asteroids here, so comparing only the kind of origin would wrongly accept the
  // component.
  about_ceres.origin = Origin::asteroid(1).value();
  const std::vector<MixtureComponent> vesta = {with(1.0, Frame::ICRF, Origin::asteroid(4).value())};
  const auto got = moment_matched_mixture(&vesta, about_ceres);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(),
            "mixture component basis (ICRF/Asteroid(4)) does not match the chain basis (ICRF/Asteroid(1))");
  const std::vector<MixtureComponent> ceres = {with(1.0, Frame::ICRF, Origin::asteroid(1).value())};
  // The matching number is accepted on the same chain, which shows that the refusal above came
  // from the number alone.
  EXPECT_TRUE(moment_matched_mixture(&ceres, about_ceres).ok());
}

// --- thrust parameters -------------------------------------------------------------

ThrustArc arc(double start, double end, double sharpness) {
  ThrustArc a;
  a.start_mjd_tdb = start;
  a.end_mjd_tdb = end;
  a.sharpness = sharpness;
  a.thrust_n = 0.1;
  a.mass_kg = 500.0;
  return a;
}

TEST(ThrustParamsError, AbsentAndValidParametersPass) {
  EXPECT_FALSE(thrust_params_error(std::nullopt).has_value());
  EXPECT_FALSE(thrust_params_error(ThrustParams{}).has_value());
  ThrustParams t;
  t.arcs = {arc(60000.0, 60010.0, 5.0), arc(60020.0, 60030.0, 5.0)};
  // One correction for two arcs is valid: there may be fewer corrections than arcs, and their
  // covariances may be left out altogether.
  t.dv_corrections = {Vector3{1e-6, 0, 0}};
  EXPECT_FALSE(thrust_params_error(t).has_value());
}

// Each parameter set breaks one rule and keeps the others, so the expected text identifies the
// check that fired.
TEST(ThrustParamsError, InvalidParametersAreNotImplementedWithTheReason) {
  ThrustParams extra;
  extra.dv_corrections = {Vector3{}};
  ThrustParams covs;
  covs.arcs = {arc(60000.0, 60010.0, 5.0)};
  // One correction for one arc satisfies the count rule, leaving the two covariances as the only
  // mismatch.
  covs.dv_corrections = {Vector3{}};
  covs.correction_covariances = {Matrix3{}, Matrix3{}};
  ThrustParams reversed;
  // The first arc is valid and the second starts and ends at 60010, so the message must name
  // arcs[1].
  reversed.arcs = {arc(60000.0, 60010.0, 5.0), arc(60010.0, 60010.0, 5.0)};
  ThrustParams flat;
  flat.arcs = {arc(60000.0, 60010.0, 0.0)};
  ThrustParams sharp;
  // 5e9 is finite and positive, so it passes the test that zero fails and reaches the upper limit
  // of 4e9.
  sharp.arcs = {arc(60000.0, 60010.0, 5e9)};
  struct Case {
    const char* name;
    ThrustParams params;
    const char* text;
  };
  const Case cases[] = {
      {"a correction without an arc", extra,
       "Not implemented: invalid ThrustParams: dv_corrections.len() = 1 exceeds arcs.len() = 0 — excess "
       "corrections have no burn window and would be silently ignored"},
      {"covariances of another count", covs,
       "Not implemented: invalid ThrustParams: correction_covariances.len() = 2 but dv_corrections.len() = 1 — "
       "each solved correction needs exactly one 3×3 covariance"},
      {"an empty window", reversed,
       "Not implemented: invalid ThrustParams: arcs[1] spans no time: start_mjd_tdb = 60010, end_mjd_tdb = 60010 "
       "— sigma is identically zero on a collapsed or reversed window, so the arc would apply no force and "
       "contribute no Δv sensitivity while still claiming a solved-for column"},
      {"zero sharpness", flat,
       "Not implemented: invalid ThrustParams: arcs[0].sharpness = 0 — the tanh switching sharpness must be "
       "finite and strictly positive (units of 1/days; the transition occupies roughly 4/k days)"},
      {"too sharp", sharp,
       "Not implemented: invalid ThrustParams: arcs[0].sharpness = 5000000000 exceeds the maximum 4e9 — the "
       "switching transition would be narrower than the shortest step an integrator can be asked to take, so "
       "the arc cannot be resolved at any tolerance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PropagationError> got = thrust_params_error(c.params);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->which(), PropagationError::Case::NotImplemented);
    EXPECT_EQ(got->to_string(), c.text);
    // The error is a fixed prefix followed by the reason from validate(), which must therefore
    // return one for every case in the table.
    EXPECT_EQ(got->to_string(), "Not implemented: invalid ThrustParams: " + *c.params.validate());
  }
}

}}  // namespace
}  // namespace trelline
