// Gravity-field construction: the normalisation factors and recursion tables
// against their closed forms in long double, the un-normalised tables, the
// zonal constructor and the built-in Earth field, and the contract messages.
#include "trelline/dynamics/forces/gravity/coefficients.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kEps = std::numeric_limits<double>::epsilon();

long double factorial(unsigned k) {
  long double f = 1.0L;
  for (unsigned i = 2; i <= k; ++i) f *= i;
  return f;
}

// N_nm from factorials, in long double.
long double normalization_reference(unsigned n, unsigned m) {
  const long double k = m == 0 ? 1.0L : 2.0L;
  return std::sqrt(k * (2 * n + 1) * factorial(n - m) / factorial(n + m));
}

TEST(GravityField, NormalizationFactorsMatchFactorials) {
  for (unsigned n = 0; n <= 12; ++n) {
    for (unsigned m = 0; m <= n; ++m) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
      const long double want = normalization_reference(n, m);
      // Up to 2m divisions and one square root, each rounded once.
      EXPECT_LE(std::fabs(normalization_factor(n, m) - want), (2 * m + 2) * kEps * want);
    }
  }
  // C22 of an Earth model: N_22 = sqrt(5 * 2 / 24) = sqrt(5/12).
  EXPECT_NEAR(normalization_factor(2, 2), std::sqrt(5.0 / 12.0), 2 * kEps);
}

std::vector<double> ramp(std::size_t degree, double scale) {
  std::vector<double> v(packed_table_size(degree));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * static_cast<double>(i + 1);
  return v;
}

TEST(GravityField, CreateBuildsEveryDerivedTable) {
  const std::size_t d = 6;
  const GravityField f = GravityField::create("ramp", d, 4, ramp(d, 1e-6), ramp(d, -2e-6), 1000.0, 5.0);
  EXPECT_EQ(f.name(), "ramp");
  EXPECT_EQ(f.degree(), d);
  EXPECT_EQ(f.order(), 4u);
  EXPECT_EQ(f.reference_radius(), 1000.0);
  EXPECT_EQ(f.gm(), 5.0);
  ASSERT_EQ(f.cnm().size(), 28u);
  ASSERT_EQ(f.cnm_unnorm().size(), 28u);
  for (std::size_t n = 0; n <= d; ++n) {
    for (std::size_t m = 0; m <= n; ++m) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
      const std::size_t s = packed_slot(n, m);
      const long double nf = normalization_reference(static_cast<unsigned>(n), static_cast<unsigned>(m));
      const double want_c = m <= 4 ? static_cast<double>(nf * f.cnm()[s]) : 0.0;
      const double want_s = m <= 4 ? static_cast<double>(nf * f.snm()[s]) : 0.0;
      // The factor's own rounding (see above) plus the product's.
      EXPECT_NEAR(f.cnm_unnorm()[s], want_c, 32 * kEps * std::fabs(want_c));
      EXPECT_NEAR(f.snm_unnorm()[s], want_s, 32 * kEps * std::fabs(want_s));
    }
  }

  // Recursion factors over 2 <= n <= D+1, zero elsewhere.
  ASSERT_EQ(f.alpha().size(), packed_table_size(d + 1));
  ASSERT_EQ(f.beta().size(), packed_table_size(d + 1));
  for (std::size_t n = 0; n <= d + 1; ++n) {
    for (std::size_t m = 0; m <= n; ++m) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
      const long double ln = n, lm = m;
      const long double a = (n >= 2 && m + 1 <= n) ? std::sqrt((2 * ln - 1) * (2 * ln + 1) / ((ln - lm) * (ln + lm))) : 0;
      const long double b = (n >= 2 && m + 2 <= n)
                                ? std::sqrt((2 * ln + 1) * (ln + lm - 1) * (ln - lm - 1) / ((ln - lm) * (ln + lm) * (2 * ln - 3)))
                                : 0;
      // A handful of rounded products and one square root.
      EXPECT_NEAR(f.alpha()[packed_slot(n, m)], static_cast<double>(a), 4 * kEps * a);
      EXPECT_NEAR(f.beta()[packed_slot(n, m)], static_cast<double>(b), 4 * kEps * b);
    }
  }
  ASSERT_EQ(f.sectoral().size(), d + 2);
  EXPECT_EQ(f.sectoral()[0], 0.0);
  EXPECT_EQ(f.sectoral()[1], 1.224744871391589);
  for (std::size_t n = 1; n <= d + 1; ++n) {
    EXPECT_NEAR(f.sectoral()[n], std::sqrt((2.0L * n + 1) / (2.0L * n)), 2 * kEps);
  }
}

