// The engine-level determination the Python tests hold the determine export
// against, on real observations.
// Usage:
//   tarsel_od_probe data <dir>
//     writes a data directory for the Standard tier from real kernels: DE405
//     1959-2060 with Mercury and Venus at their barycentres (as DE405 holds
//     them), the fixture's synthetic Earth orientation with the measured
//     (IERS C04) kernel in the historical slot, the fixture's asteroid
//     perturbers and the real observatory codes.
//   tarsel_od_probe determine <dir> <ADES file> <output MJD TDB> [radar PSV]
//     opens the directory as the data-directory export does (refresh off,
//     Standard tier), runs the engine's batch determination with the
//     real-data settings on the observations the library's ADES reader gives,
//     and prints the outcome as one JSON document (NaN as null).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvek/determine/batch.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "od/observations.hpp"
#include "tarsel.h"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/development_ephemeris/daf.hpp"

namespace {

using nlohmann::json;
namespace ts = tarsel::testing;

json num(double v) { return std::isnan(v) ? json() : json(v); }

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// DE405's arrays copied word for word, then the two zero-offset planets.
int write_planets(const std::filesystem::path& out) {
  auto daf = trelline::DafFile::open_path(ts::kernel_path("de405_casacore_1959_2060.bsp"));
  if (!daf.ok()) return std::fprintf(stderr, "ERR %s\n", daf.error().to_string().c_str()), 1;
  auto summaries = daf->all_summaries();
  if (!summaries.ok()) return std::fprintf(stderr, "ERR %s\n", summaries.error().to_string().c_str()), 1;
  ts::DafWriter spk(ts::spk_options());
  for (const trelline::SegmentSummary& s : *summaries) {
    auto words = daf->read_array(s.ints[4], s.ints[5]);
    if (!words.ok()) return std::fprintf(stderr, "ERR %s\n", words.error().to_string().c_str()), 1;
    spk.add(ts::DafArray{s.start, s.end, ts::spk_ints(s.ints[0], s.ints[1], s.ints[3], s.ints[2]),
                         std::move(words).value(), "DE405"});
  }
  ts::ChebyshevLayout layout;
  layout.init = (36900.0 - 51544.5) * 86400.0;  // 1960, seconds past J2000
  layout.intlen = 100.0 * 365.25 * 86400.0;
  layout.ncoef = 1;
  const auto zero = [](double) { return std::array<double, 3>{0.0, 0.0, 0.0}; };
  for (std::int32_t planet : {199, 299})
    spk.add(ts::DafArray{layout.init, layout.init + layout.intlen, ts::spk_ints(planet, planet / 100, 2),
                         ts::chebyshev_type2_array(layout, zero), "planet at its barycentre"});
  std::ofstream file(out, std::ios::binary);
  const ts::Bytes bytes = spk.bytes();
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file ? 0 : 1;
}

int write_data_dir(const std::filesystem::path& dir) {
  ts::write_fixture_data_dir(dir);
  std::filesystem::copy_file(ts::kernel_path("earth_itrf93_c04_1962_2022.bpc"), dir / "earth_620120_260806.bpc",
                             std::filesystem::copy_options::overwrite_existing);
  return write_planets(dir / "de440.bsp");
}

int determine(const std::string& dir, const std::string& ades, double output_mjd, const char* radar_path) {
  auto context = trelline::Context::from_data_dir(dir, false, static_cast<std::uint8_t>(trelline::ForceModelTier::Standard));
  if (!context.ok()) return std::printf("ERR %s\n", context.error().message().c_str()), 1;
  const std::string text = read_text(ades);
  TarselObservation* rows = nullptr;
  TarselRadarObservation* radar_rows = nullptr;
  size_t n = 0, n_radar = 0;
  if (tarsel_read_ades(text.c_str(), &rows, &n, &radar_rows, &n_radar) != 0)
    return std::printf("ERR %s\n", tarsel_last_error()), 1;
  TarselRadarObservation* psv_rows = nullptr;
  size_t n_psv = 0;
  if (radar_path != nullptr) {
    const std::string psv = read_text(radar_path);
    TarselObservation* psv_optical = nullptr;
    size_t n_psv_optical = 0;
    if (tarsel_read_ades(psv.c_str(), &psv_optical, &n_psv_optical, &psv_rows, &n_psv) != 0)
      return std::printf("ERR %s\n", tarsel_last_error()), 1;
    tarsel_observations_free(psv_optical, n_psv_optical);
  }
  auto optical = tarsel::capi::observations_from_c(rows, n);
  if (!optical.ok()) return std::printf("ERR %s\n", optical.error().c_str()), 1;
  auto radar = tarsel::capi::radar_observations_from_c(psv_rows, n_psv);
  if (!radar.ok()) return std::printf("ERR %s\n", radar.error().c_str()), 1;
  const morvek::ODConfig config = morvek::real_data::real_config(output_mjd);
  const auto batch = morvek::determine_batch(*context, *optical, *radar, nullptr, config);
  json out = json::array();
  for (std::size_t k = 0; k < batch.outcomes.size(); ++k) {
    json o{{"object_id", batch.object_ids[k]}};
    if (!batch.outcomes[k].ok()) {
      o["error"] = batch.outcomes[k].error().to_string();
    } else {
      const morvek::ODResult& fit = batch.outcomes[k].value().fit;
      json state = json::array(), cov = json::array(), res = json::array();
      for (int i = 0; i < 6; ++i) state.push_back(fit.orbit.coordinates(0).elements[i]);
      for (int i = 0; i < 36; ++i) cov.push_back(num(fit.covariance[i / 6][i % 6]));
      for (const morvek::ObservationResidual& r : fit.residuals)
        res.push_back(json{{"obs_id", r.obs_id}, {"epoch", r.obs_epoch}, {"ra", num(r.ra_residual_arcsec)},
                           {"dec", num(r.dec_residual_arcsec)}, {"chi2", num(r.chi2)}, {"dof", r.dof},
                           {"selected", r.selected},
                           {"radar", r.radar ? num(r.radar->radar_residual) : json()}});
      o["epoch"] = fit.orbit.coordinates(0).t.mjd_tdb();
      o["state"] = state;
      o["covariance"] = cov;
      o["chi2"] = num(fit.statistics.chi2);
      o["num_obs"] = fit.statistics.num_obs;
      o["num_selected"] = fit.statistics.num_selected;
      o["num_rejected"] = fit.statistics.num_rejected;
      o["dof"] = fit.statistics.dof;
      o["residuals"] = res;
    }
    out.push_back(o);
  }
  std::printf("%s\n", out.dump().c_str());
  tarsel_observations_free(rows, n);
  tarsel_radar_observations_free(radar_rows, n_radar);
  tarsel_radar_observations_free(psv_rows, n_psv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "data" && argc == 3) return write_data_dir(argv[2]);
  if (mode == "determine" && (argc == 5 || argc == 6))
    return determine(argv[2], argv[3], std::stod(argv[4]), argc == 6 ? argv[5] : nullptr);
  std::fprintf(stderr, "usage: tarsel_od_probe data <dir> | determine <dir> <ADES> <output MJD> [radar PSV]\n");
  return 2;
}
