// The radar light-time kernels as the fit calls them, once per observation
// of every iteration: the echo and one leg on first-order jets over the six
// bounce components, and the echo on the directional second-order jet and
// on plain doubles for comparison.
#include <benchmark/benchmark.h>

#include "trelline/propagation/directional_geometry.hpp"

namespace {

using namespace trelline;

using J = quennic::Jet1<6>;

constexpr double kFrequency = 8.56e9;  // Hz
constexpr std::array<double, 6> kBounce = {1.21, -0.43, 0.32, 0.0043, 0.0112, -0.0061};
constexpr std::array<double, 6> kTransmitter = {-0.31, 0.88, 0.41, -0.0158, -0.0049, -0.0021};
constexpr std::array<double, 6> kReceiver = {-0.30997, 0.88002, 0.40999, -0.0157, -0.0050, -0.0022};
constexpr std::array<double, 3> kSun = {0.0021, -0.0034, 0.0011};

template <class T>
JetState<T> constant_state(const std::array<double, 6>& s) {
  JetState<T> out;
  for (int i = 0; i < 6; ++i) out[i] = T(s[i]);
  return out;
}

JetState<J> seeded_bounce() {
  JetState<J> out;
  for (int i = 0; i < 6; ++i) out[i] = J::variable(kBounce[i], i);
  return out;
}

void BM_LightTimeGeometryJet1_6(benchmark::State& state) {
  const JetState<J> bounce = seeded_bounce();
  const JetState<J> transmitter = constant_state<J>(kTransmitter);
  const JetState<J> receiver = constant_state<J>(kReceiver);
  const JetPosition<J> sun{J(kSun[0]), J(kSun[1]), J(kSun[2])};
  for (auto _ : state) {
    benchmark::DoNotOptimize(&bounce);
    RadarObservables<J> out = light_time_geometry(kFrequency, bounce, transmitter, receiver, sun);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LightTimeGeometryJet1_6);

void BM_LegRangeAndRateJet1_6(benchmark::State& state) {
  const JetState<J> bounce = seeded_bounce();
  const JetState<J> transmitter = constant_state<J>(kTransmitter);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&bounce);
    RangeAndRate<J> out = leg_range_and_rate(bounce, transmitter);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LegRangeAndRateJet1_6);

void BM_LightTimeGeometryDirectional(benchmark::State& state) {
  JetState<DirectionalJet> bounce = constant_state<DirectionalJet>(kBounce);
  for (int i = 0; i < 6; ++i) bounce[i].c[DirectionalJet::grad_offset] = 1e-3 * (i + 1);
  const JetState<DirectionalJet> transmitter = constant_state<DirectionalJet>(kTransmitter);
  const JetState<DirectionalJet> receiver = constant_state<DirectionalJet>(kReceiver);
  const JetPosition<DirectionalJet> sun{DirectionalJet(kSun[0]), DirectionalJet(kSun[1]), DirectionalJet(kSun[2])};
  for (auto _ : state) {
    benchmark::DoNotOptimize(&bounce);
    RadarObservables<DirectionalJet> out = light_time_geometry(kFrequency, bounce, transmitter, receiver, sun);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LightTimeGeometryDirectional);

void BM_LightTimeGeometryDouble(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(&kBounce);
    RadarObservables<double> out = light_time_geometry(kFrequency, kBounce, kTransmitter, kReceiver, kSun);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LightTimeGeometryDouble);

}  // namespace
