// Optical ephemeris rows (targets: 3 us per row without covariance and
// geometry, 10 us with both) and a survey-sized batch: 1000 main-belt orbits
// daily for a year on the Basic tier. Each generation has a twin that runs
// only the propagation the generator runs, so that the time per row is the
// difference of the two over the row count.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/apophis_start.hpp"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/propagation/batch.hpp"

namespace {

using namespace trelline;
using tarsel::bench::de405_basic;
using tarsel::bench::fail;

constexpr double kT0 = 51544.0;

// A Ceres-like heliocentric ecliptic state at kT0, nudged per orbit.
Coordinates belt_orbit(std::size_t k, bool covariance) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(kT0);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  const double scale = 1.0 + 1e-4 * static_cast<double>(k % 997);
  c.elements = {-2.377530298472460 * scale, 8.007772252240262e-01, 4.628376138999674e-01,
                -3.605422185454561e-03, -1.057883338099071e-02 / std::sqrt(scale), 3.379790360574805e-04};
  if (covariance) {
    Matrix6 p{};
    for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-14 : 1e-18;
    c.covariance = p;
  }
  return c;
}

Orbits belt(std::size_t n, bool covariance) {
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t k = 0; k < n; ++k) {
    // Appended, not prefixed: g++ 12 warns of an overlapping copy in a
    // literal + a temporary string.
    std::string id = "b";
    id += std::to_string(k);
    ids.push_back(std::move(id));
    coords.push_back(belt_orbit(k, covariance));
  }
  auto o = Orbits::create(std::move(ids), std::move(coords));
  if (!o.ok()) fail(o.error().to_string());
  return std::move(o).value();
}

// Geocentric observers at n epochs spread over `days`.
std::vector<Observer> geocentre(std::size_t n, double days) {
  return tarsel::bench::geocentric_observers(kT0 + 1.0, n, days);
}

EphemerisConfig config(bool diagnostics) {
  EphemerisConfig c;
  c.compute_diagnostics = diagnostics;
  return c;
}

// The window the generator propagates over.
std::vector<Epoch> window_of(const Orbits& orbits, const std::vector<Observer>& observers) {
  std::vector<double> epochs;
  for (const Observer& o : observers) epochs.push_back(o.coordinates.t.mjd_tdb());
  const auto w = ephemeris_propagation_window(epochs, orbits.coordinates(0));
  return {Epoch::from_mjd_tdb(w->start), Epoch::from_mjd_tdb(w->end)};
}

void rows(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const Orbits orbits = belt(1, full);
  const std::vector<Observer> observers = geocentre(10000, 30.0);
  const EphemerisConfig c = config(full);
  for (auto _ : state) {
    auto r = generate_optical(orbits, observers, de405_basic(), c);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r->rows.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(rows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void rows_propagation_only(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const Orbits orbits = belt(1, full);
  const std::vector<Observer> observers = geocentre(10000, 30.0);
  const PropagationConfig pc = config(full).propagation_config();
  const std::vector<Epoch> targets = window_of(orbits, observers);
  for (auto _ : state) {
    auto r = propagate_batch(orbits, targets, de405_basic(), pc);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r->states.size());
  }
}
BENCHMARK(rows_propagation_only)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void survey_year(benchmark::State& state) {
  const Orbits orbits = belt(1000, false);
  const std::vector<Observer> observers = geocentre(365, 365.0);
  const EphemerisConfig c = config(true);
  for (auto _ : state) {
    auto r = generate_optical(orbits, observers, de405_basic(), c);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r->rows.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 365000);
}
BENCHMARK(survey_year)->Iterations(1)->Unit(benchmark::kSecond);

void survey_year_propagation_only(benchmark::State& state) {
  const Orbits orbits = belt(1000, false);
  const std::vector<Observer> observers = geocentre(365, 365.0);
  const PropagationConfig pc = config(true).propagation_config();
  const std::vector<Epoch> targets = window_of(orbits, observers);
  for (auto _ : state) {
    auto r = propagate_batch(orbits, targets, de405_basic(), pc);
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r->states.size());
  }
}
BENCHMARK(survey_year_propagation_only)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
