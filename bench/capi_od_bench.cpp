// The orbit-determination record conversions of the C interface, compiled in
// from the library's sources: a result of 8,000 residual rows into the C
// record (and its release), and a settings record with the VFCC2017 preset
// and two extra layers into the engine configuration.
#include <benchmark/benchmark.h>

#include <cstring>
#include <limits>
#include <string>

#include "od/od_config.hpp"
#include "od/od_result.hpp"

namespace {

morvek::ODResult result_with_rows(std::size_t n) {
  trelline::Coordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(60000.0);
  c.origin = trelline::Origin::sun();
  c.elements = {1.1, 0.2, 0.03, -0.002, 0.015, 0.0004};
  auto orbits = trelline::Orbits::from_cartesian_states({"fit"}, {"2024 AB"}, {c});
  morvek::ODResult r(std::move(orbits).value());
  r.residuals.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    morvek::ObservationResidual& row = r.residuals[i];
    row.obs_id = "obs" + std::to_string(i);
    row.obs_code = "F51";
    row.ast_cat = "Gaia2";
    row.obs_epoch = 59000.0 + 0.1 * static_cast<double>(i);
    row.ra_residual_arcsec = 0.1;
    row.dec_residual_arcsec = -0.2;
    row.residual_cov = morvek::Mat2{0.04, 0.001, 0.001, 0.09};
    row.selected = true;
    morvek::RejectionDecision d;
    d.reason = morvek::ExclusionReason::Kind::accepted;
    row.rejection = d;
  }
  return r;
}

void od_result_to_c_8000(benchmark::State& state) {
  const morvek::ODResult r = result_with_rows(8000);
  TarselOdResult out;
  for (auto _ : state) {
    std::memset(&out, 0, sizeof out);
    auto e = tarsel::capi::od_result_to_c(out, r, "2024 AB");
    benchmark::DoNotOptimize(e);
    tarsel::capi::od_result_free_inner(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 8000);
}
BENCHMARK(od_result_to_c_8000)->Unit(benchmark::kMillisecond);

void od_config_from_c_vfcc2017_two_layers(benchmark::State& state) {
  TarselWeightingLayer layers[2];
  std::memset(layers, 0, sizeof layers);
  layers[0].kind = 0;
  std::memcpy(layers[0].obs_code, "I41", 3);
  layers[0].sigma_ra_arcsec = layers[0].sigma_dec_arcsec = 0.5;
  layers[0].start_epoch_mjd_tdb = layers[0].end_epoch_mjd_tdb = std::numeric_limits<double>::quiet_NaN();
  layers[0].scale = 1.0;
  layers[1].kind = 1;
  layers[1].max_gap_days = 0.5;
  TarselOdConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 2;
  c.weighting.enabled = 1;
  c.weighting.preset = 1;
  c.weighting.sigma_policy = -1;
  c.weighting.additional_layers = layers;
  c.weighting.n_additional_layers = 2;
  for (auto _ : state) {
    auto converted = tarsel::capi::od_config_from_c(c);
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(od_config_from_c_vfcc2017_two_layers)->Unit(benchmark::kMicrosecond);

}  // namespace
