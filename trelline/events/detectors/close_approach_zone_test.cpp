// The close-approach zone on steps of uniform motion past a body at rest:
// zone events at step ends, minima placed inside the step, the bracketing
// states, a capture of the same body standing for the zone event, the
// state kept when the body is unknown; and the rows collected from the
// detected records.
#include "trelline/events/detectors/close_approach_zone.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "trelline/events/close_approach.hpp"
#include "trelline/events/detectors/detectors_test.hpp"

namespace trelline::events::detectors::close_approach_zone {
namespace { namespace TARSEL_UNITY_ID {

using events::testing::TableBodies;
using events::testing::UniformStep;
using Kind = DetectorOutcome<double>::Kind;

BodyDescriptor zone_body(double zone_radius) {
  BodyDescriptor d;
  d.has_radius = true;
  d.radius = 0.25;
  d.name = "Earth";
  d.origin = Origin::earth();
  d.gm = 1e-9;
  d.zone_radius = zone_radius;
  return d;
}

struct ZoneRig {
  TableBodies bodies;
  CloseApproachZone<double> detector;
  CloseApproachZoneState<double> state;

  explicit ZoneRig(double zone_radius) : detector(zone_body(zone_radius)) {
    bodies.states[Origin::Tag::Earth] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  }
  DetectorOutcome<double> start(const UniformStep& s) {
    return detector.evaluate(s.at_start(BodyQueries::of(bodies)), state);
  }
  DetectorOutcome<double> end(const UniformStep& s) {
    return detector.evaluate(s.at_end(BodyQueries::of(bodies)), state);
  }
};

// Along x at 1 au/day at impact parameter 0.5 past the body at the origin.
TEST(CloseApproachZone, ZoneEventsAndMinimaAtStepEnds) {
  struct Case {
    const char* name;
    double x0, h;  // start on the x axis, signed step (days from t = 100)
    std::vector<EventKind> kinds;
    bool first_records_inside;  // the first evaluation already lies inside
  };
  const Case cases[] = {
      // Starts inside the zone of radius 1.5: no event at the first
      // evaluation, the entry at the second, and the minimum at x = 0.
      {"start inside", -1.0, 2.0, {EventKind::CloseApproachStart, EventKind::Periapsis}, true},
      // From outside into the zone past the minimum: entry first.
      {"entry and minimum in one step", -2.0, 3.0, {EventKind::CloseApproachStart, EventKind::Periapsis}, false},
      // Through the whole zone in one step: the minimum lies outside the
      // zone as far as the step ends tell, so neither it nor a zone event.
      {"across the zone", -2.0, 4.0, {}, false},
      // Entry without a minimum yet.
      {"entry only", -2.0, 1.0, {EventKind::CloseApproachStart}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneRig rig(1.5);
    UniformStep step(100.0, c.h, {c.x0, 0.5, 0.0}, {1.0, 0.0, 0.0});
    EXPECT_EQ(rig.start(step).kind, Kind::Nothing);
    EXPECT_FALSE(rig.state.inside);
    auto o = rig.end(step);
    ASSERT_EQ(o.events.size(), c.kinds.size());
    EXPECT_EQ(o.kind, c.kinds.empty() ? Kind::Nothing : (c.kinds.size() == 1 ? Kind::Event : Kind::Events));
    for (std::size_t k = 0; k < c.kinds.size(); ++k) EXPECT_EQ(o.events[k].kind, c.kinds[k]) << k;
    if (!c.kinds.empty() && c.kinds[0] == EventKind::CloseApproachStart) {
      EXPECT_EQ(o.events[0].t, 100.0 + c.h);
      EXPECT_EQ(o.events[0].body_name, "Earth");
      EXPECT_DOUBLE_EQ(o.events[0].distance_au, std::hypot(c.x0 + c.h, 0.5));
    }
    if (c.kinds.size() == 2) {
      const DetectedEvent<double>& p = o.events[1];
      ASSERT_TRUE(p.close_approach);
      const DetectedCloseApproach<double>& ca = *p.close_approach;
      // 1e-12 day: the secant of a linear rate lands on its zero.
      EXPECT_NEAR(ca.t_ca, 100.0 - c.x0, 1e-12);
      EXPECT_NEAR(ca.distance_au, 0.5, 1e-12);
      EXPECT_EQ(ca.relative_speed, 1.0);
      EXPECT_EQ(ca.body_radius, 0.25);
      EXPECT_EQ(ca.body_gm, 1e-9);
      EXPECT_FALSE(ca.reserved_1);
      EXPECT_FALSE(ca.reserved_2);
      EXPECT_TRUE(ca.orbit_id.empty());
      EXPECT_EQ(p.t, ca.t_ca);
    }
  }
}

TEST(CloseApproachZone, NearestStateOfTheMinimum) {
  struct Case {
    const char* name;
    double x0, h;
    bool nearest_is_end;
  };
  const Case cases[] = {
      {"minimum in the middle: the end", -2.0, 4.0, true},
      {"minimum in the first quarter: the start", -1.0, 4.0, false},
      {"minimum in the last quarter: the end", -3.0, 4.0, true},
      {"backward, minimum near the start", 1.0, -4.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneRig rig(10.0);
    UniformStep step(100.0, c.h, {c.x0, 0.5, 0.0}, {1.0, 0.0, 0.0});
    rig.start(step);
    rig.state.inside = true;  // already inside: only the minimum
    auto o = rig.end(step);
    ASSERT_EQ(o.kind, Kind::Event);
    const DetectedCloseApproach<double>& ca = *o.events[0].close_approach;
    EXPECT_NEAR(ca.t_ca, 100.0 - c.x0, 1e-12);  // 1e-12 day: secant on a linear rate
    EXPECT_EQ(ca.nearest_state.t, c.nearest_is_end ? step.end.t : step.start.t);
    EXPECT_EQ(ca.other_state.t, c.nearest_is_end ? step.start.t : step.end.t);
    EXPECT_EQ(ca.nearest_state.position, c.nearest_is_end ? step.end.position : step.start.position);
  }
}

TEST(CloseApproachZone, CaptureOfTheSameBodyStandsForTheZoneEvent) {
  for (const bool same_body : {true, false}) {
    SCOPED_TRACE(same_body);
    ZoneRig rig(1.5);
    UniformStep step(100.0, 3.0, {-2.0, 0.5, 0.0}, {1.0, 0.0, 0.0});
    rig.start(step);
    DetectedEvent<double> capture;
    capture.kind = EventKind::CaptureStart;
    capture.body = same_body ? Origin::earth() : Origin::moon();
    DetectedEvent<double> other;
    other.kind = EventKind::Impact;
    other.body = Origin::earth();
    // Inside a multi-event outcome, after another detector's event.
    DetectorOutcome<double> earlier;
    earlier.kind = Kind::Events;
    earlier.events = {other, capture};
    step.outcomes.push_back(earlier);
    auto o = rig.end(step);
    EXPECT_TRUE(rig.state.inside);
    if (same_body) {
      ASSERT_EQ(o.kind, Kind::Event);
      EXPECT_EQ(o.events[0].kind, EventKind::Periapsis);
    } else {
      ASSERT_EQ(o.kind, Kind::Events);
      EXPECT_EQ(o.events[0].kind, EventKind::CloseApproachStart);
    }
  }
}

TEST(CloseApproachZone, EndRateExactlyZeroAndBackwardGate) {
  // Forward from a negative rate to exactly 0 at the end.
  {
    ZoneRig rig(5.0);
    UniformStep step(10.0, 1.0, {-1.0, 1.0, 0.0}, {1.0, 0.0, 0.0});
    rig.start(step);
    rig.state.inside = true;
    auto o = rig.end(step);
    ASSERT_EQ(o.kind, Kind::Event);
    EXPECT_NEAR(o.events[0].close_approach->t_ca, 11.0, 1e-12);  // 1e-12 day: secant on a linear rate
    EXPECT_EQ(rig.state.previous_rate, 0.0);
  }
  // Backward, the rate going from non-negative to negative is the minimum;
  // the forward pattern is not.
  for (const double h : {-3.0, 3.0}) {
    SCOPED_TRACE(h);
    ZoneRig rig(5.0);
    UniformStep step(10.0, h, {1.5, 1.0, 0.0}, {1.0, 0.0, 0.0});
    rig.start(step);
    auto o = rig.end(step);
    const bool minimum = h < 0.0;
    EXPECT_EQ(o.events.size(), minimum ? 2u : 1u);
    if (minimum) {  // as above
      EXPECT_NEAR(o.events[1].close_approach->t_ca, 10.0 - 1.5, 1e-12);
    }
  }
}

TEST(CloseApproachZone, MissingBodyStateLeavesTheStateUnchanged) {
  ZoneRig rig(1.5);
  UniformStep step(100.0, 3.0, {-2.0, 0.5, 0.0}, {1.0, 0.0, 0.0});
  rig.start(step);
  rig.bodies.states.clear();
  EXPECT_EQ(rig.end(step).kind, Kind::Nothing);
  EXPECT_FALSE(rig.state.inside);
  EXPECT_EQ(rig.state.previous_state->t, 100.0);
  EXPECT_DOUBLE_EQ(rig.state.previous_distance, std::hypot(2.0, 0.5));
  // With the body back, the step is judged from the kept state.
  rig.bodies.states[Origin::Tag::Earth] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(rig.end(step).kind, Kind::Events);
}

TEST(CloseApproachZone, StateTypeIsPerNumberType) {
  EXPECT_NE(CloseApproachZoneState<double>::type_id_of(), CloseApproachZoneState<quennic::Jet1<6>>::type_id_of());
  CloseApproachZone<double> detector(zone_body(1.0));
  EXPECT_EQ(detector.new_state()->type_id(), detector.state_type_id());
}

// --- collect_close_approaches ---------------------------------------------------------------

DetectedCloseApproach<double> approach(const Origin& body, const char* name, double t, double distance) {
  DetectedCloseApproach<double> ca;
  ca.body = body;
  ca.body_name = name;
  ca.t_ca = t;
  ca.distance_au = distance;
  ca.relative_position = {0.0, distance, 0.0};
  ca.relative_velocity = {1e-3, 0.0, 0.0};
  ca.relative_speed = 1e-3;
  if (body == Origin::earth()) ca.body_radius = 6378.137 / kAuKilometres;
  return ca;
}

TEST(CollectCloseApproaches, FilterLabelsAndKilometres) {
  const auto records = [] {
    return std::vector<DetectedCloseApproach<double>>{approach(Origin::earth(), "Earth", 5.0, 0.01),
                                                      approach(Origin::moon(), "Moon", 6.0, 0.002),
                                                      approach(Origin::earth(), "Earth", 7.0, 0.003)};
  };
  struct Case {
    const char* name;
    std::optional<std::vector<Origin>> bodies;
    std::vector<double> epochs;
  };
  const Case cases[] = {
      {"no filter keeps every record in order", std::nullopt, {5.0, 6.0, 7.0}},
      {"an empty filter keeps none", std::vector<Origin>{}, {}},
      {"the Earth only", std::vector<Origin>{Origin::earth()}, {5.0, 7.0}},
      {"a body without records", std::vector<Origin>{Origin::sun()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseApproachRequest request{c.bodies, "orbit 3", std::string("2024 XY")};
    auto input = records();
    const auto rows = collect_close_approaches(request, std::move(input));
    EXPECT_TRUE(input.empty());
    ASSERT_EQ(rows.size(), c.epochs.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k].t_ca, Epoch::from_mjd_tdb(c.epochs[k]));
      EXPECT_EQ(rows[k].t_ca.scale, TimeScale::TDB);
      EXPECT_EQ(rows[k].orbit_id, "orbit 3");
      EXPECT_EQ(rows[k].object_id, "2024 XY");
      EXPECT_EQ(rows[k].distance_km, rows[k].distance_au * 149597870.7);
      EXPECT_EQ(rows[k].relative_velocity_au_day, 1e-3);
      EXPECT_FALSE(rows[k].reserved_1);
      EXPECT_FALSE(rows[k].reserved_2);
      if (rows[k].body == Origin::earth()) {
        EXPECT_EQ(rows[k].body_name, "Earth");
        EXPECT_NEAR(*rows[k].body_radius_km, 6378.137, 1e-9);  // 1e-9 km: a km -> au -> km round trip
      } else {
        EXPECT_FALSE(rows[k].body_radius_km);
      }
    }
  }
}

TEST(CollectCloseApproaches, InconsistentRecordIsAnInternalError) {
  std::vector<DetectedCloseApproach<double>> records{approach(Origin::earth(), "Earth", 5.0, 0.01)};
  records[0].distance_au = std::numeric_limits<double>::quiet_NaN();
  try {
    collect_close_approaches(CloseApproachRequest{}, std::move(records));
    FAIL() << "a record with a distance that is not a number was accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "DetectedCloseApproach<f64> field-consistency invariant violated: ‖relative_position‖ · "
                 "KM_PER_AU = 1495978.707 but distance_km = NaN (body = Earth, t_ca = 5)");
  }
}

}}  // namespace
}  // namespace trelline::events::detectors::close_approach_zone
