#include "morvek/covariance_gate/covariance_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trelline/ephemeris_fixture_test.hpp"

namespace morvek {
namespace {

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

}  // namespace
}  // namespace morvek

namespace morvek {
namespace {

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

}  // namespace
}  // namespace morvek
