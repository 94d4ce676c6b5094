// The ordering and filtering of the batch lists on hand-built records: the
// merge of near-duplicate close approaches and possible impacts, the
// periapsis events of approaches that stayed outside their body, the event
// sort over mixed time scales and NaN epochs, the impact cut of events and
// rows, the pairing of capture marks and the suppression inside captures.
#include "trelline/propagation/event_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// Doubles near 60000 are about 7e-12 apart, so the offsets of 1e-9 to 2e-6 day used below survive
// the addition to kT. A much larger base date would blur them.
constexpr double kT = 60000.0;  // MJD TDB
// Short form for the open side of a window, so that the expected tables stay readable: -kL for a
// missing start, kL for a missing end.
constexpr double kL = kOpenWindowSide;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A close-approach record reduced to the fields that ordering and filtering read. The body radius
// is left at its default; the test of approaches inside their body sets it by hand.
TaggedApproach approach(const std::string& id, const Origin& body, double t, double distance_au,
                        std::size_t orbit = 0) {
  CloseApproachRecord r;
  r.orbit_id = id;
  r.body = body;
  r.body_name = body.display_name();
  r.t_ca = Epoch::from_mjd_tdb(t);
  r.distance_au = distance_au;
  // Derived from the au value so that the two distances agree: the merge compares au, while
  // append_record_events compares kilometres with the body radius.
  r.distance_km = distance_au * kAuKilometres;
  return {r, orbit};
}

// The possible-impact counterpart of approach(). Only the miss distance in au is filled in,
// because order_possible_impacts compares nothing else when it merges.
TaggedImpactRecord possible(const std::string& id, const Origin& body, double t, double miss_au,
                            std::size_t orbit = 0) {
  ImpactProbabilityRecord r;
  r.orbit_id = id;
  r.body = body;
  r.epoch = Epoch::from_mjd_tdb(t);
  r.miss_distance_au = miss_au;
  return {r, orbit};
}

// K fixes the payload type at compile time, so a kind chosen at run time needs one call per kind.
// Capture marks must keep a body: capture_windows throws FatalError on a mark without one.
template <EventKind K>
TaggedEvent event(const std::string& id, double t, std::optional<Origin> body = Origin::earth(),
                  std::size_t orbit = 0, event_payload::PayloadOf<K> payload = {}) {
  return {EventRecord::make<K>(id, std::nullopt, body ? body->display_name() : "", Epoch::from_mjd_tdb(t), body,
                               std::move(payload)),
          orbit};
}

// Goes through a full approach record because the suppression reads the body from the periapsis
// payload. The distance of 0.01 au is arbitrary, as the capture filter looks only at orbit id,
// body and epoch.
TaggedEvent periapsis(const std::string& id, double t, const Origin& body = Origin::earth()) {
  return {EventRecord::periapsis(approach(id, body, t, 0.01).record), 0};
}

// The epochs in list order, without sorting, so a comparison checks both which events survived and
// that their order was kept.
std::vector<double> epochs_of(const std::vector<TaggedEvent>& events) {
  std::vector<double> out;
  for (const TaggedEvent& e : events) out.push_back(e.record.epoch().mjd_tdb());
  return out;
}

// --- merge of near duplicates ---------------------------------------------------

struct MergeCase {
  const char* name;
  // Deliberately not always in time order; the sort inside order_close_approaches has to come
  // before the merge.
  std::vector<TaggedApproach> input;
  std::vector<double> kept_distances;  // au, in the merged order
  // The orbit tag shows which record survived where the distances cannot, as in the case of equal
  // distances.
  std::vector<std::size_t> kept_orbits;
};

