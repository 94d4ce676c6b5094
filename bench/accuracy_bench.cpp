// Accuracy of the default integrator settings: every orbit of two sets is
// carried ten years from MJD TDB 51500 with the default GR15 settings
// (tolerance, derived first step) and again with epsilon = 1e-12 from a
// one-day first step, both through the run set-up and the driver the
// per-orbit entry uses (Basic tier on the fixture's DE405, every detector
// and origin switching on). The error of an orbit is the distance in metres
// between the two end positions.
//
// The sets:
//   MainBelt: (1) Ceres, tests/data/orbits/sbdb_ceres.json, and 239 orbits
//     spread over a = 2.1-3.3 au, e = 0-0.3, i = 0-30 deg with every angle
//     drawn from additive recurrences of irrational steps (reproducible, no
//     random generator).
//   NearEarth: 99942 Apophis (tests/data/orbits/sbdb_apophis.json), 3200
//     Phaethon (tests/data/orbits/sbdb_phaethon.json) and the published
//     elements of 433 Eros, 101955 Bennu and 2008 TC3 (objects whose real
//     astrometry the shared test data holds; rounded to the digits given
//     below), each with eleven companions: a scaled by up to +-3 %, e moved by up to
//     +-0.02, the angles spread over the circle.
// Counters: error median / 95th percentile / maximum (m), evaluations per
// step of the default runs (all evaluations over all accepted steps) and
// their steps and evaluations per orbit. Not a timing: one iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "bench/nea_start.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/propagation/orbit.hpp"

namespace {

using namespace trelline;

constexpr double kStart = 51500.0;  // MJD TDB
constexpr double kSpan = 3652.5;    // days
constexpr double kMetresPerAu = 149597870700.0;
constexpr double kDeg = std::numbers::pi / 180.0;

// Heliocentric ecliptic elements (au, radians).
struct Elements {
  double a, e, inc, node, argp, mean;
};

double frac(double x) { return x - std::floor(x); }

std::vector<Elements> main_belt() {
  std::vector<Elements> out;
  // Ceres: a, e, i, node, argument of perihelion, mean anomaly of the file.
  out.push_back({2.767046248500289, 0.07553461024389638, 10.5935097971363 * kDeg, 80.30991865594387 * kDeg,
                 73.11534200131032 * kDeg, 352.2304611765882 * kDeg});
  for (int k = 1; k < 240; ++k) {
    const double f = k;
    out.push_back({2.1 + 1.2 * frac(f * 0.7548776662466927), 0.3 * frac(f * 0.5698402909980532),
                   30.0 * kDeg * frac(f * 0.6180339887498949), 2 * std::numbers::pi * frac(f * 0.4142135623730950),
                   2 * std::numbers::pi * frac(f * 0.7320508075688772),
                   2 * std::numbers::pi * frac(f * 0.2360679774997897)});
  }
  return out;
}

std::vector<Elements> near_earth() {
  const Elements seeds[] = {
      // Apophis, solution 199: a from q/(1-e).
      {0.7460724295867941 / (1 - 0.1911953048308701), 0.1911953048308701, 3.331369520013644 * kDeg,
       204.4460289189818 * kDeg, 126.401879524849 * kDeg, 0.0},
      // Phaethon, from its file.
      {1.271196435728355, 0.8901034960589854, 22.22233889122249 * kDeg, 265.2991994079155 * kDeg,
       322.1031290719322 * kDeg, 238.7494744035079 * kDeg},
      {1.4580, 0.2227, 10.83 * kDeg, 304.3 * kDeg, 178.8 * kDeg, 0.0},  // Eros
      {1.1264, 0.2037, 6.035 * kDeg, 2.06 * kDeg, 66.22 * kDeg, 0.0},   // Bennu
      {1.308, 0.312, 2.54 * kDeg, 194.1 * kDeg, 234.4 * kDeg, 0.0},     // 2008 TC3
  };
  std::vector<Elements> out;
  int n = 0;
  for (const Elements& s : seeds) {
    out.push_back(s);
    for (int k = 1; k <= 11; ++k, ++n) {
      const double f = n + 1;
      Elements c = s;
      c.a *= 1.0 + 0.06 * (frac(f * 0.7548776662466927) - 0.5);
      c.e = std::clamp(s.e + 0.04 * (frac(f * 0.5698402909980532) - 0.5), 0.0, 0.95);
      c.node = 2 * std::numbers::pi * frac(f * 0.4142135623730950);
      c.argp = 2 * std::numbers::pi * frac(f * 0.7320508075688772);
      c.mean = 2 * std::numbers::pi * frac(f * 0.2360679774997897);
      out.push_back(c);
    }
  }
  return out;
}

struct RunResult {
  std::array<double, 3> position;
  std::uint64_t steps = 0, evaluations = 0;
};

RunResult carry(const std::array<double, 6>& x, const IntegratorConfig& config) {
  auto ctx = PropagationContext::from_system(tarsel::bench::basic());
  const std::array<double, 3> r{x[0], x[1], x[2]};
  const std::array<double, 3> v{x[3], x[4], x[5]};
  IntegrationRun<double> run = config.with_replacements().for_orbit<double>(r, v);
  run.setup(ctx, RunSetupConfig{});
  auto start = evaluate_force_model<double>(Epoch::from_mjd_tdb(kStart), {r[0], r[1], r[2]}, {v[0], v[1], v[2]}, ctx);
  if (!start.ok()) std::exit(1);
  auto out = integrate_adaptive(run, start.value(), ctx, DriverOptions{}, kStart + kSpan);
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    std::exit(1);
  }
  RunResult res;
  res.position = {out->state.position[0], out->state.position[1], out->state.position[2]};
  res.steps = out->steps;
  res.evaluations = out->evaluations;
  return res;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(at));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

