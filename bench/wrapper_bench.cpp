// The module's per-call costs: the loader check every engine call makes, one
// UTC epoch to TDB through the wrapper against the two time exports called
// directly, parsing a body name, converting plain orbits for a batch call
// (target 0.3 us per orbit) and reading a propagation result whose rows carry
// every block (target 1 us per row), and reading a fit's result with 1000
// residual rows (target 200 us).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/body.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/od_result.hpp"
#include "tarsel/orbit.hpp"
#include "tarsel/propagation.hpp"
#include "tarsel_sys/engine_api.hpp"

namespace {

void BM_EnsureLoadedFastPath(benchmark::State& state) {
  benchmark::DoNotOptimize(&tarsel_sys::EngineApi::ensure_loaded());
  for (auto _ : state) {
    benchmark::DoNotOptimize(&tarsel_sys::EngineApi::ensure_loaded());
  }
}
BENCHMARK(BM_EnsureLoadedFastPath);

void BM_ToMjdTdbUtc(benchmark::State& state) {
  double mjd = 60000.123456789;
  for (auto _ : state) {
    auto tdb = tarsel::to_mjd_tdb(tarsel::TimeScale::Utc, mjd);
    benchmark::DoNotOptimize(tdb);
    mjd += 1e-3;
  }
}
BENCHMARK(BM_ToMjdTdbUtc);

void BM_TwoTimeExportsDirect(benchmark::State& state) {
  double mjd = 60000.123456789;
  for (auto _ : state) {
    std::array<char, 64> buffer{};
    double out = 0.0;
    if (tarsel_mjd_to_iso(0, buffer.data(), buffer.size(), mjd) == 0) tarsel_iso_to_mjd(buffer.data(), 1, &out);
    benchmark::DoNotOptimize(out);
    mjd += 1e-3;
  }
}
BENCHMARK(BM_TwoTimeExportsDirect);

void BM_BodyParse(benchmark::State& state) {
  const std::array<std::string, 4> names = {"  Jupiter Barycenter ", "EARTH", "asteroid_433", "solar_system_barycenter"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto body = tarsel::Body::parse(names[i++ & 3]);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BodyParse);

void BM_OrbitListToC(benchmark::State& state) {
  std::vector<tarsel::Orbit> orbits(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    orbits[i].state.elements = {2.5, 0.1, 0.05, -0.001, 0.01, 0.004 + 1e-6 * static_cast<double>(i)};
  }
  for (auto _ : state) {
    auto converted = tarsel::Orbit::list_to_c(orbits);
    benchmark::DoNotOptimize(converted);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrbitListToC)->Arg(1000);

// A fabricated result: every row with covariance, transition matrix, tensor,
// cross block and two wide terms; the free function is a no-op, since the
// rows are the benchmark's own.
void keep(TarselPropagationResult*) {}

void BM_PropagationResultFromC(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<TarselPropagationRow> rows(n);
  TarselStateParamCross cross[2] = {{{TARSEL_PARAM_KIND_MARSDEN, 1, 0, 0}, {1, 2, 3, 4, 5, 6}},
                                    {{TARSEL_PARAM_KIND_DT, 0, 0, 0}, {1, 2, 3, 4, 5, 6}}};
  TarselParamPairCross pair = {{TARSEL_PARAM_KIND_MARSDEN, 1, 0, 0}, {TARSEL_PARAM_KIND_DT, 0, 0, 0}, 0.5};
  std::string id = "2004 MN4";
  std::vector<char*> ids(n, id.data());
  for (TarselPropagationRow& r : rows) {
    std::memset(&r, 0, sizeof r);
    r.has_covariance = r.has_stm = r.has_stt = 1;
    r.joint.has_non_grav_cross = 1;
    r.joint.state_param_cross = cross;
    r.joint.n_state_param_cross = 2;
    r.joint.param_pair_cross = &pair;
    r.joint.n_param_pair_cross = 1;
  }
  for (auto _ : state) {
    tarsel::EngineRecord<TarselPropagationResult> owner(&keep);
    *owner.get() = TarselPropagationResult{rows.data(), n, ids.data(), nullptr, 0, nullptr, 0, nullptr};
    auto result = tarsel::PropagationResult::from_c(owner, 1);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PropagationResultFromC)->Arg(1000);

// A fabricated fit: the orbit with its covariance, a 7-wide layout, station
// biases, warnings and residual rows with every text a real row carries.
void BM_OdResultFromC(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> obs_ids;
  obs_ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) obs_ids.push_back("2008TC3-" + std::to_string(100000 + i));
  std::string object = "2008 TC3", catalogue = "Gaia2", station = "G96", warning = "arc truncated";
  std::vector<TarselResidualRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    TarselResidualRow& r = rows[i];
    std::memset(&r, 0, sizeof r);
    r.obs_id = obs_ids[i].c_str();
    r.object_id = object.c_str();
    std::memcpy(r.obs_code, "G96", 4);
    r.ast_cat = catalogue.c_str();
    r.epoch_mjd_tdb = 54745.0 + 1e-3 * static_cast<double>(i);
    r.ra_residual_arcsec = 0.1;
    r.rejection_reason = static_cast<std::int32_t>(i % 17) - 1;
  }
  TarselStationBias biases[2] = {{station.data(), 40, 0.1, 0.02, -0.1, 0.02, 0, 0.0, 0.0, 2.0},
                                 {station.data(), 20, 0.2, 0.03, -0.2, 0.03, 1, 0.5, 0.1, 1.0}};
  char* warnings[1] = {warning.data()};
  TarselOdResult record;
  std::memset(&record, 0, sizeof record);
  record.orbit.origin_naif_id = 10;
  record.orbit.has_covariance = 1;
  record.residuals = rows.data();
  record.n_residuals = n;
  record.station_biases = biases;
  record.n_station_biases = 2;
  record.warnings = warnings;
  record.n_warnings = 1;
  record.has_solved_covariance = 1;
  record.solved_width = 7;
  record.marsden_slot = 6;
  record.dt_slot = record.amrat_slot = -1;
  record.has_covariance_9x9 = 1;
  record.termination = 1;
  for (auto _ : state) {
    auto result = tarsel::OdResult::from_c(record);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OdResultFromC)->Arg(1000);

}  // namespace
