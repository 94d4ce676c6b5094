// The Herget range-grid scan on one 10-observation main-belt arc over 40
// days with the default settings: 50 x 50 cost evaluations (a Lambert solve
// and eight two-body propagations each) and up to ten Gauss-Newton
// refinements. The target is under 50 ms per scan on one core.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "morvek/iod/herget.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/kepler.hpp"

namespace {

constexpr double kMu = 0.00029591220828411956;  // au^3/day^2
constexpr double kDeg = 3.141592653589793 / 180.0;

struct Arc {
  std::vector<double> ra, dec, t;
  std::vector<morvek::Vec3> observers;
};

// A main-belt object near opposition seen from a circular 1 au orbit;
// geometric directions.
Arc make_arc() {
  trelline::KeplerianCoordinates k;
  k.t = trelline::Epoch::from_mjd_tdb(60000.0);
  k.a = 2.7;
  k.e = 0.12;
  k.i = 11.0 * kDeg;
  k.node = 80.0 * kDeg;
  k.arg_periapsis = 30.0 * kDeg;
  k.mean_anomaly = 10.0 * kDeg;
  const trelline::CartesianCoordinates start = trelline::keplerian_to_cartesian(k, kMu).value();
  const double times[] = {0.0, 1.02, 4.1, 9.3, 15.05, 20.4, 26.8, 31.0, 35.6, 40.0};
  Arc arc;
  for (const double dt : times) {
    const auto p = trelline::propagate_two_body(start, dt, kMu).value();
    const double lon = 118.0 * kDeg + std::sqrt(kMu) * dt;
    const morvek::Vec3 o{std::cos(lon), std::sin(lon), 0.0};
    const double d[3] = {p.x - o[0], p.y - o[1], p.z - o[2]};
    arc.ra.push_back(std::atan2(d[1], d[0]));
    arc.dec.push_back(std::atan2(d[2], std::hypot(d[0], d[1])));
    arc.t.push_back(60000.0 + dt);
    arc.observers.push_back(o);
  }
  return arc;
}

void BM_HergetScan10(benchmark::State& state) {
  const Arc arc = make_arc();
  const morvek::HergetConfig config;
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = morvek::herget_iod(arc.ra, arc.dec, arc.t, arc.observers, kMu, config);
    found = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["solutions"] = static_cast<double>(found);
}
BENCHMARK(BM_HergetScan10)->Unit(benchmark::kMillisecond);

}  // namespace