// In the equal-distance case the sort puts orbit 2 (kT) ahead of orbit 3 (kT + 0.5e-6). The merge
// replaces the kept record only when its distance is strictly larger, so orbit 2 stays. In the
// last case A and C share kT and keep their input order, while B moves behind them, which gives
// orbits 1, 2, 0.
TEST(OrderCloseApproaches, MergesNearDuplicatesOfOneOrbitAndBody) {
  const Origin earth = Origin::earth(), moon = Origin::moon();
  const std::vector<MergeCase> cases{
      {"0.5e-6 day apart collapse to the closer", {approach("A", earth, kT, 0.02, 0), approach("A", earth, kT + 0.5e-6, 0.01, 1)},
       {0.01}, {1}},
      {"2e-6 day apart both stay", {approach("A", earth, kT, 0.02), approach("A", earth, kT + 2e-6, 0.01)}, {0.02, 0.01}, {0, 0}},
      {"equal distances keep the earlier", {approach("A", earth, kT + 0.5e-6, 0.01, 3), approach("A", earth, kT, 0.01, 2)},
       {0.01}, {2}},
      {"same epoch, different bodies", {approach("A", earth, kT, 0.02), approach("A", moon, kT, 0.01)}, {0.02, 0.01}, {0, 0}},
      {"same epoch, different orbit ids", {approach("A", earth, kT, 0.02), approach("B", earth, kT, 0.01)}, {0.02, 0.01}, {0, 0}},
      // The closer second record is kept, and the third lies within 1e-6 day
      // of it (though not of the first): all three collapse.
      {"the kept record's epoch carries on",
       {approach("A", earth, kT, 0.03), approach("A", earth, kT + 0.6e-6, 0.01), approach("A", earth, kT + 1.2e-6, 0.02)},
       {0.01}, {0}},
      // The first stays kept, and the third is 1.2e-6 day from it: two stay.
      {"a farther second record does not move the epoch",
       {approach("A", earth, kT, 0.01), approach("A", earth, kT + 0.6e-6, 0.03), approach("A", earth, kT + 1.2e-6, 0.02)},
       {0.01, 0.02}, {0, 0}},
      {"sorted by epoch first, equal epochs in merge order",
       {approach("B", earth, kT + 1.0, 0.05), approach("A", earth, kT, 0.04, 1), approach("C", earth, kT, 0.03, 2)},
       {0.04, 0.03, 0.05}, {1, 2, 0}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the function sorts and shrinks its argument in place, so each case
    // works on a copy.
    std::vector<TaggedApproach> v = c.input;
    order_close_approaches(v);
    // Must stop the test on a mismatch, since the loop below indexes the expected vectors by the
    // size of v.
    ASSERT_EQ(v.size(), c.kept_distances.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Exact comparison is right here: records are moved, and their distances are not recomputed.
      EXPECT_EQ(v[i].record.distance_au, c.kept_distances[i]);
      EXPECT_EQ(v[i].orbit, c.kept_orbits[i]);
    }
  }
}

TEST(OrderCloseApproaches, UtcEpochsOrderByTheirTdbDate) {
  // TDB - UTC is about 69 s in 2023: the UTC record at the smaller number
  // lies later than the TDB one.
  std::vector<TaggedApproach> v{approach("A", Origin::earth(), kT, 0.01), approach("B", Origin::earth(), kT, 0.02)};
  // About 69 s is 0.0008 day, so this record's key is near kT + 0.0008, behind the 0.0005 day (43
  // s) of the next one. Comparing the raw numbers would leave A first.
  v[0].record.t_ca = Epoch{kT, TimeScale::UTC};
  v[1].record.t_ca = Epoch::from_mjd_tdb(kT + 0.0005);
  order_close_approaches(v);
  EXPECT_EQ(v[0].record.orbit_id, "B");
  EXPECT_EQ(v[1].record.orbit_id, "A");
}

// The check in stable_key_order runs before a record is moved and before the early return for
// short lists, so even the single possible impact below throws.
TEST(OrderCloseApproaches, NanEpochIsAnInternalError) {
  std::vector<TaggedApproach> v{approach("A", Origin::earth(), kT, 0.01), approach("A", Origin::earth(), kNaN, 0.02)};
  EXPECT_THROW(order_close_approaches(v), FatalError);
  std::vector<TaggedImpactRecord> p{possible("A", Origin::earth(), kNaN, 0.01)};
  EXPECT_THROW(order_possible_impacts(p), FatalError);
}

// After sorting, orbit 1 (kT, 0.003 au) comes first and orbit 0 follows 0.5e-6 day later with
// 0.002 au, so orbit 0 replaces it. Orbit 2 is a whole day away and stays.
TEST(OrderPossibleImpacts, MergesOnTheMissDistance) {
  std::vector<TaggedImpactRecord> v{possible("A", Origin::earth(), kT + 0.5e-6, 0.002, 0),
                                    possible("A", Origin::earth(), kT, 0.003, 1),
                                    possible("A", Origin::earth(), kT + 1.0, 0.004, 2)};
  order_possible_impacts(v);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].record.miss_distance_au, 0.002);
  EXPECT_EQ(v[0].orbit, 0u);
  EXPECT_EQ(v[1].record.miss_distance_au, 0.004);
}

// --- events from records --------------------------------------------------------

