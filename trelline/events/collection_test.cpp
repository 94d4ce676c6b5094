/*
 * Checks reversal of single records, reversal of a whole backward leg, the accessors and texts of
 * a record, and the joining of lists. Small builders give the records a common orbit, object and
 * epoch, so the cases differ only in kind, payload and body. Single-record tests reverse once or
 * twice and compare with the input, which shows both what survives and what is lost. The leg tests
 * then show that capture counts, lost record by record, are put back when the leg is handled as a
 * whole.
 */
#include "trelline/events/collection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace ep = event_payload;

// Differs from the epoch in impact_record(), 60010.5, so a test can tell which of the two an
// accessor returned.
const Epoch kT = Epoch::from_mjd_tdb(60000.25);

// K is always given explicitly, so the payload type is known and callers can pass a plain braced
// list. Kinds without a body pass an empty name and nullopt in place of the Earth defaults.
template <EventKind K>
EventRecord record(ep::PayloadOf<K> payload, std::string body_name = "Earth",
                   std::optional<Origin> body = Origin::earth()) {
  return EventRecord::make<K>("2024 AB", std::string("obj"), std::move(body_name), kT, body, std::move(payload));
}

// Only the count varies between captures; the other values are fixed and nonzero, so a reversal
// that lost one of them could be noticed.
ep::Capture capture(std::int32_t n) {
  ep::Capture c;
  c.jacobi_constant = 3.01;
  c.distance_au = 0.004;
  c.distance_km = 0.004 * kAuKilometres;
  c.two_body_energy = -1e-9;
  c.relative_velocity_au_day = 1e-4;
  c.n_periapses = n;
  return c;
}

// Its body and epoch differ from the defaults of record(), so a value taken from the wrong place
// would show.
ImpactProbabilityRecord impact_record() {
  ImpactProbabilityRecord r;
  r.orbit_id = "2024 AB";
  r.body_name = "Moon";
  r.body = Origin::moon();
  r.epoch = Epoch::from_mjd_tdb(60010.5);
  r.ip_linear = 1e-5;
  return r;
}

// Compares the stored fields directly and leaves out kind and payload, which reversal is allowed
// to change.
void expect_same_identity(const EventRecord& a, const EventRecord& b) {
  EXPECT_EQ(a.orbit_id, b.orbit_id);
  EXPECT_EQ(a.object_id, b.object_id);
  EXPECT_EQ(a.body_name, b.body_name);
  EXPECT_EQ(a.event_epoch, b.event_epoch);
  EXPECT_EQ(a.event_body, b.event_body);
}

