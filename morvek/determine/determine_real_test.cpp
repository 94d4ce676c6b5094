// Determinations of real objects from their real observations, on DE405 with
// the DE440 GMs and the measured (IERS C04) Earth orientation, checked
// against published orbit solutions: Apophis with its radar delays and
// Dopplers against JPL's solution 199, Eros with its satellite records and
// delays, and 2008 TC3 from its discovery arc to its fall.
//
// The force model is the Standard tier without its sixteen asteroid
// perturbers (the tree holds no real kernel of them); the observations are
// weighted by the VFCC2017 station table with nightly de-weighting, not
// debiased, and rejected adaptively.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvek/determine/observers.hpp"
#include "morvek/determine/prepare.hpp"
#include "morvek/determine/determine.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "morvek/determine/radar_residuals.hpp"
#include "morvek/iod/driver.hpp"
#include "morvek/od/residuals.hpp"
#include "morvek/od_config.hpp"
#include "morvek/observations/reader.hpp"
#include "morvek/station_weights.hpp"
#include "trelline/observers/registry.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/ellipsoid.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/propagate.hpp"
#include "trelline/states/event_geometry.hpp"
#include "trelline/time/parse.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using real_data::real_config;
using real_data::real_context;
using trelline::Coordinates;
using trelline::Matrix6;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kJdMjd = 2400000.5;

