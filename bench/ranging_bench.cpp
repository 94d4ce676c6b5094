// Systematic ranging of a main-belt arc of 10 observations over one day
// with the default scan (200 coarse ranges, 50 fine ranges x 50 range rates,
// up to five Gauss-Newton iterations of 10 two-body solutions per node).
// Target: below 250 ms per arc.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "morvek/systematic_ranging.hpp"
#include "trelline/coordinates/kepler.hpp"

namespace {

constexpr double kMu = 0.01720209895 * 0.01720209895;  // au^3/day^2

struct Arc {
  std::vector<double> ra, dec, t;
  std::vector<std::array<double, 3>> pos, vel;
};

// A body at about 2.7 au near opposition, seen from a circular 1 au orbit;
// geometric directions.
Arc main_belt_arc() {
  trelline::CartesianCoordinates body;
  body.t = trelline::Epoch::from_mjd_tdb(60000.0);
  body.x = 2.65;
  body.y = 0.3;
  body.z = -0.25;
  body.vx = -0.0017;
  body.vy = 0.0099;
  body.vz = 0.0021;
  Arc a;
  const double n = std::sqrt(kMu);
  for (int i = 0; i < 10; ++i) {
    const double dt = i / 9.0;
    const auto moved = trelline::propagate_two_body(body, dt, kMu);
    const std::array<double, 3> o{std::cos(n * dt), std::sin(n * dt), 0.0};
    const std::array<double, 3> ov{-n * std::sin(n * dt), n * std::cos(n * dt), 0.0};
    const double lx = moved->x - o[0], ly = moved->y - o[1], lz = moved->z - o[2];
    a.t.push_back(60000.0 + dt);
    a.ra.push_back(std::atan2(ly, lx) + (ly < 0.0 ? 2.0 * std::numbers::pi : 0.0));
    a.dec.push_back(std::atan2(lz, std::hypot(lx, ly)));
    a.pos.push_back(o);
    a.vel.push_back(ov);
  }
  return a;
}

void BM_SystematicRangingTenObservations(benchmark::State& state) {
  const Arc a = main_belt_arc();
  const morvek::SystematicRangingConfig config;
  std::size_t candidates = 0;
  for (auto _ : state) {
    auto r = morvek::systematic_ranging(a.ra, a.dec, a.t, kMu, a.pos, a.vel, config);
    candidates = r.ok() ? r->candidates.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_SystematicRangingTenObservations)->Unit(benchmark::kMillisecond);

}  // namespace