// Each pair swaps its kinds and keeps the payload; the kinds without a
// partner come back as equal copies.
TEST(EventRecordReversal, KindPairsAndUnchangedKinds) {
  struct Case {
    EventRecord in;
    EventKind out;
  };
  // Both shadow kinds use the same payload type, so one value serves for the entry and the exit
  // case.
  ep::Shadow shadow{0.3, 0.7, 1};
  const std::vector<Case> cases = {
      {record<EventKind::CloseApproachStart>({0.01, 0.01 * kAuKilometres}), EventKind::CloseApproachEnd},
      {record<EventKind::CloseApproachEnd>({0.02, 0.02 * kAuKilometres}), EventKind::CloseApproachStart},
      {record<EventKind::ShadowEntry>(shadow), EventKind::ShadowExit},
      {record<EventKind::ShadowExit>(shadow), EventKind::ShadowEntry},
      {record<EventKind::LagrangeZoneEntry>({1}), EventKind::LagrangeZoneExit},
      {record<EventKind::LagrangeZoneExit>({4}), EventKind::LagrangeZoneEntry},
  };
  // The first check fixes the new kind and the second the identity. The double reversal then
  // covers the payload, because whole-record equality includes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.kind_text());
    const EventRecord r = c.in.reversed();
    EXPECT_EQ(r.kind(), c.out);
    expect_same_identity(r, c.in);
    // Same payload values under the partner kind: reversing back is exact.
    EXPECT_EQ(r.reversed(), c.in);
  }

  // Only a few fields are set, and the kilometre distance is left at its default. That is enough
  // here, since reversal copies the record without checking it.
  CloseApproachRecord ca;
  ca.orbit_id = "2024 AB";
  ca.body_name = "Earth";
  ca.body = Origin::earth();
  ca.t_ca = kT;
  ca.distance_au = 1e-4;
  ca.relative_position = {1e-4, 0.0, 0.0};
  ep::CovarianceRegimeChange regime;
  regime.kappa = 12.0;
  // These kinds reach the default branch of reversed(). Several have no body, so the comparison
  // also covers an empty name and an absent body.
  const std::vector<EventRecord> unchanged = {
      EventRecord::periapsis(ca),
      record<EventKind::Impact>({{1e-5, 2e-5, 3e-5}, {1e-3, 0, 0}, -0.5, std::nullopt}),
      EventRecord::possible_impact(impact_record()),
      record<EventKind::CovarianceRegimeChange>(regime, "", std::nullopt),
      record<EventKind::EphemerisOverlap>({1e-9, 1e-6}),
      record<EventKind::CentralPeriapse>({Origin::sun(), 0.9, 0.9 * kAuKilometres}, "", std::nullopt),
      record<EventKind::SensitivityExceeded>({1e7, 1e6}, "", std::nullopt),
  };
  for (const EventRecord& e : unchanged) {
    SCOPED_TRACE(e.kind_text());
    EXPECT_EQ(e.reversed(), e);
  }
}

// An atmosphere entry and exit carry different fields: the exit keeps the
// relative state of the crossing, so a backward leg's exit becomes an entry
// with the speed it was detected with, not a speed of zero.
TEST(EventRecordReversal, AtmosphereKeepsTheRelativeStateBothWays) {
  // Every optional field is filled, so that the absences checked after two reversals are a real
  // loss and not fields that were never set.
  ep::AtmosphericEntry entry;
  entry.block_1 = std::array<double, 3>{1, 2, 3};
  entry.block_2 = std::array<double, 3>{4, 5, 6};
  entry.distance_au = 4.33e-5;
  entry.relative_position = {4.33e-5, 0.0, 0.0};
  entry.relative_velocity = {-0.006, 0.001, 0.0};
  entry.flight_path_angle = -1.4;
  entry.body_fixed_position_km = std::array<double, 3>{1, 2, 3};
  entry.body_fixed_velocity_km_s = std::array<double, 3>{4, 5, 6};
  entry.geometry = BodyFixedGeometry{"WGS84", 10.0, 20.0, 100.0, 0.0, 0.0, 0.0};
  const EventRecord in = record<EventKind::AtmosphericEntry>(entry);

  const EventRecord exit = in.reversed();
  // Must be an ASSERT: on another kind get_if returns null and the dereference below would be
  // undefined.
  ASSERT_EQ(exit.kind(), EventKind::AtmosphericExit);
  expect_same_identity(exit, in);
  const auto& x = *exit.get_if<EventKind::AtmosphericExit>();
  EXPECT_EQ(x.distance_au, entry.distance_au);
  EXPECT_EQ(x.relative_position, entry.relative_position);
  EXPECT_EQ(x.relative_velocity, entry.relative_velocity);

  const EventRecord twice = exit.reversed();
  ASSERT_EQ(twice.kind(), EventKind::AtmosphericEntry);
  expect_same_identity(twice, in);
  const auto& e = *twice.get_if<EventKind::AtmosphericEntry>();
  EXPECT_EQ(e.distance_au, entry.distance_au);
  EXPECT_EQ(e.relative_position, entry.relative_position);
  EXPECT_EQ(e.relative_velocity, entry.relative_velocity);
  // The angle is carried through the exit with its sign unchanged, so -1.4 comes back as -1.4
  // after two reversals.
  EXPECT_EQ(e.flight_path_angle, entry.flight_path_angle);
  // The blocks and the enrichment geometry belong to the entry as enriched
  // and are not invented back.
  EXPECT_FALSE(e.block_1);
  EXPECT_FALSE(e.block_2);
  EXPECT_FALSE(e.body_fixed_position_km);
  EXPECT_FALSE(e.body_fixed_velocity_km_s);
  EXPECT_FALSE(e.geometry);
}

