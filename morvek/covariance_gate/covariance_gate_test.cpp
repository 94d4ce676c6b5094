#include "morvek/covariance_gate/covariance_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trelline/body_states.hpp"
#include "trelline/ephemeris_fixture_test.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::EventKind;
using trelline::EventRecord;
namespace ep = trelline::event_payload;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

EventRecord periapsis(double t, std::string orbit = "o1") {
  trelline::CloseApproachRecord r;
  r.orbit_id = std::move(orbit);
  r.body_name = "Earth";
  r.t_ca = trelline::Epoch::from_mjd_tdb(t);
  return EventRecord::periapsis(std::move(r));
}

template <EventKind K>
EventRecord event(double t, ep::PayloadOf<K> payload = {}, std::string orbit = "o1") {
  return EventRecord::make<K>(std::move(orbit), std::nullopt, "Earth", trelline::Epoch::from_mjd_tdb(t),
                              std::nullopt, std::move(payload));
}

struct GateCase {
  const char* name;
  std::vector<double> epochs;
  std::vector<EventRecord> events;
  std::optional<double> expected;
};

TEST(CovarianceGate, EdgeCases) {
  const std::vector<double> six = {100, 101, 102, 103, 120, 121};
  const std::vector<GateCase> cases = {
      {"no epochs, whatever the events", {}, {periapsis(110)}, std::nullopt},
      {"no events: midpoint of the arc", {100, 101, 102, 110}, {}, 105.0},
      {"the fuller piece wins", six, {periapsis(110)}, 101.5},
      {"a tie goes to the earlier piece", {100, 101, 120, 121}, {periapsis(110)}, 100.5},
      {"the tie also holds with the pieces listed late first", {121, 120, 101, 100}, {periapsis(110)}, 100.5},
      {"an event at the first epoch is no boundary", six, {periapsis(100)}, 110.5},
      {"an event at the last epoch is no boundary", six, {periapsis(121)}, 110.5},
      {"close-approach start cuts", six, {event<EventKind::CloseApproachStart>(110)}, 101.5},
      {"close-approach end cuts", six, {event<EventKind::CloseApproachEnd>(110)}, 101.5},
      {"nonlinearity crossing cuts", six, {event<EventKind::NonlinearityExceeded>(110)}, 101.5},
      {"an impact does not cut", six, {event<EventKind::Impact>(110)}, 110.5},
      {"a shadow entry does not cut", six, {event<EventKind::ShadowEntry>(110)}, 110.5},
      {"a capture does not cut", six, {event<EventKind::CaptureStart>(110)}, 110.5},
      {"a sensitivity crossing does not cut", six, {event<EventKind::SensitivityExceeded>(110)}, 110.5},
      {"another orbit's event does not cut", six, {periapsis(110, "o2")}, 110.5},
      {"an orbit id that only shares a prefix does not cut", six, {periapsis(110, "o")}, 110.5},
      // Boundaries 100, 102, 121: [100, 102] holds 100, 101, 102 and
      // [102, 121] holds 102, 103, 120, 121 (102 counts twice).
      {"an epoch on a boundary counts on both sides", six, {periapsis(102)}, 111.5},
      // Two events at 102 leave [102, 102], which holds only 102 and loses.
      {"two events at one epoch: zero-width piece", {100, 101, 102, 102, 102, 103, 104, 120},
       {periapsis(102), periapsis(102)}, 111.0},
      {"events given out of order are sorted", {100, 101, 110, 111, 112, 130, 131},
       {periapsis(120), periapsis(105)}, 111.0},
      {"NaN epochs alone", {kNaN, kNaN}, {}, std::nullopt},
      {"NaN epochs are skipped", {kNaN, 100, 101, kNaN, 110}, {}, 105.0},
      {"a NaN event epoch is never a boundary", six, {periapsis(kNaN)}, 110.5},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = covariance_gate_epoch(c.events, "o1", c.epochs);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // Exact: every result is half the sum of two inputs.
    if (c.expected) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(CovarianceGate, ZeroWidthPieceNeverBeatsItsNeighbours) {
  // Observations at a doubled event epoch also count in both neighbouring
  // pieces, so the zero-width piece at most ties and the earlier one wins.
  const std::vector<double> epochs = {100, 101, 105, 105, 105, 105, 105, 120};
  const std::vector<EventRecord> events = {periapsis(105), periapsis(105)};
  // [100,105] holds 7, [105,105] 5 and [105,120] 6.
  EXPECT_EQ(covariance_gate_epoch(events, "o1", epochs), 102.5);
}

TEST(CovarianceGate, EmptyOrbitIdMatchesOnlyEmpty) {
  const std::vector<double> six = {100, 101, 102, 103, 120, 121};
  EXPECT_EQ(covariance_gate_epoch(std::vector<EventRecord>{periapsis(110, "")}, "", six), 101.5);
  EXPECT_EQ(covariance_gate_epoch(std::vector<EventRecord>{periapsis(110, "o1")}, "", six), 110.5);
}

TEST(CovarianceGate, NextGatingEventWalksInStoredOrder) {
  const std::vector<EventRecord> events = {periapsis(130),  periapsis(110, "x"), event<EventKind::Impact>(111),
                                           periapsis(112),  periapsis(100),      event<EventKind::CloseApproachEnd>(105)};
  std::size_t cursor = 0;
  std::vector<double> got;
  while (auto t = next_gating_event_epoch(events, &cursor, "o1", 100.0, 121.0)) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<double>{112.0, 105.0}));
  EXPECT_EQ(cursor, events.size());
}

}}  // namespace
}  // namespace morvek

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

