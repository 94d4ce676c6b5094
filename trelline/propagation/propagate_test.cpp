// The propagate entry: its refusals in order with their texts, and a
// request that fits running the batch driver unchanged.
#include "trelline/propagation/propagate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/uncertainty.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

// Built once on first use and shared by the tests through a reference, so they must treat it as
// read-only. It has tier Basic and frame ICRF, which a default PropagationConfig matches; a
// refusal in a test therefore comes from what that test changed.
const BuiltSystem& fixture_built() {
  static const BuiltSystem b = [] {
    auto r = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
    // Throwing stops the calling test with this text instead of letting it go on with the value of
    // a failed result.
    if (!r.ok()) throw std::runtime_error("the fixture system does not build");
    return std::move(r).value();
  }();
  return b;
}

// The covariance is diagonal: variances of 1e-10 and 1e-14 are standard deviations of 1e-5 in
// position and 1e-7 in velocity. It has to be present for the sigma-point test, which expects a
// covariance back at the requested epoch.
Orbits one_belt_orbit() {
  Coordinates c = barycentric(kT0, kBelt);
  Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i][i] = i < 3 ? 1e-10 : 1e-14;
  c.covariance = cov;
  return Orbits::create({"belt"}, {c}).value();
}

// Each case edits a default config and must be refused. Several cases hold two faults at once, so
// the one reported proves which check runs first.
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
         // Both fields differ from the ICRF and Basic of the fixture system. The expected prefix
         // reaches as far as "(frame: ", so a report of the tier would fail the case.
         c.frame = Frame::EclipticJ2000;
         c.force_model = ForceModelTier::Approximate;
       },
       PropagationError::Case::KeyMismatch, "BuiltSystem key mismatch (frame: ..."},
      {"a NaN divisor", [](PropagationConfig& c) { c.integration.encounter_timescale_divisor = std::nan(""); },
       PropagationError::Case::KeyMismatch, "BuiltSystem key mismatch (encounter_timescale_divisor: ..."},
      {"Monte Carlo with keyholes and nonlinearity reports keyholes",
       [](PropagationConfig& c) {
         // Neither diagnostic is available with this method; the exact text pins that keyholes is
         // reported before nonlinearity.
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
         // The retention has its default bounds, so it is refused for being set at all on this
         // method, not for its values.
         c.uncertainty_method.value = M::SecondOrder{};
         c.sample_retention = SampleRetention{};
       },
       PropagationError::Case::UnsupportedSampleRetention,
       "unsupported sample retention: sample_retention was set but the uncertainty method (SecondOrder) draws no "
       "samples; retention is only supported for SigmaPoint and MonteCarlo. Remove sample_retention or select a "
       "sampling method."},
      {"Auto prints all seven fields",
       [](PropagationConfig& c) {
         // The exact part of the message pins the default thresholds and how they are printed,
         // with 10.0 keeping its decimal and 1e-12 its exponent. A changed default of Auto has to
         // be changed here too.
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
         // Monte Carlo may retain samples, so only the bounds can fail. One bound below 1 is
         // enough: max_samples = 5 is valid, epoch_stride = 0 is not.
         c.sample_retention = SampleRetention{5, 0};
       },
       PropagationError::Case::UnsupportedSampleRetention,
       "unsupported sample retention: sample_retention bounds must be >= 1 (got max_samples = 5, epoch_stride = 0)"},
      {"third order with retention fails on the retention",
       [](PropagationConfig& c) {
         // Two refusals apply here, the retention and the diagnostic on the third-order path. The
         // retention must win, as it is checked earlier.
         c.uncertainty_method.value = M::ThirdOrder{};
         c.sample_retention = SampleRetention{};
         c.diagnostics.bifurcations = true;
       },
       PropagationError::Case::UnsupportedSampleRetention, "unsupported sample retention: ..."},
      {"third order with a diagnostic",
       [](PropagationConfig& c) {
         // The previous case without its retention. The bifurcations flag passes the check of
         // diagnostics against the method, so the request gets as far as the last refusal,
         // NotImplemented.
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
    // A fresh config for each case keeps the edits of one from leaking into the next.
    PropagationConfig config;
    c.make(config);
    auto r = propagate(fixture_built(), one_belt_orbit(), epochs, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), c.which);
    // The size test comes first because size() - 3 would wrap around for a shorter message, and
    // compare would then throw for a position out of range.
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0) {
      const std::string prefix = c.message.substr(0, c.message.size() - 3);
      // substr clamps its length, so an error text shorter than the prefix shows up as a plain
      // mismatch.
      EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// A store of the DE405 excerpt and the GM table, without orientation
// kernels.
EphemerisData store_without_orientation() {
  EphemerisData store = EphemerisData::empty();
  if (!store.load_spk(tarsel::testing::kernel_path("de405s_littleendian.bsp")).ok()) {
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // store, hence the exception.
    throw std::runtime_error("the DE405 excerpt does not load");
  }
  *store.gm = tarsel::testing::de440_gm();
  earth_zonals_builtin(store);
  return store;
}

// A store that changes after the system was built makes every request
// stale, even one whose frame, tier and divisor match.
TEST(Propagate, AStaleSystemIsRefusedFirst) {
  EphemerisData store = store_without_orientation();
  auto built = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(built.ok());
  // Inserting even a null field counts as a change of the store. It has to come after the build,
  // because the system is compared with the generation it was built at.
  store.insert_gravity_field(6, nullptr);
  PropagationConfig config;
  // This frame would be a key mismatch by itself; getting StaleEphemeris instead shows that
  // staleness is checked before the key.
  config.frame = Frame::EclipticJ2000;
  auto r = propagate(*built, one_belt_orbit(), {Epoch::from_mjd_tdb(kT0 + 1.0)}, config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), PropagationError::Case::StaleEphemeris);
  // rfind from position 0 that returns 0 is a starts-with test; the generation numbers that follow
  // are left open.
  EXPECT_EQ(r.error().message().rfind("stale ephemeris data: the BuiltSystem was built at generation ", 0), 0u);
}

