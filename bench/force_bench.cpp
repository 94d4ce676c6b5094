// One evaluation of the equations of motion, Basic tier (Sun with J2, the
// planets, the Moon, relativity), on the DE405 test kernel and the DE440 GMs,
// for an object in the main belt:
//   - the same epoch again (body states from the cached table);
//   - a new epoch each call inside the segment window (the cached Chebyshev
//     records are evaluated, no SPK lookup);
// in plain doubles and in first-order jets with 6 partials.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "trelline/integrators/system/propagation_context.hpp"
#include "testsupport/source_root.hpp"

namespace {

using namespace trelline;

std::shared_ptr<const DynamicalSystem> basic_system() {
  static const std::shared_ptr<const DynamicalSystem> sys = [] {
    const std::string dir = std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/";
    EphemerisData store = EphemerisData::empty();
    auto spk = store.load_spk(dir + "de405s_littleendian.bsp");
    auto gm = TextPck::load(dir + "gm_de440.tpc");
    if (!spk.ok() || !gm.ok()) {
      std::fprintf(stderr, "cannot load the test kernels\n");
      std::exit(1);
    }
    store.gm->values = std::move(gm).value();
    auto built = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ICRF);
    if (!built.ok()) {
      std::fprintf(stderr, "%s\n", built.error().message().c_str());
      std::exit(1);
    }
    return built.value().system_share();
  }();
  return sys;
}

constexpr double kStart = 52048.5;  // inside one record of every planetary segment
constexpr double kStep = 1e-4;      // days

template <class T>
void run(benchmark::State& state, bool new_epoch) {
  auto ctx = PropagationContext::from_system(basic_system());
  Vec3<T> r{T(2.1), T(-1.4), T(0.3)}, v{T(0.005), T(0.009), T(0.001)};
  if constexpr (quennic::is_jet_v<T>) {
    for (int k = 0; k < 3; ++k) {
      r[k] = T::variable(quennic::value(r[k]), k);
      v[k] = T::variable(quennic::value(v[k]), 3 + k);
    }
  }
  double t = kStart;
  (void)ctx.acceleration<T>(r, v, t);
  for (auto _ : state) {
    if (new_epoch) {
      t += kStep;
      if (t > kStart + 1.0) t = kStart;
    }
    auto a = ctx.acceleration<T>(r, v, t);
    benchmark::DoNotOptimize(a);
  }
}

void BM_AccelerationDoubleSameEpoch(benchmark::State& s) { run<double>(s, false); }
void BM_AccelerationDoubleNewEpoch(benchmark::State& s) { run<double>(s, true); }
void BM_AccelerationJet6SameEpoch(benchmark::State& s) { run<quennic::Jet1<6>>(s, false); }
void BM_AccelerationJet6NewEpoch(benchmark::State& s) { run<quennic::Jet1<6>>(s, true); }
BENCHMARK(BM_AccelerationDoubleSameEpoch);
BENCHMARK(BM_AccelerationDoubleNewEpoch);
BENCHMARK(BM_AccelerationJet6SameEpoch);
BENCHMARK(BM_AccelerationJet6NewEpoch);

}  // namespace