TEST(CovarianceGateSystem, ReusesOnlyAMatchingPrebuiltSystem) {
  const trelline::EphemerisData& data = trelline::ephemeris_fixture::store();
  ODConfig config;
  config.force_model = trelline::ForceModelTier::Basic;
  const trelline::EphemerisConfig settings = config.propagation_config();

  // No pre-built system: a new one with the settings' frame, tier and divisor.
  auto fresh = shared_system_for(config, data);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh.value()->tier(), settings.force_model);
  EXPECT_EQ(fresh.value()->frame(), settings.frame);
  EXPECT_EQ(fresh.value()->encounter_timescale_divisor(), settings.encounter_timescale_divisor());
  EXPECT_TRUE(fresh.value()->built_from(data));

  // A matching one is shared, not rebuilt.
  config.prebuilt_system = fresh.value();
  auto shared = shared_system_for(config, data);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value().get(), fresh.value().get());

  // Another tier, frame or divisor is not the system asked for.
  struct Case {
    const char* name;
    trelline::ForceModelTier tier;
    trelline::Frame frame;
    double divisor;
  };
  const trelline::Frame other_frame =
      settings.frame == trelline::Frame::ICRF ? trelline::Frame::EclipticJ2000 : trelline::Frame::ICRF;
  const std::vector<Case> cases = {
      {"tier", trelline::ForceModelTier::Approximate, settings.frame, settings.encounter_timescale_divisor()},
      {"frame", settings.force_model, other_frame, settings.encounter_timescale_divisor()},
      {"divisor", settings.force_model, settings.frame, 2.0 * settings.encounter_timescale_divisor()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = trelline::BuiltSystem::from_ephemeris(data, c.tier, c.frame);
    ASSERT_TRUE(other.ok());
    other.value().set_encounter_timescale_divisor(c.divisor);
    config.prebuilt_system = std::make_shared<const trelline::BuiltSystem>(std::move(other).value());
    auto got = shared_system_for(config, data);
    ASSERT_TRUE(got.ok());
    EXPECT_NE(got.value().get(), config.prebuilt_system.get());
    EXPECT_EQ(got.value()->tier(), settings.force_model);
    EXPECT_EQ(got.value()->frame(), settings.frame);
    EXPECT_EQ(got.value()->encounter_timescale_divisor(), settings.encounter_timescale_divisor());
  }
}

}}  // namespace
}  // namespace morvek

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// A barycentric ICRF state 0.0005 au from the Earth, moving 0.006 au/day
// (about 10 km/s) relative to it along +y and half a day short of passing
// it: the periapsis falls near t0 + 0.5, well inside [t0, t0 + 1].
trelline::Orbits earth_flyby(double t0, bool with_covariance) {
  const trelline::EphemerisData& data = trelline::ephemeris_fixture::store();
  const auto earth = trelline::body_state(*data.spk, 399, 0, 0, t0);
  constexpr double d = 0.0005, w = 0.006;
  trelline::Coordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(t0);
  c.origin = trelline::Origin::ssb();
  c.elements = {earth[0] + d, earth[1] - 0.5 * w, earth[2], earth[3], earth[4] + w, earth[5]};
  if (with_covariance) {
    trelline::Matrix6 cov{};
    // 10 km and 1 mm/s: small enough to stay linear through the pass.
    for (int i = 0; i < 3; ++i) cov[i][i] = 1e-14, cov[i + 3][i + 3] = 1e-20;
    c.covariance = cov;
  }
  return trelline::Orbits::create({"fly"}, {c}).value();
}

