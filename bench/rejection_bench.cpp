// The fit's per-observation statistics: the chi-square tail of one optical
// residual (two degrees of freedom; target below 100 ns) and of a fit's
// total (15,600 degrees of freedom, the size of 99942's 80-column file), and
// the influence diagnostics of a pass (target below 0.5 us per observation).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "morvek/influence.hpp"
#include "morvek/rejection.hpp"

namespace {

void BM_ChiSquareSf2(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvek::chi_square_sf(2, x));
    x = x < 30.0 ? x + 0.37 : 0.1;
  }
}
BENCHMARK(BM_ChiSquareSf2);

void BM_ChiSquareSfLarge(benchmark::State& state) {
  double x = 15000.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvek::chi_square_sf(15600, x));
    x = x < 16200.0 ? x + 7.3 : 15000.0;
  }
}
BENCHMARK(BM_ChiSquareSfLarge);

void BM_ComputeInfluence(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<morvek::Mat2x6> h(n);
  std::vector<morvek::Mat2> w(n, morvek::Mat2{4.0, 0.5, 0.5, 2.0});
  std::vector<morvek::Vec2> r(n);
  morvek::Mat6 normal{};
  for (std::size_t i = 0; i < n; ++i) {
    for (double& v : h[i]) v = u(rng);
    r[i] = {u(rng), u(rng)};
    morvek::Mat6 o;
    morvek::information_matrix_2x6(h[i], w[i], o);
    for (int k = 0; k < 36; ++k) normal[k] += o[k];
  }
  for (auto _ : state) benchmark::DoNotOptimize(morvek::compute_influence(h, w, r, normal));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ComputeInfluence)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
