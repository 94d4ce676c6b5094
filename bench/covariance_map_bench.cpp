// The second- and third-order covariance maps on dense tensors (no zero
// entry to skip, the worst case): every quadratic term of the second order
// and every moment term of the third order is evaluated.
#include <benchmark/benchmark.h>

#include <random>

#include "trelline/propagation/covariance_map.hpp"

namespace {

using namespace trelline;

struct Inputs {
  Matrix6 stm{}, p{};
  Stt stt{};
  Stt3 stt3{};
};

const Inputs& dense_inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.5, 1.5);  // bounded away from zero: nothing is skipped
    for (auto& row : r.stm) {
      for (double& x : row) x = u(rng);
    }
    for (double& x : r.stt) x = u(rng);
    for (double& x : r.stt3) x = u(rng);
    // A dense positive definite covariance: the all-ones matrix plus the identity.
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) r.p[i][j] = 1e-8 * ((i == j ? 2.0 : 0.0) + 1.0);
    }
    return r;
  }();
  return in;
}

void BM_SecondOrderDense(benchmark::State& state) {
  const Inputs& in = dense_inputs();
  for (auto _ : state) {
    MappedCovariance m = map_covariance_second_order(in.stm, in.stt, in.p);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_SecondOrderDense);

void BM_ThirdOrderDense(benchmark::State& state) {
  const Inputs& in = dense_inputs();
  for (auto _ : state) {
    MappedCovariance m = map_covariance_third_order(in.stm, in.stt, in.stt3, in.p);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ThirdOrderDense);

}  // namespace
