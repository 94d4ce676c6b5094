#include "trelline/propagation/stop_condition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kT0 = 60000.0;  // MJD TDB of the orbits' start

Origin asteroid(std::int64_t n) { return *Origin::asteroid(n); }

// An event of one of the kinds a stop condition can wait for, at MJD TDB t
// (or an absent body when `body` is empty).
EventRecord event(EventKind kind, double t, std::optional<Origin> body = Origin::earth(),
                  TimeScale scale = TimeScale::TDB) {
  const Epoch epoch{t, scale};
  const std::string name = body ? body->display_name() : std::string();
  switch (kind) {
    case EventKind::CloseApproachStart:
      return EventRecord::make<EventKind::CloseApproachStart>("o", std::nullopt, name, epoch, body, {0.01, 1.5e6});
    case EventKind::CloseApproachEnd:
      return EventRecord::make<EventKind::CloseApproachEnd>("o", std::nullopt, name, epoch, body, {0.01, 1.5e6});
    case EventKind::AtmosphericEntry:
      return EventRecord::make<EventKind::AtmosphericEntry>("o", std::nullopt, name, epoch, body, {});
    case EventKind::Impact:
      return EventRecord::make<EventKind::Impact>("o", std::nullopt, name, epoch, body, {});
    case EventKind::Periapsis: {
      CloseApproachRecord r;
      r.orbit_id = "o";
      r.body_name = name;
      r.t_ca = epoch;
      r.body = body.value_or(Origin::earth());
      return EventRecord::periapsis(r);
    }
    default:
      return EventRecord::make<EventKind::ShadowEntry>("o", std::nullopt, name, epoch, body, {});
  }
}

StopCondition condition(StopEventKind kind, bool through_encounter = false) {
  StopCondition c;
  c.kind = kind;
  c.start_epoch_tdb = kT0;
  c.through_encounter = through_encounter;
  return c;
}

CloseApproachRecord approach(double t, std::optional<double> radius_km, double distance_km,
                             Origin body = Origin::earth()) {
  CloseApproachRecord r;
  r.body_radius_km = radius_km;
  r.orbit_id = "orbit-7";
  r.object_id = "2024 AB";
  r.body_name = body.display_name();
  r.t_ca = Epoch::from_mjd_tdb(t);
  r.body = body;
  r.distance_km = distance_km;
  r.distance_au = distance_km / kAuKilometres;
  r.relative_position = {distance_km / kAuKilometres, 0.0, 0.0};
  r.relative_velocity = {0.0, 0.01, 0.0};
  // A periapsis row also carries its body-fixed geometry; the impact built
  // from it must not (impact geometry is added later by enrichment).
  r.body_fixed_position_km = std::array<double, 3>{6378.137, 0.0, 0.0};
  r.geometry = BodyFixedGeometry{"WGS84", 1.0, 2.0, 0.0, 0.0, 0.0, 0.0};
  return r;
}

