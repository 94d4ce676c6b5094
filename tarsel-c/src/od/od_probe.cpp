// The engine-level determination the Python tests hold the determine export
// against, on real observations.
// Usage:
//   tarsel_od_probe data <dir>
//     writes a data directory for the Standard tier from real kernels: DE405
//     1959-2060 with Mercury and Venus at their barycentres (as DE405 holds
//     them), the fixture's synthetic Earth orientation with the measured
//     (IERS C04) kernel in the historical slot, the fixture's asteroid
//     perturbers and the real observatory codes.
//   tarsel_od_probe data-measured <dir>
//     the same directory with the measured Earth orientation governing every
//     year it covers (1962-2022: the high-precision slot holds the C04
//     kernel's segments, with the synthetic orientation only after them) and
//     the asteroid perturbers over the planetary kernel's years (massless in
//     effect: the settings leave them out of the force model).
//   tarsel_od_probe determine <dir> <ADES file> <output MJD TDB> [radar PSV|-] [seed]
//     opens the directory as the data-directory export does (refresh off,
//     Standard tier), runs the engine's batch determination with the
//     real-data settings on the observations the library's ADES reader gives,
//     and prints the outcome as one JSON document (NaN as null). A seed
//     "epoch,x,y,z,vx,vy,vz,c11,...,c66" (MJD TDB; au, au/day, ICRF about
//     the solar-system barycentre; its covariance row by row) starts the
//     first object's fit from that state and fits the state alone.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvek/determine/batch.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "morvek/planning/plan.hpp"
#include "od/observations.hpp"
#include "tarsel.h"
#include "testsupport/data_dir_fixture.hpp"

namespace {

using nlohmann::json;
namespace ts = tarsel::testing;

json num(double v) { return std::isnan(v) ? json() : json(v); }

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The shared writers throw; the probe answers with a status.
template <typename Write>
int written(Write write, const char* dir) {
  try {
    write(dir);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERR %s\n", e.what());
    return 1;
  }
}

// The seed "epoch,x,y,z,vx,vy,vz,c11,c12,...,c66" (covariance row-major)
// as a one-orbit batch named `key`.
trelline::Orbits seed_orbit(const std::string& text, const std::string& key) {
  std::array<double, 43> v{};
  std::size_t at = 0;
  for (double& x : v) {
    std::size_t used = 0;
    x = std::stod(text.substr(at), &used);
    at += used + 1;
  }
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = trelline::Epoch::from_mjd_tdb(v[0]);
  c.origin = trelline::Origin::ssb();
  c.frame = trelline::Frame::ICRF;
  for (int i = 0; i < 6; ++i) c.elements[i] = v[i + 1];
  trelline::Matrix6 p{};
  for (int i = 0; i < 36; ++i) p[i / 6][i % 6] = v[7 + i];
  c.covariance = p;
  auto o = trelline::Orbits::create({key}, {c});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

int determine(const std::string& dir, const std::string& ades, double output_mjd, const char* radar_path,
              const char* seed) {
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
  if (radar_path != nullptr && std::string(radar_path) != "-") {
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
  morvek::ODConfig config = morvek::real_data::real_config(output_mjd);
  morvek::InitialOrbits seeds;
  if (seed != nullptr && !optical->empty()) {
    const std::string key(morvek::object_id_of(optical->front()).value_or("unknown"));
    seeds.insert_or_assign(key, seed_orbit(seed, key));
    config.solve_for = morvek::SolveForParams::state_only();
  }
  const auto batch = morvek::determine_batch(*context, *optical, *radar, seed != nullptr ? &seeds : nullptr, config);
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

int plan(const std::string& dir, const std::string& seed, const std::string& rows) {
  auto context =
      trelline::Context::from_data_dir(dir, false, static_cast<std::uint8_t>(trelline::ForceModelTier::Standard));
  if (!context.ok()) return std::printf("ERR %s\n", context.error().message().c_str()), 1;
  std::vector<morvek::PlannedObservation> planned;
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t end = std::min(rows.find(';', at), rows.size());
    const std::string row = rows.substr(at, end - at);
    const std::size_t a = row.find(':'), b = row.find(':', a + 1);
    const double sigma = std::stod(row.substr(b + 1));
    morvek::PlannedObservation p;
    p.kind = morvek::PlannedObservation::Kind::OpticalCode;
    p.code = row.substr(a + 1, b - a - 1);
    p.optical = morvek::OpticalPlanSettings{sigma, sigma, 26.0, 60.0};
    p.epoch = trelline::Epoch::from_mjd_tdb(std::stod(row.substr(0, a)));
    planned.push_back(std::move(p));
    at = end + 1;
  }
  morvek::PlanningConfig settings;
  settings.force_model = trelline::ForceModelTier::Basic;
  settings.epsilon = 1e-13;
  auto result = morvek::evaluate_plan(context->ephemeris(), seed_orbit(seed, "99942"), planned, settings);
  if (!result.ok()) return std::printf("ERR %s\n", result.error().message().c_str()), 1;
  const auto summary = [](const morvek::UncertaintySummary& u) {
    return json::array({num(u.position_sigma_km), num(u.velocity_sigma_m_s), num(u.semi_major_km),
                        num(u.semi_minor_km), num(u.log_det)});
  };
  json candidates = json::array(), ephemeris = json::array();
  for (const morvek::PlanCandidate& c : result->candidates)
    candidates.push_back(json{{"index", c.index}, {"obs_code", c.obs_code}, {"observable", c.observable},
                              {"values", json::array({num(c.along_track_sigma_arcsec), num(c.cross_track_sigma_arcsec),
                                                      num(c.ra_sigma_arcsec), num(c.dec_sigma_arcsec),
                                                      num(c.position_angle_deg), num(c.marginal_volume_reduction),
                                                      num(c.marginal_position_improvement),
                                                      num(c.post_along_track_sigma_arcsec),
                                                      num(c.post_cross_track_sigma_arcsec)})},
                              {"cumulative", summary(c.cumulative)}});
  if (result->ephemeris)
    for (std::size_t k = 0; k < result->ephemeris->rows.size(); ++k) {
      const auto& o = result->ephemeris->rows.observables[k];
      ephemeris.push_back(json::array({o.t.mjd_tdb(), num(o.lon), num(o.lat)}));
    }
  std::printf("%s\n", json{{"label", result->label}, {"prior", summary(result->prior)},
                            {"posterior", summary(result->posterior)}, {"candidates", candidates},
                            {"ephemeris", ephemeris}}.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "data" && argc == 3) return written(ts::write_real_data_dir, argv[2]);
  if (mode == "plan" && argc == 5) return plan(argv[2], argv[3], argv[4]);
  if (mode == "data-measured" && argc == 3) return written(ts::write_measured_data_dir, argv[2]);
  if (mode == "determine" && argc >= 5 && argc <= 7)
    return determine(argv[2], argv[3], std::stod(argv[4]), argc >= 6 ? argv[5] : nullptr,
                     argc == 7 ? argv[6] : nullptr);
  std::fprintf(stderr,
               "usage: tarsel_od_probe data|data-measured <dir> | determine <dir> <ADES> <output MJD> "
               "[radar PSV|-] [seed] | plan <dir> <seed> <rows>\n");
  return 2;
}
