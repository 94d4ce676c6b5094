// Set-up of a propagation: opening the DE405 kernel of the test data
// (tests/data/kernels/de405_casacore_1959_2060.bsp, 1959-2060) with the GM
// kernel into a context, and building the Basic-tier system from it.
//   Context: the kernels opened, validated and made queryable.
//   ContextAndSystem: the same, plus the small kernel that holds Mercury and
//     Venus at their barycentres (DE405 has only the barycentres; written
//     once, outside the timing), then the built system.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/source_root.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace {

using namespace trelline;

std::string kernel(const char* name) {
  return std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/" + name;
}

void BM_ContextFromDe405(benchmark::State& state, bool system) {
  const std::string spk = kernel("de405_casacore_1959_2060.bsp"), gm = kernel("gm_de440.tpc");
  static const tarsel::testing::ScratchDir dir("context_bench");
  static const auto planets = dir.write("planets.bsp", tarsel::testing::inner_planets_at_barycentres_spk());
  for (auto _ : state) {
    auto context = Context::minimal(spk, gm);
    if (!context.ok()) {
      std::fprintf(stderr, "%s\n", context.error().message().c_str());
      std::exit(1);
    }
    if (system) {
      auto loaded = context.value().load_spk(planets);
      if (!loaded.ok()) {
        std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
        std::exit(1);
      }
      auto b = BuiltSystem::from_context(context.value(), ForceModelTier::Basic, Frame::ICRF);
      if (!b.ok()) {
        std::fprintf(stderr, "%s\n", b.error().message().c_str());
        std::exit(1);
      }
      benchmark::DoNotOptimize(b);
    }
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK_CAPTURE(BM_ContextFromDe405, Context, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContextFromDe405, ContextAndSystem, true)->Unit(benchmark::kMillisecond);

}  // namespace
