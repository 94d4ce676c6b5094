// The module's per-call costs: the loader check every engine call makes, one
// UTC epoch to TDB through the wrapper against the two time exports called
// directly, and parsing a body name.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "tarsel.h"
#include "tarsel/body.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel_sys/engine_api.hpp"

namespace {

void BM_EnsureLoadedFastPath(benchmark::State& state) {
  benchmark::DoNotOptimize(&tarsel_sys::EngineApi::ensure_loaded());
  for (auto _ : state) {
    benchmark::DoNotOptimize(&tarsel_sys::EngineApi::ensure_loaded());
  }
}
BENCHMARK(BM_EnsureLoadedFastPath);

void BM_ToMjdTdbUtc(benchmark::State& state) {
  double mjd = 60000.123456789;
  for (auto _ : state) {
    auto tdb = tarsel::to_mjd_tdb(tarsel::TimeScale::Utc, mjd);
    benchmark::DoNotOptimize(tdb);
    mjd += 1e-3;
  }
}
BENCHMARK(BM_ToMjdTdbUtc);

void BM_TwoTimeExportsDirect(benchmark::State& state) {
  double mjd = 60000.123456789;
  for (auto _ : state) {
    std::array<char, 64> buffer{};
    double out = 0.0;
    if (tarsel_mjd_to_iso(0, buffer.data(), buffer.size(), mjd) == 0) tarsel_iso_to_mjd(buffer.data(), 1, &out);
    benchmark::DoNotOptimize(out);
    mjd += 1e-3;
  }
}
BENCHMARK(BM_TwoTimeExportsDirect);

void BM_BodyParse(benchmark::State& state) {
  const std::array<std::string, 4> names = {"  Jupiter Barycenter ", "EARTH", "asteroid_433", "solar_system_barycenter"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto body = tarsel::Body::parse(names[i++ & 3]);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BodyParse);

}  // namespace