TEST(EventRecordReversal, CaptureCountIsDroppedAndNotRestored) {
  // Starts from a nonzero count, since with 0 the test could not tell a dropped count from a kept
  // one.
  const EventRecord end = record<EventKind::CaptureEnd>(capture(3));
  const EventRecord start = end.reversed();
  ASSERT_EQ(start.kind(), EventKind::CaptureStart);
  EXPECT_EQ(start.get_if<EventKind::CaptureStart>()->n_periapses, 0);
  const EventRecord again = start.reversed();
  ASSERT_EQ(again.kind(), EventKind::CaptureEnd);
  EXPECT_EQ(again.get_if<EventKind::CaptureEnd>()->n_periapses, 0);
  // Shows that only the count is reset; the rest of the capture payload passes through both
  // reversals.
  EXPECT_EQ(again.get_if<EventKind::CaptureEnd>()->jacobi_constant, 3.01);
}

// A backward leg of captures: the count each old end carried moves to the
// old start of the same body, pairs taken in order of appearance.
TEST(ReverseBackwardEvents, CapturePairingByBodyAndPosition) {
  struct Case {
    const char* name;
    std::vector<EventRecord> leg;             // as the backward run appended it
    std::vector<std::int32_t> expected_count;  // per record after reversal; -1 for a capture start
  };
  // Starts are built with a count of 0, as only the end of a capture carries one.
  auto s = [](const char* body) { return record<EventKind::CaptureStart>(capture(0), body); };
  auto e = [](const char* body, std::int32_t n) { return record<EventKind::CaptureEnd>(capture(n), body); };
  // In the interleaved case the Earth start is at 0 and the Moon start at 1, while the counts
  // arrive as Moon 7, then Earth 1. Matching by name gives record 0 the 1 and record 1 the 7;
  // matching by position alone would swap them. With one start and no matching end the new end
  // keeps 0, and an end without a start leaves its count unused.
  const std::vector<Case> cases = {
      {"two captures of one body", {s("Earth"), e("Earth", 2), s("Earth"), e("Earth", 5)}, {2, -1, 5, -1}},
      {"two bodies interleaved", {s("Earth"), s("Moon"), e("Moon", 7), e("Earth", 1)}, {1, 7, -1, -1}},
      {"leg ends inside a capture", {s("Earth"), e("Earth", 4), s("Earth")}, {4, -1, 0}},
      {"end without start", {e("Earth", 4)}, {-1}},
      // Names compare as exact bytes.
      {"names differ in case", {s("Earth"), e("earth", 9)}, {0, -1}},
  };
  // Taken by value because the leg is rewritten in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Kept for the identity check, which also shows that no record changed its position in the
    // leg.
    std::vector<EventRecord> before = c.leg;
    reverse_backward_events(c.leg);
    ASSERT_EQ(c.leg.size(), c.expected_count.size());
    for (std::size_t i = 0; i < c.leg.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same_identity(c.leg[i], before[i]);
      if (c.expected_count[i] < 0) {
        EXPECT_EQ(c.leg[i].kind(), EventKind::CaptureStart);
      } else {
        // Stops before the get_if below, which would return null for a capture start.
        ASSERT_EQ(c.leg[i].kind(), EventKind::CaptureEnd);
        EXPECT_EQ(c.leg[i].get_if<EventKind::CaptureEnd>()->n_periapses, c.expected_count[i]);
      }
    }
  }
}

