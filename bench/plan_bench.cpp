// Plan evaluation of the benchmark near-Earth asteroid: 100 optical rows at
// five stations and 10 Goldstone radar rows over one year (Basic tier,
// fixture data directory), and beside it the parts the evaluation is made
// of: the one optical ephemeris with partials for all optical rows, and the
// radar predictions, one per radar row. The per-row algebra is the whole
// less those two.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/nea_fit_arc.hpp"
#include "bench/nea_start.hpp"
#include "morvek/planning/plan.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_cache.hpp"
#include "trelline/radar_generation.hpp"

namespace {

using namespace morvek;
using tarsel::bench::fail;

constexpr double kT0 = 53000.0;
const char* const kStations[5] = {"568", "691", "703", "F51", "G96"};

const trelline::EphemerisData& data() { return tarsel::testing::fixture_context().ephemeris(); }

const trelline::Orbits& orbit() {
  static const trelline::Orbits o = [] {
    trelline::Coordinates c = tarsel::bench::barycentric_coordinates(kT0, tarsel::bench::nea_barycentric_state(kT0));
    trelline::Matrix6 p{};
    for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-10 : 1e-14;  // ~15 km, ~1 cm/s
    c.covariance = p;
    auto r = trelline::Orbits::from_coordinates({"NEA"}, {c});
    if (!r.ok()) fail(r.error().to_string());
    return std::move(r).value();
  }();
  return o;
}

std::vector<PlannedObservation> plan() {
  std::vector<PlannedObservation> rows;
  for (int i = 0; i < 100; ++i) {
    PlannedObservation p;
    p.kind = PlannedObservation::Kind::OpticalCode;
    p.code = kStations[i % 5];
    p.epoch = trelline::Epoch::from_mjd_tdb(kT0 + 1.0 + 3.6 * i);
    p.optical = OpticalPlanSettings{0.3, 0.3, 26.0, 60.0};
    rows.push_back(std::move(p));
  }
  for (int i = 0; i < 10; ++i) {
    PlannedObservation p;
    p.kind = PlannedObservation::Kind::Radar;
    p.epoch = trelline::Epoch::from_mjd_tdb(kT0 + 20.0 + 36.0 * i);
    RadarMeasurementSpec s;
    s.transmit = goldstone_station();
    s.receive = goldstone_station();
    s.target.size = RadarTargetSize::given_snr(50.0);
    s.bandwidth_hz = 1e6;
    s.freq_resolution_hz = 1.0;
    s.mode = RadarMode::Both;
    p.radar = s;
    rows.push_back(std::move(p));
  }
  return rows;
}

PlanningConfig config() {
  PlanningConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  c.epsilon = 1e-9;
  return c;
}

trelline::EphemerisConfig settings() {
  trelline::EphemerisConfig s;
  s.force_model = trelline::ForceModelTier::Basic;
  s.frame = trelline::Frame::EclipticJ2000;
  s.integration.epsilon = 1e-9;
  s.integration.encounter_timescale_divisor = 1000.0;
  s.max_light_time_iterations = 3;
  s.light_time_tolerance_days = 1e-10;
  return s;
}

void BM_EvaluatePlan(benchmark::State& state) {
  const std::vector<PlannedObservation> rows = plan();
  for (auto _ : state) {
    auto r = evaluate_plan(data(), orbit(), rows, config());
    if (!r.ok()) fail(r.error().message());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvaluatePlan)->Unit(benchmark::kMillisecond);

// The one optical generation: the same rows' observers located, then the
// cached generator with partials.
void BM_PlanOpticalEphemeris(benchmark::State& state) {
  const std::vector<PlannedObservation> rows = plan();
  auto built = trelline::BuiltSystem::from_ephemeris(data(), trelline::ForceModelTier::Basic,
                                                     trelline::Frame::EclipticJ2000);
  if (!built.ok()) fail(built.error().to_string());
  for (auto _ : state) {
    std::vector<trelline::Observer> observers;
    for (const PlannedObservation& p : rows) {
      if (p.kind == PlannedObservation::Kind::Radar) continue;
      trelline::ObserverSite site{trelline::ObserverSite::Code{p.code}};
      auto o = site.locate(p.epoch.scale, data(), p.epoch.mjd);
      if (!o.ok()) fail(o.error().to_string());
      observers.push_back(std::move(o).value());
    }
    auto r = trelline::generate_optical_with_cache(*built, orbit(), observers, settings());
    if (!r.ok()) fail(r.error().to_string());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlanOpticalEphemeris)->Unit(benchmark::kMillisecond);

// The ten radar predictions, one call per row as the evaluation makes them.
void BM_PlanRadarPredictions(benchmark::State& state) {
  const std::vector<PlannedObservation> rows = plan();
  auto built = trelline::BuiltSystem::from_ephemeris(data(), trelline::ForceModelTier::Basic,
                                                     trelline::Frame::EclipticJ2000);
  if (!built.ok()) fail(built.error().to_string());
  for (auto _ : state) {
    for (const PlannedObservation& p : rows) {
      if (p.kind != PlannedObservation::Kind::Radar) continue;
      const trelline::RadarRequest request{p.radar->transmit.site, p.radar->receive.site, p.epoch,
                                           p.radar->transmit.frequency_hz};
      auto r = trelline::generate_radar_checked(*built, orbit(), std::span(&request, 1), data(), settings());
      if (!r.ok()) fail(r.error().to_string());
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_PlanRadarPredictions)->Unit(benchmark::kMillisecond);

}  // namespace
