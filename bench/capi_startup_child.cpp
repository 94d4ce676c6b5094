// The child processes of capi_startup_bench: a program linked against
// libtarsel alone, as a caller's would be, so that what a fresh process
// spends is the library's and not the benchmark's.
//   capi_startup_child --startup PLANETS: makes the context and built system
//     once, prints the milliseconds its first calls took and exits.
//   capi_startup_child --propagate PLANETS WORKERS: propagates the 1000
//     orbits ten years through tarsel_propagate and exits.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tarsel.h"

namespace {

std::string kernel(const char* name) { return std::string(TARSEL_KERNEL_DIR) + "/" + name; }

[[noreturn]] void fail(const char* what) {
  const char* m = tarsel_last_error();
  std::fprintf(stderr, "%s: %s\n", what, m ? m : "(no message)");
  std::exit(1);
}

// The context of the benchmark and its Basic-tier system.
void context_and_system(const char* planets, TarselContext** context, TarselBuiltSystem** system) {
  *context = tarsel_context_new_minimal(kernel("de405_casacore_1959_2060.bsp").c_str(), kernel("gm_de440.tpc").c_str());
  if (*context == nullptr) fail("tarsel_context_new_minimal");
  if (tarsel_context_with_spk(*context, planets) != 0) fail("tarsel_context_with_spk");
  if (system != nullptr && tarsel_builtsystem_new(*context, 1, 0, system, 0.0) != 0) fail("tarsel_builtsystem_new");
}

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
  constexpr double kMuSun = 0.00029591220828411956;
  const double deg = std::numbers::pi / 180.0, golden = 0.6180339887498949;
  std::vector<TarselOrbit> out(kOrbits);
  ids.resize(kOrbits);
  for (std::size_t k = 0; k < kOrbits; ++k) {
    const double f = static_cast<double>(k);
    const double a = 2.2 + 1.0 * std::fmod(f * golden, 1.0);
    const double e = 0.02 + 0.2 * std::fmod(f * golden * golden, 1.0);
    const double inc = 18.0 * deg * std::fmod(f * 0.7548776662466927, 1.0);
    const double node = 2 * std::numbers::pi * std::fmod(f * 0.5698402909980532, 1.0);
    const double argp = 2 * std::numbers::pi * std::fmod(f * 0.4301597090019468, 1.0);
    const double mean = 2 * std::numbers::pi * std::fmod(f * 0.3819660112501051, 1.0);
    double ecc = mean;
    for (int i = 0; i < 50; ++i) ecc -= (ecc - e * std::sin(ecc) - mean) / (1.0 - e * std::cos(ecc));
    const double n = std::sqrt(kMuSun / (a * a * a));
    const double px = a * (std::cos(ecc) - e), py = a * std::sqrt(1 - e * e) * std::sin(ecc);
    const double rr = a * (1 - e * std::cos(ecc));
    const double vx = -a * a * n / rr * std::sin(ecc), vy = a * a * n / rr * std::sqrt(1 - e * e) * std::cos(ecc);
    const double cO = std::cos(node), sO = std::sin(node), cw = std::cos(argp), sw = std::sin(argp);
    const double ci = std::cos(inc), si = std::sin(inc);
    const double P[3] = {cO * cw - sO * sw * ci, sO * cw + cO * sw * ci, sw * si};
    const double Q[3] = {-cO * sw - sO * cw * ci, -sO * sw + cO * cw * ci, cw * si};
    const double ce = 0.9174820620691818, se = 0.39777715593191365;  // ecliptic to equatorial
    const double r[3] = {px * P[0] + py * Q[0], px * P[1] + py * Q[1], px * P[2] + py * Q[2]};
    const double v[3] = {vx * P[0] + vy * Q[0], vx * P[1] + vy * Q[1], vx * P[2] + vy * Q[2]};
    TarselOrbit& o = out[k];
    std::memset(&o, 0, sizeof o);
    o.state.epoch_mjd_tdb = kStart;
    const double elements[6] = {r[0], ce * r[1] - se * r[2], se * r[1] + ce * r[2],
                                v[0], ce * v[1] - se * v[2], se * v[1] + ce * v[2]};
    std::memcpy(o.state.elements, elements, sizeof elements);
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
    fail("tarsel_propagate");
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
