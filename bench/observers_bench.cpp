// The observers of an arc: the 7,819 optical observations of (99942) Apophis
// from the source tree (2004-2021, ground stations only) on the store the
// ephemeris tests use (DE405 1959-2060, the C04 Earth-orientation kernel
// 1962-2022, the real observatory codes). "observers" times
// construct_observers alone on fit observations built once; "preparation"
// times the whole way from the text: reading, fit observations (times parsed
// to UTC epochs) and observers. The target for the preparation is under
// 30 ms on one core.
//
// NOTE: the UTC-to-TDB conversion is memoised per thread, so after the first
// iteration every epoch's conversion is one table probe; the first
// iteration's cost is the figure of a cold call.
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
#include "morvek/observations/reader.hpp"
#include "real_arc_store.hpp"

namespace {

using tarsel::bench::fail;

const trelline::EphemerisData& store() { return tarsel::bench::real_arc_store(); }

const std::string& apophis_text() {
  static const std::string text = tarsel::bench::source_text("tests/data/astrometry/99942.dat");
  return text;
}

// The fit observations of a text, as a determination builds them.
std::vector<morvek::FitObservation> fit_observations(const std::string& text) {
  auto read = morvek::read_observations(text);
  if (!read.ok()) fail(read.error().message());
  auto prepared = morvek::build_fit_observations(read->optical);
  if (!prepared.ok()) fail(prepared.error().to_string());
  return std::move(prepared->fit);
}

void check(const trelline::Result<morvek::ObservationsWithObservers, morvek::DetermineError>& r, std::size_t n) {
  if (!r.ok()) fail(r.error().to_string());
  if (r->fit.size() + r->set_aside.size() != n) fail("observations lost");
}

void BM_Observers(benchmark::State& state) {
  const trelline::EphemerisData& data = store();
  const std::vector<morvek::FitObservation> fit = fit_observations(apophis_text());
  for (auto _ : state) {
    auto r = morvek::construct_observers(fit, data);
    benchmark::DoNotOptimize(r);
    check(r, fit.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fit.size()));
  state.counters["observations"] = static_cast<double>(fit.size());
}
BENCHMARK(BM_Observers)->Unit(benchmark::kMillisecond);

// The three steps of a determination from the records read: fit
// observations, their observers and the joint order by epoch.
void BM_Preparation(benchmark::State& state) {
  const trelline::EphemerisData& data = store();
  auto read = morvek::read_observations(apophis_text());
  if (!read.ok()) fail(read.error().message());
  std::size_t n = 0;
  for (auto _ : state) {
    auto prepared = morvek::build_fit_observations(read->optical);
    if (!prepared.ok()) fail(prepared.error().to_string());
    auto r = morvek::construct_observers(prepared->fit, data);
    check(r, prepared->fit.size());
    morvek::order_by_epoch(r->fit, r->observers);
    benchmark::DoNotOptimize(r);
    n = prepared->fit.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Preparation)->Unit(benchmark::kMillisecond);

}  // namespace
