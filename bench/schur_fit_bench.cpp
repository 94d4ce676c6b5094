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

#include "bench/nea_start.hpp"
#include "morvek/nuisance/schur_fit.hpp"
#include "morvek/od/fit_system.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_cache.hpp"

namespace {

using namespace morvek;

constexpr double kT0 = 53000.0;
constexpr std::size_t kObservations = 1000;
constexpr double kSpan = 730.0;  // days
constexpr double kSigma = 0.5 / 206264.80624709636;  // rad
const char* const kStations[20] = {"568", "691", "703", "F51", "G96", "704", "644", "291", "699", "950",
                                   "807", "J75", "Z84", "T05", "T08", "W68", "M22", "K91", "Q55", "I41"};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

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
  const trelline::EphemerisData& data = tarsel::testing::fixture_context().ephemeris();
  FitProblemInputs in;
  in.orbit_id = "NEA";
  const auto s = tarsel::bench::nea_barycentric_state(kT0);
  in.start.t = trelline::Epoch::from_mjd_tdb(kT0);
  in.start.origin = trelline::Origin::ssb();
  in.start.frame = trelline::Frame::ICRF;
  in.start.x = s[0], in.start.y = s[1], in.start.z = s[2];
  in.start.vx = s[3], in.start.vy = s[4], in.start.vz = s[5];
  for (int i = 0; i < 6; ++i) in.start_covariance[i][i] = i < 3 ? 1e-10 : 1e-14;
  for (std::size_t i = 0; i < kObservations; ++i) {
    const double t = kT0 + 1.0 + kSpan * static_cast<double>(i) / kObservations;
    trelline::ObserverSite site{trelline::ObserverSite::Code{kStations[i % 20]}};
    auto o = site.locate(trelline::TimeScale::TDB, data, t);
    if (!o.ok()) fail(o.error().to_string());
    in.observers.push_back(o.value());
  }
  in.observed_ra.assign(kObservations, 0.0);
  in.observed_dec.assign(kObservations, 0.0);
  in.weights.assign(kObservations, Matrix2{1 / (kSigma * kSigma), 0, 0, 1 / (kSigma * kSigma)});
  in.data = data;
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
