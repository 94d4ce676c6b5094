#include "morvek/rejection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ChiSquareTail, ClosedFormsAndQuantiles) {
  // k = 2 is exp(-x/2); the others are the textbook 5 % quantiles.
  struct Case {
    std::int64_t k;
    double x, expected, tolerance;
  };
  const Case cases[] = {
      {2, 9.21, std::exp(-4.605), 1e-14},       // closed form: relative rounding of the continued fraction
      {2, 1.0, std::exp(-0.5), 1e-14},
      {2, 1e-3, std::exp(-5e-4), 1e-14},
      {1, 3.841458820694124, 0.05, 1e-12},      // quantiles given to 16 digits
      {6, 12.591587243743977, 0.05, 1e-12},
      {4, 6.0, std::exp(-3.0) * (1 + 3.0), 1e-14},  // k = 4: e^{-x/2} (1 + x/2)
  };
  for (const Case& c : cases) EXPECT_NEAR(chi_square_sf(c.k, c.x), c.expected, c.tolerance * c.expected) << c.k;
}

TEST(ChiSquareTail, EdgeValues) {
  for (const std::int64_t k : {1, 2, 7, 1000, -2, -7}) {
    EXPECT_EQ(chi_square_sf(k, 0.0), 1.0) << k;
    EXPECT_EQ(chi_square_sf(k, -1.0), 1.0) << k;
    EXPECT_TRUE(std::isnan(chi_square_sf(k, kNaN))) << k;
  }
  for (const double x : {0.0, 1.0, 1e6, kInf}) EXPECT_TRUE(std::isnan(chi_square_sf(0, x))) << x;
  EXPECT_TRUE(std::isnan(chi_square_sf(-2, 1.0)));
  EXPECT_TRUE(std::isnan(chi_square_sf(-2, kInf)));
  // The whole distribution lies below +infinity.
  for (const std::int64_t k : {1, 2, 20000}) EXPECT_EQ(chi_square_sf(k, kInf), 0.0) << k;
  // An absurd number of degrees of freedom ends, at about one half near
  // its mean.
  EXPECT_NEAR(chi_square_sf(100000000000000000LL, 1e17), 0.5, 0.01);
  // A positive x whose half underflows is still at the origin.
  EXPECT_EQ(chi_square_sf(3, std::numeric_limits<double>::denorm_min()), 1.0);
}

TEST(ChiSquareTail, LargeDegreesOfFreedomConverge) {
  // At the mean the tail of a chi-square with many degrees of freedom tends
  // to 1/2 + 1/(3 sqrt(pi s)) ... ; the value must be near 0.5 and strictly
  // between the values a little left and right.
  for (const std::int64_t k : {3000, 15600, 20000}) {
    const double mid = chi_square_sf(k, static_cast<double>(k));
    EXPECT_NEAR(mid, 0.5, 0.01) << k;
    EXPECT_GT(chi_square_sf(k, k - 100.0), mid);
    EXPECT_LT(chi_square_sf(k, k + 100.0), mid);
  }
}

ObservationInfluence with_loss(double q) {
  ObservationInfluence r;
  r.information_loss = q;
  return r;
}

TEST(AdaptiveRejection, ThresholdsAndDecisions) {
  struct Case {
    double q, chi2;
    double threshold;
    bool accepted;
    double recorded_loss;
  };
  const Case cases[] = {
      {0.5, 10.0, 9.21 * 1.5, true, 0.5},   // 13.815
      {0.5, 13.815, 9.21 * 1.5, true, 0.5},  // equal to the threshold is kept
      {0.5, 13.9, 9.21 * 1.5, false, 0.5},
      {-3.0, 9.3, 9.21, false, -3.0},       // a negative loss counts as none
      {20.0, 99.0, 100.0, true, 20.0},      // capped
      {20.0, 100.5, 100.0, false, 20.0},
      {kInf, 1e6, 100.0, true, kInf},       // no finite measure: always kept
      {kNaN, 1e6, 100.0, true, kInf},
      {0.5, kNaN, 9.21 * 1.5, true, 0.5},   // a NaN chi-square is kept
  };
  std::vector<double> chi2;
  std::vector<ObservationInfluence> infl;
  for (const Case& c : cases) {
    chi2.push_back(c.chi2);
    infl.push_back(with_loss(c.q));
  }
  const auto d = adaptive_rejection(chi2, infl, 9.21, 1.0, 100.0);
  ASSERT_EQ(d.size(), std::size(cases));
  for (std::size_t i = 0; i < d.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(d[i].accepted, c.accepted) << i;
    EXPECT_DOUBLE_EQ(*d[i].effective_threshold, c.threshold) << i;
    EXPECT_EQ(*d[i].information_loss, c.recorded_loss) << i;
    EXPECT_EQ(d[i].reason.kind, c.accepted ? ExclusionReason::Kind::accepted : ExclusionReason::Kind::adaptive) << i;
    EXPECT_EQ(d[i].threshold, 9.21);
    if (!std::isnan(c.chi2)) EXPECT_EQ(d[i].criterion, c.chi2);
  }
  // A NaN cap yields the uncapped threshold.
  const auto nan_cap = adaptive_rejection(std::vector<double>{30.0}, std::vector{with_loss(20.0)}, 9.21, 1.0, kNaN);
  EXPECT_DOUBLE_EQ(*nan_cap[0].effective_threshold, 9.21 * 21.0);
  EXPECT_TRUE(adaptive_rejection({}, {}, 9.21, 1.0, 100.0).empty());
}

