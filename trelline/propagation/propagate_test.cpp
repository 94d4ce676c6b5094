// The propagate entry: its refusals in order with their texts, and a
// request that fits running the batch driver unchanged.
#include "trelline/propagation/propagate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"

namespace trelline {
namespace {

using namespace testing_fixture;

const BuiltSystem& fixture_built() {
  static const BuiltSystem b = [] {
    auto r = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
    if (!r.ok()) throw std::runtime_error("the fixture system does not build");
    return std::move(r).value();
  }();
  return b;
}

Orbits one_belt_orbit() {
  Coordinates c = barycentric(kT0, kBelt);
  Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i][i] = i < 3 ? 1e-10 : 1e-14;
  c.covariance = cov;
  return Orbits::create({"belt"}, {c}).value();
}

TEST(Propagate, RefusalsInOrderWithTheirTexts) {
  using M = UncertaintyMethod;
  struct Case {
    const char* name;
    std::function<void(PropagationConfig&)> make;
    PropagationError::Case which;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {"frame and tier both differ: the frame is reported",
       [](PropagationConfig& c) {
         c.frame = Frame::EclipticJ2000;
         c.force_model = ForceModelTier::Approximate;
       },
       PropagationError::Case::KeyMismatch, "BuiltSystem key mismatch (frame: ..."},
      {"a NaN divisor", [](PropagationConfig& c) { c.integration.encounter_timescale_divisor = std::nan(""); },
       PropagationError::Case::KeyMismatch, "BuiltSystem key mismatch (encounter_timescale_divisor: ..."},
      {"Monte Carlo with keyholes and nonlinearity reports keyholes",
       [](PropagationConfig& c) {
         c.uncertainty_method.value = M::MonteCarlo{};
         c.diagnostics.keyholes = true;
         c.diagnostics.nonlinearity = true;
       },
       PropagationError::Case::DiagnosticUnavailable,
       "diagnostic `keyholes` requires Jet1 or higher (AD-based propagation); the selected uncertainty method does "
       "not produce it"},
      {"sigma points with sensitivity",
       [](PropagationConfig& c) {
         c.uncertainty_method.value = M::SigmaPoint{};
         c.diagnostics.sensitivity = true;
       },
       PropagationError::Case::DiagnosticUnavailable, "diagnostic `sensitivity` requires Jet1 or higher ..."},
      {"first order with bifurcations",
       [](PropagationConfig& c) { c.diagnostics.bifurcations = true; },
       PropagationError::Case::DiagnosticUnavailable,
       "diagnostic `bifurcations` requires Jet2 or higher; the selected uncertainty method does not produce it"},
      {"retention on a method that draws no samples",
       [](PropagationConfig& c) {
         c.uncertainty_method.value = M::SecondOrder{};
         c.sample_retention = SampleRetention{};
       },
       PropagationError::Case::UnsupportedSampleRetention,
       "unsupported sample retention: sample_retention was set but the uncertainty method (SecondOrder) draws no "
       "samples; retention is only supported for SigmaPoint and MonteCarlo. Remove sample_retention or select a "
       "sampling method."},
      {"Auto prints all seven fields",
       [](PropagationConfig& c) {
         c.uncertainty_method.value = M::Auto{};
         c.sample_retention = SampleRetention{};
       },
       PropagationError::Case::UnsupportedSampleRetention,
       "unsupported sample retention: sample_retention was set but the uncertainty method (Auto { threshold_first: "
       "0.1, threshold_mixture: 10.0, threshold_ip_skip: 1e-12, gmm_max_depth: 3, gmm_components_per_split: 3, "
       "sigma_point_n_sigma: 1.0, sigma_point_samples_per_plane: 8 }) draws no samples; ..."},
      {"retention bounds",
       [](PropagationConfig& c) {
         c.uncertainty_method.value = M::MonteCarlo{};
         c.sample_retention = SampleRetention{5, 0};
       },
       PropagationError::Case::UnsupportedSampleRetention,
       "unsupported sample retention: sample_retention bounds must be >= 1 (got max_samples = 5, epoch_stride = 0)"},
      {"third order with retention fails on the retention",
       [](PropagationConfig& c) {
         c.uncertainty_method.value = M::ThirdOrder{};
         c.sample_retention = SampleRetention{};
         c.diagnostics.bifurcations = true;
       },
       PropagationError::Case::UnsupportedSampleRetention, "unsupported sample retention: ..."},
      {"third order with a diagnostic",
       [](PropagationConfig& c) {
         c.uncertainty_method.value = M::ThirdOrder{};
         c.diagnostics.bifurcations = true;
       },
       PropagationError::Case::NotImplemented,
       "Not implemented: DiagnosticsConfig flags (sensitivity/nonlinearity/lyapunov/keyholes/bifurcations) are not "
       "wired through the ThirdOrder propagation path. Use SecondOrder if you need the diagnostic timeseries."},
  };
  const std::vector<Epoch> epochs{Epoch::from_mjd_tdb(kT0 + 2.0)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    c.make(config);
    auto r = propagate(fixture_built(), one_belt_orbit(), epochs, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), c.which);
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0) {
      const std::string prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// A store that changes after the system was built makes every request
// stale, even one whose frame, tier and divisor match.
TEST(Propagate, AStaleSystemIsRefusedFirst) {
  EphemerisData store = EphemerisData::empty();
  ASSERT_TRUE(store.load_spk(tarsel::testing::kernel_path("de405s_littleendian.bsp")).ok());
  *store.gm = tarsel::testing::de440_gm();
  earth_zonals_builtin(store);
  auto built = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(built.ok());
  store.insert_gravity_field(6, nullptr);
  PropagationConfig config;
  config.frame = Frame::EclipticJ2000;
  auto r = propagate(*built, one_belt_orbit(), {Epoch::from_mjd_tdb(kT0 + 1.0)}, config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), PropagationError::Case::StaleEphemeris);
  EXPECT_EQ(r.error().message().rfind("stale ephemeris data: the BuiltSystem was built at generation ", 0), 0u);
}

TEST(Propagate, WhatPassesRunsTheBatchDriver) {
  // First order with sensitivity and Lyapunov series passes the method
  // checks; Monte Carlo with retention bounds of 1 passes too.
  PropagationConfig first;
  first.diagnostics.sensitivity = true;
  first.diagnostics.lyapunov = true;
  EXPECT_FALSE(check_method_request(first));
  PropagationConfig mc;
  mc.uncertainty_method.value = UncertaintyMethod::MonteCarlo{};
  mc.sample_retention = SampleRetention{1, 1};
  EXPECT_FALSE(check_method_request(mc));

  const std::vector<Epoch> epochs{Epoch::from_mjd_tdb(kT0 + 2.0), Epoch::from_mjd_tdb(kT0 + 5.0)};
  auto through_entry = propagate(fixture_built(), one_belt_orbit(), epochs, PropagationConfig{});
  auto direct = propagate_batch(one_belt_orbit(), epochs, fixture_built().system_share(), PropagationConfig{});
  ASSERT_TRUE(through_entry.ok() && direct.ok());
  EXPECT_EQ(through_entry->states, direct->states);
  EXPECT_EQ(through_entry->events, direct->events);
}

}  // namespace
}  // namespace trelline
