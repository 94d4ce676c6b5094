// The whole orbit fit of the benchmark near-Earth asteroid: 1000 optical
// observations from five stations in three 30-day windows a year apart
// (Basic tier, fixture data directory, the configuration's shared fit
// system), made by the batch ephemeris generator with 0.3" seeded noise, the
// fit started 1e-3 au and 1e-5 au/day off and reported at mid-arc, with
// adaptive rejection. Beside it, what the fit is made of: the first solve
// with its exact and served evaluations counted, one exact evaluation, and
// the output-epoch transfer; and a refine of the arc.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/nea_fit_arc.hpp"
#include "bench/nea_start.hpp"
#include "morvek/od/differential_correction.hpp"
#include "morvek/od/fit_system.hpp"
#include "morvek/od/lm_solver_impl.hpp"
#include "morvek/od/refine_fit.hpp"
#include "morvek/weighting.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/propagation/propagate.hpp"

namespace {

using namespace morvek;
using tarsel::bench::fail;

// MJD in TDB. The start orbit is given at this epoch and the three observing windows are counted
// from it.
constexpr double kT0 = 53000.0;
constexpr std::size_t kObservations = 1000;
// Radians per arcsecond, so kSigma * kArcsec is about 1.45e-6 rad.
constexpr double kArcsec = 1.0 / 206264.80624709636;
constexpr double kSigma = 0.3;  // arcsec
// Taken in turn by observation index modulo 5. The observers and the observations must use the
// same rule, or a row would name a station other than the one it was seen from.
const char* const kStations[5] = {"568", "691", "703", "F51", "G96"};

const trelline::Context& context() { return tarsel::testing::fixture_context(); }

// Shared by the benchmarks and by the generation of the synthetic data, so a change here alters
// both the fit and the observations it fits.
ODConfig config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  return cached_fit_system(c, context());
}

// One orbit at kT0 from a barycentric state of position (au) and velocity (au/day). The covariance
// is optional because generating the true ephemeris needs none, while the fit's start carries one.
trelline::Orbits orbit_at(const std::array<double, 6>& x, bool with_covariance) {
  trelline::Coordinates c = tarsel::bench::barycentric_coordinates(kT0, x);
  if (with_covariance) {
    trelline::Matrix6 p{};
    // Variances: 1e-6 is a sigma of 1e-3 au and 1e-10 one of 1e-5 au/day, the same sizes as the
    // offsets arc() puts on the start state.
    for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-6 : 1e-10;
    c.covariance = p;
  }
  auto o = trelline::Orbits::from_coordinates({"NEA"}, {c});
  if (!o.ok()) fail(o.error().to_string());
  return std::move(o).value();
}

// observers[i] belongs to observations[i]; the two lists must keep the same length and order.
struct Arc {
  // The zero state only fills the member; arc() replaces it with the offset orbit before
  // returning.
  trelline::Orbits start = orbit_at({}, true);
  std::vector<trelline::Observer> observers;
  std::vector<FitObservation> observations;
};

