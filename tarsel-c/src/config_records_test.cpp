/*
 * Checks the conversion of C records into engine settings by starting from zero-filled records and
 * changing a few fields at a time. The tests cover the defaults of an untouched record, values
 * that are kept or replaced, the exact text of refusals, and the fields each uncertainty tag
 * reads. The last one takes an ephemeris record through acceptance, refusal of its event and
 * diagnostics blocks, and a refusal passed up from its propagation part. Messages are compared
 * whole, so a change of wording in the conversion has to be repeated here.
 */
#include "config_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

using trelline::UncertaintyMethod;

// Fixes the promise that a C caller may zero the record and set only what matters. A new field
// whose zero value is not a usable setting needs a default in the conversion and a line in this
// test.
TEST(PropagationConfigFromC, AZeroRecordTakesEveryDefault) {
  TarselPropagationConfig c;
  std::memset(&c, 0, sizeof c);
  auto r = propagation_config_from_c(c);
  ASSERT_TRUE(r.ok()) << r.error();
  // Refers into `r`, so `r` has to stay in place while the fields are read.
  const trelline::PropagationConfig& p = *r;
  EXPECT_EQ(p.force_model, trelline::ForceModelTier::Approximate);
  EXPECT_TRUE(p.excluded_perturbers.empty());
  EXPECT_TRUE(p.uncertainty_method.is<UncertaintyMethod::FirstOrder>());
  EXPECT_EQ(p.frame, trelline::Frame::ICRF);
  EXPECT_FALSE(p.compute_stm);
  EXPECT_FALSE(p.events.close_approaches || p.events.impacts || p.events.atmospheric || p.events.possible_impacts ||
               p.events.shadow_events || p.events.dense_output);
  // Unset, not an empty list: the conversion fills the optional only when at least one id was
  // given.
  EXPECT_FALSE(p.events.body_filter_naif.has_value());
  EXPECT_DOUBLE_EQ(p.events.dense_output_cadence_days, 1.0 / 288.0);
  // The zeroed thresholds arrive as 0.0, since zero is finite, yet they do not make diagnostics
  // count as switched on.
  EXPECT_FALSE(p.diagnostics.any());
  EXPECT_EQ(p.diagnostics.sample_stride, 1u);
  EXPECT_EQ(p.integration.integrator, trelline::IntegratorMethod::GR15);
  EXPECT_EQ(p.integration.epsilon, 1e-9);
  // A zero step is no step: the integrator chooses, as for a non-finite one.
  EXPECT_FALSE(p.integration.dt_initial.has_value());
  EXPECT_FALSE(p.integration.dt_min.has_value());
  EXPECT_EQ(p.integration.encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(p.integration.max_steps, 10'000'000u);
  EXPECT_EQ(p.integration.max_dense_steps, 100'000u);
  // Origin switching is on in a zeroed record because only the code 2 disables it.
  EXPECT_TRUE(p.integration.origin_switching_enabled);
  EXPECT_EQ(p.integration.origin_switching_hysteresis, 0.2);
  EXPECT_EQ(p.ephemeris_overlap_policy, trelline::EphemerisOverlapPolicy::SubstituteSpk);
  // These last two have no field in the record; the conversion sets them to the same values for
  // every caller.
  EXPECT_FALSE(p.sample_retention.has_value());
  EXPECT_TRUE(p.check_ephemeris_overlap);
}

// Mixes good values with unusable ones in a single record, which shows that a replaced field does
// not disturb its neighbours and that a replacement is not an error.
TEST(PropagationConfigFromC, FieldsAndReplacements) {
  TarselPropagationConfig c;
  std::memset(&c, 0, sizeof c);
  // The record holds only pointers to these arrays, so they must live until the conversion has
  // read them.
  const int32_t excluded[] = {10, 2000433};
  const int32_t filter[] = {399};
  c.force_model = 2;
  c.n_excluded_perturbers = 2;
  c.excluded_perturbers = excluded;
  c.frame = 1;
  c.events.close_approaches = 1;
  // Any nonzero value serves as true, and 7 makes sure the conversion does not compare with 1.
  c.events.dense_output = 7;
  c.events.dense_output_cadence_days = std::nan("");
  c.events.n_body_filter_naif = 1;
  c.events.body_filter_naif = filter;
  c.diagnostics.lyapunov = 1;
  c.diagnostics.sample_stride = 4;
  c.diagnostics.lyapunov_threshold = 0.5;
  // An infinite threshold means none, while the 0.5 on the line above is kept.
  c.diagnostics.sensitivity_threshold = std::numeric_limits<double>::infinity();
  c.integrator = 1;
  // A negative tolerance is not an error: it falls back to 1e-9, the same as zero does.
  c.epsilon = -1.0;
  c.dt_initial = std::nan("");
  // Positive and finite, so it is kept, whereas the NaN first step above becomes unset. The pair
  // also has to pass the engine's own check of the integrator settings.
  c.dt_min = 1e-6;
  c.encounter_timescale_divisor = 250.0;
  c.cache_integrator_steps = 1;
  // The one code that turns origin switching off.
  c.origin_switching = 2;
  c.origin_switching_hysteresis = std::nan("");
  c.ephemeris_overlap_policy = TARSEL_EPHEMERIS_OVERLAP_EXCLUDE_AND_INTEGRATE;
  c.uncertainty_method.tag = TARSEL_UNCERTAINTY_AUTO;
  c.uncertainty_method.auto_threshold_first = 0.2;
  c.uncertainty_method.auto_gmm_max_depth = 4;
  auto r = propagation_config_from_c(c);
  ASSERT_TRUE(r.ok()) << r.error();
  const trelline::PropagationConfig& p = *r;
  EXPECT_EQ(p.force_model, trelline::ForceModelTier::Standard);
  ASSERT_EQ(p.excluded_perturbers.size(), 2u);
  // The second id is read back by its position, so the list keeps the caller's order.
  EXPECT_EQ(p.excluded_perturbers[1].naif_id(), 2000433);
  EXPECT_EQ(p.frame, trelline::Frame::EclipticJ2000);
  EXPECT_TRUE(p.events.close_approaches);
  EXPECT_FALSE(p.events.impacts);
  EXPECT_TRUE(p.events.dense_output);
  EXPECT_DOUBLE_EQ(p.events.dense_output_cadence_days, 1.0 / 288.0);  // NaN is not > 0
  ASSERT_TRUE(p.events.body_filter_naif.has_value());
  EXPECT_EQ(p.events.body_filter_naif->at(0).naif_id(), 399);
  EXPECT_TRUE(p.diagnostics.lyapunov);
  EXPECT_EQ(p.diagnostics.sample_stride, 4u);
  EXPECT_EQ(p.diagnostics.lyapunov_threshold, 0.5);
  EXPECT_FALSE(p.diagnostics.sensitivity_threshold.has_value());
  EXPECT_EQ(p.integration.integrator, trelline::IntegratorMethod::DOP853);
  EXPECT_EQ(p.integration.epsilon, 1e-9);
  EXPECT_FALSE(p.integration.dt_initial.has_value());
  EXPECT_EQ(p.integration.dt_min, 1e-6);
  EXPECT_EQ(p.integration.encounter_timescale_divisor, 250.0);
  EXPECT_TRUE(p.integration.cache_integrator_steps);
  EXPECT_FALSE(p.integration.origin_switching_enabled);
  EXPECT_EQ(p.integration.origin_switching_hysteresis, 0.2);
  EXPECT_EQ(p.ephemeris_overlap_policy, trelline::EphemerisOverlapPolicy::ExcludeAndIntegrate);
  const auto* a = p.uncertainty_method.get_if<UncertaintyMethod::Auto>();
  // get_if gives null when another method is held, so the test has to stop here before `a` is
  // read.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->threshold_first, 0.2);
  EXPECT_EQ(a->gmm_max_depth, 4u);
  // No field of the record feeds these two: the conversion fixes them at 1.0 and 8.
  EXPECT_EQ(a->sigma_point_n_sigma, 1.0);
  EXPECT_EQ(a->sigma_point_samples_per_plane, 8u);
}

// Every row starts from a zeroed record, which converts without error, so the refusal can come
// only from what the row's setter changed.
TEST(PropagationConfigFromC, Refusals) {
  struct Case {
    const char* name;
    std::function<void(TarselPropagationConfig&)> set;
    std::string message;
  };
  // Static because the setters capture nothing: a lambda without captures can take the address of
  // a static array but not of an ordinary local one. It also keeps the ids alive for as long as
  // the record points to them.
  static const int32_t bad_excluded[] = {10, 499};
  static const int32_t bad_filter[] = {3000000};
  const std::vector<Case> cases{
      {"Full tier", [](auto& c) { c.force_model = 3; },
       "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — pass 2 "
       "for Standard tier"},
      {"tier 4", [](auto& c) { c.force_model = 4; }, "unknown force model tier: 4"},
      {"tier -1", [](auto& c) { c.force_model = -1; }, "unknown force model tier: -1"},
      {"excluded", [](auto& c) {
         // The first id, 10, is accepted, so the message must name the second one and not merely
         // the start of the list.
         c.n_excluded_perturbers = 2;
         c.excluded_perturbers = bad_excluded;
       },
       "unknown NAIF id in excluded_perturbers: 499"},
      {"tag 6", [](auto& c) { c.uncertainty_method.tag = 6; }, "unknown uncertainty method tag: 6"},
      {"frame -1", [](auto& c) { c.frame = -1; }, "Invalid argument: unknown frame code: -1"},
      {"frame 4", [](auto& c) { c.frame = 4; }, "Invalid argument: unknown frame code: 4"},
      {"filter", [](auto& c) {
         c.events.n_body_filter_naif = 1;
         c.events.body_filter_naif = bad_filter;
       },
       "unknown NAIF id in body_filter: 3000000"},
      {"policy", [](auto& c) { c.ephemeris_overlap_policy = 2; },
       "unknown ephemeris_overlap_policy: 2 (expected 0 = SUBSTITUTE_SPK or 1 = EXCLUDE_AND_INTEGRATE)"},
      // The first failure in check order wins.
      {"tier before frame", [](auto& c) {
         // Both codes are unknown. Only the tier is reported, because the frame is not looked at
         // once the tier has failed.
         c.force_model = 9;
         c.frame = 9;
       },
       "unknown force model tier: 9"},
  };
  for (const Case& k : cases) {
    TarselPropagationConfig c;
    std::memset(&c, 0, sizeof c);
    k.set(c);
    auto r = propagation_config_from_c(c);
    // Stops at a row that was wrongly accepted, since the next line reads an error that would not
    // be there.
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error(), k.message) << k.name;
  }
  // A count with a NULL list means none.
  TarselPropagationConfig c;
  std::memset(&c, 0, sizeof c);
  // The pointers are still NULL from the memset, so the conversion has to ignore these counts and
  // must not read two or three ids.
  c.n_excluded_perturbers = 2;
  c.events.n_body_filter_naif = 3;
  auto r = propagation_config_from_c(c);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->excluded_perturbers.empty());
  EXPECT_FALSE(r->events.body_filter_naif.has_value());
}