TEST(AppendRecordEvents, NoPeriapsisForAnApproachInsideItsBody) {
  // A gets a radius just above its distance and yields no periapsis. B is equally close but gets
  // no radius, so there is nothing to compare with and its periapsis is made. C has a radius
  // smaller than its distance.
  std::vector<TaggedApproach> approaches{approach("A", Origin::earth(), kT, 1e-5, 0),
                                         approach("B", Origin::earth(), kT, 1e-5, 1),
                                         approach("C", Origin::earth(), kT, 1e-4, 2)};
  const double distance_km = approaches[0].record.distance_km;  // about 1496 km
  approaches[0].record.body_radius_km = distance_km + 1.0;      // inside
  approaches[2].record.body_radius_km = 6378.0;                 // 14960 km: outside
  // An event already in the list must stay in front, since the function only appends.
  std::vector<TaggedEvent> events{event<EventKind::Impact>("A", kT)};
  append_record_events(events, approaches, {possible("A", Origin::earth(), kT, 1e-5, 0)});
  // One event from before, the periapses of B and C, and one possible impact. The radius test does
  // not apply to possible impacts, so A's is added although A's periapsis is not.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].record.kind(), EventKind::Impact);
  EXPECT_EQ(events[1].record.kind(), EventKind::Periapsis);
  EXPECT_EQ(events[1].record.orbit_id, "B");
  EXPECT_EQ(events[1].orbit, 1u);
  // The payload must equal the whole approach record, not just its epoch and body.
  EXPECT_EQ(*events[1].record.get_if<EventKind::Periapsis>(), approaches[1].record);
  EXPECT_EQ(events[2].record.orbit_id, "C");
  EXPECT_EQ(events[3].record.kind(), EventKind::PossibleImpact);
  EXPECT_EQ(events[3].orbit, 0u);
}

// --- event order ----------------------------------------------------------------

TEST(OrderEvents, StableByTdbEpochAcrossTimeScales) {
  std::vector<TaggedEvent> v{event<EventKind::ShadowEntry>("A", kT + 2.0, Origin::earth(), 0),
                             event<EventKind::CloseApproachStart>("A", kT, Origin::earth(), 1),
                             event<EventKind::CloseApproachEnd>("A", kT + 0.0005, Origin::earth(), 2),
                             event<EventKind::Impact>("A", kT, Origin::earth(), 3),
                             event<EventKind::ShadowExit>("A", kT, Origin::earth(), 4)};
  // Set directly on the record because event() builds TDB epochs only.
  v[4].record.event_epoch = Epoch{kT, TimeScale::UTC};  // 69 s later than kT TDB: after index 2
  order_events(v);
  std::vector<std::size_t> orbits;
  for (const TaggedEvent& e : v) orbits.push_back(e.orbit);
  // Indices 1 and 3 share the key kT and keep their input order: the merge takes the right-hand
  // element only when it is strictly smaller.
  EXPECT_EQ(orbits, (std::vector<std::size_t>{1, 3, 2, 4, 0}));
}

TEST(OrderEvents, NanEpochsDoNotStopTheSort) {
  std::vector<TaggedEvent> v;
  for (std::size_t i = 0; i < 40; ++i) {
    // Six of the forty keys (i = 3, 10, 17, 24, 31, 38) are NaN, spread over the list so that
    // merges of several widths meet them. The other keys take eleven values out of order, with
    // ties.
    const double t = i % 7 == 3 ? kNaN : kT + static_cast<double>((i * 17) % 11);
    v.push_back(event<EventKind::ShadowEntry>("A", t, Origin::earth(), i));
  }
  order_events(v);
  ASSERT_EQ(v.size(), 40u);
  std::vector<std::size_t> orbits;
  for (const TaggedEvent& e : v) orbits.push_back(e.orbit);
  // Only completeness is checked, not the order by time: with NaN keys in between, the merge
  // promises no ascending order of the rest.
  std::sort(orbits.begin(), orbits.end());
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(orbits[i], i);  // a permutation: nothing lost or doubled
}

// --- impact cut -----------------------------------------------------------------

