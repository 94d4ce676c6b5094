// Weighting one object's astrometry: compute_weights on 10,000 optical
// observations under the VFCC2017 table followed by one nightly layer of
// 0.5 days (the built-in default of the C interface). The observations come
// from 40 stations (25 of them in the table), in nights of 2 to 9 members a
// few tens of minutes apart, over some 15 years; two in three report
// uncertainties, half of those with a correlation. The target is under 2 ms
// per call on one core.
//
// The epochs are UTC as read from astrometry (converted to TDB inside); a
// second case gives them on the TDB scale to show what the conversion costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "morvek/weighting.hpp"

namespace {

constexpr std::size_t kObservations = 10000;

std::vector<morvek::FitObservation> make_observations(bool utc) {
  const char* stations[40] = {"F51", "F52", "703", "G96", "V06", "I52", "291", "691", "T05", "T08",
                              "W68", "M22", "W85", "I41", "568", "H01", "G37", "Z84", "J04", "W84",
                              "I11", "704", "C51", "T12", "095", "A50", "B18", "C10", "D29", "E12",
                              "G40", "H06", "J75", "K91", "L01", "N50", "Q62", "U68", "X07", "Y00"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {  // xorshift64: reproducible without <random>'s cost
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<morvek::FitObservation> out;
  out.reserve(kObservations);
  double night = 53000.0;
  while (out.size() < kObservations) {
    night += 0.5 + static_cast<double>(next() % 1000) / 1000.0;
    const char* station = stations[next() % 40];
    const std::size_t members = 2 + next() % 8;
    for (std::size_t k = 0; k < members && out.size() < kObservations; ++k) {
      morvek::OpticalPayload p;
      p.station = station;
      if (next() % 3 != 0) {
        p.reported_sigmas = std::make_pair(0.05 + static_cast<double>(next() % 100) / 100.0,
                                           0.05 + static_cast<double>(next() % 100) / 100.0);
        if (next() % 2) p.rms_corr = static_cast<double>(next() % 1000) / 1000.0 - 0.5;
      }
      const double mjd = night + 0.02 * static_cast<double>(k);
      morvek::FitObservation o;
      o.kind = std::move(p);
      o.epoch = utc ? trelline::Epoch::try_from_mjd_utc(mjd).value() : trelline::Epoch::from_mjd_tdb(mjd);
      out.push_back(std::move(o));
    }
  }
  return out;
}

void run(benchmark::State& state, bool utc) {
  const std::vector<morvek::FitObservation> obs = make_observations(utc);
  morvek::WeightingConfig config = morvek::vfcc2017_station_rules();
  config.layers.emplace_back(morvek::NightlyDeweighting{0.5});
  for (auto _ : state) {
    morvek::ObservationWeights w = morvek::compute_weights(config, obs);
    benchmark::DoNotOptimize(w.weights.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * obs.size()));
}

void BM_ComputeWeightsVfccNightlyUtc(benchmark::State& state) { run(state, true); }
void BM_ComputeWeightsVfccNightlyTdb(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_ComputeWeightsVfccNightlyUtc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputeWeightsVfccNightlyTdb)->Unit(benchmark::kMicrosecond);