// Sigma points go to their own driver, which refuses parameters other than
// the canonical ones before integrating anything.
TEST(Propagate, SigmaPointsRunTheirOwnDriver) {
  PropagationConfig config;
  config.uncertainty_method.value = UncertaintyMethod::SigmaPoint{2.0, 8};
  auto r = propagate(fixture_built(), one_belt_orbit(), {Epoch::from_mjd_tdb(kT0 + 1.0)}, config);
  ASSERT_FALSE(r.ok());
  // This error case belongs to the sigma-point driver, so the request did pass the checks at the
  // entry.
  EXPECT_EQ(r.error().which(), PropagationError::Case::SigmaPoint);
  EXPECT_NE(r.error().message().find("n_sigma = 2, samples_per_plane = 8"), std::string::npos) << r.error().message();

  config.uncertainty_method.value = UncertaintyMethod::SigmaPoint{};
  r = propagate(fixture_built(), one_belt_orbit(), {Epoch::from_mjd_tdb(kT0 + 3.0)}, config);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->chains.size(), 1u);
  ASSERT_FALSE(r->chains[0].resolved_kinds.empty());
  EXPECT_EQ(r->chains[0].resolved_kinds[0].tag, ResolvedKind::Tag::SigmaPoint);
  EXPECT_TRUE(r->states.covariances()[0]);
}