std::string data_text(const std::string& relative) {
  std::ifstream f(tarsel::testing::source_root() + "/tests/data/" + relative, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + relative);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One object's records as read (the optical ones of [first, last], ISO
// dates inclusive) and as a determination prepares them: the optical
// observations located and ordered by epoch, the radar records converted
// with their fit data.
struct Arc {
  std::vector<Observation> records;
  std::vector<RadarRecord> radar_records;
  std::vector<FitObservation> optical;
  std::vector<trelline::Observer> observers;
  std::size_t set_aside = 0;
  std::vector<FitObservation> radar;
  RadarInputs radar_inputs;
};

void load_arc(const std::string& optical_file, const std::string& first, const std::string& last,
              const std::string& radar_file, Arc& arc) {
  auto lists = read_observations(data_text("astrometry/" + optical_file));
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  std::vector<Observation> kept;
  for (const Observation& o : lists.value().optical) {
    const std::string day(o.obsTime().substr(0, 10));
    if (day >= first && day <= last) kept.push_back(o);
  }
  arc.records = kept;
  auto prepared = build_fit_observations(kept);
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  auto located = construct_observers(prepared.value().fit, real_context().ephemeris());
  ASSERT_TRUE(located.ok()) << located.error().to_string();
  arc.set_aside = located.value().set_aside.size();
  order_by_epoch(located.value().fit, located.value().observers);
  arc.optical = std::move(located.value().fit);
  arc.observers = std::move(located.value().observers);
  if (radar_file.empty()) return;
  auto radar_lists = read_observations(data_text("astrometry/" + radar_file));
  ASSERT_TRUE(radar_lists.ok()) << radar_lists.error().message();
  arc.radar_records = radar_lists.value().radar;
  auto radar = convert_radar_records(arc.radar_records);
  ASSERT_TRUE(radar.ok()) << radar.error().to_string();
  arc.radar = std::move(radar).value();
  auto inputs = RadarInputs::from_radar_observations(arc.radar);
  ASSERT_TRUE(inputs.ok()) << inputs.error().to_string();
  arc.radar_inputs = std::move(inputs).value();
}

// ---------------------------------------------------------------------------
// Element conversions through the engine's own transforms

Coordinates transform(const Coordinates& c, trelline::Representation rep, trelline::Frame frame,
                      trelline::Origin origin) {
  const trelline::EphemerisData& data = real_context().ephemeris();
  trelline::TransformCache cache(*data.gm, data.spk.get());
  auto r = trelline::transform_coordinates_inner(c, rep, frame, origin, cache);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return r.value().coordinates;
}

// Heliocentric ecliptic cometary elements (q, e, i, node, peri, tp) with
// their covariance.
Coordinates cometary(const Coordinates& c) {
  return transform(c, trelline::Representation::Cometary, trelline::Frame::EclipticJ2000, trelline::Origin::sun());
}

trelline::Orbits barycentric_orbit(const std::string& id, const Coordinates& c) {
  auto o = trelline::Orbits::create(
      {id}, {transform(c, trelline::Representation::Cartesian, trelline::Frame::ICRF, trelline::Origin::ssb())});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

// ---------------------------------------------------------------------------
// JPL solution 199 of Apophis, conditioned on A2 = 0

// The solution's cometary elements with the rows of its 7 x 7 covariance
// conditioned on A2 = 0: mean x - S_xA A2 / S_AA, covariance
// S_xx - S_xA S_Ax / S_AA (engine order q, e, i, node, peri, tp; radians,
// MJD TDB).
Coordinates apophis_199_conditioned() {
  const nlohmann::json j = nlohmann::json::parse(data_text("orbits/sbdb_apophis.json"));
  const nlohmann::json& o = j.at("orbit");
  if (o.at("orbit_id").get<std::string>() != "199") throw std::runtime_error("not solution 199");
  auto element = [&](const char* name) {
    for (const auto& e : o.at("elements"))
      if (e.at("name").get<std::string>() == name) return std::stod(e.at("value").get<std::string>());
    throw std::runtime_error(name);
  };
  double a2 = 0.0;
  for (const auto& p : o.at("model_pars"))
    if (p.at("name").get<std::string>() == "A2") a2 = std::stod(p.at("value").get<std::string>());
  if (a2 == 0.0) throw std::runtime_error("no A2");
  const nlohmann::json& c = o.at("covariance");
  if (c.at("labels").get<std::vector<std::string>>() != std::vector<std::string>{"e", "q", "tp", "node", "peri", "i", "A2"})
    throw std::runtime_error("unexpected covariance labels");
  if (std::stod(c.at("epoch").get<std::string>()) != std::stod(o.at("epoch").get<std::string>()))
    throw std::runtime_error("covariance at another epoch");
  const int engine_of_file[7] = {1, 0, 5, 3, 4, 2, 6};
  const double scale_of_file[7] = {1, 1, 1, kDeg, kDeg, kDeg, 1};
  double m[7][7];
  for (int r = 0; r < 7; ++r)
    for (int k = 0; k < 7; ++k)
      m[engine_of_file[r]][engine_of_file[k]] =
          std::stod(c.at("data").at(r).at(k).get<std::string>()) * scale_of_file[r] * scale_of_file[k];

  Coordinates out;
  out.representation = trelline::Representation::Cometary;
  out.t = trelline::Epoch::from_mjd_tdb(std::stod(o.at("epoch").get<std::string>()) - kJdMjd);
  out.origin = trelline::Origin::sun();
  out.frame = trelline::Frame::EclipticJ2000;
  out.elements = {element("q"),       element("e"),       element("i") * kDeg,
                  element("om") * kDeg, element("w") * kDeg, element("tp") - kJdMjd};
  Matrix6 p{};
  for (int r = 0; r < 6; ++r) {
    out.elements[r] -= m[r][6] * a2 / m[6][6];
    for (int k = 0; k < 6; ++k) p[r][k] = m[r][k] - m[r][6] * m[6][k] / m[6][6];
  }
  out.covariance = p;
  return out;
}

// ---------------------------------------------------------------------------
// Gates

constexpr const char* kElementNames[6] = {"q", "e", "i", "node", "peri", "tp"};

// The orbital period (days) of heliocentric cometary elements.
double period_days(const Coordinates& c) {
  const double a = c.elements[0] / (1.0 - c.elements[1]);
  const double mu = *real_context().ephemeris().gm->gm_au3_day2(10);
  return 2.0 * std::numbers::pi * std::sqrt(a * a * a / mu);
}

// Each element of `ours` within `limit` combined sigmas of the reference's;
// prints the differences. The times of perihelion are compared modulo the
// period: the conversion names the perihelion before the epoch, a published
// solution may name the one after it.
void expect_elements_within(const Coordinates& ours, const Coordinates& ref, double limit, const char* what) {
  for (int k = 0; k < 6; ++k) {
    const double s_ours = std::sqrt((*ours.covariance)[k][k]), s_ref = std::sqrt((*ref.covariance)[k][k]);
    double d = ours.elements[k] - ref.elements[k];
    if (k >= 2 && k <= 4) d = std::remainder(d, 2.0 * std::numbers::pi);
    if (k == 5) d = std::remainder(d, period_days(ours));
    const double sc = std::hypot(s_ours, s_ref);
    std::printf("%s %-4s diff %+.3e  sigma ours %.3e ref %.3e  diff/sigma_c %+.2f\n", what, kElementNames[k], d,
                s_ours, s_ref, d / sc);
    EXPECT_LT(std::abs(d), limit * sc) << what << " " << kElementNames[k];
  }
}

// Summed chi-square of the optical rows `selected` names (by identifier)
// and of every radar row.
double chi_square(std::span<const ObservationResidual> optical, const std::map<std::string, bool>& selected,
                  std::span<const ObservationResidual> radar) {
  double chi2 = 0.0;
  for (const ObservationResidual& r : optical) {
    const auto it = selected.find(r.obs_id);
    if (it != selected.end() && it->second) chi2 += r.chi2;
  }
  for (const ObservationResidual& r : radar) chi2 += r.radar->radar_chi2;
  return chi2;
}

// The determination of Apophis on the data of solution 199, with or without
// its radar measurements, against that solution conditioned on A2 = 0.
void check_apophis(bool with_radar, Coordinates& ours_out) {
  Arc arc;
  ASSERT_NO_FATAL_FAILURE(load_arc("99942.dat", "2004-03-15", "2015-01-03",
                                   with_radar ? "99942_RADAR_2005_2013.psv" : "", arc));
  EXPECT_EQ(arc.set_aside, 0u);
  const Coordinates ref = apophis_199_conditioned();
  // State only, reported at the solution's epoch.
  ODConfig config = real_config(ref.t.mjd_tdb());
  config.solve_for = SolveForParams::state_only();
  const trelline::Orbits seed = barycentric_orbit("99942", ref);

  const RadarInputs radar = with_radar ? arc.radar_inputs : RadarInputs{};
  auto determined = determine_object(arc.records, with_radar ? std::span<const RadarRecord>(arc.radar_records)
                                                             : std::span<const RadarRecord>(),
                                     &seed, real_context(), config);
  ASSERT_TRUE(determined.ok()) << determined.error().to_string();
  EXPECT_TRUE(determined->warnings.empty());
  EXPECT_FALSE(determined->iod.has_value());
  const ODResult& r = determined->fit;
  const char* what = with_radar ? "radar" : "optical";
  std::printf("%s: %llu rows, %llu selected, chi2 %.2f, rms %.3f arcsec, iterations %llu\n", what,
              static_cast<unsigned long long>(r.statistics.num_obs),
              static_cast<unsigned long long>(r.statistics.num_selected), r.statistics.chi2,
              r.statistics.rms_combined, static_cast<unsigned long long>(r.solver.iterations));

  // Elements of the fit, with its covariance, and of the reference.
  Coordinates fitted = r.orbit.coordinates(0);
  fitted.covariance = r.covariance;
  ASSERT_EQ(r.covariance_representation, trelline::Representation::Cartesian);
  // Reported at the requested epoch (1e-9 day: the epoch as stored).
  ASSERT_NEAR(fitted.t.mjd_tdb(), ref.t.mjd_tdb(), 1e-9);
  const Coordinates ours = cometary(fitted);
  // Five combined sigmas: the remaining differences are the force model's
  // (DE405 against DE431, no asteroid perturbers) and the weighting's, each
  // a fraction of the statistical uncertainty.
  expect_elements_within(ours, ref, 5.0, what);
  ours_out = ours;

  // The reference state's chi-square in our model, with the fit's weights
  // and selection, is no lower than the fit's: the fit minimises it.
  const trelline::Orbits reference = barycentric_orbit("99942", ref);
  auto ref_rows = compute_residuals(reference, arc.optical, arc.observers, real_context(), config);
  ASSERT_TRUE(ref_rows.ok()) << ref_rows.error().to_string();
  std::map<std::string, bool> selected;
  for (const ObservationResidual& row : r.residuals)
    if (!row.radar) selected.emplace(row.obs_id, row.selected);
  // The fit's radar rows, in the order of the radar records.
  std::map<std::string, const ObservationResidual*> radar_rows;
  for (const ObservationResidual& row : r.residuals)
    if (row.radar) radar_rows.emplace(row.obs_id, &row);
  std::vector<ObservationResidual> fit_radar, ref_radar;
  if (with_radar) {
    for (const FitObservation& o : arc.radar) {
      const auto it = radar_rows.find(o.obs_id);
      ASSERT_NE(it, radar_rows.end()) << o.obs_id;
      fit_radar.push_back(*it->second);
    }
    const Coordinates ref_cart =
        transform(ref, trelline::Representation::Cartesian, trelline::Frame::ICRF, trelline::Origin::ssb());
    auto rr = evaluate_radar_residuals(reference, arc.radar, radar, *ref_cart.covariance, real_context().ephemeris(),
                                       config);
    ASSERT_TRUE(rr.ok()) << rr.error().to_string();
    ref_radar = std::move(rr).value();
  } else {
    EXPECT_TRUE(radar_rows.empty());
  }
  const double chi2_fit = chi_square(r.residuals, selected, fit_radar);
  const double chi2_ref = chi_square(ref_rows.value().residuals, selected, ref_radar);
  std::printf("%s: chi2 of the fit %.3f, of the conditioned reference %.3f\n", what, chi2_fit, chi2_ref);
  // A relative 1e-6 covers the converged fit's last step.
  EXPECT_LE(chi2_fit, chi2_ref * (1.0 + 1e-6));

  if (!with_radar) return;
  std::size_t delays = 0, dopplers = 0;
  double delay_ss = 0.0, doppler_ss = 0.0;
  for (std::size_t k = 0; k < fit_radar.size(); ++k) {
    const RadarResidual& rr = *fit_radar[k].radar;
    // Every radar measurement gets a finite row.
    ASSERT_TRUE(std::isfinite(rr.radar_residual)) << fit_radar[k].obs_id;
    const bool delay = rr.radar_kind == RadarKind::Delay;
    std::printf("  %s %s O-C %+.3f %s (sigma %.3f), reference O-C %+.3f\n", fit_radar[k].obs_id.c_str(),
                delay ? "delay" : "Doppler", delay ? rr.radar_residual * 1e6 : rr.radar_residual,
                delay ? "us" : "Hz", std::sqrt(*rr.radar_variance) * (delay ? 1e6 : 1.0),
                delay ? ref_radar[k].radar->radar_residual * 1e6 : ref_radar[k].radar->radar_residual);
    (delay ? delays : dopplers) += 1;
    (delay ? delay_ss : doppler_ss) += rr.radar_residual * rr.radar_residual;
  }
  EXPECT_EQ(delays, 17u);
  EXPECT_EQ(dopplers, 29u);
  const double delay_rms_us = std::sqrt(delay_ss / static_cast<double>(delays)) * 1e6;
  const double doppler_rms_hz = std::sqrt(doppler_ss / static_cast<double>(dopplers));
  std::printf("radar: delay rms %.3f us, Doppler rms %.4f Hz\n", delay_rms_us, doppler_rms_hz);
  // The delays' sigmas are 0.2 to 4.5 us and the Dopplers' 0.1 to 0.25 Hz:
  // a fit that holds the radar does so within a few sigmas of the worst.
  EXPECT_LT(delay_rms_us, 10.0);
  EXPECT_LT(doppler_rms_hz, 1.0);
}

// The radar tables converted for the fit: every delay and Doppler of
// 2005-2013 read back, delays in seconds, sigmas in seconds and hertz.
TEST(DetermineRealData, ApophisRadarTableReadsBack) {
  auto lists = read_observations(data_text("astrometry/99942_RADAR_2005_2013.psv"));
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  auto radar = convert_radar_records(lists.value().radar);
  ASSERT_TRUE(radar.ok()) << radar.error().to_string();
  auto inputs = RadarInputs::from_radar_observations(radar.value());
  ASSERT_TRUE(inputs.ok());
  std::size_t delays = 0, dopplers = 0;
  for (std::size_t k = 0; k < inputs->size(); ++k) {
    if (inputs->kinds[k] == 0) {
      ++delays;
      // Round-trip delays of an object 0.09 to 0.24 au away.
      EXPECT_GT(inputs->observed[k], 90.0);
      EXPECT_LT(inputs->observed[k], 240.0);
      EXPECT_LE(inputs->sigmas[k], 4.5e-6);
    } else {
      ++dopplers;
      EXPECT_LE(inputs->sigmas[k], 0.25);
    }
  }
  EXPECT_EQ(delays, 17u);
  EXPECT_EQ(dopplers, 29u);
  // The first record: an Arecibo Doppler at 2380 MHz.
  EXPECT_EQ(radar->front().obs_id, "99942_251_251_2005-01-27T23:31:00Z_doppler");
  EXPECT_DOUBLE_EQ(inputs->requests.front().frequency, 2380e6);
  EXPECT_DOUBLE_EQ(inputs->observed.front(), -100849.1434);
}

// Apophis on the data of solution 199, first optical only, then with the
// radar: two determinations over ten years of observations, about six
// seconds.
TEST(DetermineRealData, ApophisAgainstSolution199) {
  Coordinates optical, radar;
  ASSERT_NO_FATAL_FAILURE(check_apophis(false, optical));
  ASSERT_NO_FATAL_FAILURE(check_apophis(true, radar));
  const Coordinates ref = apophis_199_conditioned();
  for (int k = 0; k < 6; ++k) {
    const double s_optical = std::sqrt((*optical.covariance)[k][k]), s_radar = std::sqrt((*radar.covariance)[k][k]),
                 s_ref = std::sqrt((*ref.covariance)[k][k]);
    std::printf("sigma %-4s optical/ref %.2f radar/ref %.2f\n", kElementNames[k], s_optical / s_ref, s_radar / s_ref);
    // The radar only adds information (1e-6: the two covariances come from
    // different linearisation points).
    EXPECT_GE(s_optical, s_radar * (1.0 - 1e-6)) << kElementNames[k];
    // On the same data as the published solution, our uncertainties differ
    // from its by the weighting (its own station weights against VFCC2017
    // with nightly de-weighting): within a factor 2 for i and the node,
    // 0.5 to 5 for the in-plane elements.
    const bool out_of_plane = k == 2 || k == 3;
    EXPECT_GE(s_radar / s_ref, 0.5) << kElementNames[k];
    EXPECT_LE(s_radar / s_ref, out_of_plane ? 2.0 : 5.0) << kElementNames[k];
  }
}


// ---------------------------------------------------------------------------
// Objects determined from their initial orbits

// Heliocentric ecliptic Keplerian elements a (au), e, i, node, peri, M
// (degrees in [0, 360)) of a fitted orbit.
std::array<double, 6> keplerian_degrees(const ODResult& r) {
  const Coordinates k = transform(r.orbit.coordinates(0), trelline::Representation::Keplerian,
                                  trelline::Frame::EclipticJ2000, trelline::Origin::sun());
  std::array<double, 6> out{};
  for (int j = 0; j < 6; ++j) {
    out[j] = k.elements[j];
    if (j >= 2) {
      out[j] = std::fmod(out[j] / kDeg, 360.0);
      if (out[j] < 0.0) out[j] += 360.0;
    }
  }
  return out;
}

double angle_difference_deg(double a, double b) { return std::remainder(a - b, 360.0); }

// 433 Eros, 2004 to the end of the Earth-orientation kernel, with its
// satellite and roving-observer records, and the Goldstone delays of 2012
// and 2019: six thousand observations over eighteen years, a few seconds.
TEST(DetermineRealData, ErosAgainstPublishedElements) {
  Arc arc;
  ASSERT_NO_FATAL_FAILURE(load_arc("433.txt", "2004-01-01", "2022-11-28", "433_radar.psv", arc));
  // Every satellite and roving observer is located: none is set aside.
  EXPECT_EQ(arc.set_aside, 0u);
  // Satellite records (two-line, lowercase s second lines) and roving
  // observers (lowercase v) count from the file itself.
  std::size_t satellite_lines = 0, roving_lines = 0;
  {
    const std::string text = data_text("astrometry/433.txt");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, end - at);
      if (line.size() > 19 && line.substr(15, 4) >= "2004" && line.substr(15, 10) <= "2022 11 28") {
        satellite_lines += line[14] == 'S';
        roving_lines += line[14] == 'V';
      }
      at = end + 1;
    }
  }
  std::size_t satellites = 0, roving = 0;
  for (const FitObservation& o : arc.optical) {
    const std::string& id = o.obs_id;
    satellites += id.starts_with("C51_") || id.starts_with("C57_") || id.starts_with("C59_") || id.starts_with("275_");
    roving += id.starts_with("270_");
  }
  std::printf("Eros: %zu optical (%zu of %zu satellite, %zu of %zu roving)\n", arc.optical.size(), satellites,
              satellite_lines, roving, roving_lines);
  EXPECT_GT(satellite_lines, 0u);
  EXPECT_EQ(satellites, satellite_lines);
  EXPECT_EQ(roving, roving_lines);
  // Only the delays of 2012 and 2019 (the two old peak-power Dopplers are
  // not centre-of-mass measurements).
  std::vector<RadarRecord> delays;
  for (const RadarRecord& o : arc.radar_records)
    if (o.kind == RadarRecord::Kind::Delay) delays.push_back(o);
  ASSERT_EQ(delays.size(), 4u);

  const ODConfig config = real_config(53300.0);
  auto determined = determine_object(arc.records, delays, nullptr, real_context(), config);
  ASSERT_TRUE(determined.ok()) << determined.error().to_string();
  // No station had its observations set aside.
  EXPECT_TRUE(determined->warnings.empty());
  ASSERT_TRUE(determined->iod.has_value());
  ODResult& r = determined->fit;
  std::printf("Eros: seed by %s; %s after %llu iterations, solved %s\n",
              std::string(iod_method_name(determined->iod->method)).c_str(), r.solver.stop.to_string().c_str(),
              static_cast<unsigned long long>(r.solver.iterations), r.solve_for_used.to_string().c_str());
  std::printf("Eros: %llu selected of %llu, chi2 %.1f, rms %.3f arcsec\n",
              static_cast<unsigned long long>(r.statistics.num_selected),
              static_cast<unsigned long long>(r.statistics.num_obs), r.statistics.chi2, r.statistics.rms_combined);
  // Every satellite observation has its row in the fit.
  std::size_t satellite_rows = 0, radar_rows = 0;
  for (const ObservationResidual& row : r.residuals) {
    const std::string& id = row.obs_id;
    satellite_rows += id.starts_with("C51_") || id.starts_with("C57_") || id.starts_with("C59_") || id.starts_with("275_");
    if (!row.radar) continue;
    // The delays of 2012 and 2019 held by the fit: Eros is some 30 km long,
    // and the delays' 11 to 25 us sigmas allow for its shape; a fit that
    // follows them stays within three sigmas of each.
    ++radar_rows;
    const RadarResidual& d = *row.radar;
    std::printf("  %s O-C %+.2f us (sigma %.1f)\n", row.obs_id.c_str(), d.radar_residual * 1e6,
                std::sqrt(*d.radar_variance) * 1e6);
    EXPECT_LT(std::abs(d.radar_residual), 3.0 * std::sqrt(*d.radar_variance)) << row.obs_id;
  }
  EXPECT_EQ(satellite_rows, satellite_lines);
  EXPECT_EQ(radar_rows, 4u);
  const auto el = keplerian_degrees(r);
  // JPL's published elements at MJD 53300.0 TDB, rounded to the digits
  // given; 6e-4 is a little above their rounding and the force-model
  // difference (no asteroid perturbers), far below a wrong fit's error.
  const std::array<double, 6> published = {1.458, 0.223, 10.829, 304.401, 178.664, 320.215};
  const char* names[6] = {"a", "e", "i", "node", "peri", "M"};
  for (int j = 0; j < 6; ++j) {
    const double d = j < 2 ? el[j] - published[j] : angle_difference_deg(el[j], published[j]);
    std::printf("Eros %-4s %.6f published %.3f diff %+.2e\n", names[j], el[j], published[j], d);
    EXPECT_LT(std::abs(d), 6e-4) << names[j];
  }
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_TRUE(std::holds_alternative<TrustedVerdict>(*r.verdict));
}

