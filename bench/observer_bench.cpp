// Observer placement and the spherical observables with partials: what every
// optical observation of a fit pays before its light-time iteration.
//   observer_state "568": registry, Earth orientation, two SPK legs (target 1.5 us)
//   observer_state "500": registry and two SPK legs (target 0.5 us)
//   cartesian_to_spherical_jet: six observables with six partials (target 60 ns)
// Caches are warm: the same epoch neighbourhood is asked repeatedly, as a fit
// does for one night's observations.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "testsupport/source_root.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/observers/spherical.hpp"

namespace {

using namespace trelline;

const EphemerisData& store() {
  static const EphemerisData s = [] {
    const std::string root = std::string(tarsel::testing::configured_source_root()) + "/tests/data/";
    EphemerisData d = EphemerisData::empty();
    if (!d.load_spk(root + "kernels/de405_casacore_1959_2060.bsp").ok()) std::abort();
    if (!d.load_bpc(root + "kernels/earth_itrf93_c04_1962_2022.bpc").ok()) std::abort();
    auto codes = ObservatoryRegistry::load(root + "obscodes/obscodes_extended.json");
    if (!codes.ok()) std::abort();
    d.observatories = std::make_shared<const ObservatoryRegistry>(std::move(codes).value());
    return d;
  }();
  return s;
}

void observer_state(benchmark::State& state, const char* code) {
  const EphemerisData& data = store();
  double t = 58000.3;
  for (auto _ : state) {
    auto r = ObservatoryRegistry::observer_state(code, Epoch::from_mjd_tdb(t), data);
    benchmark::DoNotOptimize(r);
    // Minutes apart, as the observations of one night.
    t += 1e-3;
    if (t > 58000.5) t = 58000.3;
  }
}
BENCHMARK_CAPTURE(observer_state, maunakea_568, "568");
BENCHMARK_CAPTURE(observer_state, geocentre_500, "500");

void spherical_jet(benchmark::State& state) {
  using J = ObservableJet;
  CartesianCoordinatesT<J> c;
  const double s[6] = {0.8, -1.3, 0.4, 0.004, 0.011, -0.002};
  J* f[6] = {&c.x, &c.y, &c.z, &c.vx, &c.vy, &c.vz};
  for (int i = 0; i < 6; ++i) *f[i] = J::variable(s[i], i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    auto r = cartesian_to_spherical_jet(c);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(spherical_jet);

}  // namespace

namespace {
void spherical_double(benchmark::State& state) {
  using namespace trelline;
  CartesianCoordinates c;
  c.x = 0.8, c.y = -1.3, c.z = 0.4, c.vx = 0.004, c.vy = 0.011, c.vz = -0.002;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    auto r = cartesian_to_spherical(c);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(spherical_double);
}  // namespace