// Fills the fields of several methods at once and then changes only the tag and the seed flag, so
// each result shows which fields a tag reads. The first-order and automatic tags are not tried
// here; the two accepting tests of the propagation record cover them.
TEST(UncertaintyMethodFromC, EveryTag) {
  TarselUncertaintyMethod m;
  std::memset(&m, 0, sizeof m);
  m.sigma_n_sigma = 2.0;
  m.sigma_samples_per_plane = 6;
  m.mc_n_samples = 500;
  // Set while has_mc_seed is still zero: the first Monte Carlo check expects no seed in spite of
  // the 42, and the second finds it once the flag is raised.
  m.mc_seed = 42;
  m.auto_threshold_mixture = 1.0;
  m.auto_gmm_max_depth = 3;
  m.auto_gmm_components_per_split = 3;
  m.tag = TARSEL_UNCERTAINTY_SECOND_ORDER;
  EXPECT_TRUE(uncertainty_method_from_c(m)->is<UncertaintyMethod::SecondOrder>());
  m.tag = TARSEL_UNCERTAINTY_SIGMA_POINT;
  EXPECT_EQ(uncertainty_method_from_c(m)->value, UncertaintyMethod::Variant(UncertaintyMethod::SigmaPoint{2.0, 6}));
  m.tag = TARSEL_UNCERTAINTY_MONTE_CARLO;
  EXPECT_EQ(uncertainty_method_from_c(m)->value,
            UncertaintyMethod::Variant(UncertaintyMethod::MonteCarlo{500, std::nullopt}));
  m.has_mc_seed = 1;
  EXPECT_EQ(uncertainty_method_from_c(m)->value, UncertaintyMethod::Variant(UncertaintyMethod::MonteCarlo{500, 42}));
  // Expects {1.0, 3, 3}, taken from the auto_ fields set above, because the mixture has none of
  // its own.
  m.tag = TARSEL_UNCERTAINTY_GAUSSIAN_MIXTURE;
  EXPECT_EQ(uncertainty_method_from_c(m)->value,
            UncertaintyMethod::Variant(UncertaintyMethod::GaussianMixture{1.0, 3, 3}));
}

