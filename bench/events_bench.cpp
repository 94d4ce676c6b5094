// The event registry's cost on one accepted step that reports nothing: every
// detector of a run's registry (CentralPeriapse and the five body detectors
// of each body) evaluated at a step end whose body states the force
// evaluation has already put in the context's body table, as after every
// accepted step of a run. Basic tier (Sun, planets, Moon: 55 detectors) and
// Standard tier (plus the sixteen asteroid perturbers of the fixture).
//   Quiet: a near-Earth asteroid (heliocentric, 0.75 au from the Sun) inside
//     no body's zone.
//   InsideEarthZone: 0.005 au sunward of the Earth, at rest relative to it,
//     so the Earth's detectors do their in-zone work each step.
// The body states are the fixture ephemeris's at MJD TDB 50500.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/events/system.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace {

using namespace trelline;

constexpr double kT = 50500.0;  // MJD TDB

std::shared_ptr<const DynamicalSystem> system_of(ForceModelTier tier) {
  auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), tier, Frame::ICRF);
  if (!b.ok()) {
    std::fprintf(stderr, "%s\n", b.error().message().c_str());
    std::exit(1);
  }
  return b->system_share();
}

void BM_RegistryStep(benchmark::State& bench, ForceModelTier tier, bool inside_earth_zone) {
  PropagationContext ctx = PropagationContext::from_system(system_of(tier));
  events::EventRegistry<double> registry;
  registry.attach_central_periapse(ctx, 0, events::integration_frame(ctx));

  const auto sun = *ctx.body_state_relative_to_origin(Origin::sun(), kT);
  const auto earth = *ctx.body_state_relative_to_origin(Origin::earth(), kT);
  IntegrationState<double> state;
  state.t = kT;
  if (inside_earth_zone) {
    const double d = std::hypot(sun[0] - earth[0], sun[1] - earth[1], sun[2] - earth[2]);
    for (int k = 0; k < 3; ++k) {
      state.position[k] = earth[k] + 0.005 * (sun[k] - earth[k]) / d;
      state.velocity[k] = earth[k + 3];
    }
  } else {
    state.position = {sun[0] + 0.45, sun[1] - 0.6, sun[2] + 0.05};
    state.velocity = {sun[3] + 0.015, sun[4] + 0.011, sun[5]};
  }
  // The force evaluation of the step end fills the body table.
  state.acceleration = ctx.acceleration<double>(state.position, state.velocity, kT).value();

  Gr15Segment<double> g;
  g.t_start = kT - 0.5;
  g.step = 0.5;
  g.start_position = state.position;
  g.start_velocity = state.velocity;
  const DenseSegment<double> segment(g);
  std::vector<events::DetectorOutcome<double>> outcomes(registry.size());
  events::EventContext<double> c;
  c.previous_state = &state;
  c.current_state = &state;
  c.segment = &segment;
  events::BodyStateMemo memo;
  c.bodies = events::BodyQueries::of(ctx);
  c.bodies.memo = &memo;
  c.step_outcomes = &outcomes;
  c.t_previous = kT - 0.5;
  c.t = kT;
  const auto evaluate_all = [&] { registry.evaluate_step_end(c, outcomes); };
  // Past the first evaluations, which record (and, inside the Earth's zone,
  // report the entry).
  evaluate_all();
  evaluate_all();
  for (auto _ : bench) {
    evaluate_all();
    benchmark::DoNotOptimize(outcomes.data());
  }
  for (const auto& o : outcomes) {
    if (o.kind != events::DetectorOutcome<double>::Kind::Nothing) bench.SkipWithError("a detector reported");
  }
  bench.counters["detectors"] = static_cast<double>(registry.size());
}

BENCHMARK_CAPTURE(BM_RegistryStep, QuietBasic, ForceModelTier::Basic, false);
BENCHMARK_CAPTURE(BM_RegistryStep, QuietStandard, ForceModelTier::Standard, false);
BENCHMARK_CAPTURE(BM_RegistryStep, InsideEarthZoneBasic, ForceModelTier::Basic, true);
BENCHMARK_CAPTURE(BM_RegistryStep, InsideEarthZoneStandard, ForceModelTier::Standard, true);

}  // namespace
