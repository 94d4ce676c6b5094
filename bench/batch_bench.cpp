// Batch propagation throughput: 1000 main-belt orbits from a deterministic
// element grid (a 2.2-3.2 au, e 0.02-0.22, i 0-18 deg, angles spread by the
// golden ratio), started at MJD TDB 51500 and carried ten years (3650 days,
// inside the fixture's DE405 excerpt), Basic tier, default integrator
// settings. Cases: one target without covariance on one worker (the
// throughput figure), the same on 2, 4 and every processor (the scaling),
// 120 monthly targets, and FirstOrder with a state covariance (N = 6).
// NoEvents is the one-worker case with every event switch off: what is
// left of the step-end work is origin switching.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/nea_start.hpp"
#include "trelline/propagation/batch.hpp"

namespace {

using namespace trelline;
using tarsel::bench::ConicElements;

constexpr double kStart = 51500.0;  // MJD TDB
constexpr double kYears = 3650.0;   // days
constexpr std::size_t kOrbits = 1000;

Orbits belt_grid(bool covariance) {
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t k = 0; k < kOrbits; ++k) {
    const ConicElements el = tarsel::bench::belt_elements(k);
    Coordinates c = tarsel::bench::barycentric_coordinates(
        kStart, tarsel::bench::conic_barycentric_state(kStart, el.a, el.e, el.inc, el.node, el.argp, el.mean));
    if (covariance) {
      Matrix6 cov{};
      for (int i = 0; i < 6; ++i) cov[i][i] = i < 3 ? 1e-12 : 1e-16;
      c.covariance = cov;
    }
    coords.push_back(c);
    ids.push_back("mb" + std::to_string(k));
  }
  return Orbits::create(ids, coords).value();
}

std::vector<Epoch> targets(std::size_t n) {
  std::vector<Epoch> out;
  for (std::size_t i = 1; i <= n; ++i) {
    out.push_back(Epoch::from_mjd_tdb(kStart + kYears * static_cast<double>(i) / static_cast<double>(n)));
  }
  return out;
}

void run(benchmark::State& state, bool covariance, std::size_t n_targets, bool events = true) {
  const Orbits orbits = belt_grid(covariance);
  const std::vector<Epoch> epochs = targets(n_targets);
  PropagationConfig config;
  config.num_threads = static_cast<std::size_t>(state.range(0));
  if (!events) {
    EventSettings& e = config.events;
    e.close_approaches = e.impacts = e.atmospheric = e.possible_impacts = e.shadow_events = false;
  }
  for (auto _ : state) {
    auto r = propagate_batch(orbits, epochs, tarsel::bench::basic(), config);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["orbits_per_s"] =
      benchmark::Counter(static_cast<double>(kOrbits), benchmark::Counter::kIsIterationInvariantRate);
}

void threads(benchmark::internal::Benchmark* b) {
  const long all = static_cast<long>(std::thread::hardware_concurrency());
  for (long n : {1L, 2L, 4L}) b->Arg(n);
  if (all != 1 && all != 2 && all != 4) b->Arg(all);
}

void BM_BatchOneTarget(benchmark::State& state) { run(state, false, 1); }
BENCHMARK(BM_BatchOneTarget)->Apply(threads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchOneTargetNoEvents(benchmark::State& state) { run(state, false, 1, false); }
BENCHMARK(BM_BatchOneTargetNoEvents)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchMonthlyTargets(benchmark::State& state) { run(state, false, 120); }
BENCHMARK(BM_BatchMonthlyTargets)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchFirstOrder(benchmark::State& state) { run(state, true, 1); }
BENCHMARK(BM_BatchFirstOrder)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