// One record is carried through several steps, so each step depends on what the earlier ones left
// in it, and the memset calls mark where it starts afresh.
TEST(EphemerisConfigFromC, ZeroRecordAndTheBlocksItMustLeaveZero) {
  TarselEphemerisConfig c;
  std::memset(&c, 0, sizeof c);
  auto r = ephemeris_config_from_c(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->max_light_time_iterations, 3u);
  EXPECT_EQ(r->light_time_tolerance_days, 1e-10);
  EXPECT_FALSE(r->compute_diagnostics);
  EXPECT_EQ(r->force_model, trelline::ForceModelTier::Approximate);

  // From here on each value differs from its default, which separates a copied field from one that
  // was merely defaulted. The last four lines of checks include three that passed through the
  // propagation conversion first.
  c.max_light_time_iterations = 5;
  c.light_time_tolerance_days = 1e-12;
  c.compute_diagnostics = 1;
  c.propagation.force_model = 1;
  c.propagation.frame = 1;
  c.propagation.encounter_timescale_divisor = 500.0;
  // -0.0 is not a setting.
  c.propagation.events.dense_output_cadence_days = -0.0;
  r = ephemeris_config_from_c(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->max_light_time_iterations, 5u);
  EXPECT_EQ(r->light_time_tolerance_days, 1e-12);
  EXPECT_TRUE(r->compute_diagnostics);
  EXPECT_EQ(r->force_model, trelline::ForceModelTier::Basic);
  EXPECT_EQ(r->frame, trelline::Frame::EclipticJ2000);
  EXPECT_EQ(r->encounter_timescale_divisor(), 500.0);

  // The fixed text around the list of names. The checks below put the expected names between
  // `head` and `rest`.
  const std::string head = "ephemeris config sets propagation field(s) ephemeris generation cannot honour: ";
  const std::string rest =
      ". Ephemeris generation runs with event detection and timeseries diagnostics off and returns no channel for "
      "either, so these would be accepted and discarded. Leave the `events` and `diagnostics` blocks zeroed on an "
      "ephemeris config; call tarsel_propagate when you need them.";
  // The record was accepted just before with its other settings, so these two fields alone cause
  // the refusal. They come from different blocks, which also checks the separator and the order of
  // the names.
  c.propagation.events.impacts = 1;
  c.propagation.diagnostics.sample_stride = 4;
  r = ephemeris_config_from_c(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), head + "events.impacts, diagnostics.sample_stride" + rest);
  // Clears the two fields refused above; left in place, they would appear in the next list as
  // well.
  std::memset(&c, 0, sizeof c);
  c.propagation.events.dense_output_cadence_days = 5.0;
  // Together with the cadence of 5.0 this gives two names. The NaN threshold in the next statement
  // would be listed between them if it counted as set.
  c.propagation.diagnostics.nonlinearity_threshold = 0.1;
  c.propagation.diagnostics.lyapunov_threshold = std::nan("");  // not finite: not set
  r = ephemeris_config_from_c(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), head + "events.dense_output_cadence_days, diagnostics.nonlinearity_threshold" + rest);
  // The propagation block's own refusals come through unchanged.
  std::memset(&c, 0, sizeof c);
  // The event and diagnostics blocks are zero again, so the record gets past the first check and
  // the tier is what fails.
  c.propagation.force_model = 4;
  EXPECT_EQ(ephemeris_config_from_c(c).error(), "unknown force model tier: 4");
}

}}  // namespace
}  // namespace tarsel::capi
