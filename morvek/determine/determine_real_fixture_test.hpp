// The context and configuration of determinations on real data: DE405
// 1959-2060, the DE440 GMs, the measured (IERS C04) Earth orientation with
// its continuation to 2060, the real observatory codes, the Standard force
// model without its asteroid perturbers, VFCC2017 weights with nightly de-weighting, no debiasing and
// adaptive rejection. Shared by the real-data determination tests and the
// determination benchmark.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "morvek/od_config.hpp"
#include "morvek/station_weights.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/registry.hpp"

namespace morvek::real_data {

// The sixteen asteroid perturbers over the planetary kernel's years; their
// masses are set to zero below.
using tarsel::testing::massless_asteroids_spk;

// DE405 1959-2060 with each moonless inner planet added at its barycentre
// (as DE405 itself holds them), the massless asteroid perturbers, the DE440
// GMs, the built-in Earth zonals, the fixture's synthetic
// Earth-orientation kernels for the years no real one covers, the Moon's
// orientation, the real observatory codes, and the C04 Earth-orientation
// kernel and its continuation to 2060 (the parameters held after
// 2022-11-29) loaded last so that the real orientation wins wherever it
// covers the epoch.
inline trelline::Context build_real_context(tarsel::testing::ScratchDir& dir) {
  namespace ts = tarsel::testing;
  auto c = trelline::Context::minimal(ts::kernel_path("de405_casacore_1959_2060.bsp"), ts::kernel_path("gm_de440.tpc"));
  if (!c.ok()) throw std::runtime_error(c.error().message());
  trelline::Context ctx = std::move(c).value();
  auto planets = ctx.load_spk(dir.write("planets.bsp", ts::inner_planets_at_barycentres_spk()));
  if (!planets.ok()) throw std::runtime_error(planets.error().message());
  auto asteroids = ctx.load_spk(dir.write("asteroids.bsp", massless_asteroids_spk()));
  if (!asteroids.ok()) throw std::runtime_error(asteroids.error().message());
  trelline::EphemerisData& data = ctx.ephemeris();
  // The Standard tier without its asteroid perturbers: massless, they pull
  // on nothing and open no origin-switch zone.
  for (const std::uint32_t n : trelline::kAsteroidPerturbers) data.gm->values[2000000 + static_cast<std::int32_t>(n)] = 0.0;
  // The Standard tier's Earth zonals, as a tier-2 load provides them.
  trelline::earth_zonals_builtin(data);
  const std::pair<const char*, std::array<double, 2>> earth[] = {
      {"earth_historical.bpc", {ts::kFixtureHistoricalStart, ts::kFixtureHistoricalEnd}},
      {"earth_high_prec.bpc", {ts::kFixtureHighPrecStart, ts::kFixtureHighPrecEnd}},
      {"earth_predict.bpc", {ts::kFixturePredictStart, ts::kFixturePredictEnd}}};
  for (const auto& [name, span] : earth) {
    ts::write_earth_orientation_kernel(dir.path() / name, span[0], span[1]);
    if (!data.load_bpc(dir.path() / name).ok()) throw std::runtime_error(name);
  }
  if (!data.load_bpc(ts::kernel_path("moon_pa_de421_1900-2050.bpc")).ok()) throw std::runtime_error("Moon");
  for (const char* measured : {ts::kMeasuredEarthKernel, ts::kHeldEarthKernel}) {
    auto c04 = data.load_bpc(ts::kernel_path(measured));
    if (!c04.ok()) throw std::runtime_error(c04.error().to_string());
  }
  auto r = trelline::ObservatoryRegistry::load(ts::source_root() + "/tests/data/obscodes/obscodes_extended.json");
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  data.observatories = std::make_shared<const trelline::ObservatoryRegistry>(std::move(r).value());
  return ctx;
}

// The context above, built once per test program.
inline const trelline::Context& real_context() {
  static tarsel::testing::ScratchDir dir("determine_real");
  static trelline::Context context = build_real_context(dir);
  return context;
}

inline ODConfig real_config(double output_mjd) {
  ODConfig config;
  WeightingConfig w = vfcc2017_station_rules();
  // Observations of one station less than half a day apart make a night.
  w.layers.emplace_back(NightlyDeweighting{0.5});
  config.weighting = std::move(w);
  config.rejection.kind = RejectionConfig::Kind::Adaptive;
  config.force_model = trelline::ForceModelTier::Standard;
  for (const std::uint32_t n : trelline::kAsteroidPerturbers)
    config.excluded_perturbers.push_back(trelline::Origin::asteroid_of_any_number(static_cast<std::int32_t>(n)));
  config.output_epoch = OutputEpoch::explicit_epoch(output_mjd);
  return config;
}

}  // namespace morvek::real_data
