// One iteration of the station-bias fit on 1000 optical observations of a
// near-Earth asteroid over two years from 20 stations, each with a
// right-ascension/declination bias group (Basic tier, fixture data
// directory, the configuration's shared fit system): the trial orbit's
// ephemeris with partials, the block normal equations, 20 block inverses,
// the reduced damped step, and the finish (covariance, corrected residuals,
// station records).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/nea_fit_arc.hpp"
#include "morvek/nuisance/schur_fit.hpp"
#include "morvek/od/fit_system.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_cache.hpp"

namespace {

using namespace morvek;
using tarsel::bench::fail;

constexpr double kT0 = 53000.0;
constexpr std::size_t kObservations = 1000;
constexpr double kSpan = 730.0;  // days
constexpr double kSigma = 0.5 / 206264.80624709636;  // rad
const char* const kStations[20] = {"568", "691", "703", "F51", "G96", "704", "644", "291", "699", "950",
                                   "807", "J75", "Z84", "T05", "T08", "W68", "M22", "K91", "Q55", "I41"};

ODConfig config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  c.max_iterations = 1;
  c.convergence_tol = 0.0;
  return cached_fit_system(c, tarsel::testing::fixture_context());
}

// The arc observed from a state a little off the start, with a 0.3"
// offset at every other station.
FitProblemInputs observed_arc() {
  FitProblemInputs in = tarsel::bench::nea_fit_arc(kStations, kObservations, kT0, kSpan, kSigma);
  auto probe = FitProblem<6>::create(in, config());
  if (!probe.ok()) fail(probe.error().to_string());
  const quennic::Vector<6> truth = {3e-7, -2e-7, 2e-7, 3e-9, -2e-9, 1e-9};
  auto staged = probe.value().stage_evaluation(truth, EvaluationMode::Exact);
  if (!staged.ok()) fail(staged.error().to_string());
  const auto& pairs = probe.value().staged()->optical.residual_pairs;
  for (std::size_t i = 0; i < kObservations; ++i) {
    const double offset = (i % 20) % 2 ? 0.3 / 206264.80624709636 : 0.0;
    in.observed_ra[i] = -pairs[i][0] + offset;
    in.observed_dec[i] = -pairs[i][1] - offset;
  }
  return in;
}

void BM_SchurFitOneIteration(benchmark::State& state) {
  const FitProblemInputs in = observed_arc();
  std::vector<FitObservation> fo;
  for (std::size_t i = 0; i < kObservations; ++i) {
    FitObservation f;
    OpticalPayload p;
    p.station = kStations[i % 20];
    f.kind = p;
    fo.push_back(f);
  }
  const std::vector<NuisanceSpec> specs = {NuisanceSpec::station_radec(0.3, 5)};
  const NuisanceModels models = build_nuisance_blocks(specs, fo);
  const ODConfig c = config();
  for (auto _ : state) {
    auto r = schur_nuisance_fit<6>(in, c, kObservations, nullptr, models, RadarInputs{});
    if (!r.ok()) fail(r.error().to_string());
    if (!r.value().station_biases || r.value().station_biases->size() != 20) fail("expected 20 station records");
    benchmark::DoNotOptimize(r.value().cost);
  }
  state.SetLabel("1000 optical, 20 stations, 2 years, Basic");
}
BENCHMARK(BM_SchurFitOneIteration)->Unit(benchmark::kMillisecond);

// The iteration's ephemeris generation alone, for the split of the figure.
void BM_SchurFitGenerationOnly(benchmark::State& state) {
  const FitProblemInputs in = observed_arc();
  const ODConfig c = config();
  const trelline::EphemerisConfig settings = c.propagation_config();
  auto p = FitProblem<6>::create(in, c);
  if (!p.ok()) fail(p.error().to_string());
  auto orbit = p.value().orbit_at_parameters(quennic::Vector<6>{});
  if (!orbit.ok()) fail(orbit.error().to_string());
  for (auto _ : state) {
    auto r = trelline::generate_optical_with_cache(*c.prebuilt_system, orbit.value(), in.observers, settings);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r.value().first.rows.size());
  }
  state.SetLabel("1000 optical, 2 years, Basic");
}
BENCHMARK(BM_SchurFitGenerationOnly)->Unit(benchmark::kMillisecond);

}  // namespace
