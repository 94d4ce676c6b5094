// Ten years of a near-Earth asteroid (a = 0.92 au, e = 0.19, i = 6 deg,
// heliocentric, from MJD TDB 50500 inside the fixture ephemeris) with GR15
// at epsilon = 1e-9, step_adaptive in a loop the way the driver takes it:
//   - Basic tier (Sun with J2, planets, Moon, relativity) and Standard tier
//     (plus the sixteen asteroid perturbers of the fixture);
//   - plain doubles and first-order jets with the six state partials.
// Counters: accepted steps, force evaluations per step, corrector passes per
// step, time per evaluation (us). The Bare* cases replay exactly the
// evaluations of one run (same epochs and arguments, fresh context) without
// the stepper, so that run time minus bare time is the stepper's own work.
// The Driver* cases take the same ten years through the set-up run and
// integrate_adaptive (detectors and origin switching on, a target every 30
// days): the driver's cost over the bare stepper loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/nea_start.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/integrators/gauss_radau_15_impl.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"

namespace {

using namespace trelline;
using J6 = quennic::Jet1<6>;

constexpr double kStart = 50500.0;     // MJD TDB
constexpr double kSpan = 3652.5;       // days

std::shared_ptr<const DynamicalSystem> system_of(ForceModelTier tier) {
  auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), tier, Frame::ICRF);
  if (!b.ok()) {
    std::fprintf(stderr, "%s\n", b.error().message().c_str());
    std::exit(1);
  }
  return b->system_share();
}

const std::shared_ptr<const DynamicalSystem>& basic() {
  static const auto s = system_of(ForceModelTier::Basic);
  return s;
}
const std::shared_ptr<const DynamicalSystem>& standard() {
  static const auto s = system_of(ForceModelTier::Standard);
  return s;
}

// The barycentric start state of the benchmark asteroid.
struct Start {
  Vec3<double> r, v;
};
Start nea_start() {
  const std::array<double, 6> x = tarsel::bench::nea_barycentric_state(kStart);
  return {{x[0], x[1], x[2]}, {x[3], x[4], x[5]}};
}

template <class T>
void seed(const Start& s, Vec3<T>& r, Vec3<T>& v) {
  for (int k = 0; k < 3; ++k) {
    if constexpr (quennic::is_jet_v<T>) {
      r[k] = T::variable(s.r[k], k);
      v[k] = T::variable(s.v[k], 3 + k);
    } else {
      r[k] = s.r[k];
      v[k] = s.v[k];
    }
  }
}

// The force model of a run, optionally recording every evaluation.
template <class T>
struct Recording : PropagationContext {
  explicit Recording(PropagationContext c) : PropagationContext(std::move(c)) {}
  struct Call {
    Vec3<T> r, v;
    double t;
  };
  std::vector<Call>* calls = nullptr;
  template <class U>
  Result<Vec3<U>, std::string> acceleration(const Vec3<U>& r, const Vec3<U>& v, double t) {
    if constexpr (std::is_same_v<U, T>) {
      if (calls) calls->push_back({r, v, t});
    }
    return PropagationContext::acceleration<U>(r, v, t);
  }
};

struct RunStats {
  std::uint64_t steps = 0, rejected = 0, evaluations = 0;
  std::vector<std::uint64_t> passes;  // steps by corrector passes (index)
};

template <class T, class F>
RunStats run_once(F& model, const Start& s0) {
  Gr15Config cfg;
  cfg.epsilon = 1e-9;
  const DerivedSteps d = derive_step_sizes(s0.r, s0.v);
  cfg.dt_initial = d.dt_initial;
  cfg.dt_min = d.dt_min;
  Gr15Integrator<T> g(cfg);
  Vec3<T> r, v;
  seed(s0, r, v);
  auto start = evaluate_force_model<T>(Epoch::from_mjd_tdb(kStart), r, v, model);
  if (!start.ok()) {
    std::fprintf(stderr, "%s\n", start.error().c_str());
    std::exit(1);
  }
  IntegrationState<T> s = start.value();
  RunStats st;
  st.passes.assign(14, 0);
  const double t_end = kStart + kSpan;
  double h = cfg.dt_initial;
  while (t_end - s.t > 1e-15) {
    const double step = std::fmin(h, t_end - s.t);
    const std::uint64_t before = g.evaluations;
    auto out = gr15_step_adaptive(g, s, model, step, 0.0);
    if (!out.ok()) {
      std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
      std::exit(1);
    }
    ++st.passes[std::min<std::uint64_t>((g.evaluations - before - 1) / 7, 13)];
    if (!out->accepted()) {
      ++st.rejected;
      h = out->dt_retry;
      continue;
    }
    ++st.steps;
    h = out->dt_next;
    s = out->state;
  }
  st.evaluations = g.evaluations + 1;  // with the start state's
  return st;
}