TEST(CovarianceGatePropagation, AFlybyGivesItsPeriapsisAndBothEndRows) {
  const trelline::EphemerisData& data = trelline::ephemeris_fixture::store();
  ODConfig config;
  config.force_model = trelline::ForceModelTier::Basic;
  auto system = shared_system_for(config, data);
  ASSERT_TRUE(system.ok()) << system.error();
  constexpr double t0 = 53100.0, d = 0.0005, w = 0.006;
  for (bool with_covariance : {false, true}) {
    SCOPED_TRACE(with_covariance ? "with covariance" : "without covariance");
    auto run = propagate_for_gate(earth_flyby(t0, with_covariance), *system.value(), config, t0, t0 + 1.0);
    ASSERT_TRUE(run.ok()) << run.error();

    const trelline::CloseApproachRecord* pass = nullptr;
    for (const trelline::EventRecord& e : run->events) {
      const auto* ca = e.get_if<trelline::EventKind::Periapsis>();
      if (ca != nullptr && ca->body == trelline::Origin::earth()) pass = ca;
    }
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->orbit_id, "fly");
    // The Earth's pull bends a 10 km/s pass at 75000 km by well under 5 %
    // and shifts its time by far less than an hour.
    EXPECT_NEAR(pass->t_ca.mjd_tdb(), t0 + 0.5, 0.04);
    EXPECT_NEAR(pass->distance_au, d, 0.05 * d);

    ASSERT_EQ(run->states.size(), 2u);
    const auto& rows = run->states.coordinates();
    EXPECT_EQ(rows[0].t.mjd_tdb(), t0);
    EXPECT_EQ(rows[1].t.mjd_tdb(), t0 + 1.0);
    // Distances to the Earth are frame and origin free: the first row is the
    // seed itself (round-off of the frame rotation only), the second about
    // half a day's relative motion past the Earth, within the same bending.
    const double start = std::hypot(d, 0.5 * w);
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& r = rows[k];
      const auto e = trelline::body_state(*data.spk, 399, r.origin.naif_id(), static_cast<std::uint8_t>(r.frame),
                                          r.t.mjd_tdb());
      const double got = std::hypot(r.x - e[0], r.y - e[1], r.z - e[2]);
      if (k == 0) {
        EXPECT_NEAR(got, start, 1e-12);
      } else {
        EXPECT_NEAR(got, start, 0.05 * start);
      }
    }
  }
}

TEST(CovarianceGatePropagation, ARefusedPropagationGivesItsText) {
  ODConfig config;
  config.force_model = trelline::ForceModelTier::Basic;
  const trelline::EphemerisConfig settings = config.propagation_config();
  // A system of another frame than the settings ask for is refused before
  // anything is integrated, with the system's own refusal text.
  const trelline::Frame other =
      settings.frame == trelline::Frame::ICRF ? trelline::Frame::EclipticJ2000 : trelline::Frame::ICRF;
  const trelline::BuiltSystem& wrong = trelline::ephemeris_fixture::system(other);
  const auto refusal =
      wrong.check_request(settings.frame, settings.force_model, settings.encounter_timescale_divisor());
  ASSERT_FALSE(refusal.ok());
  auto run = propagate_for_gate(earth_flyby(53100.0, true), wrong, config, 53100.0, 53101.0);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), refusal.error().message());
  EXPECT_FALSE(run.error().empty());
}

}}  // namespace
}  // namespace morvek
