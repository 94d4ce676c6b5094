// The Monte Carlo pipeline against the plain runs it is made of: one orbit
// with 1000 samples over a 30-day arc (the near-Earth asteroid of
// propagate_bench from MJD TDB 50500, Basic tier on the fixture's DE405
// excerpt, GR15 at epsilon 1e-9), against 1000 no-uncertainty runs of the
// same orbit over the same arc, each through the per-orbit entry. The
// sampling pipeline also runs the nominal orbit and takes every sample one
// day beyond the last epoch (31 days), so its floor is about 1.03 times the
// plain runs; the counter "samples_per_s" is its rate of samples.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/nea_start.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/propagation/orbit.hpp"

namespace {

using namespace trelline;

constexpr double kStart = 50500.0;  // MJD TDB
constexpr double kArc = 30.0;       // days
constexpr std::uint64_t kSamples = 1000;

using tarsel::bench::basic;

Coordinates nea_start(bool covariance) {
  Coordinates c = tarsel::bench::nea_coordinates(kStart);
  if (covariance) {
    Matrix6 cov{};
    for (int k = 0; k < 6; ++k) cov[k][k] = k < 3 ? 1e-12 : 1e-16;
    c.covariance = cov;
  }
  return c;
}

PropagationConfig bench_config() {
  PropagationConfig config;
  config.integration.epsilon = 1e-9;
  return config;
}

void check(const Result<OrbitPropagation, PropagationError>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
}

void BM_MonteCarlo(benchmark::State& state) {
  const Coordinates c = nea_start(true);
  PropagationConfig config = bench_config();
  config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::MonteCarlo{kSamples, 1}};
  const std::vector<double> targets{kStart + kArc};
  const GmTable& gm = *basic()->gm;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(basic());
    auto r = propagate_orbit("nea", std::nullopt, c, targets, ctx, gm, config);
    check(r);
    // A failed sample run would be cheaper than a completed one.
    if (!r->warnings.empty()) {
      std::fprintf(stderr, "unexpected: %s\n", r->warnings[0].debug_string().c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(kSamples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MonteCarlo)->Unit(benchmark::kMillisecond);

void BM_PlainRuns(benchmark::State& state) {
  const Coordinates c = nea_start(false);
  const PropagationConfig config = bench_config();
  const std::vector<double> targets{kStart + kArc};
  const GmTable& gm = *basic()->gm;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(basic());
    for (std::uint64_t i = 0; i < kSamples; ++i) {
      auto r = propagate_orbit("nea", std::nullopt, c, targets, ctx, gm, config);
      check(r);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_PlainRuns)->Unit(benchmark::kMillisecond);

}  // namespace
