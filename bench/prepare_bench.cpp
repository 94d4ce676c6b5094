// Fit-observation preparation on the optical records of 99942 Apophis from
// the source tree (80-column text, read once outside the timing): building
// the fit observations, ordering them with their observers by epoch, and the
// whole preparation of one object (sigma check, building, copy, one default
// observer per observation, ordering, identifier check). The target for the
// whole preparation is under 30 ms.
//
// NOTE: ordering needs each observation's TDB date, and UTC->TDB conversions
// are memoised per thread (4096 slots, keyed by the UTC date). Repeated
// iterations on one thread therefore find part of the dates memoised; the
// "ColdMemo" figure runs every iteration on a new thread, whose memo starts
// empty, as a determination worker's first object would; thread start-up is
// inside that figure, and "ThreadStartOnly" measures it alone.
//
// NOTE: a new thread also allocates from a fresh malloc arena, and on this VM
// the page faults of filling it cost more than the preparation itself.
// Figures are therefore also taken with
//   MALLOC_MMAP_THRESHOLD_=1000000000 MALLOC_TRIM_THRESHOLD_=1000000000
// which keeps freed memory in the process; report both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "morvek/determine/prepare.hpp"
#include "morvek/observations/reader.hpp"
#include "testsupport/source_root.hpp"

namespace {

const std::vector<morvek::Observation>& apophis() {
  static const std::vector<morvek::Observation> observations = [] {
    const std::string path =
        std::string(tarsel::testing::configured_source_root()) + "/tests/data/astrometry/99942.dat";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      std::exit(1);
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto lists = morvek::read_observations(text);
    if (!lists.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), lists.error().message().c_str());
      std::exit(1);
    }
    return std::move(lists).value().optical;
  }();
  return observations;
}

std::vector<morvek::FitObservation> built_fit() {
  auto built = morvek::build_fit_observations(apophis());
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(built).value().fit;
}

// The per-object preparation up to the identifier check; false on a refusal.
bool prepare_once() {
  const auto& observations = apophis();
  if (morvek::validate_reported_sigmas(observations)) return false;
  auto built = morvek::build_fit_observations(observations);
  if (!built) return false;
  auto fit = morvek::clone_fit_observations(built->fit);
  std::vector<trelline::Observer> observers(fit.size());
  morvek::order_by_epoch(fit, observers);
  const auto duplicates = morvek::check_unique_obs_ids(fit);
  benchmark::DoNotOptimize(fit.data());
  return !duplicates;
}

void BM_BuildFitObservations(benchmark::State& state) {
  const auto& observations = apophis();
  for (auto _ : state) {
    auto built = morvek::build_fit_observations(observations);
    benchmark::DoNotOptimize(built);
  }
  state.counters["observations"] = static_cast<double>(observations.size());
}
BENCHMARK(BM_BuildFitObservations)->Unit(benchmark::kMillisecond);

// `reverse`: the worst input for the reordering (every element moves).
void order(benchmark::State& state, bool reverse) {
  std::vector<morvek::FitObservation> source = built_fit();
  if (reverse) std::reverse(source.begin(), source.end());
  // Outside the loop, so that freeing the previous iteration's copies is not
  // timed either.
  std::vector<morvek::FitObservation> fit;
  std::vector<trelline::Observer> observers;
  for (auto _ : state) {
    state.PauseTiming();
    fit = source;
    observers.assign(fit.size(), trelline::Observer{});
    state.ResumeTiming();
    morvek::order_by_epoch(fit, observers);
    benchmark::DoNotOptimize(fit.data());
  }
  state.counters["observations"] = static_cast<double>(source.size());
}

void BM_OrderByEpoch_AsRead(benchmark::State& state) { order(state, false); }
BENCHMARK(BM_OrderByEpoch_AsRead)->Unit(benchmark::kMillisecond);

void BM_OrderByEpoch_Reversed(benchmark::State& state) { order(state, true); }
BENCHMARK(BM_OrderByEpoch_Reversed)->Unit(benchmark::kMillisecond);

// The TDB dates alone, one per observation: the part of the ordering that
// the time conversion costs.
void BM_TdbKeys(benchmark::State& state) {
  const std::vector<morvek::FitObservation> fit = built_fit();
  for (auto _ : state) {
    double sum = 0.0;
    for (const auto& f : fit) sum += f.epoch.mjd_tdb();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["observations"] = static_cast<double>(fit.size());
}
BENCHMARK(BM_TdbKeys)->Unit(benchmark::kMillisecond);

void BM_Preparation(benchmark::State& state) {
  (void)apophis();
  for (auto _ : state)
    if (!prepare_once()) state.SkipWithError("the preparation refused the records");
}
BENCHMARK(BM_Preparation)->Unit(benchmark::kMillisecond);

void BM_Preparation_ColdMemo(benchmark::State& state) {
  (void)apophis();
  for (auto _ : state) {
    bool ok = false;
    std::thread worker([&ok] { ok = prepare_once(); });
    worker.join();
    if (!ok) state.SkipWithError("the preparation refused the records");
  }
}
BENCHMARK(BM_Preparation_ColdMemo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The start-up and join of an idle thread: the baseline of the figure above.
void BM_ThreadStartOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::thread worker([] {});
    worker.join();
  }
}
BENCHMARK(BM_ThreadStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