template <class T>
void BM_Run(benchmark::State& state, const std::shared_ptr<const DynamicalSystem>& (*sys)()) {
  const Start s0 = nea_start();
  RunStats st;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(sys());
    st = run_once<T>(ctx, s0);
    benchmark::DoNotOptimize(st.steps);
  }
  state.counters["steps"] = static_cast<double>(st.steps);
  state.counters["rejected"] = static_cast<double>(st.rejected);
  state.counters["evals_per_step"] = static_cast<double>(st.evaluations) / static_cast<double>(st.steps);
  double passes = 0.0, attempts = 0.0;
  for (std::size_t p = 0; p < st.passes.size(); ++p) {
    passes += static_cast<double>(p * st.passes[p]);
    attempts += static_cast<double>(st.passes[p]);
  }
  state.counters["passes_per_attempt"] = passes / attempts;
  for (std::size_t p = 1; p <= 6; ++p) {
    state.counters["share_" + std::to_string(p) + "_passes"] = static_cast<double>(st.passes[p]) / attempts;
  }
  state.counters["us_per_eval"] = benchmark::Counter(static_cast<double>(st.evaluations) * 1e-6,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// Every evaluation of one run, replayed without the stepper.
template <class T>
void BM_Bare(benchmark::State& state, const std::shared_ptr<const DynamicalSystem>& (*sys)()) {
  const Start s0 = nea_start();
  std::vector<typename Recording<T>::Call> calls;
  {
    Recording<T> rec(PropagationContext::from_system(sys()));
    rec.calls = &calls;
    run_once<T>(rec, s0);
  }
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(sys());
    for (const auto& c : calls) {
      auto a = ctx.acceleration<T>(c.r, c.v, c.t);
      benchmark::DoNotOptimize(a);
    }
  }
  state.counters["evaluations"] = static_cast<double>(calls.size());
  state.counters["us_per_eval"] = benchmark::Counter(static_cast<double>(calls.size()) * 1e-6,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// The same run through the driver, one call per 30-day target.
template <class T>
void BM_Driver(benchmark::State& state, const std::shared_ptr<const DynamicalSystem>& (*sys)()) {
  const Start s0 = nea_start();
  std::uint64_t steps = 0, evaluations = 0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(sys());
    IntegratorConfig config;
    config.epsilon = 1e-9;
    IntegrationRun<T> run = config.for_orbit<T>(s0.r, s0.v);
    run.setup(ctx, RunSetupConfig{});
    Vec3<T> r, v;
    seed(s0, r, v);
    auto start = evaluate_force_model<T>(Epoch::from_mjd_tdb(kStart), r, v, ctx);
    if (!start.ok()) std::exit(1);
    IntegrationState<T> s = start.value();
    steps = 0;
    for (double t = kStart + 30.0;; t += 30.0) {
      const double target = std::fmin(t, kStart + kSpan);
      auto out = integrate_adaptive(run, s, ctx, DriverOptions{}, target);
      if (!out.ok()) {
        std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
        std::exit(1);
      }
      s = out->state;
      steps += out->steps;
      evaluations = out->evaluations + 1;  // with the start state's
      if (target == kStart + kSpan) break;
    }
    benchmark::DoNotOptimize(s);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["evals_per_step"] = static_cast<double>(evaluations) / static_cast<double>(steps);
  state.counters["evaluations"] = static_cast<double>(evaluations);
}

void BM_DriverDouble(benchmark::State& s, int tier) { BM_Driver<double>(s, tier ? standard : basic); }
BENCHMARK_CAPTURE(BM_DriverDouble, Basic, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DriverDouble, Standard, 1)->Unit(benchmark::kMillisecond);

void BM_RunDouble(benchmark::State& s, int tier) { BM_Run<double>(s, tier ? standard : basic); }
void BM_BareDouble(benchmark::State& s, int tier) { BM_Bare<double>(s, tier ? standard : basic); }
void BM_RunJet6(benchmark::State& s, int tier) { BM_Run<J6>(s, tier ? standard : basic); }
void BM_BareJet6(benchmark::State& s, int tier) { BM_Bare<J6>(s, tier ? standard : basic); }
BENCHMARK_CAPTURE(BM_RunDouble, Basic, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDouble, Basic, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunDouble, Standard, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareDouble, Standard, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunJet6, Basic, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareJet6, Basic, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunJet6, Standard, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareJet6, Standard, 1)->Unit(benchmark::kMillisecond);

}  // namespace