TEST(BeforeImpactCut, RemovesWhatFollowsTheOrbitsImpact) {
  std::vector<TaggedEvent> v{event<EventKind::CloseApproachStart>("A", kT - 0.1, Origin::earth(), 0),
                             event<EventKind::Impact>("A", kT, Origin::earth(), 0),
                             event<EventKind::ShadowEntry>("A", kT, Origin::earth(), 0),
                             event<EventKind::CloseApproachEnd>("A", kT + 0.1, Origin::earth(), 0),
                             {EventRecord::possible_impact(possible("A", Origin::earth(), kT + 0.1, 0.0).record), 0},
                             event<EventKind::CloseApproachEnd>("B", kT + 0.1, Origin::earth(), 1)};
  // Taken from the full list before the cut, which needs the impacts as a separate argument.
  const std::vector<ImpactEntry> impacts = impact_list(v);
  ASSERT_EQ(impacts, (std::vector<ImpactEntry>{{"A", kT, 0}}));
  before_impact_cut(v, impacts);
  std::vector<EventKind> kinds;
  for (const TaggedEvent& e : v) kinds.push_back(e.record.kind());
  // Only A's CloseApproachEnd at kT + 0.1 goes. The ShadowEntry at exactly kT stays because the
  // comparison is strict, and the possible impact stays because of its kind.
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::CloseApproachStart, EventKind::Impact, EventKind::ShadowEntry,
                                           EventKind::PossibleImpact, EventKind::CloseApproachEnd}));
  // A and B both had a CloseApproachEnd at the same epoch, so the kinds alone would not tell which
  // one was removed.
  EXPECT_EQ(v.back().record.orbit_id, "B");
}

TEST(RowsAfterImpact, ListsRowsStrictlyAfterTheirOrbitsImpact) {
  const std::vector<ImpactEntry> impacts{{"A", kT, 0}, {"C", kT + 5.0, 2}};
  const std::vector<std::string> ids{"A", "A", "A", "B", "C", "C", "A"};
  // Six epochs against seven ids: the last A row has no epoch and is not looked at. Row 1 lies
  // exactly at A's impact and is not listed, row 2 is 1e-9 day later and is, row 3 belongs to B
  // without an impact, and row 4 still precedes C's impact at kT + 5.
  const std::vector<double> epochs{kT - 1.0, kT, kT + 1e-9, kT + 3.0, kT + 4.0, kT + 6.0};  // one short
  EXPECT_EQ(rows_after_impact(ids, epochs, impacts),
            (std::vector<std::pair<std::size_t, std::string>>{{2, "A"}, {5, "C"}}));
  // Without impacts the function returns before looking at the rows.
  EXPECT_TRUE(rows_after_impact(ids, epochs, {}).empty());
  EXPECT_FALSE(after_impact(impacts, "A", kT));
  EXPECT_TRUE(after_impact(impacts, "A", kT + 1e-9));
  EXPECT_FALSE(after_impact(impacts, "B", kT + 1e-9));
}

// --- capture windows ------------------------------------------------------------

struct Mark {
  double t;
  bool start;
};

struct PairCase {
  const char* name;
  std::vector<Mark> marks;  // in event-list order
  // Start and end of each expected window, in the order in which the pairing closes them.
  std::vector<std::pair<double, double>> windows;
};

// For start, start, end the depth goes 1, 2, 1. The end does not bring it below 1, so no window
// closes, and the leftover depth yields one window from the first start to kL. For end, start, end
// the first end takes the depth to -1, which closes a window opened at -kL and resets the depth to
// 0 before the next start.
TEST(CaptureWindows, PairMarksByNestingDepth) {
  const std::vector<PairCase> cases{
      {"end, start, end", {{kT + 1, false}, {kT + 2, true}, {kT + 3, false}}, {{-kL, kT + 1}, {kT + 2, kT + 3}}},
      // The outer capture of a nesting never ended: its window stays open.
      {"start, start, end", {{kT + 1, true}, {kT + 2, true}, {kT + 3, false}}, {{kT + 1, kL}}},
      {"start, start, end, end", {{kT + 1, true}, {kT + 2, true}, {kT + 3, false}, {kT + 4, false}}, {{kT + 1, kT + 4}}},
      {"single start", {{kT + 1, true}}, {{kT + 1, kL}}},
      {"marks out of order", {{kT + 3, false}, {kT + 1, true}}, {{kT + 1, kT + 3}}},
      // At one epoch the start sorts first, so the pair closes there.
      {"end and start at one epoch", {{kT + 1, false}, {kT + 1, true}}, {{kT + 1, kT + 1}}},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TaggedEvent> events;
    for (const Mark& m : c.marks) {
      // The kind is a template argument, so each branch has its own instantiation; both return a
      // TaggedEvent. One id and one body put all marks of a case into a single group.
      events.push_back(m.start ? event<EventKind::CaptureStart>("A", m.t) : event<EventKind::CaptureEnd>("A", m.t));
    }
    std::vector<CaptureWindow> expected;
    for (const auto& [s, e] : c.windows) expected.push_back({"A", Origin::earth(), s, e});
    EXPECT_EQ(capture_windows(events), expected);
  }
}

