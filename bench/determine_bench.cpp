// The determination of 99942 Apophis from its whole record: the 80-column
// optical observations of 2004-2021 and the 50 radar delays and Dopplers of
// 2005-2021, on DE405 with the measured Earth orientation, the Standard force
// model without its asteroid perturbers, VFCC2017 weights with nightly
// de-weighting and adaptive rejection, automatic solve-for, one thread.
// Beside it, what the determination is made of: the initial orbit, a first
// solve of the whole arc from it with its exact and served evaluations
// counted, and one exact
// evaluation of every observable (a propagation over the 17.5 years of the
// arc with the optical and radar predictions and their partials).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "morvek/determine/determine.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "morvek/determine/observers.hpp"
#include "morvek/determine/prepare.hpp"
#include "morvek/iod/driver.hpp"
#include "morvek/observations/reader.hpp"
#include "morvek/od/fit_system.hpp"
#include "morvek/od/lm_solver_impl.hpp"
#include "morvek/weighting.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/transforms.hpp"

namespace {

using namespace morvek;
using real_data::real_context;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

std::string data_text(const std::string& relative) {
  std::ifstream f(tarsel::testing::source_root() + "/tests/data/" + relative, std::ios::binary);
  if (!f) fail("cannot open " + relative);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

ODConfig config() {
  ODConfig c = real_data::real_config(0.0);
  c.output_epoch = OutputEpoch{};  // mid-arc
  c.solve_for = SolveForParams::automatic();
  c.num_threads = 1;
  return cached_fit_system(c, real_context());
}

struct Arc {
  std::vector<Observation> records;
  std::vector<RadarRecord> radar_records;
  std::vector<FitObservation> optical;
  std::vector<trelline::Observer> observers;
  std::vector<FitObservation> radar;
  RadarInputs radar_inputs;
  std::optional<trelline::Orbits> seed;
};

const Arc& arc() {
  static const Arc a = [] {
    Arc a;
    auto lists = read_observations(data_text("astrometry/99942.dat"));
    if (!lists.ok()) fail(lists.error().message());
    a.records = lists.value().optical;
    auto prepared = build_fit_observations(a.records);
    if (!prepared.ok()) fail(prepared.error().to_string());
    auto located = construct_observers(prepared.value().fit, real_context().ephemeris());
    if (!located.ok()) fail(located.error().to_string());
    order_by_epoch(located.value().fit, located.value().observers);
    a.optical = std::move(located.value().fit);
    a.observers = std::move(located.value().observers);
    std::printf("optical records %zu, located %zu, set aside %zu\n", lists.value().optical.size(), a.optical.size(),
                located.value().set_aside.size());
    for (const char* file : {"astrometry/99942_RADAR_2005_2013.psv", "astrometry/99942_RADAR_2021.psv"}) {
      auto radar_lists = read_observations(data_text(file));
      if (!radar_lists.ok()) fail(radar_lists.error().message());
      for (const RadarRecord& r : radar_lists.value().radar) a.radar_records.push_back(r);
      auto radar = convert_radar_records(radar_lists.value().radar);
      if (!radar.ok()) fail(radar.error().to_string());
      for (FitObservation& o : radar.value()) a.radar.push_back(std::move(o));
    }
    auto inputs = RadarInputs::from_radar_observations(a.radar);
    if (!inputs.ok()) fail(inputs.error().to_string());
    a.radar_inputs = std::move(inputs).value();
    std::printf("radar %zu\n", a.radar.size());
    return a;
  }();
  return a;
}

// An initial orbit about the barycentre, with its covariance.
trelline::Orbits seed_from(const IodOutcome& iod) {
  const trelline::CartesianCoordinates& s = iod.state;
  trelline::Coordinates x;
  x.representation = trelline::Representation::Cartesian;
  x.t = s.t;
  x.origin = s.origin;
  x.frame = s.frame;
  x.elements = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
  trelline::Matrix6 p{};
  for (int k = 0; k < 6; ++k) p[k][k] = k < 3 ? 1e-4 : 1e-8;
  x.covariance = iod.covariance ? *iod.covariance : p;
  const trelline::EphemerisData& data = real_context().ephemeris();
  trelline::TransformCache cache(*data.gm, data.spk.get());
  auto bary = trelline::transform_coordinates_inner(x, trelline::Representation::Cartesian, trelline::Frame::ICRF,
                                                     trelline::Origin::ssb(), cache);
  if (!bary.ok()) fail(bary.error().to_string());
  auto o = trelline::Orbits::create({"99942"}, {bary.value().coordinates});
  if (!o.ok()) fail(o.error().to_string());
  return std::move(o).value();
}

// The whole determination from the records as read: preparation, the
// initial orbit, the fits with their escalation, the radar rows and the
// verdict.
void BM_Determination(benchmark::State& state) {
  const Arc& a = arc();
  const ODConfig c = config();
  double iterations = 0, passes = 0, selected = 0, oppositions = 0, width = 0;
  for (auto _ : state) {
    auto r = determine_object(a.records, a.radar_records, nullptr, real_context(), c);
    if (!r.ok()) fail(r.error().to_string());
    const ODResult& f = r.value().fit;
    iterations = static_cast<double>(f.solver.iterations);
    passes = static_cast<double>(f.rejection_passes);
    selected = static_cast<double>(f.statistics.num_selected);
    oppositions = static_cast<double>(f.num_oppositions_fit);
    width = f.solved_covariance ? static_cast<double>(f.solved_covariance->dimension) : 6.0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["final_solve_iterations"] = iterations;
  state.counters["rejection_passes"] = passes;
  state.counters["rows_selected"] = selected;
  state.counters["oppositions_fit"] = oppositions;
  state.counters["solved_width"] = width;
}
BENCHMARK(BM_Determination)->Unit(benchmark::kMillisecond);

void BM_InitialOrbit(benchmark::State& state) {
  const Arc& a = arc();
  const ODConfig c = config();
  for (auto _ : state) {
    auto r = run_iod(a.optical, a.observers, real_context().ephemeris(), c);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InitialOrbit)->Unit(benchmark::kMillisecond);

// The fit problem with its evaluations counted.
struct CountingProblem {
  FitProblem<6>& p;
  std::uint64_t exact = 0, served = 0;
  trelline::Result<trelline::Unit, ProblemError> stage_evaluation(const quennic::Vector<6>& x, EvaluationMode m) {
    auto r = p.stage_evaluation(x, m);
    if (r.ok() && p.staged()) (p.staged()->served ? served : exact) += 1;
    return r;
  }
  const auto& staged() const { return p.staged(); }
  auto assemble(const std::optional<Prior<6>>& prior, const quennic::Vector<6>& x) { return p.assemble(prior, x); }
  void on_step_accepted(const quennic::Vector<6>& x) { p.on_step_accepted(x); }
  void clear_staged_evaluation() { p.clear_staged_evaluation(); }
  bool last_assembly_served() const { return p.last_assembly_served(); }
  const auto& committed_evaluation() const { return p.committed_evaluation(); }
  auto take_committed_evaluation() { return p.take_committed_evaluation(); }
  ParameterIncrements parameters_at(const quennic::Vector<6>& x) const { return p.parameters_at(x); }
  const auto& carried_state() const { return p.carried_state(); }
};

// Every observation of the arc, weighted as the determination weights them,
// from the barycentric seed.
FitProblemInputs problem_inputs(const ODConfig& c) {
  const Arc& a = arc();
  const auto iod = run_iod(a.optical, a.observers, real_context().ephemeris(), c);
  if (!iod.ok()) fail(iod.error().to_string());
  const trelline::Orbits seed = seed_from(iod.value());
  FitProblemInputs in;
  in.orbit_id = "99942";
  const trelline::Coordinates& s = seed.coordinates(0);
  in.start = trelline::cartesian_state(s);
  in.start_covariance = *s.covariance;
  in.observers = a.observers;
  const ObservationWeights w = compute_weights(c.weighting_or_default(), a.optical);
  for (std::size_t i = 0; i < a.optical.size(); ++i) {
    in.observed_ra.push_back(a.optical[i].ra());
    in.observed_dec.push_back(a.optical[i].dec());
    in.weights.push_back(Matrix2{w.weights[i][0], w.weights[i][1], w.weights[i][2], w.weights[i][3]});
  }
  in.data = real_context().ephemeris();
  return in;
}

// The first solve over the whole arc from the seed, with the exact and
// served evaluations counted.
void BM_FirstSolveCounted(benchmark::State& state) {
  const ODConfig c = config();
  const FitProblemInputs in = problem_inputs(c);
  double exact = 0, served = 0, iterations = 0;
  for (auto _ : state) {
    auto made = FitProblem<6>::create(in, c);
    if (!made.ok()) fail(made.error().to_string());
    FitProblem<6> problem = std::move(made).value();
    problem.set_radar(arc().radar_inputs);
    CountingProblem counting{problem};
    LmSetup<6> setup;
    setup.start = in.start;
    setup.optical_count = in.observers.size();
    setup.radar_count = arc().radar_inputs.size();
    auto r = solve_lm_problem<6>(counting, c, setup, PlainStep{});
    if (!r.ok()) fail(r.error().to_string());
    exact = static_cast<double>(counting.exact);
    served = static_cast<double>(counting.served);
    iterations = static_cast<double>(r.value().iterations);
  }
  state.counters["exact"] = exact;
  state.counters["served"] = served;
  state.counters["iterations"] = iterations;
}
BENCHMARK(BM_FirstSolveCounted)->Unit(benchmark::kMillisecond);

// One exact evaluation of every optical and radar observable with its
// partials.
void BM_ExactEvaluation(benchmark::State& state) {
  ODConfig c = config();
  c.linear_cache.enabled = false;
  auto made = FitProblem<6>::create(problem_inputs(c), c);
  if (!made.ok()) fail(made.error().to_string());
  FitProblem<6> problem = std::move(made).value();
  problem.set_radar(arc().radar_inputs);
  for (auto _ : state) {
    auto r = problem.stage_evaluation(quennic::Vector<6>{}, EvaluationMode::Exact);
    if (!r.ok()) fail(r.error().to_string());
    problem.clear_staged_evaluation();
  }
}
BENCHMARK(BM_ExactEvaluation)->Unit(benchmark::kMillisecond);

}  // namespace
