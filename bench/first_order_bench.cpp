// The first-order pipeline through the per-orbit entry: 99942 Apophis,
// orbit solution 199 (tests/data/orbits/sbdb_apophis.json: heliocentric
// ecliptic cometary elements at MJD TDB 54733, A2 with g(r) = 1/r^2), ten
// years forward from 2008 to one target, Basic tier (planets, the Moon, the
// Sun's J2, no asteroid perturbers) on DE405 1959-2060, GR15 at its default
// tolerance, every detector and origin switching on. Timed: everything the
// batch driver's per-orbit task pays (conversion, checks, joint, run
// set-up, integration with the jets, rows, record).
//   Plain: no covariance, so the plain pipeline: the cost of the same run
//        without partials, for reference.
//   N6:  the 6x6 state covariance only; A2 acts as a fixed force.
//   N9:  A2 solved (the Marsden block, A1 and A3 at zero variance).
//   N17: also DT, AMRAT and two thrust segments (zero thrust and
//        corrections, so the trajectory is the same; only the jets widen).
// Counter: rows.
//
// The same run with the higher-order methods (HigherOrder/...): SecondOrder
// and ThirdOrder over the six state variables (A2 a fixed force), and over
// nine (A2 solved); compare each with FirstOrder N6. Their bounds follow the
// jets' multiply counts: second order about 8x, third order over six
// variables about 45x.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/apophis_start.hpp"

namespace {

using namespace trelline;
using tarsel::bench::apophis;
using tarsel::bench::de405_basic;
using tarsel::bench::fail;

constexpr double kEpoch = tarsel::bench::kApophisEpoch;
constexpr double kSpan = 3652.5;    // days

void configure(PropagationContext& ctx, int width) {
  NonGravParams ng;
  ng.a2 = -5.592840054057059e-14;
  ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
  if (width >= 9) ng.covariance = Matrix3{{{0, 0, 0}, {0, 4.846398125111792e-28, 0}, {0, 0, 0}}};
  if (width == 17) {
    ng.dt = 0.0;
    ng.dt_variance = 1.0;
    SRPForceParams srp;
    srp.amrat_variance = 1e-6;
    ctx.srp = srp;
    ThrustParams thrust;
    for (int k = 0; k < 2; ++k) {
      ThrustArc arc;
      arc.start_mjd_tdb = kEpoch + 500.0 + 1000.0 * k;
      arc.end_mjd_tdb = arc.start_mjd_tdb + 50.0;
      arc.mass_kg = 1000.0;
      arc.sharpness = 10.0;
      thrust.arcs.push_back(arc);
      thrust.dv_corrections.push_back(Vector3{});
      thrust.correction_covariances.push_back(Matrix3{{{1e-14, 0, 0}, {0, 1e-14, 0}, {0, 0, 1e-14}}});
    }
    ctx.set_thrust(thrust);
  }
  ctx.nongrav = ng;
}

void BM_ApophisFirstOrder(benchmark::State& state, int width) {
  Coordinates c = apophis();
  if (width == 0) c.covariance.reset();
  const std::vector<double> targets{kEpoch + kSpan};
  PropagationConfig config;
  config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  const GmTable& gm = *de405_basic()->gm;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(de405_basic());
    configure(ctx, width);
    auto r = propagate_orbit("99942", std::nullopt, c, targets, ctx, gm, config);
    if (!r.ok()) fail(r.error().message());
    const WideJacobian* j = r->sensitivity.stms_wide.empty() ? nullptr : r->sensitivity.stms_wide.get(0);
    if ((width <= 6) != (j == nullptr) || (j != nullptr && j->width != static_cast<unsigned>(width))) {
      fail("the run did not carry the intended width");
    }
    rows = r->results.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, Plain, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, N6, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, N9, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, N17, 17)->Unit(benchmark::kMillisecond);

void BM_ApophisHigherOrder(benchmark::State& state, bool third, int width) {
  const Coordinates c = apophis();
  const std::vector<double> targets{kEpoch + kSpan};
  PropagationConfig config;
  config.uncertainty_method = third ? UncertaintyMethod{UncertaintyMethod::ThirdOrder{}}
                                    : UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
  const GmTable& gm = *de405_basic()->gm;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(de405_basic());
    configure(ctx, width);
    auto r = propagate_orbit("99942", std::nullopt, c, targets, ctx, gm, config);
    if (!r.ok()) fail(r.error().message());
    const bool wide = r->sensitivity.stms_wide.any_present();
    if (wide != (width == 9)) fail("the run did not carry the intended width");
    rows = r->results.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, SecondOrderN6, false, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, SecondOrderN9, false, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, ThirdOrderN6, true, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, ThirdOrderN9, true, 9)->Unit(benchmark::kMillisecond);

}  // namespace