void BM_DefaultAccuracy(benchmark::State& state, bool belt) {
  const std::vector<Elements> set = belt ? main_belt() : near_earth();
  IntegratorConfig defaults;
  IntegratorConfig careful;
  careful.epsilon = 1e-12;
  careful.dt_initial = 1.0;
  std::vector<double> errors;
  std::uint64_t steps = 0, evaluations = 0;
  for (auto _ : state) {
    errors.clear();
    steps = evaluations = 0;
    for (const Elements& o : set) {
      const auto x = tarsel::bench::conic_barycentric_state(kStart, o.a, o.e, o.inc, o.node, o.argp, o.mean);
      const RunResult d = carry(x, defaults);
      const RunResult c = carry(x, careful);
      const double dx = d.position[0] - c.position[0], dy = d.position[1] - c.position[1],
                   dz = d.position[2] - c.position[2];
      errors.push_back(std::sqrt(dx * dx + dy * dy + dz * dz) * kMetresPerAu);
      steps += d.steps;
      evaluations += d.evaluations;
    }
  }
  const double n = static_cast<double>(set.size());
  state.counters["orbits"] = n;
  state.counters["err_median_m"] = quantile(errors, 0.5);
  state.counters["err_p95_m"] = quantile(errors, 0.95);
  state.counters["err_max_m"] = quantile(errors, 1.0);
  state.counters["evals_per_step"] = static_cast<double>(evaluations) / static_cast<double>(steps);
  state.counters["steps_per_orbit"] = static_cast<double>(steps) / n;
  state.counters["evals_per_orbit"] = static_cast<double>(evaluations) / n;
  if (std::getenv("ACCURACY_BENCH_LIST")) {
    for (std::size_t k = 0; k < errors.size(); ++k) std::fprintf(stderr, "%zu %.6g\n", k, errors[k]);
  }
}
BENCHMARK_CAPTURE(BM_DefaultAccuracy, MainBelt, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DefaultAccuracy, NearEarth, false)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