// Where a propagated orbit meets the Earth: times (MJD TDB) at which its
// geodetic altitude above WGS84 falls through 100 km and 65 km, and the
// ground point (latitude, longitude, degrees) at 65 km, interpolated
// linearly between one-second samples of the body-fixed position.
struct Descent {
  std::optional<double> t100, t65;
  double lat65 = 0.0, lon65 = 0.0;
};

Descent descent_of(const trelline::Orbits& orbit, const char* first_utc, int seconds) {
  const trelline::Context& ctx = real_context();
  const trelline::EphemerisData& data = ctx.ephemeris();
  const auto start = trelline::parse_iso_utc(first_utc);
  if (!start.ok()) throw std::runtime_error(first_utc);
  std::vector<trelline::Epoch> epochs;
  for (int k = 0; k <= seconds; ++k) {
    auto e = trelline::Epoch::try_from_mjd_utc(start->mjd + k / 86400.0);
    if (!e.ok()) throw std::runtime_error("UTC epoch");
    epochs.push_back(e.value());
  }
  auto system = trelline::BuiltSystem::from_context(ctx, trelline::ForceModelTier::Standard, trelline::Frame::ICRF);
  if (!system.ok()) throw std::runtime_error(system.error().message());
  trelline::PropagationConfig p;
  p.force_model = trelline::ForceModelTier::Standard;
  p.integration.integrator = trelline::IntegratorMethod::GR15;
  auto run = trelline::propagate(system.value(), orbit, epochs, p);
  if (!run.ok()) throw std::runtime_error(run.error().message());
  const auto& rows = run.value().states.coordinates();
  Descent out;
  double prev_alt = 0.0, prev_t = 0.0, prev_lat = 0.0, prev_lon = 0.0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const trelline::CartesianCoordinates& s = rows[k];
    const double t = s.t.mjd_tdb();
    const auto earth = trelline::relative_origin_state(*data.spk, trelline::Origin::earth(), trelline::Origin::ssb(),
                                                       s.t, trelline::Frame::ICRF);
    if (!earth.ok()) throw std::runtime_error("Earth state");
    const auto fixed = trelline::body_fixed_event_state(
        *data.bpc, 3000, 17, trelline::Ellipsoid::wgs84(), std::nullopt, t,
        {s.x - earth->x, s.y - earth->y, s.z - earth->z}, {s.vx - earth->vx, s.vy - earth->vy, s.vz - earth->vz},
        trelline::Frame::ICRF);
    if (!fixed) throw std::runtime_error("Earth orientation");
    const trelline::BodyFixedGeometry& g = fixed->geometry;
    const auto crossing = [&](double level) { return (prev_alt - level) / (prev_alt - g.altitude_km); };
    if (k > 0 && !out.t100 && prev_alt > 100.0 && g.altitude_km <= 100.0) out.t100 = prev_t + crossing(100.0) * (t - prev_t);
    if (k > 0 && !out.t65 && prev_alt > 65.0 && g.altitude_km <= 65.0) {
      const double f = crossing(65.0);
      out.t65 = prev_t + f * (t - prev_t);
      out.lat65 = prev_lat + f * (g.latitude_deg - prev_lat);
      out.lon65 = prev_lon + f * std::remainder(g.longitude_deg - prev_lon, 360.0);
    }
    prev_alt = g.altitude_km;
    prev_t = t;
    prev_lat = g.latitude_deg;
    prev_lon = g.longitude_deg;
  }
  return out;
}