// Windows come out in the order in which each pair of orbit id and body first appears in the list,
// so A with the Moon precedes B although its window has the later open end.
TEST(CaptureWindows, GroupedByOrbitIdAndBody) {
  const std::vector<TaggedEvent> events{
      event<EventKind::CaptureStart>("A", kT, Origin::earth(), 0), event<EventKind::CaptureStart>("A", kT + 1, Origin::moon(), 0),
      event<EventKind::CaptureEnd>("B", kT + 2, Origin::earth(), 1), event<EventKind::CaptureEnd>("A", kT + 3, Origin::earth(), 2)};
  // Orbit id, not orbit index, groups here: indices 0 and 2 share "A".
  EXPECT_EQ(capture_windows(events), (std::vector<CaptureWindow>{{"A", Origin::earth(), kT, kT + 3},
                                                                 {"A", Origin::moon(), kT + 1, kL},
                                                                 {"B", Origin::earth(), -kL, kT + 2}}));
}

struct SuppressCase {
  const char* name;
  TaggedEvent event;
  // Whether the event survives the filter; the two capture marks around it do in every case.
  bool kept;
};

TEST(OutsideCaptureWindows, DropsPeriapsesAndPossibleImpactsInsideWithSlack) {
  // The offsets e + 1e-9 and s - 1e-9 below are the same double expressions the filter computes
  // for its limits, so they land exactly on them, and the inclusive comparison drops those events.
  // Writing the offsets another way could round to a neighbouring value and change the result.
  const double s = kT, e = kT + 2.0;
  const std::vector<SuppressCase> cases{
      {"periapsis inside", periapsis("A", kT + 1.0), false},
      {"periapsis 1e-9 day after the end", periapsis("A", e + 1e-9), false},
      {"periapsis 2e-9 day after the end", periapsis("A", e + 2e-9), true},
      {"periapsis 1e-9 day before the start", periapsis("A", s - 1e-9), false},
      {"periapsis 2e-9 day before the start", periapsis("A", s - 2e-9), true},
      {"periapsis of another body", periapsis("A", kT + 1.0, Origin::moon()), true},
      {"periapsis of another orbit id", periapsis("B", kT + 1.0), true},
      {"possible impact inside", {EventRecord::possible_impact(possible("A", Origin::earth(), kT + 1.0, 0.0).record), 0}, false},
      {"possible impact of another body",
       {EventRecord::possible_impact(possible("A", Origin::moon(), kT + 1.0, 0.0).record), 0}, true},
      {"zone start inside", event<EventKind::CloseApproachStart>("A", kT + 1.0), true},
      {"impact inside", event<EventKind::Impact>("A", kT + 1.0), true},
  };
  for (const SuppressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The event sits between the marks in the list even when its epoch lies outside them. That is
    // harmless: windows are built from the marks' epochs first, and each event is then judged by
    // its own epoch.
    std::vector<TaggedEvent> v{event<EventKind::CaptureStart>("A", s), c.event, event<EventKind::CaptureEnd>("A", e)};
    outside_capture_windows(v);
    // Three events if the case is kept, otherwise just the two marks, which have no suppressible
    // body and so are passed over.
    EXPECT_EQ(v.size(), c.kept ? 3u : 2u);
    EXPECT_EQ(v.front().record.kind(), EventKind::CaptureStart);
    EXPECT_EQ(v.back().record.kind(), EventKind::CaptureEnd);
  }
}

// The unmatched start gives a window from kT to the largest finite double, so even the periapsis
// 1000 days later falls inside. The one a day before the start and the Moon's stay.
TEST(OutsideCaptureWindows, SingleStartDropsEveryLaterPeriapsisOfThatBody) {
  std::vector<TaggedEvent> v{periapsis("A", kT - 1.0), event<EventKind::CaptureStart>("A", kT), periapsis("A", kT + 1.0),
                             periapsis("A", kT + 1000.0), periapsis("A", kT + 2.0, Origin::moon())};
  outside_capture_windows(v);
  // The middle value is the capture start itself, which the filter leaves in the list.
  EXPECT_EQ(epochs_of(v), (std::vector<double>{kT - 1.0, kT, kT + 2.0}));
  // Without any capture, nothing changes.
  std::vector<TaggedEvent> w{periapsis("A", kT)};
  // No marks means no windows, and the function returns before it tests an event.
  outside_capture_windows(w);
  EXPECT_EQ(w.size(), 1u);
}

}}  // namespace
}  // namespace trelline