// Built on the first call and shared by the benchmarks afterwards. Each of them calls it before
// its timing loop, so the data generation stays out of the measured time.
const Arc& arc() {
  static const Arc a = [] {
    Arc a;
    for (std::size_t i = 0; i < kObservations; ++i) {
      // Integer division picks the window: i = 333 gives 999 / 1000 = 0, i = 334 gives 1 and i =
      // 667 gives 2, so the windows hold 334, 333 and 333 observations.
      const std::size_t w = i * 3 / kObservations;
      // Windows open 5, 405 and 805 days after kT0, and the last term spreads the observations
      // over 30 days. For example i = 334 falls at day 405, and i = 999 at 805 + 30 * 331 / 334,
      // about day 834.7.
      const double t = kT0 + 5.0 + 400.0 * w + 30.0 * static_cast<double>(i % 334) / 334.0;
      trelline::ObserverSite site{trelline::ObserverSite::Code{kStations[i % 5]}};
      auto o = site.locate(trelline::TimeScale::TDB, context().ephemeris(), t);
      if (!o.ok()) fail(o.error().to_string());
      a.observers.push_back(o.value());
    }
    const auto truth = tarsel::bench::nea_barycentric_state(kT0);
    trelline::EphemerisConfig settings = config().propagation_config();
    // Must agree with the frame the system below is built in.
    settings.frame = trelline::Frame::ICRF;
    auto built = trelline::BuiltSystem::from_context(context(), trelline::ForceModelTier::Basic, trelline::Frame::ICRF);
    if (!built.ok()) fail(built.error().message());
    // The system is built apart from the settings, so it is given their divisor before it is
    // handed to the generator.
    built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
    auto rows = trelline::generate_optical(orbit_at(truth, false), a.observers, built.value().system_share(), settings);
    if (!rows.ok()) fail(rows.error().to_string());
    // The fixed seed repeats the same noise on every run, which keeps timings and iteration counts
    // comparable. The draws go right ascension first, then declination; reordering them changes
    // the data set.
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> normal(0.0, kSigma * kArcsec);
    for (std::size_t i = 0; i < kObservations; ++i) {
      const auto& r = rows.value().rows.observables[i];
      OpticalPayload p;
      p.station = kStations[i % 5];
      p.ast_cat = "V";
      // The reported uncertainties equal the sigma of the noise added below.
      p.reported_sigmas = std::pair{kSigma, kSigma};
      // The noise is an angle on the sky, so it is divided by cos(dec) to become a step in right
      // ascension. Adding a full turn before fmod keeps the result in [0, 2 pi): a sum of -1e-6
      // becomes 2 pi - 1e-6 instead of staying negative.
      p.ra = std::fmod(r.lon + normal(rng) / std::cos(r.lat) + 2 * std::numbers::pi, 2 * std::numbers::pi);
      p.dec = r.lat + normal(rng);
      a.observations.push_back(
          FitObservation{std::nullopt, p, "obs" + std::to_string(i), std::nullopt, a.observers[i].coordinates.t});
    }
    std::array<double, 6> x = truth;
    const double off[6] = {1e-3, -1e-3, 1e-3, 1e-5, -1e-5, 1e-5};
    for (int k = 0; k < 6; ++k) x[k] += off[k];
    a.start = orbit_at(x, true);
    return a;
  }();
  return a;
}

// The counters keep the values of the last iteration; the inputs are the same each time.
void BM_DifferentialCorrection(benchmark::State& state) {
  const Arc& a = arc();
  const ODConfig c = config();
  double iterations = 0.0, passes = 0.0;
  for (auto _ : state) {
    auto r = differential_correction(a.start, a.observations, a.observers, context(), c, std::nullopt, {});
    if (!r.ok()) fail(r.error().to_string());
    iterations = static_cast<double>(r.value().solver.iterations);
    passes = static_cast<double>(r.value().rejection_passes);
    benchmark::DoNotOptimize(r);
  }
  state.counters["final_solve_iterations"] = iterations;
  state.counters["rejection_passes"] = passes;
}
BENCHMARK(BM_DifferentialCorrection)->Unit(benchmark::kMillisecond);

