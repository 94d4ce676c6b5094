// One trial evaluation of the fit problem on 1000 optical observations of a
// near-Earth asteroid over two years (Basic tier, fixture data directory):
// the exact path (one propagation with first-order partials, every light
// time, every observable with its Jacobian row; target 8 ms) and the served
// path (the linear observable cache's prediction with the same residual and
// whitening work, no propagation; target 0.2 ms); and the second derivatives
// of every residual along one direction (one propagation of three-number
// jets, light times from the committed evaluation; target at most 0.6 of
// the exact evaluation).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/nea_fit_arc.hpp"
#include "morvek/od/directional.hpp"
#include "morvek/od/fit_problem.hpp"
#include "testsupport/data_dir_fixture.hpp"

namespace {

using namespace morvek;
using tarsel::bench::fail;

constexpr double kT0 = 53000.0;
constexpr std::size_t kObservations = 1000;
constexpr double kSpan = 730.0;  // days
constexpr double kSigma = 0.5 / 206264.80624709636;  // rad

FitProblemInputs arc() {
  static const char* const codes[] = {"568", "691", "703", "F51", "G96"};
  return tarsel::bench::nea_fit_arc(codes, kObservations, kT0, kSpan, kSigma);
}

FitSettings settings(bool cache) {
  ODConfig config;
  config.force_model = trelline::ForceModelTier::Basic;
  config.linear_cache.enabled = cache;
  return fit_settings(config);
}

// The arc observed from a state a little off the start, so that the
// problem's gradient is not zero and the cache's gate opens.
FitProblemInputs observed_arc() {
  FitProblemInputs in = arc();
  auto probe = FitProblem<6>::create(in, settings(false));
  if (!probe.ok()) fail(probe.error().to_string());
  const quennic::Vector<6> truth = {3e-7, -2e-7, 2e-7, 3e-9, -2e-9, 1e-9};
  auto staged = probe.value().stage_evaluation(truth, EvaluationMode::Exact);
  if (!staged.ok()) fail(staged.error().to_string());
  const auto& pairs = probe.value().staged()->optical.residual_pairs;
  for (std::size_t i = 0; i < kObservations; ++i) {
    in.observed_ra[i] = -pairs[i][0];
    in.observed_dec[i] = -pairs[i][1];
  }
  return in;
}

void BM_FitProblemExactEvaluation(benchmark::State& state) {
  auto p = FitProblem<6>::create(observed_arc(), settings(false));
  if (!p.ok()) fail(p.error().to_string());
  FitProblem<6>& problem = p.value();
  quennic::Vector<6> x{};
  int k = 0;
  for (auto _ : state) {
    // Alternate between two points so that every stage evaluates.
    x[0] = (k++ % 2) ? 1e-9 : -1e-9;
    auto r = problem.stage_evaluation(x, EvaluationMode::Trial);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(problem.staged()->observation_cost);
  }
  state.SetLabel("1000 optical, 2 years, Basic");
}
BENCHMARK(BM_FitProblemExactEvaluation)->Unit(benchmark::kMillisecond);

void BM_FitProblemDirectionalCurvature(benchmark::State& state) {
  auto p = FitProblem<6>::create(observed_arc(), settings(false));
  if (!p.ok()) fail(p.error().to_string());
  FitProblem<6>& problem = p.value();
  const quennic::Vector<6> zero{};
  auto a = problem.assemble(std::nullopt, zero);
  if (!a.ok()) fail(a.error().to_string());
  problem.on_step_accepted(zero);
  // Two exact trials thrown away open the gate.
  for (int k = 1; k <= 2; ++k) {
    const quennic::Vector<6> x{1e-9 * k, 0, 0, 0, 0, 0};
    if (!problem.stage_evaluation(x, EvaluationMode::Exact).ok()) fail("exact trial");
    problem.clear_staged_evaluation();
  }
  const quennic::Vector<6> v{1e-6, -5e-7, 4e-7, 1e-8, -1e-8, 5e-9};
  for (auto _ : state) {
    auto r = directional_residual_curvature(problem, zero, v);
    if (!r) fail("no second derivatives");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetLabel("1000 optical, 2 years, Basic");
}
BENCHMARK(BM_FitProblemDirectionalCurvature)->Unit(benchmark::kMillisecond);

void BM_FitProblemServedEvaluation(benchmark::State& state) {
  auto p = FitProblem<6>::create(observed_arc(), settings(true));
  if (!p.ok()) fail(p.error().to_string());
  FitProblem<6>& problem = p.value();
  const quennic::Vector<6> zero{};
  auto a = problem.assemble(std::nullopt, zero);
  if (!a.ok()) fail(a.error().to_string());
  problem.on_step_accepted(zero);
  const double radius = problem.serve_radius().value();
  quennic::Vector<6> x{};
  int k = 0;
  for (auto _ : state) {
    x[0] = ((k++ % 2) ? 0.5 : -0.5) * radius;
    auto r = problem.stage_evaluation(x, EvaluationMode::Trial);
    if (!r.ok()) fail(r.error().to_string());
    if (!problem.staged()->served) fail("the trial was not served");
    benchmark::DoNotOptimize(problem.staged()->observation_cost);
  }
  state.SetLabel("1000 optical, linear cache");
}
BENCHMARK(BM_FitProblemServedEvaluation)->Unit(benchmark::kMicrosecond);

}  // namespace
