// The determine export against the engine's batch determination it wraps,
// on 2008 TC3's 883 observations and the real-data context of the
// determination tests: what the export adds is the record conversions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "handles.hpp"
#include "morvek/determine/batch.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "od/od_config.hpp"
#include "od/observations.hpp"
#include "tarsel.h"

namespace {

struct Inputs {
  tarsel::testing::ScratchDir dir{"capi_determine_bench"};
  TarselContext* context = nullptr;
  TarselObservation* rows = nullptr;
  size_t n = 0;
  TarselWeightingLayer nightly{};
  std::vector<int32_t> excluded;
  TarselOdConfig config{};
  Inputs() {
    context = new TarselContext(morvek::real_data::build_real_context(dir));
    std::ifstream file(tarsel::testing::source_root() + "/tests/data/astrometry/2008TC3.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TarselRadarObservation* radar = nullptr;
    size_t n_radar = 0;
    tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar);
    nightly.kind = 1;
    nightly.start_epoch_mjd_tdb = nightly.end_epoch_mjd_tdb = std::numeric_limits<double>::quiet_NaN();
    nightly.max_gap_days = 0.5;
    for (const std::uint32_t a : trelline::kAsteroidPerturbers) excluded.push_back(2000000 + static_cast<int32_t>(a));
    std::memset(&config, 0, sizeof config);
    config.force_model = 2;
    config.weighting.enabled = 1;
    config.weighting.preset = 1;
    config.weighting.sigma_policy = -1;
    config.weighting.additional_layers = &nightly;
    config.weighting.n_additional_layers = 1;
    config.excluded_perturbers = excluded.data();
    config.n_excluded_perturbers = excluded.size();
    config.output_epoch.mode = 2;
    config.output_epoch.mjd_tdb = 54746.0;
    config.allow_arc_truncation = -1;
    config.coorbital_enabled = -1;
    config.solve_for = 2;
    config.rejection.enabled = 1;
    config.rejection.lambda = 1.0;
    config.num_threads = 1;
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void tarsel_determine_2008tc3(benchmark::State& state) {
  Inputs& in = inputs();
  for (auto _ : state) {
    TarselDetermineResults out{};
    const int32_t status = tarsel_determine(in.context, in.rows, in.n, nullptr, 0, nullptr, 0, &in.config, &out);
    if (status != 0) state.SkipWithError(tarsel_last_error());
    tarsel_determine_results_free(&out);
  }
}
BENCHMARK(tarsel_determine_2008tc3)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void determine_batch_2008tc3(benchmark::State& state) {
  Inputs& in = inputs();
  const auto optical = tarsel::capi::observations_from_c(in.rows, in.n);
  const auto config = tarsel::capi::od_config_from_c(in.config);
  for (auto _ : state) {
    auto batch = morvek::determine_batch(in.context->engine, *optical, {}, nullptr, *config);
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(determine_batch_2008tc3)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
