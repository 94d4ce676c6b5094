// The registry of a real force model (the fixture's Basic tier): the body
// detectors in their order, the state each detector is handed, body states
// read from the context's body table at a step end, and an evaluation of
// every detector that reports nothing without touching the heap.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/events/system.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline::events {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kT = 50500.0;  // MJD TDB, inside the fixture ephemeris

PropagationContext basic_context() {
  auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
  if (!b.ok()) throw std::runtime_error("the fixture system does not build");
  return PropagationContext::from_system(b->system_share());
}

constexpr const char* kCapture = "trelline::events::detectors::capture::Capture";
constexpr const char* kZone = "trelline::events::detectors::close_approach_zone::CloseApproachZone";
constexpr const char* kAtmosphere = "trelline::events::detectors::atmosphere::Atmosphere";
constexpr const char* kImpact = "trelline::events::detectors::surface_impact::SurfaceImpact";
constexpr const char* kShadow = "trelline::events::detectors::shadow::Shadow";

TEST(EventRegistry, BodyDetectorsInOrderForEveryBody) {
  PropagationContext ctx = basic_context();
  EventRegistry<double> registry;
  registry.attach_central_periapse(ctx, 0, integration_frame(ctx));
  const auto bodies = ctx.body_descriptors();
  // The Sun, then Mercury, Venus, the Earth followed by its Moon, ...
  ASSERT_GE(bodies.size(), 5u);
  EXPECT_EQ(bodies[0].origin, Origin::sun());
  EXPECT_EQ(bodies[3].origin, Origin::earth());
  EXPECT_EQ(bodies[4].origin, Origin::moon());
  std::vector<std::pair<std::string, Origin>> expected{{"", Origin::ssb()}};
  for (const BodyDescriptor& d : bodies) {
    if (d.origin != Origin::sun()) expected.emplace_back(kCapture, d.origin);
    for (const char* name : {kZone, kAtmosphere, kImpact, kShadow}) expected.emplace_back(name, d.origin);
  }
  const auto& entries = registry.entries();
  ASSERT_EQ(entries.size(), expected.size());
  EXPECT_EQ(entries[0].detector->target(), EventTarget::central_body());
  std::set<StateTypeId> state_types;
  for (std::size_t k = 1; k < entries.size(); ++k) {
    SCOPED_TRACE(k);
    const EventDetector<double>& d = *entries[k].detector;
    EXPECT_EQ(d.type_name(), expected[k].first);
    const EventTarget target = d.type_name() == kShadow ? EventTarget::shadow_body(expected[k].second)
                                                        : EventTarget::of_body(expected[k].second);
    EXPECT_EQ(d.target(), target);
    EXPECT_EQ(entries[k].state->type_id(), d.state_type_id());
    state_types.insert(d.state_type_id());
  }
  // Five detector kinds, five state types.
  EXPECT_EQ(state_types.size(), 5u);
  EXPECT_EQ(state_types.count(entries[0].detector->state_type_id()), 0u);
}

TEST(BodyTable, StepEndStatesComeFromTheForceEvaluation) {
  PropagationContext ctx = basic_context();
  const Vec3<double> r{1.0, 0.2, 0.1}, v{0.0, 0.017, 0.0};
  ASSERT_TRUE(ctx.acceleration<double>(r, v, kT).ok());
  const std::uint64_t evaluations = ctx.cache().evaluations;
  for (const Origin& centre : {Origin::ssb(), Origin::earth()}) {
    ctx.set_origin(centre);
    const Origin jupiter(Origin::Tag::JupiterBarycenter);
    for (const Origin& body : {Origin::sun(), Origin::moon(), Origin::earth(), jupiter}) {
      SCOPED_TRACE(body.display_name() + " about " + centre.display_name());
      const auto from_table = ctx.body_state_relative_to_origin(body, kT);
      ASSERT_TRUE(from_table);
      const auto b = body_state_in_integration_frame(ctx.system(), body, kT);
      std::array<double, 6> c{};
      if (centre != Origin::ssb()) c = *body_state_in_integration_frame(ctx.system(), centre, kT);
      for (int k = 0; k < 6; ++k) {
        // 1e-15 au (au/day): the table and a direct lookup differ only in
        // the rounding of the km-to-au conversion, about 1e-16 relative of
        // states up to 5 au.
        EXPECT_NEAR((*from_table)[k], (*b)[k] - c[k], 1e-15) << k;
      }
    }
  }
  // Every answer came from the table the force evaluation filled.
  EXPECT_EQ(ctx.cache().evaluations, evaluations);

  // A body the Basic tier does not carry is placed from the SPK set, about
  // the barycentre or a body of the system alike; and the barycentre about
  // the Earth is the Earth's state negated.
  const Origin ceres = Origin::asteroid(1).value();
  ASSERT_EQ(ctx.system().find_node(ceres), nullptr);
  const auto direct = body_state_in_integration_frame(ctx.system(), ceres, kT);
  const auto earth = body_state_in_integration_frame(ctx.system(), Origin::earth(), kT);
  ASSERT_TRUE(direct);  // the fixture's SPK set covers the asteroid perturbers
  for (const Origin& centre : {Origin::ssb(), Origin::earth()}) {
    SCOPED_TRACE(centre.display_name());
    ctx.set_origin(centre);
    const auto answer = ctx.body_state_relative_to_origin(ceres, kT);
    ASSERT_TRUE(answer);
    for (int k = 0; k < 6; ++k) {
      const double expected = (*direct)[k] - (centre == Origin::earth() ? (*earth)[k] : 0.0);
      EXPECT_NEAR((*answer)[k], expected, 1e-15) << k;  // as above
    }
  }
  ctx.set_origin(Origin::earth());
  const auto ssb = ctx.body_state_relative_to_origin(Origin::ssb(), kT);
  ASSERT_TRUE(ssb);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR((*ssb)[k], -(*earth)[k], 1e-15) << k;  // as above
  ctx.set_origin(Origin::ssb());
  EXPECT_EQ(ctx.body_state_relative_to_origin(Origin::ssb(), kT), (std::array<double, 6>{}));
}

