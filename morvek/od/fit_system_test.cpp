// The fit's propagation settings (every field of the recipe, the light-time
// floor, lists owned by the settings) and the context's shared fit system
// as the fits receive it: reused for one key, replaced for another, rebuilt
// after the store moves on, passed through untouched when the configuration
// brings its own, and absent after a failed build without losing the
// previous one.
#include "morvek/od/fit_system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "testsupport/test_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::ForceModelTier;
using trelline::Frame;
using trelline::Origin;

// The inputs are picked to show which fields come from the configuration and which are fixed.
// Tier, epsilon, exclusions and both origin-switching values must come through as given, while the
// rest are constants of the recipe. A new field in propagation_config() needs its own line here,
// since the settings are not compared as a whole.
TEST(FitPropagationSettings, EveryFieldFollowsTheRecipe) {
  ODConfig config;
  config.force_model = ForceModelTier::Basic;
  config.epsilon = 1e-12;
  config.excluded_perturbers = {Origin::earth(), Origin::moon()};
  config.origin_switching_enabled = false;
  config.origin_switching_hysteresis = 0.35;
  // Below the floor on purpose: max(5, 8) gives the 8 expected further down.
  config.max_light_time_iterations = 5;
  const trelline::EphemerisConfig s = config.propagation_config();
  EXPECT_EQ(s.force_model, ForceModelTier::Basic);
  EXPECT_EQ(s.frame, Frame::EclipticJ2000);
  // Read through the same accessor that cached_fit_system uses for its request, so the value
  // checked here is also the one the shared system is asked for.
  EXPECT_EQ(s.encounter_timescale_divisor(), 1000.0);
  EXPECT_EQ(s.excluded_perturbers, config.excluded_perturbers);
  EXPECT_EQ(s.ephemeris_overlap_policy, trelline::EphemerisOverlapPolicy::SubstituteSpk);
  EXPECT_TRUE(s.uncertainty_method.is<trelline::UncertaintyMethod::FirstOrder>());
  EXPECT_FALSE(s.compute_stm);
  EXPECT_EQ(s.num_threads, 0u);
  EXPECT_EQ(s.max_light_time_iterations, 8u);
  EXPECT_EQ(s.light_time_tolerance_days, 1e-13);
  EXPECT_FALSE(s.compute_diagnostics);
  const trelline::IntegratorConfig& i = s.integration;
  EXPECT_EQ(i.integrator, trelline::IntegratorMethod::GR15);
  EXPECT_EQ(i.epsilon, 1e-12);
  // An empty optional is the expected result here; a number in either step field would override
  // what the integrator derives from the orbit's time scale.
  EXPECT_FALSE(i.dt_initial);
  EXPECT_FALSE(i.dt_min);
  EXPECT_EQ(i.max_steps, 10'000'000u);
  EXPECT_EQ(i.max_dense_steps, 100'000u);
  EXPECT_TRUE(i.cache_integrator_steps);
  EXPECT_FALSE(i.dense_output);
  EXPECT_FALSE(i.origin_switching_enabled);
  EXPECT_EQ(i.origin_switching_hysteresis, 0.35);
  EXPECT_EQ(i.max_collected_segments, std::optional<std::uint64_t>(1'000'000));
  EXPECT_FALSE(i.wall_time_limit_s);
}

TEST(FitPropagationSettings, TheTierAndEpsilonAreTheConfigurationsUnchanged) {
  const ForceModelTier tiers[] = {ForceModelTier::Approximate, ForceModelTier::Basic, ForceModelTier::Standard,
                                  ForceModelTier::Full};
  for (ForceModelTier t : tiers) {
    ODConfig config;
    config.force_model = t;
    EXPECT_EQ(config.propagation_config().force_model, t);
  }
  // Unchanged means unchanged: a stand-in value is left for the integrator's
  // own replacement rule, not replaced here.
  const double epsilons[] = {1e-9, 1e-14, 0.0, -1.0};
  // Exact equality is right here because the value is only copied, with no arithmetic that could
  // round it.
  for (double e : epsilons) {
    ODConfig config;
    config.epsilon = e;
    EXPECT_EQ(config.propagation_config().integration.epsilon, e);
  }
}

TEST(FitPropagationSettings, LightTimeIterationsHaveAFloorOfEight) {
  struct Case {
    std::uint64_t given, want;
  };
  // The rows sit on both sides of the boundary: 7 is raised to 8, 8 stays, and 9 passes through.
  // The largest 64-bit value shows that the floor is not also a cap and that nothing is added that
  // could wrap around.
  const Case cases[] = {{0, 8},   {1, 8},   {3, 8},  {7, 8},
                        {8, 8},   {9, 9},   {12, 12}, {std::numeric_limits<std::uint64_t>::max(),
                                                       std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) {
    ODConfig config;
    config.max_light_time_iterations = c.given;
    EXPECT_EQ(config.propagation_config().max_light_time_iterations, c.want) << "given " << c.given;
  }
}

TEST(FitPropagationSettings, TheSettingsOwnTheirListsAndLeaveTheConfigurationAlone) {
  ODConfig config;
  config.excluded_perturbers = {Origin::earth()};
  config.max_light_time_iterations = 3;
  trelline::EphemerisConfig s = config.propagation_config();
  // Changed after the settings were made: if they referred to the configuration's list instead of
  // holding a copy, the Moon would show up in them too.
  config.excluded_perturbers.push_back(Origin::moon());
  EXPECT_EQ(s.excluded_perturbers, (std::vector<Origin>{Origin::earth()}));
  s.excluded_perturbers.clear();
  // Earth and Moon are both still there, so clearing the settings' list did not reach back into
  // the configuration.
  EXPECT_EQ(config.excluded_perturbers.size(), 2u);
  EXPECT_EQ(config.max_light_time_iterations, 3u) << "the floor applies to the settings only";
}

// Each test gets a freshly loaded context and so its own cache. The tests count on this: one
// expects the cache to be empty at its end, and others depend on which request came first.
class CachedFitSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = trelline::Context::minimal(tarsel::testing::kernel_path("de430-2015-03-02.bsp"),
                                             tarsel::testing::kernel_path("gm_de440.tpc"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty context.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    context.emplace(std::move(loaded).value());
  }

  // Leaves the prebuilt-system slot empty, so a request with this configuration goes to the
  // context's cache instead of returning early.
  static ODConfig config_of(ForceModelTier tier) {
    ODConfig c;
    c.force_model = tier;
    return c;
  }

  // Optional because the fixture is constructed before SetUp has loaded anything to put in it.
  std::optional<trelline::Context> context;
};

TEST_F(CachedFitSystem, TwoRequestsWithOneForceModelHoldTheSameSystemKeyedByTheFitSettings) {
  const ODConfig given = config_of(ForceModelTier::Basic);
  const ODConfig first = cached_fit_system(given, *context);
  const ODConfig second = cached_fit_system(given, *context);
  ASSERT_TRUE(first.prebuilt_system);
  // Compares addresses, not contents: an equal system built a second time would fail.
  EXPECT_EQ(second.prebuilt_system.get(), first.prebuilt_system.get());
  EXPECT_FALSE(given.prebuilt_system) << "the caller's configuration is not changed";
  const trelline::BuiltSystem& s = *first.prebuilt_system;
  EXPECT_EQ(s.tier(), ForceModelTier::Basic);
  EXPECT_EQ(s.frame(), Frame::EclipticJ2000);
  EXPECT_EQ(s.encounter_timescale_divisor(), 1000.0);
  // A propagation with the fit's settings accepts it.
  const trelline::EphemerisConfig settings = given.propagation_config();
  EXPECT_TRUE(s.check_request(settings.frame, settings.force_model, settings.encounter_timescale_divisor()).ok());
  // Everything but the system slot is the given configuration.
  ODConfig stripped = first;
  // Drops only this copy's share of the system; `first` still holds it, so the reference `s` stays
  // valid.
  stripped.prebuilt_system.reset();
  EXPECT_EQ(stripped.force_model, given.force_model);
  EXPECT_EQ(stripped.max_light_time_iterations, given.max_light_time_iterations);
  EXPECT_EQ(stripped.rejection, given.rejection);
}

// The cache keeps one system, not one per tier. The requests run Basic, Approximate, Basic, and
// the third has to build again because the second replaced the entry.
TEST_F(CachedFitSystem, AnotherTierEvictsTheFirstAndTheFirstTierThenBuildsAgain) {
  const ODConfig basic = cached_fit_system(config_of(ForceModelTier::Basic), *context);
  const ODConfig approx = cached_fit_system(config_of(ForceModelTier::Approximate), *context);
  const ODConfig basic_again = cached_fit_system(config_of(ForceModelTier::Basic), *context);
  ASSERT_TRUE(basic.prebuilt_system);
  ASSERT_TRUE(approx.prebuilt_system);
  ASSERT_TRUE(basic_again.prebuilt_system);
  EXPECT_EQ(approx.prebuilt_system->tier(), ForceModelTier::Approximate);
  EXPECT_NE(approx.prebuilt_system.get(), basic.prebuilt_system.get());
  // `basic` still owns the first system, so its address cannot be reused and a different pointer
  // really means a new build.
  EXPECT_NE(basic_again.prebuilt_system.get(), basic.prebuilt_system.get());
  EXPECT_EQ(basic_again.prebuilt_system->tier(), ForceModelTier::Basic);
}

TEST_F(CachedFitSystem, AMovedGenerationBuildsANewSystem) {
  const ODConfig before = cached_fit_system(config_of(ForceModelTier::Basic), *context);
  // Called for its effect on the store's generation. Tier, frame and divisor are the same in both
  // requests, so only the generation can make the second one build anew.
  trelline::earth_zonals_builtin(context->ephemeris());
  const ODConfig after = cached_fit_system(config_of(ForceModelTier::Basic), *context);
  ASSERT_TRUE(before.prebuilt_system);
  ASSERT_TRUE(after.prebuilt_system);
  EXPECT_NE(after.prebuilt_system.get(), before.prebuilt_system.get());
  EXPECT_EQ(after.prebuilt_system->built_generation(), context->ephemeris().generation_value());
}

TEST_F(CachedFitSystem, ACallersSystemPassesThroughWithoutTouchingTheCache) {
  // Differs from the configuration below in tier and from the fit's settings in frame, so the
  // cache could not have supplied it. It also shows that a caller's system is handed back without
  // being compared with the configuration.
  auto own = trelline::BuiltSystem::from_context(*context, ForceModelTier::Approximate, Frame::ICRF);
  ASSERT_TRUE(own.ok());
  ODConfig given = config_of(ForceModelTier::Basic);
  given.prebuilt_system = std::make_shared<const trelline::BuiltSystem>(std::move(own).value());
  // Hold the cache's lock on this thread: a request that took it would wait
  // here instead of returning.
  std::unique_lock<std::mutex> held(context->fit_system_cache().mutex);
  // Needs a thread of its own, because this one holds the mutex. The explicit async policy
  // matters: a deferred task would never report ready, and the wait below would fail for the wrong
  // reason.
  auto request = std::async(std::launch::async, [&] { return cached_fit_system(given, *context); });
  // The time limit turns a blocked request into a failed test instead of a hang.
  const bool finished = request.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before the assertion. A failed ASSERT returns at once, and `request` is destroyed
  // before `held`; its destructor waits for the task, which would itself be waiting for this lock,
  // so the test would deadlock.
  held.unlock();
  ASSERT_TRUE(finished) << "the request waited for the cache's lock";
  const ODConfig got = request.get();
  EXPECT_EQ(got.prebuilt_system.get(), given.prebuilt_system.get());
  EXPECT_FALSE(context->fit_system_cache().entry) << "the cache stays empty";
}

TEST_F(CachedFitSystem, AFailedBuildReturnsNoSystemAndKeepsThePreviousOne) {
  const ODConfig basic = cached_fit_system(config_of(ForceModelTier::Basic), *context);
  ASSERT_TRUE(basic.prebuilt_system);
  // This context has neither the gravity fields nor the asteroid kernels of
  // the Standard tier.
  const ODConfig standard = cached_fit_system(config_of(ForceModelTier::Standard), *context);
  // The empty slot is the only sign of the failure, so callers have to test the pointer.
  EXPECT_FALSE(standard.prebuilt_system);
  EXPECT_EQ(standard.force_model, ForceModelTier::Standard);
  const ODConfig basic_again = cached_fit_system(config_of(ForceModelTier::Basic), *context);
  // The same address shows that the failed Standard request left the Basic entry in place; only a
  // successful build replaces it, as in the eviction test above.
  EXPECT_EQ(basic_again.prebuilt_system.get(), basic.prebuilt_system.get());
}

}}  // namespace
}  // namespace morvek
