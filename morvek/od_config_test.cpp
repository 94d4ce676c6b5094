/*
 * Pins down the configuration record's default values, the independence of a copied record, and
 * two helpers: the range check of the linear cache's fractions and the factory of station offsets.
 * Each test builds its own records, so the tests share no state and can run in any order. The last
 * two feed rows of input and expected outcome through one loop. The range check is compared by its
 * whole message, so a change of wording there, or in the prefix that the error type adds, must be
 * made here too.
 */
#include "morvek/od_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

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

  // With no weighting configured, this reference leads to the built-in default rather than to a
  // member of the record, so the checks below describe the fallback.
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

  // The copy is taken after both optionals are filled. The edits below go through
  // step.weighting->, which is undefined behaviour on an empty optional.
  ODConfig step = caller;
  step.iod.origin = trelline::Origin::earth();
  step.rejection = RejectionConfig::adaptive(50.0, 1.0, 100.0);
  step.weighting->default_sigma_arcsec = 3.0;
  step.weighting->layers.clear();
  step.photometry.reset();

  EXPECT_FALSE(caller.iod.origin.has_value());
  EXPECT_EQ(caller.rejection.chi2_base, 9.21);
  // An assertion that ends the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(caller.weighting.has_value());
  EXPECT_EQ(caller.weighting->layers.size(), vfcc2017_station_rules().layers.size());
  EXPECT_EQ(caller.weighting_or_default().default_sigma_arcsec, vfcc2017_station_rules().default_sigma_arcsec);
  EXPECT_TRUE(caller.photometry.has_value());
  // Shows that the edit did reach the copy; without it, the checks on the caller would also pass
  // if the edits had been lost.
  EXPECT_EQ(step.weighting_or_default().default_sigma_arcsec, 3.0);
  EXPECT_EQ(RejectionConfig::none().kind, RejectionConfig::Kind::None);
}

// The fit's settings when the caller changes nothing: the values the
// configuration interfaces document, and the engine's own for the rest.
TEST(ODConfig, FitDefaults) {
  const ODConfig c;
  EXPECT_EQ(c.solve_for, SolveForParams::automatic());
  EXPECT_FALSE(c.allow_unbracketed_maneuvers);
  EXPECT_TRUE(c.allow_arc_truncation);
  EXPECT_EQ(c.outward_chi2_entrance_gate, std::numeric_limits<double>::infinity());
  // Only a lower bound is held here, and likewise for tau, gtol and ftol below, so these defaults
  // can be retuned within their range without touching the test. Zero is allowed for gtol and ftol
  // because it switches their test off.
  EXPECT_GE(c.outward_post_fit_chi2_growth, 1.0);
  EXPECT_EQ(c.output_epoch, OutputEpoch{});
  EXPECT_EQ(c.output_epoch.kind, OutputEpoch::Kind::MidArc);
  EXPECT_EQ(c.output_representation, trelline::Representation::Cartesian);
  EXPECT_TRUE(c.fit_station_biases.empty());
  EXPECT_EQ(c.max_iterations, 100u);
  EXPECT_EQ(c.convergence_tol, 1e-5);
  EXPECT_GT(c.tau, 0.0);
  EXPECT_GE(c.gtol, 0.0);
  EXPECT_GE(c.ftol, 0.0);
  EXPECT_FALSE(c.use_span_grouping);
  EXPECT_EQ(c.linear_cache.sigma_fraction, 1e-6);
  EXPECT_EQ(c.linear_cache.serve_gate_fraction, 0.001);
  EXPECT_TRUE(c.linear_cache.enabled);
  EXPECT_TRUE(c.linear_cache.serve_assemblies);
  EXPECT_EQ(c.acceptability.reduced_chi2, 3.0);
  EXPECT_EQ(c.acceptability.rms_arcsec, 1.0);
  EXPECT_EQ(c.acceptability.at_ct_ratio, 3.0);
  EXPECT_EQ(c.acceptability.min_arc_days, 7.0);
  EXPECT_EQ(c.acceptability.fractional_sigma_a, 0.1);
  EXPECT_EQ(c.auto_escalation.reduced_chi2, 10.0);
  EXPECT_EQ(c.auto_escalation.at_ct_ratio, 3.0);
  EXPECT_EQ(c.auto_escalation.min_arc_days, 30.0);
  EXPECT_EQ(c.auto_escalation.min_n_obs, 50u);
  EXPECT_EQ(c.epsilon, 1e-9);
  EXPECT_EQ(c.max_light_time_iterations, 3u);
  EXPECT_TRUE(c.excluded_perturbers.empty());
  EXPECT_TRUE(c.origin_switching_enabled);
  EXPECT_EQ(c.origin_switching_hysteresis, 0.2);
  EXPECT_EQ(c.prebuilt_system, nullptr);
  // The defaults pass the fit's own checks.
  EXPECT_TRUE(c.linear_cache.validate().ok());
}