// The kind, body filter and not_before rule, each alone and against a UTC
// epoch that only a comparison in TDB orders correctly.
TEST(StopCondition, MatchesKindBodyAndStrictlyLaterThanNotBefore) {
  // 2023-02-25: TDB - UTC is 69.184 s plus under 2 ms, about 8.0e-4 day.
  const double tdb_minus_utc = 69.184 / 86400.0;
  struct Case {
    const char* name;
    StopEventKind kind;
    std::optional<Origin> body;
    std::optional<Epoch> not_before;
    EventRecord event;
    bool matches;
  };
  const double nb = kT0 + 5.0;
  const std::vector<Case> cases = {
      {"each kind matches its own event", StopEventKind::Periapsis, {}, {}, event(EventKind::Periapsis, nb), true},
      {"atmospheric entry", StopEventKind::AtmosphericEntry, {}, {}, event(EventKind::AtmosphericEntry, nb), true},
      {"an exit is not an entry", StopEventKind::AtmosphericEntry, {}, {},
       event(EventKind::AtmosphericEntry, nb).reversed(), false},
      {"a start is not an end", StopEventKind::CloseApproachEnd, {}, {}, event(EventKind::CloseApproachStart, nb),
       false},
      {"another kind", StopEventKind::Impact, {}, {}, event(EventKind::ShadowEntry, nb), false},
      {"body filter passes", StopEventKind::Impact, Origin::moon(), {}, event(EventKind::Impact, nb, Origin::moon()),
       true},
      {"body filter refuses", StopEventKind::Impact, Origin::moon(), {}, event(EventKind::Impact, nb), false},
      {"asteroids differ by number", StopEventKind::Impact, asteroid(4), {}, event(EventKind::Impact, nb, asteroid(5)),
       false},
      {"same asteroid", StopEventKind::Impact, asteroid(4), {}, event(EventKind::Impact, nb, asteroid(4)), true},
      {"a bodyless event fails a body filter", StopEventKind::Impact, Origin::earth(), {},
       event(EventKind::Impact, nb, std::nullopt), false},
      {"exactly at not_before", StopEventKind::Impact, {}, Epoch::from_mjd_tdb(nb), event(EventKind::Impact, nb),
       false},
      {"an instant after not_before", StopEventKind::Impact, {}, Epoch::from_mjd_tdb(nb),
       event(EventKind::Impact, std::nextafter(nb, 1e9)), true},
      {"before not_before", StopEventKind::Impact, {}, Epoch::from_mjd_tdb(nb), event(EventKind::Impact, nb - 1.0),
       false},
      // Numerically below not_before, but later once both are in TDB.
      {"UTC event later in TDB", StopEventKind::Impact, {}, Epoch::from_mjd_tdb(nb + 0.5 * tdb_minus_utc),
       event(EventKind::Impact, nb, Origin::earth(), TimeScale::UTC), true},
      {"UTC not_before", StopEventKind::Impact, {}, Epoch{nb, TimeScale::UTC},
       event(EventKind::Impact, nb + 0.5 * tdb_minus_utc), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopCondition s = condition(c.kind);
    s.body = c.body;
    s.not_before = c.not_before;
    const std::optional<EventRecord> got = s.match_event(c.event);
    ASSERT_EQ(got.has_value(), c.matches);
    if (got) {
      EXPECT_EQ(*got, c.event);
    }
  }
}

// Events arrive in batches, one per output epoch; what the condition holds
// after each batch.
TEST(StopCondition, ObserveEventsArmsAndFires) {
  using K = EventKind;
  const Origin earth = Origin::earth();
  const Origin moon = Origin::moon();
  struct After {
    bool armed;
    bool satisfied;
    std::optional<double> trigger_epoch;
  };
  struct Case {
    const char* name;
    StopEventKind kind;
    bool through_encounter;
    std::vector<std::vector<EventRecord>> batches;
    std::vector<After> after;
    std::optional<Origin> trigger_body;
  };
  const std::vector<Case> cases = {
      {"without waiting the first match fires and keeps its trigger",
       StopEventKind::CloseApproachStart,
       false,
       {{event(K::ShadowEntry, 1.0), event(K::CloseApproachStart, 2.0, moon), event(K::CloseApproachStart, 3.0)},
        {event(K::CloseApproachStart, 4.0)}},
       {{false, true, 2.0}, {false, true, 2.0}},
       std::nullopt},
      {"armed on Earth; the Moon's end does not fire it, Earth's does",
       StopEventKind::CloseApproachStart,
       true,
       {{event(K::CloseApproachStart, 2.0)},
        {event(K::CloseApproachEnd, 3.0, moon)},
        {},
        {event(K::CloseApproachEnd, 4.0)}},
       {{true, false, 2.0}, {true, false, 2.0}, {true, false, 2.0}, {true, true, 2.0}},
       earth},
      {"armed and ended in the same batch",
       StopEventKind::CloseApproachStart,
       true,
       {{event(K::CloseApproachStart, 2.0), event(K::CloseApproachEnd, 3.0, moon), event(K::CloseApproachEnd, 4.0)}},
       {{true, true, 2.0}},
       earth},
      {"a second match while armed does not replace the trigger",
       StopEventKind::Periapsis,
       true,
       {{event(K::Periapsis, 2.0), event(K::Periapsis, 2.5, moon)}, {event(K::Periapsis, 2.7, moon)}},
       {{true, false, 2.0}, {true, false, 2.0}},
       earth},
      {"an end kind never arms: it fires at the first matching end",
       StopEventKind::CloseApproachEnd,
       true,
       {{event(K::CloseApproachStart, 2.0), event(K::CloseApproachEnd, 3.0, moon), event(K::CloseApproachEnd, 4.0)}},
       {{false, true, 3.0}},
       std::nullopt},
      {"an arming event without a body never completes",
       StopEventKind::Impact,
       true,
       {{event(K::Impact, 2.0, std::nullopt)}, {event(K::CloseApproachEnd, 3.0)}},
       {{true, false, 2.0}, {true, false, 2.0}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopCondition s = condition(c.kind, c.through_encounter);
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "after batch " << b);
      s.observe_events(c.batches[b]);
      EXPECT_EQ(s.armed, c.after[b].armed);
      EXPECT_EQ(s.satisfied, c.after[b].satisfied);
      ASSERT_EQ(s.trigger.has_value(), c.after[b].trigger_epoch.has_value());
      if (s.trigger) {
        EXPECT_EQ(s.trigger->epoch().mjd_tdb(), *c.after[b].trigger_epoch);
      }
    }
    EXPECT_EQ(s.trigger_body, c.trigger_body);
  }
}

// A close approach inside the body's radius is an impact for an Impact
// condition: the trigger is an impact event built from the approach.
TEST(StopCondition, CloseApproachInsideTheRadiusIsAnImpact) {
  StopCondition s = condition(StopEventKind::Impact);
  const std::vector<CloseApproachRecord> misses = {approach(1.0, std::nullopt, 9.0), approach(2.0, 10.0, 10.0),
                                                   approach(2.5, 10.0, std::nan(""))};
  s.observe_close_approaches(misses);
  EXPECT_FALSE(s.satisfied);
  EXPECT_FALSE(s.trigger);

  const std::vector<CloseApproachRecord> hits = {approach(3.0, 10.0, 9.0), approach(4.0, 10.0, 1.0)};
  s.observe_close_approaches(hits);
  ASSERT_TRUE(s.satisfied);
  ASSERT_TRUE(s.trigger);
  EXPECT_FALSE(s.armed);
  const EventRecord& t = *s.trigger;
  ASSERT_EQ(t.kind(), EventKind::Impact);  // not the periapsis of the approach
  EXPECT_EQ(t.orbit_id, "orbit-7");
  EXPECT_EQ(t.object_id, std::optional<std::string>("2024 AB"));
  EXPECT_EQ(t.body_name, Origin::earth().display_name());
  EXPECT_EQ(t.epoch().mjd_tdb(), 3.0);
  EXPECT_EQ(t.body(), Origin::earth());
  const auto& impact = *t.get_if<EventKind::Impact>();
  EXPECT_EQ(impact.relative_position, hits[0].relative_position);
  EXPECT_EQ(impact.relative_velocity, hits[0].relative_velocity);
  EXPECT_FALSE(impact.flight_path_angle);
  EXPECT_FALSE(impact.geometry);

  // Other kinds never read close approaches.
  StopCondition periapsis = condition(StopEventKind::Periapsis);
  periapsis.observe_close_approaches(hits);
  EXPECT_FALSE(periapsis.satisfied);
  EXPECT_FALSE(periapsis.trigger);
}

TEST(StopCondition, CloseApproachImpactHonoursTheFilters) {
  struct Case {
    const char* name;
    std::optional<Origin> body;
    std::optional<Epoch> not_before;
    std::optional<double> trigger_epoch;
  };
  // Hits: Moon at 3, Earth at 5.
  const std::vector<Case> cases = {
      {"no filter", {}, {}, 3.0},
      {"Earth only", Origin::earth(), {}, 5.0},
      {"not_before at the Moon's hit", {}, Epoch::from_mjd_tdb(3.0), 5.0},
      {"not_before at Earth's hit", {}, Epoch::from_mjd_tdb(5.0), std::nullopt},
  };
  const std::vector<CloseApproachRecord> hits = {approach(3.0, 1737.4, 100.0, Origin::moon()),
                                                 approach(5.0, 6378.137, 6000.0)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopCondition s = condition(StopEventKind::Impact);
    s.body = c.body;
    s.not_before = c.not_before;
    s.observe_close_approaches(hits);
    ASSERT_EQ(s.trigger.has_value(), c.trigger_epoch.has_value());
    EXPECT_EQ(s.satisfied, c.trigger_epoch.has_value());
    if (s.trigger) {
      EXPECT_EQ(s.trigger->epoch().mjd_tdb(), *c.trigger_epoch);
    }
  }
}

// Waiting through the encounter, an impact found from a close approach arms
// the condition; the encounter's end among the detector events fires it,
// and the trigger stays the impact.
TEST(StopCondition, CloseApproachImpactArmsWhenWaitingThroughTheEncounter) {
  StopCondition s = condition(StopEventKind::Impact, true);
  const std::vector<CloseApproachRecord> hits = {approach(3.0, 10.0, 9.0), approach(3.5, 1737.4, 10.0, Origin::moon())};
  s.observe_close_approaches(hits);
  EXPECT_TRUE(s.armed);
  EXPECT_FALSE(s.satisfied);
  EXPECT_EQ(s.trigger_body, Origin::earth());
  ASSERT_TRUE(s.trigger);
  EXPECT_EQ(s.trigger->epoch().mjd_tdb(), 3.0);
  EXPECT_FALSE(s.fires_on_leg(false));

  const std::vector<EventRecord> moon_end = {event(EventKind::CloseApproachEnd, 3.6, Origin::moon())};
  s.observe_events(moon_end);
  EXPECT_FALSE(s.satisfied);
  const std::vector<EventRecord> earth_end = {event(EventKind::CloseApproachEnd, 3.8)};
  s.observe_events(earth_end);
  EXPECT_TRUE(s.satisfied);
  ASSERT_TRUE(s.trigger);
  EXPECT_EQ(s.trigger->kind(), EventKind::Impact);
  EXPECT_EQ(s.trigger->epoch().mjd_tdb(), 3.0);
}

// The leg a fired condition ends is the one on the trigger's side of the
// start epoch.
TEST(StopCondition, FiresOnlyOnTheTriggersSide) {
  struct Case {
    const char* name;
    bool satisfied;
    std::optional<double> trigger_epoch;
    bool forward;
    bool backward;
  };
  const std::vector<Case> cases = {
      {"not fired", false, {}, false, false},
      {"armed, not fired", false, kT0 + 1.0, false, false},
      {"fired without a trigger", true, {}, true, true},
      {"forward trigger", true, kT0 + 1.0, true, false},
      {"trigger at the start is forward", true, kT0, true, false},
      {"backward trigger", true, kT0 - 1e-9, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopCondition s = condition(StopEventKind::Impact);
    s.satisfied = c.satisfied;
    if (c.trigger_epoch) s.trigger = event(EventKind::Impact, *c.trigger_epoch);
    EXPECT_EQ(s.fires_on_leg(false), c.forward);
    EXPECT_EQ(s.fires_on_leg(true), c.backward);
    EXPECT_EQ(s.fires_backward(), c.backward);
  }
}

// A forward trigger does not end the backward leg that runs after it: the
// condition ignores what that leg finds and keeps the forward trigger.
TEST(StopCondition, ForwardTriggerLetsTheBackwardLegRun) {
  StopCondition s = condition(StopEventKind::Impact);
  const std::vector<EventRecord> forward = {event(EventKind::Impact, kT0 + 2.0)};
  s.observe_events(forward);
  EXPECT_TRUE(s.fires_on_leg(false));
  const std::vector<EventRecord> backward = {event(EventKind::Impact, kT0 - 3.0)};
  s.observe_events(backward);
  EXPECT_FALSE(s.fires_backward());
  ASSERT_TRUE(s.trigger);
  EXPECT_EQ(s.trigger->epoch().mjd_tdb(), kT0 + 2.0);
}

TEST(StopCondition, ForOrbitWaitsThroughTheEncounterOnlyWithACovariance) {
  StopCondition configured = condition(StopEventKind::Periapsis);
  configured.body = Origin::moon();
  configured.not_before = Epoch::from_mjd_tdb(59000.0);
  configured.start_epoch_tdb = 1.0;
  // Run state left in a configuration must not leak into a run.
  configured.satisfied = true;
  configured.armed = true;
  configured.trigger = event(EventKind::Periapsis, 59001.0);
  configured.trigger_body = Origin::moon();

  for (bool has_covariance : {false, true}) {
    SCOPED_TRACE(has_covariance);
    const StopCondition s = StopCondition::for_orbit(configured, kT0, has_covariance);
    EXPECT_EQ(s.kind, StopEventKind::Periapsis);
    EXPECT_EQ(s.body, Origin::moon());
    EXPECT_EQ(s.not_before, configured.not_before);
    EXPECT_EQ(s.start_epoch_tdb, kT0);
    EXPECT_EQ(s.through_encounter, has_covariance);
    EXPECT_FALSE(s.trigger);
    EXPECT_FALSE(s.trigger_body);
    EXPECT_FALSE(s.armed);
    EXPECT_FALSE(s.satisfied);
  }
}

// The backward leg's events that would have matched (as the leg saw them,
// before they were turned into forward time) become warnings when the
// condition fired on the forward side.
TEST(StopCondition, BackwardTriggerWarnings) {
  using K = EventKind;
  const double nan = std::nan("");
  // The final list: backward events already in forward-time form.
  const EventList events = {
      event(K::CloseApproachStart, kT0 - 4.0),  // seen as an end on the backward leg
      event(K::CloseApproachEnd, kT0 - 3.0),    // seen as a start
      event(K::CloseApproachStart, kT0 - 2.0, Origin::moon()),
      event(K::CloseApproachStart, kT0),  // at the start: not on the backward side
      event(K::CloseApproachEnd, kT0 + 3.0),
  };
  struct Expected {
    double epoch;
    double applied;
  };
  struct Case {
    const char* name;
    bool satisfied;
    std::optional<double> trigger_epoch;
    std::optional<Origin> body;
    std::vector<Expected> warnings;
  };
  const std::vector<Case> cases = {
      {"forward trigger", true, kT0 + 3.0, {}, {{kT0 - 4.0, kT0 + 3.0}, {kT0 - 2.0, kT0 + 3.0}}},
      {"forward trigger, Moon only", true, kT0 + 3.0, Origin::moon(), {{kT0 - 2.0, kT0 + 3.0}}},
      {"trigger at the start counts as forward", true, kT0, {}, {{kT0 - 4.0, kT0}, {kT0 - 2.0, kT0}}},
      {"fired without a trigger", true, {}, {}, {{kT0 - 4.0, nan}, {kT0 - 2.0, nan}}},
      {"backward trigger", true, kT0 - 4.0, {}, {}},
      {"never fired", false, {}, {}, {}},
      {"armed, never fired", false, kT0 + 3.0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopCondition s = condition(StopEventKind::CloseApproachEnd);
    s.satisfied = c.satisfied;
    s.body = c.body;
    if (c.trigger_epoch) s.trigger = event(K::CloseApproachEnd, *c.trigger_epoch);
    const std::vector<StructuredWarning> got = backward_trigger_warnings(s, events, "orbit-7");
    ASSERT_EQ(got.size(), c.warnings.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto* w = std::get_if<StructuredWarning::BackwardTriggerNotApplied>(&got[i].value);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->orbit_id, "orbit-7");
      EXPECT_EQ(w->event, StopEventKind::CloseApproachEnd);
      EXPECT_EQ(w->epoch_mjd_tdb, c.warnings[i].epoch);
      if (std::isnan(c.warnings[i].applied)) {
        EXPECT_TRUE(std::isnan(w->applied_trigger_epoch_mjd_tdb));
      } else {
        EXPECT_EQ(w->applied_trigger_epoch_mjd_tdb, c.warnings[i].applied);
      }
    }
  }
}

// The epochs a warning reports are TDB even for UTC events, and an empty
// orbit identifier stays empty.
TEST(StopCondition, BackwardTriggerWarningsReportTdbEpochs) {
  StopCondition s = condition(StopEventKind::Impact);
  s.satisfied = true;
  s.trigger = event(EventKind::Impact, kT0 + 1.0, Origin::earth(), TimeScale::UTC);
  const EventList events = {event(EventKind::Impact, kT0 - 1.0, Origin::earth(), TimeScale::UTC)};
  const std::vector<StructuredWarning> got = backward_trigger_warnings(s, events, "");
  ASSERT_EQ(got.size(), 1u);
  const auto& w = std::get<StructuredWarning::BackwardTriggerNotApplied>(got[0].value);
  EXPECT_EQ(w.orbit_id, "");
  EXPECT_EQ(w.epoch_mjd_tdb, events[0].epoch().mjd_tdb());
  EXPECT_EQ(w.applied_trigger_epoch_mjd_tdb, s.trigger->epoch().mjd_tdb());
  EXPECT_GT(w.epoch_mjd_tdb, kT0 - 1.0);
}

}}  // namespace
}  // namespace trelline
