// SPKSet::relative_state costs on a real DE405 kernel (the test copy of
// de405s_littleendian.bsp). Earth relative to the solar-system barycentre
// chains two segments, (399, 3) and (3, 0); the Sun relative to the
// barycentre is a single segment. Every benchmark stays inside one record of
// each segment involved, so the record and its coefficients are warm:
//   - the same epoch again and again;
//   - an epoch advancing by 8.64 s per call through two days of one record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "trelline/development_ephemeris/spk.hpp"
#include "testsupport/source_root.hpp"

namespace {

using trelline::SPKSet;

const SPKSet& kernel() {
  static const SPKSet set = [] {
    const std::string path = std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/de405s_littleendian.bsp";
    auto file = SPKSet::load_path(path);
    if (!file.ok()) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), file.error().to_string().c_str());
      std::exit(1);
    }
    return SPKSet::from_file(std::move(file).value());
  }();
  return set;
}

// The kernel's records start at MJD 50448.0 (TDB): (399, 3) every 4 days,
// (3, 0) and (10, 0) every 16. [52048.5, 52050.5] lies inside one record of
// each.
constexpr double kStart = 52048.5;
constexpr double kSpan = 2.0;
constexpr double kStep = 1e-4;  // days, 8.64 s

void check(const SPKSet& set, int target, int center, double mjd, benchmark::State& state) {
  const auto s = set.relative_state(target, center, mjd);
  if (!s.ok()) state.SkipWithError(s.error().to_string().c_str());
}

void BM_EarthSsb_SameEpoch(benchmark::State& state) {
  const SPKSet& set = kernel();
  check(set, 399, 0, kStart + 0.5, state);
  double mjd = kStart + 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mjd);
    auto s = set.relative_state(399, 0, mjd);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EarthSsb_SameEpoch);

void BM_EarthSsb_Advancing(benchmark::State& state) {
  const SPKSet& set = kernel();
  check(set, 399, 0, kStart, state);
  check(set, 399, 0, kStart + kSpan, state);
  double mjd = kStart;
  for (auto _ : state) {
    auto s = set.relative_state(399, 0, mjd);
    benchmark::DoNotOptimize(s);
    mjd += kStep;
    if (mjd > kStart + kSpan) mjd = kStart;
  }
}
BENCHMARK(BM_EarthSsb_Advancing);

void BM_SunSsb_SameEpoch(benchmark::State& state) {
  const SPKSet& set = kernel();
  check(set, 10, 0, kStart + 0.5, state);
  double mjd = kStart + 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mjd);
    auto s = set.relative_state(10, 0, mjd);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SunSsb_SameEpoch);

void BM_SunSsb_Advancing(benchmark::State& state) {
  const SPKSet& set = kernel();
  check(set, 10, 0, kStart, state);
  check(set, 10, 0, kStart + kSpan, state);
  double mjd = kStart;
  for (auto _ : state) {
    auto s = set.relative_state(10, 0, mjd);
    benchmark::DoNotOptimize(s);
    mjd += kStep;
    if (mjd > kStart + kSpan) mjd = kStart;
  }
}
BENCHMARK(BM_SunSsb_Advancing);

}  // namespace
