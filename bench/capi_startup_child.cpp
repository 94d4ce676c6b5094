// The child processes of capi_startup_bench: a program linked against
// libtarsel alone, as a caller's would be, so that what a fresh process
// spends is the library's and not the benchmark's.
//   capi_startup_child --startup PLANETS: makes the context and built system
//     once, prints the milliseconds its first calls took and exits.
//   capi_startup_child --propagate PLANETS WORKERS: propagates the 1000
//     orbits ten years through tarsel_propagate and exits.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/capi_startup_calls.hpp"
#include "bench/conic_state.hpp"
#include "tarsel.h"

namespace {

using tarsel::bench::context_and_system;

int child_startup(const char* planets) {
  const auto t0 = std::chrono::steady_clock::now();
  TarselContext* context = nullptr;
  TarselBuiltSystem* system = nullptr;
  context_and_system(planets, &context, &system);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  tarsel_builtsystem_free(system);
  tarsel_context_free(context);
  std::printf("%.6f\n", ms);
  return 0;
}

constexpr double kStart = 51500.0;  // MJD TDB
constexpr double kYears = 3650.0;   // days
constexpr std::size_t kOrbits = 1000;

// batch_bench's element grid as heliocentric ICRF Cartesian states (au,
// au/day) at kStart.
std::vector<TarselOrbit> belt_grid(std::vector<std::string>& ids) {
  std::vector<TarselOrbit> out(kOrbits);
  ids.resize(kOrbits);
  for (std::size_t k = 0; k < kOrbits; ++k) {
    TarselOrbit& o = out[k];
    std::memset(&o, 0, sizeof o);
    o.state.epoch_mjd_tdb = kStart;
    const std::array<double, 6> elements =
        tarsel::bench::conic_heliocentric_state(tarsel::bench::belt_elements(k));
    std::memcpy(o.state.elements, elements.data(), sizeof o.state.elements);
    o.state.representation = 0;  // Cartesian
    o.state.frame = 0;           // ICRF
    o.state.origin = 10;         // the Sun
    ids[k] = "mb" + std::to_string(k);
    o.orbit_id = ids[k].c_str();
    o.object_id = ids[k].c_str();
    o.phot_system = -1;
  }
  return out;
}

int child_propagate(const char* planets, std::size_t workers) {
  TarselContext* context = nullptr;
  context_and_system(planets, &context, nullptr);
  std::vector<std::string> ids;
  const std::vector<TarselOrbit> orbits = belt_grid(ids);
  const double target = kStart + kYears;
  TarselPropagationConfig config;
  std::memset(&config, 0, sizeof config);
  config.force_model = 1;
  config.num_threads = workers;
  TarselPropagationResult result{};
  if (tarsel_propagate(context, orbits.data(), orbits.size(), &target, 1, &config, &result) != 0) {
    tarsel::bench::startup_fail("tarsel_propagate");
  }
  tarsel_propagation_result_free(&result);
  tarsel_context_free(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--startup") == 0) return child_startup(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--propagate") == 0) {
    return child_propagate(argv[2], static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  std::fprintf(stderr, "usage: capi_startup_child --startup PLANETS | --propagate PLANETS WORKERS\n");
  return 2;
}