// The memo over the real context: its answers are the context's own, bit
// for bit, and never those of another epoch, origin or context.
TEST(BodyStateMemo, AnswersAreTheContextsAtItsEpochAndOrigin) {
  PropagationContext ctx = basic_context();
  PropagationContext fresh = basic_context();
  const Vec3<double> r{1.0, 0.2, 0.1}, v{0.0, 0.017, 0.0};
  ASSERT_TRUE(ctx.acceleration<double>(r, v, kT).ok());
  BodyStateMemo memo;
  BodyQueries q = BodyQueries::of(ctx);
  q.memo = &memo;
  const Origin jupiter(Origin::Tag::JupiterBarycenter);
  const Origin ceres = Origin::asteroid(1).value();  // outside the Basic tier
  const Origin bodies[] = {Origin::sun(), Origin::earth(), Origin::moon(), jupiter, ceres, Origin::ssb()};
  // The answer of a context of its own, asked once.
  const auto direct = [&](const Origin& centre, const Origin& body, double t) {
    fresh.set_origin(centre);
    return fresh.body_state_relative_to_origin(body, t);
  };

  q.open_memo(kT);
  for (int round = 0; round < 2; ++round) {
    for (const Origin& b : bodies) {
      SCOPED_TRACE(b.display_name());
      EXPECT_EQ(q.state(b, kT), direct(Origin::ssb(), b, kT));
      EXPECT_EQ(q.gm(b), ctx.body_gm(b));
    }
  }
  // A trial epoch inside the step: the context's answer there.
  const double trial = kT - 0.03125;
  ASSERT_NE(direct(Origin::ssb(), Origin::earth(), trial), direct(Origin::ssb(), Origin::earth(), kT));
  EXPECT_EQ(q.state(Origin::earth(), trial), direct(Origin::ssb(), Origin::earth(), trial));
  EXPECT_EQ(q.state(Origin::earth(), kT), direct(Origin::ssb(), Origin::earth(), kT));

  // The context's origin switched under the open memo, then the memo opened
  // again for it: both times the answers are about the Earth.
  ctx.set_origin(Origin::earth());
  for (int reopen = 0; reopen < 2; ++reopen) {
    if (reopen == 1) q.open_memo(kT);
    for (const Origin& b : bodies) {
      SCOPED_TRACE(b.display_name());
      ASSERT_NE(direct(Origin::earth(), b, kT), direct(Origin::ssb(), b, kT));
      EXPECT_EQ(q.state(b, kT), direct(Origin::earth(), b, kT));
    }
  }

  // Another context handed the memo answers for itself.
  BodyQueries other = BodyQueries::of(fresh);
  other.memo = &memo;
  fresh.set_origin(Origin::sun());
  const auto expected = fresh.body_state_relative_to_origin(Origin::earth(), kT);
  EXPECT_EQ(other.state(Origin::earth(), kT), expected);
}

// The object sunward of the Earth inside its zone (and outside every other
// body's), at rest relative to it: once the zone entry is reported, a step
// end that changes nothing reports nothing and allocates nothing.
TEST(EventRegistry, QuietStepAllocatesNothing) {
  PropagationContext ctx = basic_context();
  EventRegistry<double> registry;
  registry.attach_central_periapse(ctx, 0, integration_frame(ctx));
  const auto earth = *ctx.body_state_relative_to_origin(Origin::earth(), kT);
  const auto sun = *ctx.body_state_relative_to_origin(Origin::sun(), kT);
  IntegrationState<double> state;
  state.t = kT;
  const double sun_distance = detail::norm3({sun[0] - earth[0], sun[1] - earth[1], sun[2] - earth[2]});
  for (int k = 0; k < 3; ++k) {
    const double towards_sun = (sun[k] - earth[k]) / sun_distance;
    state.position[k] = earth[k] + 0.005 * towards_sun;
    state.velocity[k] = earth[k + 3];
  }
  state.acceleration = ctx.acceleration<double>(state.position, state.velocity, kT).value();
  Gr15Segment<double> g;
  g.t_start = kT - 0.1;
  g.step = 0.1;
  g.start_position = state.position;
  g.start_velocity = state.velocity;
  const DenseSegment<double> segment(g);
  // As the driver runs them: one outcome per detector kept across steps,
  // and the body states of the step end shared through a memo.
  std::vector<DetectorOutcome<double>> outcomes(registry.size());
  BodyStateMemo memo;
  EventContext<double> c;
  c.previous_state = &state;
  c.current_state = &state;
  c.segment = &segment;
  c.bodies = BodyQueries::of(ctx);
  c.bodies.memo = &memo;
  c.step_outcomes = &outcomes;
  c.t_previous = kT - 0.1;
  c.t = kT;
  const auto evaluate_all = [&] { registry.evaluate_step_end(c, outcomes); };
  // The first evaluation records; the second reports the Earth's zone
  // entry (the object started inside it).
  evaluate_all();
  evaluate_all();
  std::size_t allocations = 0;
  {
    tarsel::testing::AllocationCounter counter;
    evaluate_all();
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  for (const auto& o : outcomes) EXPECT_EQ(o.kind, DetectorOutcome<double>::Kind::Nothing);
}

}}  // namespace
}  // namespace trelline::events
