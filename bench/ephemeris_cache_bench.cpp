// One orbit's cached optical ephemeris as an orbit fit asks it per trial:
// 1000 geocentric observations over two years of a main-belt orbit with a
// covariance, Basic tier, at one worker and at eight (target: 8 ms at one,
// without the observing geometry). The geometry's lookups are timed
// beside it, and a twin runs only the propagation the generator runs. On top
// of one generated ephemeris, the residual rows and statistics of an
// evaluation (target: 1 ms), with and without the weighting and result
// tables around them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bench/apophis_start.hpp"
#include "morvek/od/residuals.hpp"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_cache.hpp"
#include "trelline/propagation/batch.hpp"

namespace {

using namespace trelline;
using tarsel::bench::de405_basic;
using tarsel::bench::fail;

constexpr double kT0 = 51544.0;
constexpr std::size_t kObservations = 1000;
constexpr double kDays = 730.0;

Orbits belt() {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(kT0);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  c.elements = {-2.377530298472460, 8.007772252240262e-01, 4.628376138999674e-01,
                -3.605422185454561e-03, -1.057883338099071e-02, 3.379790360574805e-04};
  Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-14 : 1e-18;
  c.covariance = p;
  auto o = Orbits::create({"belt"}, {c});
  if (!o.ok()) fail(o.error().to_string());
  return std::move(o).value();
}

std::vector<Observer> geocentre() { return tarsel::bench::geocentric_observers(kT0 + 1.0, kObservations, kDays); }

// Args: worker count, geometry on (1) or off (0).
void cached_ephemeris(benchmark::State& state) {
  const Orbits orbits = belt();
  const std::vector<Observer> observers = geocentre();
  EphemerisConfig c;
  c.num_threads = static_cast<std::size_t>(state.range(0));
  c.compute_diagnostics = state.range(1) != 0;
  for (auto _ : state) {
    auto r = generate_optical_with_cache(orbits, observers, de405_basic(), c);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r->second.light_times.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kObservations);
}
BENCHMARK(cached_ephemeris)->Args({1, 0})->Args({2, 0})->Args({4, 0})->Args({8, 0})->Args({1, 1})->Args({8, 1})->Unit(benchmark::kMillisecond);

void cached_ephemeris_propagation_only(benchmark::State& state) {
  const Orbits orbits = belt();
  const std::vector<Observer> observers = geocentre();
  std::vector<Epoch> epochs;
  for (const Observer& o : observers) epochs.push_back(o.coordinates.t);
  const auto w = propagation_window(orbits.coordinates(0), epochs);
  const PropagationConfig pc = EphemerisConfig{}.propagation_config();
  for (auto _ : state) {
    auto r = propagate_batch(orbits, {Epoch::from_mjd_tdb(w->start), Epoch::from_mjd_tdb(w->end)}, de405_basic(),
                             pc);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r->states.size());
  }
}
BENCHMARK(cached_ephemeris_propagation_only)->Unit(benchmark::kMillisecond);

// Observations 0.3 arcsec east and 0.2 arcsec south of one generated
// ephemeris, every third one reporting its uncertainties.
std::vector<morvek::FitObservation> observed_near(const EphemerisRows& rows) {
  constexpr double arcsec = 1.0 / 206264.80624709636;
  std::vector<morvek::FitObservation> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SphericalCoordinates& p = rows.observables[i];
    morvek::OpticalPayload o;
    o.station = "500";
    o.ast_cat = "V";
    if (i % 3 == 0) o.reported_sigmas = std::pair{0.4, 0.5};
    o.dec = p.lat - 0.2 * arcsec;
    o.ra = p.lon + 0.3 * arcsec / std::cos(o.dec);
    out.push_back(morvek::FitObservation{std::nullopt, o, "obs" + std::to_string(i), std::nullopt, p.t});
  }
  return out;
}

// Arg: 0 the rows, their statistics and the residual tests from given
// weights; 1 also the weights and the result tables, as an evaluation
// computes them around the rows.
void residual_records(benchmark::State& state) {
  const Orbits orbits = belt();
  const std::vector<Observer> observers = geocentre();
  EphemerisConfig c;
  c.num_threads = 1;
  auto generated = generate_optical_with_cache(orbits, observers, de405_basic(), c);
  if (!generated.ok()) fail(generated.error().to_string());
  const EphemerisRows& rows = generated->first.rows;
  const std::vector<morvek::FitObservation> observations = observed_near(rows);
  const morvek::WeightingConfig weighting{};
  const morvek::ObservationWeights given = morvek::compute_weights(weighting, observations);
  const morvek::AcceptabilityThresholds thresholds{};
  const bool whole = state.range(0) != 0;
  for (auto _ : state) {
    if (whole) {
      const morvek::ObservationWeights weights = morvek::compute_weights(weighting, observations);
      const auto records = morvek::residual_records_from_ephemeris(observations, rows, weights);
      const auto statistics = morvek::FitStatistics::from_residuals(records, 0);
      const auto tables = morvek::assemble_result_tables(records, weighting, nullptr);
      benchmark::DoNotOptimize(morvek::ResidualAcceptability::assess(statistics, thresholds));
      benchmark::DoNotOptimize(tables.n_optical);
    } else {
      const auto records = morvek::residual_records_from_ephemeris(observations, rows, given);
      const auto statistics = morvek::FitStatistics::from_residuals(records, 0);
      benchmark::DoNotOptimize(morvek::ResidualAcceptability::assess(statistics, thresholds));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kObservations);
}
BENCHMARK(residual_records)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
