// The initial orbit of a real object, as a determination computes it: the
// 1962-2021 optical records of (433) Eros and (99942) Apophis, read, turned
// into fit observations, located and ordered by epoch once; the benchmark
// times run_iod alone on the store the ephemeris tests use (DE405 1959-2060,
// the DE440 GMs, the C04 Earth-orientation kernel 1962-2022, the real
// observatory codes). The target is under 100 ms per object on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "morvek/determine/observers.hpp"
#include "morvek/determine/prepare.hpp"
#include "morvek/iod/driver.hpp"
#include "morvek/observations/reader.hpp"
#include "real_arc_store.hpp"

namespace {

using tarsel::bench::fail;

const trelline::EphemerisData& store() { return tarsel::bench::real_arc_store(); }

// The located, ordered fit observations of a file's 1962-2021 optical records
// (the years the Earth-orientation kernel covers).
morvek::ObservationsWithObservers arc(const std::string& file) {
  const std::string text = tarsel::bench::source_text("tests/data/astrometry/" + file);
  auto read = morvek::read_observations(text);
  if (!read.ok()) fail(read.error().message());
  std::vector<morvek::Observation> optical;
  for (const morvek::Observation& o : read->optical) {
    const std::string year(o.obsTime().substr(0, 4));
    if (year >= "1962" && year <= "2021") optical.push_back(o);
  }
  auto prepared = morvek::build_fit_observations(optical);
  if (!prepared.ok()) fail(prepared.error().to_string());
  auto located = morvek::construct_observers(prepared->fit, store());
  if (!located.ok()) fail(located.error().to_string());
  morvek::order_by_epoch(located->fit, located->observers);
  return std::move(located).value();
}

void run(benchmark::State& state, const std::string& file) {
  const morvek::ObservationsWithObservers a = arc(file);
  const morvek::ODConfig config;
  for (auto _ : state) {
    auto r = morvek::run_iod(a.fit, a.observers, store(), config);
    benchmark::DoNotOptimize(r);
  }
  state.counters["observations"] = static_cast<double>(a.fit.size());
}

void BM_RunIod_Eros(benchmark::State& state) { run(state, "433.txt"); }
BENCHMARK(BM_RunIod_Eros)->Unit(benchmark::kMillisecond);

void BM_RunIod_Apophis(benchmark::State& state) { run(state, "99942.dat"); }
BENCHMARK(BM_RunIod_Apophis)->Unit(benchmark::kMillisecond);

}  // namespace