// A fast flyby 3000 km above the Earth whose position spread (2000 km a
// side, nodes at sqrt(6) sigma) puts exactly one sigma point (the one
// pushed toward the Earth) into it: the rows after the impact have 12 of 13
// nodes, so no covariance and one warning each, and the covariance series
// leaves exactly those out.
TEST(Propagate, ACloudStraddlingTheEarthLeavesTheLaterRowsWithoutCovariance) {
  const double t0 = kT0;
  const auto sys = fixture_built().system_share();
  const auto earth = body_state(*sys->spk, 399, 0, 0, t0);
  // In au and au/day: the pass is offset 9378 km from the Earth's centre, at 30 km/s or about
  // 0.0173 au/day. Starting 0.01 au upstream puts closest approach about 0.01 / 0.0173 = 0.58 days
  // after t0.
  const double b0 = (6378.137 + 3000.0) / kAuKm, v = 30.0 * 86400.0 / kAuKm, upstream = 0.01;
  // The offsets are added to the Earth's own state, velocity included, so the 30 km/s is relative
  // to the Earth. The orbit moves along +y and passes at a distance b0 on the +x side.
  Coordinates c = barycentric(t0, {earth[0] + b0, earth[1] - upstream, earth[2], earth[3], earth[4] + v, earth[5]});
  Matrix6 cov{};
  // The node pushed toward the Earth is moved by sqrt(6) * 2000 = 4899 km, which leaves 9378 -
  // 4899 = 4479 km, inside the radius of 6378 km. The velocity spread of 1 mm/s moves a node by
  // only about 0.1 km before the encounter.
  const double sp = 2000.0 / kAuKm, sv = 1e-6 * 86400.0 / kAuKm;
  for (int i = 0; i < 3; ++i) cov[i][i] = sp * sp, cov[i + 3][i + 3] = sv * sv;
  c.covariance = cov;
  const Orbits orbit = Orbits::create({"straddle"}, {c}).value();
  // One epoch before the encounter at about 0.58 days and two after it, so only the last two rows
  // lose the node.
  const std::vector<Epoch> epochs{Epoch::from_mjd_tdb(t0 + 0.3), Epoch::from_mjd_tdb(t0 + 1.0),
                                  Epoch::from_mjd_tdb(t0 + 1.5)};
  PropagationConfig config;
  config.uncertainty_method.value = UncertaintyMethod::SigmaPoint{};
  auto r = propagate(fixture_built(), orbit, epochs, config);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->states.size(), 3u);
  EXPECT_TRUE(r->states.covariances()[0]);
  EXPECT_FALSE(r->states.covariances()[1]);
  EXPECT_FALSE(r->states.covariances()[2]);
  std::vector<double> excused;
  for (const PropagationWarning& w : r->diagnostics.warnings) {
    if (const auto* i = std::get_if<StructuredWarning::SigmaPointCloudIncomplete>(&w.value)) {
      EXPECT_EQ(i->orbit_id, "straddle");
      EXPECT_EQ(i->nodes_delivered, 12u);
      // Two nodes for each of the six state components and one at the centre: 2 * 6 + 1 = 13.
      EXPECT_EQ(i->nodes_expected, 13u);
      excused.push_back(i->epoch_mjd_tdb);
    }
  }
  // Exact and in order: one warning for each row without covariance, and none for the row before
  // the impact.
  EXPECT_EQ(excused, (std::vector<double>{t0 + 1.0, t0 + 1.5}));

  auto series = covariance_series(*r, 0);
  ASSERT_TRUE(series.ok()) << series.error();
  ASSERT_EQ(series->size(), 1u);
  EXPECT_EQ((*series)[0].epoch, t0 + 0.3);
  // Without one of the warnings the missing covariance is a bookkeeping
  // error.
  auto& warnings = r->diagnostics.warnings;
  // Only the first match is erased, the warning for t0 + 1.0. The row at t0 + 1.5 stays excused,
  // so a single unexplained gap is enough for the error.
  warnings.erase(std::find_if(warnings.begin(), warnings.end(), [](const PropagationWarning& w) {
    return std::holds_alternative<StructuredWarning::SigmaPointCloudIncomplete>(w.value);
  }));
  series = covariance_series(*r, 0);
  ASSERT_FALSE(series.ok());
  EXPECT_NE(series.error().find("internal bookkeeping error"), std::string::npos);
}

