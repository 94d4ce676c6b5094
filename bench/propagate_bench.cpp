// One near-Earth asteroid through the per-orbit entry: ten years from MJD
// TDB 50500 (a = 0.92 au, e = 0.19, i = 6 deg, the start of
// integrator_bench), no covariance, so the plain pipeline, with every
// detector and origin switching on, Basic tier on the fixture's DE405
// excerpt, GR15 at epsilon 1e-9. What is timed is everything the batch
// driver's per-orbit task pays: conversion, checks, both run set-ups,
// integration, rows and record assembly.
//   End: one target ten years out.
//   Monthly: a target every 30 days over the same span (122 rows).
// Counters: accepted steps and force evaluations of the same run taken
// straight through the driver (the pipeline does not report them), and rows.
//
// SetUp17 times the entry's work before any integration for a Keplerian
// orbit solving for 17 columns (Marsden, DT, AMRAT, two thrust segments,
// with a carrier term): conversion with its Jacobian, the covariance checks,
// the joint in integration coordinates, the overlap check, the dispatch, and
// the first-order pipeline's run set-up with its one row at the start epoch
// (nothing integrated), then the record.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/nea_start.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/propagation/orbit.hpp"

namespace {

using namespace trelline;

constexpr double kStart = 50500.0;  // MJD TDB
constexpr double kSpan = 3652.5;    // days

using tarsel::bench::basic;

Coordinates nea_start() { return tarsel::bench::nea_coordinates(kStart); }

PropagationConfig bench_config() {
  PropagationConfig config;
  config.integration.epsilon = 1e-9;
  return config;
}

// The steps and evaluations of the pipeline's forward run: the same set-up
// and driver calls, taken directly.
void count_run(const Coordinates& c, const std::vector<double>& targets, std::uint64_t& steps,
               std::uint64_t& evaluations) {
  auto ctx = PropagationContext::from_system(basic());
  const IntegratorConfig config = bench_config().integration.with_replacements();
  const std::array<double, 3> r{c.elements[0], c.elements[1], c.elements[2]};
  const std::array<double, 3> v{c.elements[3], c.elements[4], c.elements[5]};
  IntegrationRun<double> run = config.for_orbit<double>(r, v);
  run.setup(ctx, RunSetupConfig{});
  auto start = evaluate_force_model<double>(c.t, {r[0], r[1], r[2]}, {v[0], v[1], v[2]}, ctx);
  if (!start.ok()) std::exit(1);
  IntegrationState<double> s = start.value();
  steps = 0;
  evaluations = 1;
  for (double t : targets) {
    auto out = integrate_adaptive(run, s, ctx, DriverOptions{}, t);
    if (!out.ok()) std::exit(1);
    s = out->state;
    steps += out->steps;
    evaluations = out->evaluations + 1;  // with the start state's
  }
}

void BM_PropagateOrbit(benchmark::State& state, bool monthly) {
  const Coordinates c = nea_start();
  std::vector<double> targets;
  if (monthly) {
    for (double t = kStart + 30.0; t < kStart + kSpan; t += 30.0) targets.push_back(t);
  }
  targets.push_back(kStart + kSpan);
  const PropagationConfig config = bench_config();
  const GmTable& gm = *basic()->gm;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(basic());
    auto r = propagate_orbit("nea", std::nullopt, c, targets, ctx, gm, config);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::exit(1);
    }
    rows = r->results.size();
    benchmark::DoNotOptimize(r);
  }
  std::uint64_t steps = 0, evaluations = 0;
  count_run(c, targets, steps, evaluations);
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["evaluations"] = static_cast<double>(evaluations);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_PropagateOrbit, End, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PropagateOrbit, Monthly, true)->Unit(benchmark::kMillisecond);

void BM_SetUp17(benchmark::State& state) {
  Coordinates c;
  c.representation = Representation::Keplerian;
  c.t = Epoch::from_mjd_tdb(kStart);
  c.origin = Origin::sun();
  c.frame = Frame::ICRF;
  c.elements = {0.92, 0.19, 0.1, 1.2, 0.6, 1.0};
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = 1e-10;
  c.covariance = cov;
  auto ctx = PropagationContext::from_system(basic());
  NonGravParams ng;
  ng.covariance = Matrix3{{{1e-20, 0, 0}, {0, 1e-20, 0}, {0, 0, 1e-20}}};
  ng.dt = 0.0;
  ng.dt_variance = 1e-2;
  ctx.nongrav = ng;
  SRPForceParams srp;
  srp.area_to_mass = 0.01;
  srp.amrat_variance = 1e-6;
  ctx.srp = srp;
  ThrustParams thrust;
  for (int k = 0; k < 2; ++k) {
    ThrustArc arc;
    arc.start_mjd_tdb = kStart + 100.0 + 200.0 * k;
    arc.end_mjd_tdb = arc.start_mjd_tdb + 50.0;
    arc.thrust_n = 0.0;
    arc.mass_kg = 1000.0;
    arc.sharpness = 10.0;
    thrust.arcs.push_back(arc);
    thrust.dv_corrections.push_back(Vector3{});
    thrust.correction_covariances.push_back(Matrix3{{{1e-14, 0, 0}, {0, 1e-14, 0}, {0, 0, 1e-14}}});
  }
  ctx.set_thrust(thrust);
  WideCrossCovariance carrier;
  carrier.set_state_param(ParamColumn::amrat(), Vector6{1e-9, 0, 0, 0, 0, 0});
  ctx.wide_cross = carrier;
  const PropagationConfig config = bench_config();
  const GmTable& gm = *basic()->gm;
  const std::vector<double> targets{kStart};
  for (auto _ : state) {
    auto r = propagate_orbit("wide", std::nullopt, c, targets, ctx, gm, config);
    if (!r.ok() || r->sensitivity.stms_wide.get(0) == nullptr || r->sensitivity.stms_wide.get(0)->width != 17) {
      std::fprintf(stderr, "unexpected: %s\n", r.ok() ? "not a 17-wide row" : r.error().message().c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SetUp17)->Unit(benchmark::kMicrosecond);

}  // namespace
