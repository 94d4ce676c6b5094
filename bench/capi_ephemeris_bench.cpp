// The C ephemeris exports against the engine call they wrap (target: under
// 5% more): one Ceres-like orbit seen from the geocentre at 10,000 epochs
// in 30 days, Basic tier on DE405 with the inner planets at their
// barycentres. The export builds its force model per call; the prebuilt
// form does not, and both convert the rows to C records.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/apophis_start.hpp"
#include "tarsel.h"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_generation.hpp"

namespace {

using namespace trelline;
using tarsel::bench::fail;

// Three benchmarks generate the same 10,000 rows: the engine on a shared system, the export from a
// context, and the export from a system built ahead of the loop. All start from kState, and
// engine() fills its observers from the records of c_observers(), so the cases see identical
// epochs and positions. Orbit, observers and configuration are prepared before each loop. The C
// records repeat in numeric codes what engine() sets through typed values, and the two
// descriptions must stay in step for the timings to be comparable. A failed call ends the process.
constexpr double kT0 = 51544.0;
constexpr std::size_t kRows = 10000;
// Position in au, then velocity in au per day, relative to the Sun in the ecliptic J2000 frame, as
// both engine() and c_orbit() label it.
const double kState[6] = {-2.377530298472460,     8.007772252240262e-01,  4.628376138999674e-01,
                          -3.605422185454561e-03, -1.057883338099071e-02, 3.379790360574805e-04};

std::string kernel(const char* name) {
  return std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/" + name;
}

// The zero inner-planet segments the Basic tier needs, written once.
const std::string& planets_kernel() {
  // Declared before the path so that the directory exists when the file is written into it. Both
  // are static, so the directory outlives the call and the kernel can still be opened by
  // c_context().
  static const tarsel::testing::ScratchDir dir("capi_ephemeris_bench");
  static const std::string path = dir.write("planets.bsp", tarsel::testing::inner_planets_at_barycentres_spk());
  return path;
}

std::vector<TarselObserverState> c_observers() {
  const auto& spk = *tarsel::bench::de405_basic()->spk;
  std::vector<TarselObserverState> out(kRows);
  for (std::size_t k = 0; k < kRows; ++k) {
    TarselObserverState& o = out[k];
    std::memset(&o, 0, sizeof o);
    // Four bytes take in the terminating null after the three digits.
    std::memcpy(o.obs_code, "500", 4);
    // Epochs run from one day after the orbit's epoch in steps of 30 / 10000 = 0.003 day, about
    // 4.3 minutes: row 0 is at 51545 and row 9999 at 51574.997.
    o.epoch_mjd_tdb = kT0 + 1.0 + 30.0 * static_cast<double>(k) / kRows;
    const BodyState e = body_state(spk, 399, 0, 0, o.epoch_mjd_tdb);
    for (int i = 0; i < 6; ++i) o.state[i] = e[i];
    o.observing_night = -1;
  }
  return out;
}

TarselOrbit c_orbit() {
  TarselOrbit o;
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = kT0;
  std::memcpy(o.state.elements, kState, sizeof kState);
  // Frame 1 and origin 10 are the C counterparts of EclipticJ2000 and the Sun in engine().
  o.state.frame = 1;
  o.state.origin = 10;
  o.phot_system = -1;
  return o;
}

TarselEphemerisConfig c_config() {
  TarselEphemerisConfig c;
  std::memset(&c, 0, sizeof c);
  // Selects the Basic tier, as engine() does by name; another value here would compare different
  // force models.
  c.propagation.force_model = 1;
  c.compute_diagnostics = 1;
  return c;
}

TarselContext* c_context() {
  static TarselContext* ctx = [] {
    // The planets kernel is added only if the context was created, since the test stops at a null
    // pointer. Either failure is reported with the library's last error.
    TarselContext* c = tarsel_context_new_minimal(kernel("de405_casacore_1959_2060.bsp").c_str(),
                                                  kernel("gm_de440.tpc").c_str());
    if (c == nullptr || tarsel_context_with_spk(c, planets_kernel().c_str()) != 0) fail(tarsel_last_error());
    return c;
  }();
  return ctx;
}

void engine(benchmark::State& state) {
  Coordinates c;
  c.t = Epoch::from_mjd_tdb(kT0);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  for (int i = 0; i < 6; ++i) c.elements[i] = kState[i];
  auto orbits = Orbits::create({"orbit_0"}, {c});
  std::vector<Observer> observers;
  for (const TarselObserverState& r : c_observers()) {
    Observer o;
    o.code = {'5', '0', '0'};
    o.coordinates.t = Epoch::from_mjd_tdb(r.epoch_mjd_tdb);
    o.coordinates.origin = Origin::ssb();
    o.coordinates.x = r.state[0], o.coordinates.y = r.state[1], o.coordinates.z = r.state[2];
    o.coordinates.vx = r.state[3], o.coordinates.vy = r.state[4], o.coordinates.vz = r.state[5];
    observers.push_back(o);
  }
  EphemerisConfig config;
  config.force_model = ForceModelTier::Basic;
  for (auto _ : state) {
    auto r = generate_optical(*orbits, observers, tarsel::bench::de405_basic(), config);
    if (!r.ok()) fail(r.error().to_string());
    // The conversion to degrees consumes the result and is timed with the generation. Passing the
    // row count on keeps the work from being optimised away.
    benchmark::DoNotOptimize(EphemerisResult::to_degrees(std::move(r).value()).rows.size());
  }
}
BENCHMARK(engine)->Unit(benchmark::kMillisecond);

void c_export(benchmark::State& state) {
  const TarselOrbit orbit = c_orbit();
  const std::vector<TarselObserverState> observers = c_observers();
  const TarselEphemerisConfig config = c_config();
  for (auto _ : state) {
    TarselEphemerisResult r{};
    // The result is zeroed before the call and released within the same pass, so the time covers
    // both making and freeing the rows.
    if (tarsel_generate_ephemeris(c_context(), &orbit, 1, observers.data(), observers.size(), &config, &r) != 0) {
      fail(tarsel_last_error());
    }
    benchmark::DoNotOptimize(r.n_entries);
    tarsel_ephemeris_result_free(&r);
  }
}
BENCHMARK(c_export)->Unit(benchmark::kMillisecond);

void c_prebuilt(benchmark::State& state) {
  const TarselOrbit orbit = c_orbit();
  const std::vector<TarselObserverState> observers = c_observers();
  const TarselEphemerisConfig config = c_config();
  TarselBuiltSystem* system = nullptr;
  // Built once before the loop, so the timed calls reuse one force model; it has to stay alive
  // until the last of them and is freed after the loop.
  if (tarsel_builtsystem_new(c_context(), 1, 0, &system, 1000.0) != 0) fail(tarsel_last_error());
  for (auto _ : state) {
    TarselEphemerisResult r{};
    if (tarsel_builtsystem_generate_ephemeris(system, c_context(), &orbit, 1, observers.data(), observers.size(),
                                              &config, &r) != 0) {
      fail(tarsel_last_error());
    }
    benchmark::DoNotOptimize(r.n_entries);
    tarsel_ephemeris_result_free(&r);
  }
  tarsel_builtsystem_free(system);
}
BENCHMARK(c_prebuilt)->Unit(benchmark::kMillisecond);

}  // namespace
