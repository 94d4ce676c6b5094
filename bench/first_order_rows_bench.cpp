// One output row of the widest first-order state (17 wide columns) under a
// dense joint covariance: the correlation-form covariance, the stm and the
// Jacobian, on fixed arrays.
#include <benchmark/benchmark.h>

#include <random>

#include "trelline/propagation/first_order_rows.hpp"

namespace {

using namespace trelline;

constexpr int kN = 17;

struct Inputs {
  CartesianCoordinatesT<quennic::Jet1<kN>> state;
  quennic::Matrix<kN> joint{};
};

const Inputs& dense_inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.5, 1.5);  // bounded away from zero: nothing is skipped
    for (quennic::Jet1<kN>* c : {&r.state.x, &r.state.y, &r.state.z, &r.state.vx, &r.state.vy, &r.state.vz}) {
      for (double& x : c->c) x = u(rng);
    }
    // A dense positive definite joint: the all-ones matrix plus the identity.
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) r.joint[i][j] = 1e-8 * ((i == j ? 2.0 : 0.0) + 1.0);
    }
    return r;
  }();
  return in;
}

void BM_FirstOrderRows17(benchmark::State& state) {
  const Inputs& in = dense_inputs();
  for (auto _ : state) {
    FirstOrderRow<kN> row = first_order_rows<kN>(in.state, in.joint);
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_FirstOrderRows17);

}  // namespace
