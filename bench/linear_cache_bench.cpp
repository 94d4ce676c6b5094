// One prediction of the linear observable cache over 1000 observations of
// full width (17 columns): two 17-term dot products per row plus the result
// vector. Reported per row.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "trelline/propagation/linear_observable_cache.hpp"

namespace {

using namespace trelline;

constexpr std::size_t kRows = 1000;
constexpr std::size_t kWidth = 17;

LinearObservableCache full_width_cache() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<LinearCacheInputRow> rows(kRows);
  std::vector<FitGeometryRecord> geometries(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    LinearCacheInputRow& r = rows[i];
    r.values = {u(rng), u(rng)};
    for (auto& component : r.jacobian) {
      for (double& x : component) x = u(rng);
    }
    r.epoch_mjd_tdb = 60000.0 + 0.01 * static_cast<double>(i);
    r.active_columns = kWidth;
    geometries[i] = FitGeometryRecord::radar(r.epoch_mjd_tdb, 0.0);
  }
  const std::vector<double> parameters(kWidth - 6, 0.0);
  return LinearObservableCache::build(rows, geometries, CartesianCoordinates{}, 1.0, parameters).value();
}

void BM_PredictFullWidth(benchmark::State& state) {
  const LinearObservableCache cache = full_width_cache();
  std::vector<double> step(kWidth, 1e-3);
  for (auto _ : state) {
    auto p = cache.predict(step);
    benchmark::DoNotOptimize(p);
  }
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PredictFullWidth);

}  // namespace
