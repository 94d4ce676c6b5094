// The plan-evaluation export against the planner it wraps, and determination
// sessions on 2008 TC3's 883 observations.
//
// The plan: 100 optical rows at five stations and 10 Goldstone radar rows
// over a year of the fixture's near-Earth start orbit (Basic tier, fixture
// data directory); what the export adds is the record conversions.
//
// Sessions (real-data context and settings of the determination tests): a
// cold refit (a new session: initial orbit determination, then the fit), a
// warm refit (the same session again, started from its newest fit), and a
// warm refit whose force model is rebuilt each time (the context's cached
// system dropped first): the difference of the last two is what the cached
// system saves per refit, measured on its own as one build of the fit's
// force model (Standard tier, the fit's frame and divisor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "handles.hpp"
#include "impactor_inputs.hpp"
#include "od/session.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "morvek/od/fit_arc_test_fixture.hpp"
#include "morvek/planning/plan.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"

namespace {

namespace arc = morvek::test_arc;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kStations[5] = {"568", "691", "703", "F51", "G96"};

struct PlanInputs {
  tarsel::testing::ScratchDir dir{"capi_plan_bench"};
  TarselContext* context = nullptr;
  TarselOrbitBatch batch{};
  std::vector<TarselPlannedObservation> rows;
  TarselPlanningConfig config{};
  // The same orbit under the identifier the export gives it.
  trelline::Orbits orbits = std::move(trelline::Orbits::create({"orbit_0"}, {arc::start_orbit().coordinates(0)})).value();
  std::vector<morvek::PlannedObservation> plan;
  morvek::PlanningConfig settings;
  PlanInputs() {
    tarsel::testing::write_fixture_data_dir(dir.path());
    const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_BASIC};
    context = tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
    batch = std::move(tarsel::capi::orbit_batch_to_c(arc::start_orbit())).value();
    const double t0 = arc::kT0;
    for (int i = 0; i < 100; ++i) {
      TarselPlannedObservation r;
      std::memset(&r, 0, sizeof r);
      r.epoch_mjd_tdb = t0 + 1.0 + 3.6 * i;
      r.kind = TARSEL_PLAN_KIND_OPTICAL;
      r.optical_code = kStations[i % 5];
      r.optical_sigma_ra_arcsec = r.optical_sigma_dec_arcsec = 0.3;
      rows.push_back(r);
      morvek::PlannedObservation p;
      p.kind = morvek::PlannedObservation::Kind::OpticalCode;
      p.code = kStations[i % 5];
      p.optical = morvek::OpticalPlanSettings{0.3, 0.3, 26.0, 60.0};
      p.epoch = trelline::Epoch::from_mjd_tdb(r.epoch_mjd_tdb);
      plan.push_back(std::move(p));
    }
    for (int i = 0; i < 10; ++i) {
      TarselPlannedObservation r;
      std::memset(&r, 0, sizeof r);
      r.epoch_mjd_tdb = t0 + 20.0 + 36.0 * i;
      r.kind = TARSEL_PLAN_KIND_RADAR;
      r.radar_transmit_station = r.radar_receive_station = TARSEL_RADAR_STATION_GOLDSTONE;
      r.radar_mode = 2;
      r.radar_bandwidth_hz = 1.0e6;
      r.radar_freq_resolution_hz = 0.1;
      r.radar_snr = 50.0;
      r.radar_target_h_mag = r.radar_target_visual_albedo = r.radar_target_radar_albedo = kNaN;
      r.radar_target_diameter_km = r.radar_target_spin_period_hours = kNaN;
      rows.push_back(r);
      morvek::PlannedObservation p;
      p.kind = morvek::PlannedObservation::Kind::Radar;
      p.epoch = trelline::Epoch::from_mjd_tdb(r.epoch_mjd_tdb);
      morvek::RadarMeasurementSpec s;
      s.transmit = morvek::goldstone_station();
      s.receive = morvek::goldstone_station();
      s.target.size = morvek::RadarTargetSize::given_snr(50.0);
      s.bandwidth_hz = 1.0e6;
      s.freq_resolution_hz = 0.1;
      s.mode = morvek::RadarMode::Both;
      p.code = s.receive.code;
      p.radar = s;
      plan.push_back(std::move(p));
    }
    std::memset(&config, 0, sizeof config);
    config.force_model = 1;
    config.epsilon = 1e-9;
    config.num_threads = -1;
    settings.force_model = trelline::ForceModelTier::Basic;
    settings.epsilon = 1e-9;
  }
};

PlanInputs& plan_inputs() {
  static PlanInputs in;
  return in;
}

void tarsel_evaluate_plan_110_rows(benchmark::State& state) {
  PlanInputs& in = plan_inputs();
  for (auto _ : state) {
    TarselPlanResult out{};
    if (tarsel_evaluate_plan(in.context, &in.batch.orbits[0], nullptr, in.rows.data(), in.rows.size(), &in.config,
                             &out) != 0)
      state.SkipWithError(tarsel_last_error());
    tarsel_plan_result_free(&out);
  }
}
BENCHMARK(tarsel_evaluate_plan_110_rows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void evaluate_plan_110_rows(benchmark::State& state) {
  PlanInputs& in = plan_inputs();
  for (auto _ : state) {
    auto r = morvek::evaluate_plan(in.context->engine.ephemeris(), in.orbits, in.plan, in.settings);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(evaluate_plan_110_rows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

using SessionInputs = tarsel::testing::ImpactorInputs;

SessionInputs& session_inputs() {
  static SessionInputs in("capi_session_bench");
  return in;
}

void refit(benchmark::State& state, TarselSession* s, TarselContext* context) {
  TarselOdResult out{};
  if (tarsel_session_refine(s, context, &out) != 0) state.SkipWithError(tarsel_last_error());
  tarsel_od_result_free(&out);
}

void session_cold_refit_2008tc3(benchmark::State& state) {
  SessionInputs& in = session_inputs();
  for (auto _ : state) {
    TarselSession* s = tarsel_session_new(in.rows, in.n, &in.config);
    refit(state, s, in.context);
    tarsel_session_free(s);
  }
}
BENCHMARK(session_cold_refit_2008tc3)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void session_warm_refit_2008tc3(benchmark::State& state) {
  SessionInputs& in = session_inputs();
  TarselSession* s = tarsel_session_new(in.rows, in.n, &in.config);
  refit(state, s, in.context);
  for (auto _ : state) refit(state, s, in.context);
  tarsel_session_free(s);
}
BENCHMARK(session_warm_refit_2008tc3)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void session_warm_refit_rebuilt_system_2008tc3(benchmark::State& state) {
  SessionInputs& in = session_inputs();
  TarselSession* s = tarsel_session_new(in.rows, in.n, &in.config);
  refit(state, s, in.context);
  for (auto _ : state) {
    in.context->engine.fit_system_cache().entry.reset();
    refit(state, s, in.context);
  }
  tarsel_session_free(s);
}
BENCHMARK(session_warm_refit_rebuilt_system_2008tc3)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void fit_system_build_2008tc3(benchmark::State& state) {
  SessionInputs& in = session_inputs();
  TarselSession* s = tarsel_session_new(in.rows, in.n, &in.config);
  const trelline::EphemerisConfig settings = s->config.propagation_config();
  tarsel_session_free(s);
  for (auto _ : state) {
    auto built = trelline::BuiltSystem::from_ephemeris(in.context->engine.ephemeris(), settings.force_model,
                                                       settings.frame);
    if (!built.ok()) state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(fit_system_build_2008tc3)->Unit(benchmark::kMillisecond);

}  // namespace