TEST(GravityField, OrderIsClampedToDegree) {
  const GravityField f = GravityField::create("f", 3, 99, ramp(3, 1e-6), ramp(3, 1e-6), 1.0, 1.0);
  EXPECT_EQ(f.order(), 3u);
  const GravityField z = GravityField::create("z", 3, 0, ramp(3, 1e-6), ramp(3, 1e-6), 1.0, 1.0);
  EXPECT_EQ(z.order(), 0u);
  EXPECT_EQ(z.cnm_unnorm()[packed_slot(3, 1)], 0.0);
  EXPECT_NE(z.cnm_unnorm()[packed_slot(3, 0)], 0.0);
}

TEST(GravityField, ContractViolationsAreFatal) {
  struct Case {
    std::size_t cnm_len, snm_len;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {5, 6, "cnm length 5 does not match expected 6 for degree 2"},
           {6, 7, "snm length 7 does not match expected 6 for degree 2"},
           {0, 0, "cnm length 0 does not match expected 6 for degree 2"},  // cnm is tested first
       }) {
    try {
      (void)GravityField::create("x", 2, 2, std::vector<double>(c.cnm_len), std::vector<double>(c.snm_len), 1, 1);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    (void)GravityField::from_zonals("x", {{2, 1e-3}, {1, 1e-3}}, 1, 1);
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "J_n requires n >= 2, got n = 1");
  }
  EXPECT_THROW((void)GravityField::from_zonals("x", {}, 1, 1), FatalError);
}

TEST(GravityField, ZonalsAndTheBuiltInEarthField) {
  const GravityField f = GravityField::from_zonals("z", {{3, 1e-6}, {2, 1e-3}, {3, 2e-6}}, 7.0, 3.0);
  EXPECT_EQ(f.degree(), 3u);
  EXPECT_EQ(f.order(), 0u);
  EXPECT_EQ(f.cnm()[0], 1.0);
  EXPECT_EQ(f.cnm()[packed_slot(3, 0)], -2e-6 / std::sqrt(7.0));  // the later pair wins
  for (double s : f.snm()) EXPECT_EQ(s, 0.0);
  for (double s : f.snm_unnorm()) EXPECT_EQ(s, 0.0);

  const GravityFieldPtr earth = builtin_earth_zonal_field();
  ASSERT_TRUE(earth);
  EXPECT_EQ(earth->name(), "Earth zonals (J2-J4, JGM-3 / built-in)");
  EXPECT_EQ(earth->degree(), 4u);
  EXPECT_EQ(earth->order(), 0u);
  EXPECT_EQ(earth->reference_radius(), 6378.137);
  EXPECT_EQ(earth->gm(), 398600.4415);
  EXPECT_EQ(earth->cnm()[3], -0.0010826358 / std::sqrt(5.0));
  // C_n0 = -J_n: Cbar_n0 * sqrt(2n+1) undoes the division up to one rounding each.
  EXPECT_NEAR(earth->cnm_unnorm()[3], -0.0010826358, 2 * kEps * 0.0010826358);
  EXPECT_NEAR(earth->cnm_unnorm()[6], 2.532e-06, 2 * kEps * 2.532e-06);
  EXPECT_NEAR(earth->cnm_unnorm()[10], 1.6199e-06, 2 * kEps * 1.6199e-06);
  for (std::size_t n = 1; n <= 4; ++n) {
    for (std::size_t m = 1; m <= n; ++m) EXPECT_EQ(earth->cnm_unnorm()[packed_slot(n, m)], 0.0);
  }
  // Each call is a new shared owner.
  EXPECT_NE(builtin_earth_zonal_field().get(), earth.get());
}

}}  // namespace
}  // namespace trelline