TEST(ReverseBackwardEvents, OnlyTheLegIsRewritten) {
  std::vector<EventRecord> list = {record<EventKind::CloseApproachStart>({0.01, 1.0}),
                                   record<EventKind::CloseApproachStart>({0.02, 2.0})};
  const std::vector<EventRecord> before = list;
  // The offset equals the size, which subspan accepts, and the result is an empty span that must
  // leave the list untouched.
  reverse_backward_events(std::span<EventRecord>(list).subspan(2));  // an empty backward leg
  EXPECT_EQ(list, before);
  // The span covers the second record only. The first is also a start, so it would change kind if
  // the reversal reached outside the span.
  reverse_backward_events(std::span<EventRecord>(list).subspan(1));
  EXPECT_EQ(list[0], before[0]);
  EXPECT_EQ(list[1].kind(), EventKind::CloseApproachEnd);
}

TEST(EventRecord, AccessorsAndTexts) {
  const EventRecord impact = EventRecord::possible_impact(impact_record());
  EXPECT_EQ(impact.epoch(), Epoch::from_mjd_tdb(60010.5));
  EXPECT_EQ(impact.body(), Origin::moon());
  EXPECT_EQ(impact.kind_text(), "possible_impact");
  EXPECT_TRUE(impact.exported());

  // A deep copy owns its boxed record.
  EventRecord copy = impact.clone();
  // Writes through the copy and reads the original. If the two shared one boxed record, the
  // original would show 0.5 and not 1e-5.
  copy.get_if<EventKind::PossibleImpact>()->record->ip_linear = 0.5;
  EXPECT_EQ(impact.get_if<EventKind::PossibleImpact>()->record->ip_linear, 1e-5);

  // A body is stored on purpose, to show that body() still answers with none for this kind while
  // epoch() returns the stored epoch.
  const EventRecord central =
      record<EventKind::CentralPeriapse>({Origin::sun(), 0.9, 0.9 * kAuKilometres}, "Sun", Origin::sun());
  EXPECT_FALSE(central.body());
  EXPECT_EQ(central.epoch(), kT);

  struct Text {
    EventRecord r;
    const char* text;
    bool exported;
  };
  // Points 0 and 4 are the ends of the valid range and give L1 and L5. Keyhole, bifurcation and
  // nonlinearity lie within the internal kinds 7 to 11; covariance_regime_change is 12, the first
  // one past them, and so tests the upper bound.
  const std::vector<Text> texts = {
      {record<EventKind::LagrangeZoneEntry>({0}), "lagrange_point_L1_entry", true},
      {record<EventKind::LagrangeZoneExit>({4}), "lagrange_point_L5_exit", true},
      {record<EventKind::CaptureEnd>(capture(1)), "capture_end", true},
      {record<EventKind::Keyhole>({2.0, 10.0}), "keyhole", false},
      {record<EventKind::Bifurcation>({"fold", 0.0, 1.0}), "bifurcation", false},
      {record<EventKind::NonlinearityExceeded>({1.0, 0.5}, "", std::nullopt), "nonlinearity_exceeded", false},
      {record<EventKind::CovarianceRegimeChange>({}, "", std::nullopt), "covariance_regime_change", true},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(t.r.kind_text(), t.text);
    EXPECT_EQ(t.r.exported(), t.exported) << t.text;
  }
}

TEST(EventList, ExtendMovesInOrderAndFreesTheSource) {
  // The three records have different kinds, so the checks by index establish the order as well as
  // the number.
  EventList a = {record<EventKind::ShadowEntry>({0.1, 0.9, 1})};
  EventList b = {record<EventKind::ShadowExit>({0.0, 1.0, 1}), record<EventKind::Impact>({})};
  extend(a, std::move(b));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].kind(), EventKind::ShadowExit);
  EXPECT_EQ(a[2].kind(), EventKind::Impact);
  EXPECT_TRUE(b.empty());
  // An empty vector can still hold storage, so the capacity is checked as well. Reading b after
  // std::move is meaningful because extend takes a reference and empties that very object.
  EXPECT_EQ(b.capacity(), 0u);
}

}}  // namespace
}  // namespace trelline
