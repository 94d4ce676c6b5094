#include "morvek/od_config.hpp"

#include <gtest/gtest.h>

namespace morvek {
namespace {

// The defaults a determination runs with when the caller changes nothing;
// the interfaces document these values.
TEST(ODConfig, Defaults) {
  const ODConfig c;
  EXPECT_FALSE(c.weighting.has_value());
  EXPECT_EQ(c.debiasing_table, nullptr);
  EXPECT_FALSE(c.photometry.has_value());
  EXPECT_FALSE(c.iod.origin.has_value());
  EXPECT_EQ(c.iod, IodSettings{});
  EXPECT_EQ(c.rejection.kind, RejectionConfig::Kind::Adaptive);
  EXPECT_EQ(c.rejection.chi2_base, 9.21);
  EXPECT_EQ(c.rejection.lambda, 1.0);
  EXPECT_EQ(c.rejection.max_threshold, 100.0);
  EXPECT_EQ(c.rejection.chi2_rej, 8.0);
  EXPECT_EQ(c.rejection.chi2_rec, 7.0);
  EXPECT_EQ(c.rejection.max_passes, 4u);

  const WeightingConfig& w = c.weighting_or_default();
  EXPECT_TRUE(w.layers.empty());
  EXPECT_EQ(w.preset, WeightingPreset::none());
  EXPECT_EQ(w.default_sigma_arcsec, 1.0);
  EXPECT_EQ(w.sigma_policy, SigmaPolicy::DefaultOnly);
}

// A step that changes a setting works on its copy: the caller's record keeps
// every value.
TEST(ODConfig, ACopyChangesNothingOfTheOriginal) {
  ODConfig caller;
  caller.weighting = vfcc2017_station_rules();
  caller.photometry = PhotometryConfig{};

  ODConfig step = caller;
  step.iod.origin = trelline::Origin::earth();
  step.rejection = RejectionConfig::adaptive(50.0, 1.0, 100.0);
  step.weighting->default_sigma_arcsec = 3.0;
  step.weighting->layers.clear();
  step.photometry.reset();

  EXPECT_FALSE(caller.iod.origin.has_value());
  EXPECT_EQ(caller.rejection.chi2_base, 9.21);
  ASSERT_TRUE(caller.weighting.has_value());
  EXPECT_EQ(caller.weighting->layers.size(), vfcc2017_station_rules().layers.size());
  EXPECT_EQ(caller.weighting_or_default().default_sigma_arcsec, vfcc2017_station_rules().default_sigma_arcsec);
  EXPECT_TRUE(caller.photometry.has_value());
  EXPECT_EQ(step.weighting_or_default().default_sigma_arcsec, 3.0);
  EXPECT_EQ(RejectionConfig::none().kind, RejectionConfig::Kind::None);
}

}  // namespace
}  // namespace morvek
