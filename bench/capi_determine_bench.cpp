// The determine export against the engine's batch determination it wraps,
// on 2008 TC3's 883 observations and on Apophis (ten years of optical
// astrometry and its radar, seeded with JPL's solution 199), with the
// real-data context of the determination tests: what the export adds is the
// record conversions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handles.hpp"
#include "morvek/determine/batch.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "impactor_inputs.hpp"
#include "od/od_config.hpp"
#include "od/observations.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"

namespace {

// Both determinations are timed twice, once through the C export and once through the engine call
// it wraps. The inputs sit in function-local statics built at first use, and each benchmark
// fetches them before its loop, so reading files and preparing the seed are not timed.
// ApophisInputs borrows the context and the configuration of inputs(), which is therefore finished
// first. The engine cases convert the C records once ahead of their loops, while the export
// converts them on every pass, and that is where the two timings differ.
struct Inputs : tarsel::testing::ImpactorInputs {
  Inputs() : ImpactorInputs("capi_determine_bench") { config.num_threads = 1; }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void tarsel_determine_2008tc3(benchmark::State& state) {
  Inputs& in = inputs();
  for (auto _ : state) {
    TarselDetermineResults out{};
    // The results start zeroed on each pass and are released inside the loop, so the export's time
    // includes freeing its records.
    const int32_t status = tarsel_determine(in.context, in.rows, in.n, nullptr, 0, nullptr, 0, &in.config, &out);
    if (status != 0) state.SkipWithError(tarsel_last_error());
    tarsel_determine_results_free(&out);
  }
}
BENCHMARK(tarsel_determine_2008tc3)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void determine_batch_2008tc3(benchmark::State& state) {
  Inputs& in = inputs();
  // Converted outside the loop on purpose: moving these two lines inside would charge the engine
  // with work that belongs to the export's side of the comparison.
  const auto optical = tarsel::capi::observations_from_c(in.rows, in.n);
  const auto config = tarsel::capi::od_config_from_c(in.config);
  for (auto _ : state) {
    auto batch = morvek::determine_batch(in.context->engine, *optical, {}, nullptr, *config);
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(determine_batch_2008tc3)->Unit(benchmark::kMillisecond)->MinTime(3.0);

std::string source_text(const std::string& relative) {
  std::ifstream file(tarsel::testing::source_root() + "/tests/data/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Apophis on the arc of JPL's solution 199 (2004-03-15 to 2015-01-03) with
// the 2005-2013 radar, seeded with that solution conditioned on A2 = 0 and
// converted to a barycentric state, the state alone solved.
struct ApophisInputs {
  std::string arc;
  TarselObservation* rows = nullptr;
  size_t n = 0;
  TarselObservation* psv_optical = nullptr;
  TarselRadarObservation* radar = nullptr;
  size_t n_psv_optical = 0, n_radar = 0;
  TarselOrbit seed{};
  TarselOdConfig config{};
  ApophisInputs() {
    Inputs& base = inputs();
    std::istringstream lines(source_text("astrometry/99942.dat"));
    for (std::string line; std::getline(lines, line);) {
      // The date is the ten characters from column 16, as in "2004 03 15". Year, month and day
      // have fixed widths, so comparing text orders them by time. A line of 25 characters or fewer
      // yields an empty day, which sorts before the lower bound and is dropped. Both end days are
      // kept whole, because the fraction of the day lies beyond the ten characters.
      const std::string day = line.size() > 25 ? line.substr(15, 10) : "";
      if (day >= "2004 03 15" && day <= "2015 01 03") arc += line + "\n";
    }
    // The reader returns an optical and a radar list from any text, so each call needs all four
    // out-parameters. The benchmarks take their optical rows from the first call and their radar
    // rows from the second.
    TarselRadarObservation* none = nullptr;
    size_t n_none = 0;
    tarsel_read_ades(arc.c_str(), &rows, &n, &none, &n_none);
    tarsel_read_ades(source_text("astrometry/99942_RADAR_2005_2013.psv").c_str(), &psv_optical, &n_psv_optical,
                     &radar, &n_radar);

    const nlohmann::json o = nlohmann::json::parse(source_text("orbits/sbdb_apophis.json")).at("orbit");
    // Elements are found by name, not by position, and are stored as text. A name that is absent
    // gives NaN, which carries through the arithmetic below into the seed.
    auto value = [&](const char* name) {
      for (const auto& e : o.at("elements"))
        if (e.at("name") == name) return std::stod(e.at("value").get<std::string>());
      return std::nan("");
    };
    double a2 = 0.0;
    for (const auto& p : o.at("model_pars"))
      if (p.at("name") == "A2") a2 = std::stod(p.at("value").get<std::string>());
    // The file's covariance rows (e, q, tp, node, peri, i, A2) in the order
    // q, e, i, node, peri, tp, A2.
    const int ours[7] = {1, 0, 5, 3, 4, 2, 6};
    double m[7][7];
    // ours[r] is the destination of file row r, applied to rows and columns alike so the matrix
    // stays symmetric: the file's entry (0, 2), e with tp, lands at (1, 5).
    for (int r = 0; r < 7; ++r)
      for (int k = 0; k < 7; ++k)
        m[ours[r]][ours[k]] = std::stod(o.at("covariance").at("data").at(r).at(k).get<std::string>());
    TarselState cometary{};
    // Julian dates become modified ones, here and for tp below: 2454733.5 - 2400000.5 = 54733. A
    // shift of origin leaves the covariance of tp unchanged.
    cometary.epoch_mjd_tdb = std::stod(o.at("epoch").get<std::string>()) - 2400000.5;
    const double x[6] = {value("q"), value("e"), value("i"), value("om"), value("w"), value("tp") - 2400000.5};
    for (int r = 0; r < 6; ++r) {
      // Conditioning a Gaussian on A2 = 0 moves each element by its covariance with A2 over the
      // variance of A2, times the fitted A2, and reduces the covariance likewise. With m[r][6] =
      // 2, m[6][6] = 4, a2 = 3 and m[r][r] = 5, the element drops by 1.5 and its variance becomes
      // 5 - 2 * 2 / 4 = 4.
      cometary.elements[r] = x[r] - m[r][6] * a2 / m[6][6];
      for (int k = 0; k < 6; ++k) cometary.covariance[6 * r + k] = m[r][k] - m[r][6] * m[6][k] / m[6][6];
    }
    cometary.has_covariance = 1;
    cometary.representation = 2;
    cometary.frame = 1;
    cometary.origin = 10;
    seed.non_grav_dt = std::nan("");
    // Needs the elements, covariance and representation codes set above, since the covariance is
    // to be carried over with the state.
    tarsel_transform_coordinates_single(base.context, &cometary, 0, 0, 0, &seed.state);
    // Copied from the shared inputs, so this case also runs on one thread. The output epoch is the
    // seed's own.
    config = base.config;
    config.output_epoch.mjd_tdb = cometary.epoch_mjd_tdb;
    config.solve_for = 0;
  }
};

ApophisInputs& apophis() {
  static ApophisInputs in;
  return in;
}

void tarsel_determine_apophis(benchmark::State& state) {
  Inputs& base = inputs();
  ApophisInputs& in = apophis();
  for (auto _ : state) {
    TarselDetermineResults out{};
    const int32_t status =
        tarsel_determine(base.context, in.rows, in.n, in.radar, in.n_radar, &in.seed, 1, &in.config, &out);
    if (status != 0) state.SkipWithError(tarsel_last_error());
    tarsel_determine_results_free(&out);
  }
}
BENCHMARK(tarsel_determine_apophis)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void determine_batch_apophis(benchmark::State& state) {
  Inputs& base = inputs();
  ApophisInputs& in = apophis();
  const auto optical = tarsel::capi::observations_from_c(in.rows, in.n);
  const auto radar = tarsel::capi::radar_observations_from_c(in.radar, in.n_radar);
  const auto config = tarsel::capi::od_config_from_c(in.config);
  // The same designation names the orbit and keys the seed map below, so the two must be changed
  // together.
  auto orbit = tarsel::capi::orbit_from_c_determination(in.seed, "99942");
  morvek::InitialOrbits seeds;
  seeds.insert_or_assign("99942", std::move(orbit).value());
  for (auto _ : state) {
    auto batch = morvek::determine_batch(base.context->engine, *optical, *radar, &seeds, *config);
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(determine_batch_apophis)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