TEST(Cmc2003Rejection, Hysteresis) {
  struct Case {
    bool prev_rejected;
    double chi2;
    bool accepted;
    double threshold;
  };
  const Case cases[] = {
      {false, 8.0, true, 8.0}, {false, 8.01, false, 8.0}, {true, 7.5, false, 7.0}, {true, 7.0, false, 7.0},
      {true, 6.99, true, 7.0}, {false, kNaN, true, 8.0},  {true, kNaN, false, 7.0},
  };
  std::vector<double> chi2;
  std::vector<bool> prev;
  for (const Case& c : cases) {
    chi2.push_back(c.chi2);
    prev.push_back(c.prev_rejected);
  }
  const auto d = cmc2003_rejection(chi2, prev, 8.0, 7.0);
  ASSERT_EQ(d.size(), std::size(cases));
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].accepted, cases[i].accepted) << i;
    EXPECT_EQ(d[i].effective_threshold, cases[i].threshold) << i;
    EXPECT_FALSE(d[i].information_loss) << i;
    EXPECT_EQ(d[i].threshold, 8.0);
    EXPECT_EQ(d[i].reason.kind, cases[i].accepted ? ExclusionReason::Kind::accepted : ExclusionReason::Kind::cmc2003);
  }
  EXPECT_TRUE(cmc2003_rejection({}, {}, 8.0, 7.0).empty());
  try {
    (void)cmc2003_rejection(std::vector<double>{1.0}, std::vector<bool>{}, 8.0, 7.0);
    ADD_FAILURE() << "lists of different lengths were taken";
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "chi2_values and prev_rejected must have the same length");
  }
}

TEST(ExclusionReasons, CodesAndNames) {
  using K = ExclusionReason::Kind;
  struct Case {
    K kind;
    int code;
    const char* name;
  };
  const Case cases[] = {
      {K::accepted, 0, "accepted"},
      {K::chi_squared, 1, "chi_squared"},
      {K::sigma_clip, 2, "sigma_clip"},
      {K::cmc2003, 6, "cmc2003"},
      {K::cooks_distance, 3, "cooks_distance"},
      {K::adaptive, 4, "adaptive"},
      {K::unsupported_observatory, 5, "unsupported_observatory"},
      {K::spacecraft_kernel_missing, 12, "spacecraft_kernel_missing"},
      {K::per_observation_site_required, 15, "per_observation_site_required"},
      {K::observer_construction_failed, 13, "observer_construction_failed"},
      {K::radar_observations_unsupported, 7, "radar_observations_unsupported"},
      {K::occultation_observations_unsupported, 8, "occultation_observations_unsupported"},
      {K::outside_arc, 9, "outside_arc"},
      {K::never_absorbed, 14, "never_absorbed"},
      {K::missing_jacobian, 11, "missing_jacobian"},
      {K::non_finite_chi2, 10, "non_finite_chi2"},
      {K::not_evaluated, -1, "not_evaluated"},
  };
  // Declared order is part of the interface too.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
    EXPECT_EQ(exclusion_reason_code(cases[i].kind), cases[i].code);
    EXPECT_EQ(exclusion_reason_name(cases[i].kind), cases[i].name);
  }
  EXPECT_EQ(ExclusionReason::observer_construction_failed("no site").message, "no site");
}

TEST(InformationProducts, AgainstDirectSums) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Mat2x6 j;
  for (double& v : j) v = u(rng);
  const Mat2 w{1.5, 0.25, -0.75, 2.0};  // not symmetric: used as given
  Mat6 o;
  information_matrix_2x6(j, w, o);
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) {
      double expect = 0.0;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) expect += j[6 * a + i] * w[2 * a + b] * j[6 * b + k];
      // A handful of products of numbers below 4: a few ulps.
      EXPECT_NEAR(o[6 * i + k], expect, 1e-13) << i << k;
    }
  const Mat2 identity{1, 0, 0, 1};
  information_matrix_2x6(j, identity, o);
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(o[6 * i + k], j[i] * j[k] + j[6 + i] * j[6 + k]);
  Mat6 c;
  for (double& v : c) v = u(rng);
  Mat2x6 jc;
  jacobian_times_covariance_2x6(j, c, jc);
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 6; ++k) {
      double expect = 0.0;
      for (int m = 0; m < 6; ++m) expect += j[6 * r + m] * c[6 * m + k];
      EXPECT_EQ(jc[6 * r + k], expect);
    }
}

}}  // namespace
}  // namespace morvek