// The fit problem with its evaluations counted, for the first solve.
struct CountingProblem {
  // Held by reference: the wrapped problem must outlive this object, and solving through it
  // changes the caller's problem.
  FitProblem<6>& p;
  std::uint64_t exact = 0, served = 0;
  trelline::Result<trelline::Unit, ProblemError> stage_evaluation(const quennic::Vector<6>& x, EvaluationMode m) {
    auto r = p.stage_evaluation(x, m);
    // Failed evaluations are not counted. A successful one is sorted by the flag on the evaluation
    // it has just staged.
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

// The covariance is dereferenced without a test, which holds because arc() builds its start orbit
// with one.
FitProblemInputs problem_inputs() {
  const Arc& a = arc();
  FitProblemInputs in;
  in.orbit_id = "NEA";
  const trelline::Coordinates& s = a.start.coordinates(0);
  in.start = trelline::cartesian_state(s);
  in.start_covariance = *s.covariance;
  in.observers = a.observers;
  const ObservationWeights w = compute_weights(WeightingConfig{}, a.observations);
  for (std::size_t i = 0; i < kObservations; ++i) {
    in.observed_ra.push_back(a.observations[i].ra());
    in.observed_dec.push_back(a.observations[i].dec());
    // Four weights per observation, laid out in order as a 2x2 matrix.
    in.weights.push_back(Matrix2{w.weights[i][0], w.weights[i][1], w.weights[i][2], w.weights[i][3]});
  }
  in.data = context().ephemeris();
  return in;
}

// Each iteration creates a new problem, since a solve leaves its committed state behind, and a new
// wrapper, so the counts are those of one solve. Creating the problem is therefore part of the
// measured time.
void BM_FirstSolveCounted(benchmark::State& state) {
  const FitProblemInputs in = problem_inputs();
  const ODConfig c = config();
  double exact = 0, served = 0, iterations = 0;
  for (auto _ : state) {
    auto made = FitProblem<6>::create(in, c);
    if (!made.ok()) fail(made.error().to_string());
    FitProblem<6> problem = std::move(made).value();
    CountingProblem counting{problem};
    LmSetup<6> setup;
    setup.start = in.start;
    setup.optical_count = kObservations;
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

void BM_ExactEvaluation(benchmark::State& state) {
  ODConfig c = config();
  // Turned off in the configuration as well as asking for the Exact mode below.
  c.linear_cache.enabled = false;
  auto made = FitProblem<6>::create(problem_inputs(), c);
  if (!made.ok()) fail(made.error().to_string());
  FitProblem<6> problem = std::move(made).value();
  for (auto _ : state) {
    auto r = problem.stage_evaluation(quennic::Vector<6>{}, EvaluationMode::Exact);
    if (!r.ok()) fail(r.error().to_string());
    // Drops the staged result so that each iteration begins with nothing staged; the problem
    // itself is created once, outside the timing.
    problem.clear_staged_evaluation();
  }
}
BENCHMARK(BM_ExactEvaluation)->Unit(benchmark::kMillisecond);

// The fitted orbit with its covariance carried from the start epoch to
// mid-arc, as the fit does once.
void BM_OutputEpochTransfer(benchmark::State& state) {
  const Arc& a = arc();
  auto built = trelline::BuiltSystem::from_context(context(), trelline::ForceModelTier::Basic, trelline::Frame::ICRF);
  if (!built.ok()) fail(built.error().message());
  trelline::PropagationConfig p;
  p.force_model = trelline::ForceModelTier::Basic;
  p.num_threads = 1;
  // Halfway between the first and last observers: days 5 and 834.7 give about kT0 + 419.9, the
  // length of the propagation being timed.
  const double t_mid = 0.5 * (a.observers.front().coordinates.t.mjd_tdb() + a.observers.back().coordinates.t.mjd_tdb());
  for (auto _ : state) {
    auto r = trelline::propagate(built.value(), a.start, {trelline::Epoch::from_mjd_tdb(t_mid)}, p);
    if (!r.ok()) fail(r.error().message());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OutputEpochTransfer)->Unit(benchmark::kMillisecond);

// A refine of the whole arc: the orbit known from the plain fit (reported at
// the start epoch, its covariance widened fourfold as a prior) sharpened by
// the same 1000 observations; one solve, no rejection passes.
void BM_RefineFit(benchmark::State& state) {
  const Arc& a = arc();
  ODConfig c = config();
  ODConfig at_start = c;
  // Keeps the known orbit at kT0 instead of mid-arc; the refine below uses the unchanged
  // configuration c.
  at_start.output_epoch = OutputEpoch::explicit_epoch(kT0);
  auto known = differential_correction(a.start, a.observations, a.observers, context(), at_start, std::nullopt, {});
  if (!known.ok()) fail(known.error().to_string());
  trelline::Coordinates k = known.value().orbit.coordinates(0);
  trelline::Matrix6 p = known.value().covariance;
  // Four times the variance is twice the sigma; correlations are unchanged because every element
  // is scaled alike.
  for (auto& row : p)
    for (double& v : row) v *= 4.0;
  k.covariance = p;
  auto orbit = trelline::Orbits::from_coordinates({"NEA"}, {k});
  if (!orbit.ok()) fail(orbit.error().to_string());
  double iterations = 0.0;
  for (auto _ : state) {
    auto r = refine_fit<6>(orbit.value(), a.observations, a.observers, context(), c, c.weighting_or_default(), {});
    if (!r.ok()) fail(r.error().to_string());
    iterations = static_cast<double>(r.value().solver.iterations);
    benchmark::DoNotOptimize(r);
  }
  state.counters["iterations"] = iterations;
}
BENCHMARK(BM_RefineFit)->Unit(benchmark::kMillisecond);

}  // namespace