TEST(Propagate, WhatPassesRunsTheBatchDriver) {
  // First order with sensitivity and Lyapunov series passes the method
  // checks; Monte Carlo with retention bounds of 1 passes too.
  PropagationConfig first;
  first.diagnostics.sensitivity = true;
  first.diagnostics.lyapunov = true;
  // An empty optional means the request is accepted.
  EXPECT_FALSE(check_method_request(first));
  PropagationConfig mc;
  mc.uncertainty_method.value = UncertaintyMethod::MonteCarlo{};
  mc.sample_retention = SampleRetention{1, 1};
  EXPECT_FALSE(check_method_request(mc));

  const std::vector<Epoch> epochs{Epoch::from_mjd_tdb(kT0 + 2.0), Epoch::from_mjd_tdb(kT0 + 5.0)};
  auto through_entry = propagate(fixture_built(), one_belt_orbit(), epochs, PropagationConfig{});
  auto direct = propagate_batch(one_belt_orbit(), epochs, fixture_built().system_share(), PropagationConfig{});
  ASSERT_TRUE(through_entry.ok() && direct.ok());
  // Exact equality, with no tolerance: the entry must hand the same inputs to the driver and leave
  // its states alone.
  EXPECT_EQ(through_entry->states, direct->states);
  EXPECT_EQ(through_entry->events, direct->events);
}

// An Earth flyby at 0.0005 au: without orientation kernels the result is the
// batch driver's unchanged; with them the periapsis gets its place over the
// Earth.
TEST(Propagate, EventsGetTheirBodyFixedGeometryWhereTheSystemHasOrientation) {
  const double t0 = 53100.0;
  const auto sys = fixture_built().system_share();
  const auto earth = body_state(*sys->spk, 399, 0, 0, t0);
  const double d = 0.0005, w = 0.006;  // au, au/day: about 10 km/s
  // Starts 0.5 * w = 0.003 au behind the Earth in y, so the closest approach falls about half a
  // day after t0, well before the requested epoch at t0 + 1.
  const State s{earth[0] + d, earth[1] - 0.5 * w, earth[2], earth[3], earth[4] + w, earth[5]};
  const Orbits flyby = Orbits::create({"fly"}, {barycentric(t0, s)}).value();
  const std::vector<Epoch> epochs{Epoch::from_mjd_tdb(t0 + 1.0)};

  // The store must not change between the build and the call to propagate, or the request would be
  // refused as stale.
  EphemerisData store = store_without_orientation();
  auto plain = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(plain.ok());
  auto unchanged = propagate(*plain, flyby, epochs, PropagationConfig{});
  auto direct = propagate_batch(flyby, epochs, plain->system_share(), PropagationConfig{});
  ASSERT_TRUE(unchanged.ok() && direct.ok());
  EXPECT_EQ(unchanged->events, direct->events);
  // Only the count is compared: lacking orientation must not add a warning of its own.
  EXPECT_EQ(unchanged->diagnostics.warnings.size(), direct->diagnostics.warnings.size());

  auto enriched = propagate(fixture_built(), flyby, epochs, PropagationConfig{});
  ASSERT_TRUE(enriched.ok());
  bool found = false;
  for (const EventRecord& e : enriched->events) {
    // The null test must come before the body test, since events of other kinds give a null
    // pointer. Periapses at other bodies are passed over.
    if (const auto* ca = e.get_if<EventKind::Periapsis>(); ca != nullptr && ca->body == Origin::earth()) {
      found = true;
      ASSERT_TRUE(ca->geometry);
      EXPECT_EQ(ca->geometry->ellipsoid, "WGS84");
      // The altitude is the distance less the ellipsoid's radius under the
      // point, which lies between the polar and equatorial radii (21.4 km
      // apart).
      EXPECT_LE(ca->geometry->altitude_km, ca->distance_km - 6356.75);
      // Both bounds are rounded outward from the WGS84 radii, 6378.137 km up to 6378.14 and
      // 6356.752 km down to 6356.75, so rounding cannot fail a correct altitude.
      EXPECT_GE(ca->geometry->altitude_km, ca->distance_km - 6378.14);
    }
  }
  // Without this the test would pass when no Earth periapsis was found, as the checks in the loop
  // would never run.
  EXPECT_TRUE(found);
}

}}  // namespace
}  // namespace trelline
