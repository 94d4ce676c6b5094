// The adaptive Gaussian mixture against one second-order run: 99942 Apophis,
// orbit solution 199 (heliocentric ecliptic cometary elements at MJD TDB
// 54733 with the published one-sigma values on the diagonal, no
// non-gravitational force), from 2008 to one day past its 2029 Earth
// encounter, Basic tier on DE405 1959-2060, GR15 at its default tolerance,
// close approaches of the Earth only.
//   SecondOrder: the second-order pipeline over the span.
//   GaussianMixture: the same run with every Earth record above a zero
//        threshold escalated to the mixture at 3 components per split to
//        depth 3, so each escalation costs up to 39 component runs over the
//        span. Counters: escalations, and the leaf components of the last.
// The mixture's cost per escalation is (GaussianMixture - SecondOrder) /
// escalations; its bound is about 40 second-order runs (39 component runs
// over the same span, each about the cost of the run itself).
//
// As in first_order_bench.cpp, a small kernel written at start-up adds
// Mercury and Venus at zero offset from their barycentres.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/apophis_start.hpp"

namespace {

using namespace trelline;
using tarsel::bench::apophis;
using tarsel::bench::de405_basic;
using tarsel::bench::fail;

constexpr double kEpoch = tarsel::bench::kApophisEpoch;

constexpr double kEncounter = 62240.0;  // MJD TDB, 2029-04-13

void BM_ApophisEncounter(benchmark::State& state, bool mixture) {
  const Coordinates c = apophis();
  const std::vector<double> targets{kEncounter + 1.0};
  PropagationConfig config;
  UncertaintyMethod::GaussianMixture gm;
  gm.threshold = 0.0;
  config.uncertainty_method =
      mixture ? UncertaintyMethod{gm} : UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
  config.events.body_filter_naif = std::vector<Origin>{Origin::earth()};
  const GmTable& gmt = *de405_basic()->gm;
  double escalations = 0.0, leaves = 0.0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(de405_basic());
    auto r = propagate_orbit("99942", std::nullopt, c, targets, ctx, gmt, config);
    if (!r.ok()) fail(r.error().message());
    if (r->possible_impacts.empty()) fail("no Earth record");
    escalations = 0.0;
    for (const ImpactProbabilityRecord& p : r->possible_impacts) {
      if (p.ip_agm) escalations += 1.0, leaves = static_cast<double>(*p.agm_components);
    }
    if (mixture && escalations == 0.0) fail("no record was escalated");
    benchmark::DoNotOptimize(r);
  }
  state.counters["escalations"] = escalations;
  state.counters["leaves"] = leaves;
}
BENCHMARK_CAPTURE(BM_ApophisEncounter, SecondOrder, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisEncounter, GaussianMixture, true)->Unit(benchmark::kMillisecond);

}  // namespace
