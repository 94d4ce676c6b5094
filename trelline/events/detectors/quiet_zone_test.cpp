// The registry's quiet zones: a detector whose state is quiet is left out at
// the step ends where its body is at or beyond its zone (or has no state),
// and the detectors of a whole body watched through a pass report exactly
// what they report when every one of them runs at every step end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelline/events/detectors/detectors_test.hpp"
#include "trelline/events/system.hpp"

namespace trelline::events {
namespace { namespace TARSEL_UNITY_ID {

using events::testing::earth_descriptor;
using events::testing::TableBodies;
using events::testing::UniformStep;

struct CountingState : DetectorState {
  CountingState() : DetectorState(type_id_of()) {}
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  int calls = 0;
};

// Counts its evaluations and leaves its state as quiet as it found it.
class Counting final : public EventDetector<double> {
 public:
  explicit Counting(std::optional<QuietZone> zone) : zone_(std::move(zone)) {}
  std::string_view type_name() const override { return "Counting"; }
  EventTarget target() const override { return EventTarget::of_body(Origin::earth()); }
  std::optional<QuietZone> quiet_zone() const override { return zone_; }
  void evaluate_into(const EventContext<double>&, DetectorState& state, DetectorOutcome<double>&) override {
    ++state_as<CountingState>(state).calls;
  }
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<CountingState>(); }
  StateTypeId state_type_id() const override { return CountingState::type_id_of(); }

 private:
  std::optional<QuietZone> zone_;
};

int calls(const EventRegistry<double>& r, std::size_t i) {
  return static_cast<const CountingState&>(*r.entries()[i].state).calls;
}

TEST(QuietZone, QuietDetectorsBeyondTheirZoneAreLeftOut) {
  // Three detectors of the Earth (zones 1 and 0.5 au, and none), then one
  // of the Moon (zone 1 au); the object sits at `distance` from the Earth
  // and 10 au from the Moon.
  struct Case {
    const char* name;
    double distance;
    bool quiet;
    bool earth_known;
    std::array<int, 4> called;
  };
  const Case cases[] = {
      {"not quiet: every detector runs", 5.0, false, true, {1, 1, 1, 1}},
      {"quiet, beyond both zones", 2.0, true, true, {0, 0, 1, 0}},
      {"quiet, on the outer zone's edge", 1.0, true, true, {0, 0, 1, 0}},
      {"quiet, between the zones", 0.75, true, true, {1, 0, 1, 0}},
      {"quiet, inside both zones", 0.25, true, true, {1, 1, 1, 0}},
      {"quiet, the Earth's state missing", 0.25, true, false, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRegistry<double> r;
    r.add(std::make_unique<Counting>(QuietZone{Origin::earth(), 1.0}));
    r.add(std::make_unique<Counting>(QuietZone{Origin::earth(), 0.5}));
    r.add(std::make_unique<Counting>(std::nullopt));
    r.add(std::make_unique<Counting>(QuietZone{Origin::moon(), 1.0}));
    for (auto& e : r.entries()) e.state->quiet = c.quiet;
    TableBodies bodies;
    if (c.earth_known) bodies.states[Origin::Tag::Earth] = {-c.distance, 0.0, 0.0, 0.0, 0.0, 0.0};
    bodies.states[Origin::Tag::Moon] = {0.0, 10.0, 0.0, 0.0, 0.0, 0.0};
    UniformStep step(100.0, 1.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
    std::vector<DetectorOutcome<double>> outcomes(r.size());
    r.evaluate_step_end(step.at_end(BodyQueries::of(bodies)), outcomes);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls(r, i), c.called[i]) << i;
    // Each body is asked once for the zones of its detectors.
    EXPECT_EQ(bodies.state_queries, c.quiet ? 2u : 0u);
  }
}

// What the Earth's detectors report at each step end of a straight pass.
using Reports = std::vector<std::vector<std::pair<EventKind, double>>>;

// Straight along +x at 0.002 au/day, `b` au from the Earth's centre along y,
// from 0.03 au before it to 0.03 au past it in steps of `h` days, with the
// Sun 1 au along -x: every step end through `registry` (all = false) or
// through every detector in turn, unconditionally (all = true).
Reports pass(EventRegistry<double>& registry, double b, double h, bool all) {
  TableBodies bodies;
  bodies.states[Origin::Tag::Earth] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  bodies.states[Origin::Tag::Sun] = {-1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  bodies.gms[Origin::Tag::Earth] = earth_descriptor().gm;
  bodies.gms[Origin::Tag::Sun] = 2.9591220828559115e-4;
  const double v = 0.002;
  Reports out;
  std::vector<DetectorOutcome<double>> outcomes(registry.size());
  const long n = std::lround(30.0 / h);
  for (long k = 0; k <= n; ++k) {
    // The step that ends at k h; the first evaluation records the start.
    const double t = static_cast<double>(std::max(k - 1, 0L)) * h;
    UniformStep step(100.0 + t, h, {-0.03 + v * t, b, 0.0}, {v, 0.0, 0.0});
    EventContext<double> ctx = k == 0 ? step.at_start(BodyQueries::of(bodies)) : step.at_end(BodyQueries::of(bodies));
    // As the driver passes them: the outcomes of this step end so far.
    ctx.step_outcomes = &outcomes;
    if (all) {
      for (std::size_t i = 0; i < registry.size(); ++i) {
        outcomes[i].reset();
        registry.entries()[i].detector->evaluate_into(ctx, *registry.entries()[i].state, outcomes[i]);
      }
    } else {
      registry.evaluate_step_end(ctx, outcomes);
    }
    auto& row = out.emplace_back();
    for (const auto& o : outcomes) {
      for (const auto& e : o.events) row.emplace_back(e.kind, e.t);
    }
  }
  return out;
}

TEST(QuietZone, ABodysDetectorsReportTheSameAsWhenEveryOneRuns) {
  // Through the shadow and the atmosphere, into the surface, and wide of
  // everything but the zone; captures by each radius rule.
  const double radius = earth_descriptor().radius;
  struct Case {
    const char* name;
    double b;
    double h;
    std::uint8_t mode;
    bool hill;
  };
  const Case cases[] = {
      {"through the atmosphere and the shadow", radius * 1.005, 0.25, 0, true},
      {"into the surface", radius * 0.5, 0.5, 2, false},
      {"wide, inside the zone only", 0.005, 1.0, 1, true},
      {"a Hill-radius rule without a Hill radius", radius * 1.005, 0.25, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyDescriptor earth = earth_descriptor();
    earth.has_hill_radius = c.hill;
    earth.hill_radius = c.hill ? 0.01 : 0.0;
    EventRegistry<double> gated, every;
    gated.build(earth, c.mode, Frame::ICRF);
    every.build(earth, c.mode, Frame::ICRF);
    const Reports expected = pass(every, c.b, c.h, true);
    const Reports got = pass(gated, c.b, c.h, false);
    EXPECT_EQ(got, expected);
    std::size_t events = 0;
    for (const auto& row : expected) events += row.size();
    // The pass reports something, so the comparison is not of two silences.
    EXPECT_GT(events, 0u);
  }
}

}  // namespace TARSEL_UNITY_ID
}  // namespace
}  // namespace trelline::events