// 2008 TC3 from its 883 observations of the twenty hours before it struck:
// the initial orbit, the fit, its elements against JPL's published ones, and
// its fall through the atmosphere against the observed entry. A few seconds.
TEST(DetermineRealData, ImpactorAgainstPublishedElementsAndEntry) {
  Arc arc;
  ASSERT_NO_FATAL_FAILURE(load_arc("2008TC3.txt", "2008-01-01", "2008-12-31", "", arc));
  EXPECT_EQ(arc.set_aside, 0u);
  const ODConfig config = real_config(54746.0);
  auto determined = determine_object(arc.records, {}, nullptr, real_context(), config);
  ASSERT_TRUE(determined.ok()) << determined.error().to_string();
  EXPECT_TRUE(determined->warnings.empty());
  ASSERT_TRUE(determined->iod.has_value());
  ODResult& r = determined->fit;
  std::printf("2008 TC3: seed by %s; %s after %llu iterations, solved %s\n",
              std::string(iod_method_name(determined->iod->method)).c_str(), r.solver.stop.to_string().c_str(),
              static_cast<unsigned long long>(r.solver.iterations), r.solve_for_used.to_string().c_str());
  std::printf("2008 TC3: %llu selected of %llu, chi2 %.1f, rms %.3f arcsec\n",
              static_cast<unsigned long long>(r.statistics.num_selected),
              static_cast<unsigned long long>(r.statistics.num_obs), r.statistics.chi2, r.statistics.rms_combined);

  const auto el = keplerian_degrees(r);
  // JPL's published elements at MJD 54746.0 TDB: 2e-4 in a and e and 0.01
  // degree in the angles allow for DE405 against JPL's ephemeris and for
  // the weighting; a wrong fit misses by far more.
  const std::array<double, 6> published = {1.308201, 0.312065, 2.54220, 194.101138, 234.44897, 330.7541};
  const double tolerance[6] = {2e-4, 2e-4, 0.01, 0.01, 0.01, 0.01};
  const char* names[6] = {"a", "e", "i", "node", "peri", "M"};
  for (int j = 0; j < 6; ++j) {
    const double d = j < 2 ? el[j] - published[j] : angle_difference_deg(el[j], published[j]);
    std::printf("2008 TC3 %-4s %.6f published %.6f diff %+.2e\n", names[j], el[j], published[j], d);
    EXPECT_LT(std::abs(d), tolerance[j]) << names[j];
  }

  // The fall: 100 km at 02:45:28 UTC (JPL's pre-impact prediction, itself
  // good to 15 s; 20 s allows for it), and 65 km, where the satellite saw
  // the fireball at 02:45:40, within half a degree of 20.9 N 31.4 E (the
  // published ground point is given to a tenth of a degree; the arc's own
  // uncertainty moves it by a few kilometres).
  const Descent d = descent_of(r.orbit, "2008-10-07T02:44:30Z", 85);
  ASSERT_TRUE(d.t100.has_value());
  ASSERT_TRUE(d.t65.has_value());
  const auto at100 = trelline::parse_iso_utc("2008-10-07T02:45:28Z");
  ASSERT_TRUE(at100.ok());
  const double dt100_s = (*d.t100 - at100->mjd_tdb()) * 86400.0;
  const double lat0 = 20.9 * kDeg, lon0 = 31.4 * kDeg, lat1 = d.lat65 * kDeg, lon1 = d.lon65 * kDeg;
  const double miss_deg = std::acos(std::min(1.0, std::sin(lat0) * std::sin(lat1) +
                                                      std::cos(lat0) * std::cos(lat1) * std::cos(lon1 - lon0))) / kDeg;
  std::printf("2008 TC3: 100 km %+.1f s from 02:45:28 UTC; 65 km at %+.1f s from 02:45:40 UTC, %.3f N %.3f E "
              "(%.3f deg from 20.9 N 31.4 E)\n",
              dt100_s, (*d.t65 - at100->mjd_tdb()) * 86400.0 - 12.0, d.lat65, d.lon65, miss_deg);
  EXPECT_LT(std::abs(dt100_s), 20.0);
  EXPECT_LT(miss_deg, 0.5);

  // The Earth intervenes within the observed span.
  ASSERT_TRUE(r.verdict.has_value());
  const auto* encounter = std::get_if<EncounterIntervenes>(&*r.verdict);
  ASSERT_NE(encounter, nullptr);
  const auto* approach = std::get_if<CloseApproachEncounter>(&encounter->event);
  ASSERT_NE(approach, nullptr);
  std::printf("2008 TC3: verdict: encounter with %s at MJD %.5f, %.6f au\n", approach->body.c_str(),
              approach->epoch_mjd_tdb, approach->distance_au);
  EXPECT_EQ(approach->body, "Earth");
}

}}  // namespace
}  // namespace morvek
