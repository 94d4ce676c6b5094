// The observation-reading export against the engine reader it wraps, on the
// Eros 80-column file and a synthetic pipe-separated text of a million
// lines, and the conversion of radar records into C rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "morvek/observations/reader.hpp"
#include "od/observations.hpp"
#include "synthetic_psv.hpp"
#include "tarsel.h"
#include "testsupport/source_root.hpp"
#include "trelline/text/line_views.hpp"

namespace {

// Texts are read by the engine reader and by the C export, and radar records already in memory are
// converted separately. Each text is a static string made on first use and shared by the two
// readers, so both parse the same bytes. The registered functions pass the text as an argument,
// which completes its construction before the timed loop starts. Reading rates are reported in
// lines and the radar rate in records.
const std::string& eros_text() {
  static const std::string text = [] {
    std::ifstream f(std::string(tarsel::testing::configured_source_root()) + "/tests/data/astrometry/433.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }();
  return text;
}

const std::string& synthetic() {
  static const std::string text = tarsel::bench::synthetic_psv(1000000);
  // A million lines are generated once per process, and only when a synthetic case runs.
  return text;
}

void engine(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // The lists are destroyed at the end of each pass, so releasing them is timed here as it is in
    // export_rows().
    auto lists = morvek::read_observations(text);
    benchmark::DoNotOptimize(lists);
  }
  // Items are lines of text, which lets files of different length be compared by rate. The count
  // is made after the loop and adds nothing to the time.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(trelline::text::count_lines(text)));
}

// Reading into C rows and releasing them, as a caller does.
void export_rows(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    TarselObservation* rows = nullptr;
    TarselRadarObservation* radar = nullptr;
    size_t n = 0, n_radar = 0;
    // Only a pointer is passed, without a length, so the reader depends on the terminating null
    // that c_str() provides.
    if (tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar) != 0) {
      state.SkipWithError(tarsel_last_error());
      return;
    }
    // Each list goes back to its own release function with the count the reader gave for it.
    tarsel_observations_free(rows, n);
    tarsel_radar_observations_free(radar, n_radar);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(trelline::text::count_lines(text)));
}

void BM_ReadObservations_Eros(benchmark::State& state) { engine(state, eros_text()); }
BENCHMARK(BM_ReadObservations_Eros)->Unit(benchmark::kMillisecond);
void BM_ReadAdes_Eros(benchmark::State& state) { export_rows(state, eros_text()); }
BENCHMARK(BM_ReadAdes_Eros)->Unit(benchmark::kMillisecond);
void BM_ReadObservations_SyntheticPsv(benchmark::State& state) { engine(state, synthetic()); }
BENCHMARK(BM_ReadObservations_SyntheticPsv)->Unit(benchmark::kMillisecond);
void BM_ReadAdes_SyntheticPsv(benchmark::State& state) { export_rows(state, synthetic()); }
BENCHMARK(BM_ReadAdes_SyntheticPsv)->Unit(benchmark::kMillisecond);

// Ten thousand delay and Doppler records into rows, texts included.
void BM_RadarToC_10k(benchmark::State& state) {
  std::vector<morvek::RadarRecord> records(10000);
  for (std::size_t i = 0; i < records.size(); ++i) {
    morvek::RadarRecord& r = records[i];
    // Even indices are delays and odd ones Dopplers, 5000 of each, with values rising from 192.0
    // to 201.999.
    r.kind = i % 2 ? morvek::RadarRecord::Kind::Doppler : morvek::RadarRecord::Kind::Delay;
    r.value = 192.0 + static_cast<double>(i) * 1e-3;
    r.sigma = 0.25;
    r.trx = "-14";
    r.rcv = "253";
    r.obsTime = "2012-12-21T06:00:00Z";
    r.permID = "99942";
    r.frq = 8560.0;
    r.com = true;
  }
  // The rows are allocated once and refilled on every pass, so the loop does not time the vector's
  // own allocation.
  std::vector<TarselRadarObservation> rows(records.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < records.size(); ++i) tarsel::capi::radar_observations_to_c(records[i], rows[i]);
    benchmark::DoNotOptimize(rows.data());
    // The texts must be released before the next pass writes over the same rows, or the pointers
    // to them would be lost. Their release is part of the measured time.
    for (TarselRadarObservation& row : rows) tarsel::capi::release_texts(row);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_RadarToC_10k)->Unit(benchmark::kMillisecond);

}  // namespace