TEST(LinearCachePolicy, ValidateNamesTheFirstBadFraction) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The heads start with the prefix that OdError::to_string puts before an InvalidSolverConfig
  // detail. A row therefore checks the joined text: prefix, the detail from validate, then the
  // rejected number.
  const std::string sigma_head = "invalid solver configuration: LinearCachePolicy.sigma_fraction must be finite and "
                                 "in (0, 1] — it is the fraction of the tightest 1σ the linearization's truncation "
                                 "may reach at the edge of the trust region, got ";
  const std::string gate_head = "invalid solver configuration: LinearCachePolicy.serve_gate_fraction must be finite "
                                "and in (0, 1] — it is the share of the achievable cost reduction the "
                                "linearization's truncation allowance may eat before serving is refused, got ";
  struct Case {
    double sigma, gate;
    std::string message;  // empty: valid
  };
  // The rows probe both ends of the interval. 1.0 is inside and 0 outside; 5e-324, the smallest
  // positive double, is still valid; 1.0000000000000002, the next double after 1, is not, and must
  // be printed with enough digits to be told from 1.
  const std::vector<Case> cases = {
      {1.0, 1.0, ""},
      {1e-300, 5e-324, ""},
      {0.0, 0.5, sigma_head + "0"},
      {-0.5, 0.5, sigma_head + "-0.5"},
      {kNaN, 0.5, sigma_head + "NaN"},
      {1.5, 0.5, sigma_head + "1.5"},
      {kInf, kNaN, sigma_head + "inf"},  // the first bad one is named
      {0.5, 0.0, gate_head + "0"},
      {0.5, kNaN, gate_head + "NaN"},
      {0.5, 1.0000000000000002, gate_head + "1.0000000000000002"},
      {0.5, -kInf, gate_head + "-inf"},
  };
  for (const Case& c : cases) {
    LinearCachePolicy p;
    p.sigma_fraction = c.sigma;
    p.serve_gate_fraction = c.gate;
    // The switches do not change what is valid.
    p.enabled = false;
    const auto r = p.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.sigma << " " << c.gate;
    } else {
      // Ends the test if a bad row is accepted, since there would then be no error to read in the
      // lines below.
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().kind(), OdError::Kind::InvalidSolverConfig);
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

TEST(NuisanceSpec, StationRaDecFallsBackOnUnsetValues) {
  struct Case {
    double sigma;
    std::uint64_t min_obs;
    double want_sigma;
    std::uint64_t want_min_obs;
  };
  // The two values fall back independently: -1.0 with a count of 1 gives 0.3 but keeps the 1. NaN
  // falls back as well, which a test written as "sigma <= 0" would miss, because every ordered
  // comparison with NaN is false.
  const std::vector<Case> cases = {
      {0.5, 3, 0.5, 3},
      {0.0, 0, 0.3, 5},
      {-1.0, 1, 0.3, 1},
      {std::numeric_limits<double>::quiet_NaN(), 7, 0.3, 7},
  };
  for (const Case& c : cases) {
    const NuisanceSpec s = NuisanceSpec::station_radec(c.sigma, c.min_obs);
    EXPECT_EQ(s.kind, NuisanceSpec::Kind::StationRaDec);
    EXPECT_EQ(s.filter.kind, NuisanceSpec::StationFilter::Kind::All);
    EXPECT_TRUE(s.sigma_overrides.empty());
    EXPECT_EQ(s.sigma_prior_arcsec, c.want_sigma);
    EXPECT_EQ(s.min_obs_per_station, c.want_min_obs);
  }
}

}}  // namespace
}  // namespace morvek
