// The sigma-point method against first order on the near-Earth asteroid of
// propagate_bench over ten years (MJD TDB 50500 to 54150, one target, Basic
// tier on the fixture's DE405 excerpt), on one and two workers: the cloud of
// 13 node runs goes through the batch driver, so it scales with the
// workers. BM_SigmaPointStatistics times the cloud statistics and their
// write into the nominal rows alone, to set against the whole run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/nea_start.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/propagate.hpp"
#include "trelline/propagation/sigma_points.hpp"

namespace {

using namespace trelline;

constexpr double kStart = 50500.0;  // MJD TDB
constexpr double kSpan = 3650.0;    // days

Orbits nea_with_covariance() {
  Coordinates c = tarsel::bench::nea_coordinates(kStart);
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = k < 3 ? 1e-12 : 1e-16;
  c.covariance = cov;
  return Orbits::create({"nea"}, {c}).value();
}

template <class R>
void check(const R& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
}

void run(benchmark::State& state, UncertaintyMethod::Variant method) {
  const Orbits orbit = nea_with_covariance();
  const std::vector<Epoch> epochs{Epoch::from_mjd_tdb(kStart + kSpan)};
  PropagationConfig config;
  config.uncertainty_method.value = method;
  config.num_threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto r = propagate(tarsel::bench::basic_built(), orbit, epochs, config);
    check(r);
    benchmark::DoNotOptimize(r);
  }
}

void BM_FirstOrder(benchmark::State& state) { run(state, UncertaintyMethod::FirstOrder{}); }
BENCHMARK(BM_FirstOrder)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigmaPoint(benchmark::State& state) { run(state, UncertaintyMethod::SigmaPoint{}); }
BENCHMARK(BM_SigmaPoint)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigmaPointStatistics(benchmark::State& state) {
  const Orbits orbit = nea_with_covariance();
  const std::vector<Epoch> epochs{Epoch::from_mjd_tdb(kStart + kSpan)};
  PropagationConfig nominal_config;
  auto nominal = propagate_batch(orbit, epochs, tarsel::bench::basic(), nominal_config);
  check(nominal);
  auto plan = build_sigma_point_plan(orbit, 0);
  check(plan);
  auto cloud = propagate_batch(plan.value()->nodes, epochs, tarsel::bench::basic(), nominal_config);
  check(cloud);
  for (auto _ : state) {
    state.PauseTiming();
    PropagationResult target = nominal.value();
    std::vector<RetainedSamples> retained;
    state.ResumeTiming();
    apply_sigma_point_cloud(*plan.value(), "nea", cloud.value(), nominal_config, false, target, retained);
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_SigmaPointStatistics)->Unit(benchmark::kMicrosecond);

}  // namespace
