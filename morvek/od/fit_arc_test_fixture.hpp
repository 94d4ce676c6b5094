// The near-Earth arc the whole-fit tests share: the test ephemeris (DE405
// excerpt, Basic tier), real stations over three yearly windows, the
// truth's observations made by the batch ephemeris generator with seeded
// 0.3 arcsec noise, and a start orbit 1e-3 au and 1e-5 au/day off with a
// wide covariance. Included by test units only.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/nea_start.hpp"
#include "morvek/od/differential_correction.hpp"
#include "morvek/weighting.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek::test_arc {
using trelline::Observer;

inline constexpr double kT0 = 53000.0;                    // MJD TDB, epoch of the truth and of the start orbit
inline constexpr double kArcsec = 1.0 / 206264.80624709636;  // rad
inline constexpr double kSigma = 0.3;                     // arcsec, the noise and the reported sigmas
inline constexpr std::size_t kPerWindow = 15;

inline const trelline::Context& context() { return tarsel::testing::fixture_context(); }

inline ODConfig basic_config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  c.output_epoch = OutputEpoch::explicit_epoch(kT0);
  c.rejection = RejectionConfig::none();
  return c;
}

inline std::array<double, 6> truth() { return tarsel::bench::nea_barycentric_state(kT0); }

inline trelline::Orbits orbit_at(const std::array<double, 6>& x, bool with_covariance) {
  trelline::Coordinates c = tarsel::bench::barycentric_coordinates(kT0, x);
  if (with_covariance) {
    trelline::Matrix6 p{};
    for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-6 : 1e-10;
    c.covariance = p;
  }
  auto o = trelline::Orbits::from_coordinates({"NEA"}, {c});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

// Three 30-day windows a year apart, stations taken in turn.
struct Arc {
  std::vector<Observer> observers;
  std::vector<double> ra, dec;  // the truth's, rad
  std::vector<double> r, delta, alpha;  // the truth's heliocentric and observer distances (au), phase angle (rad)
  OppositionGroups groups;
};

inline Arc make_arc() {
  static const char* const codes[] = {"568", "691", "703", "F51", "G96"};
  Arc a;
  a.groups.resize(3);
  for (std::size_t w = 0; w < 3; ++w) {
    for (std::size_t i = 0; i < kPerWindow; ++i) {
      const double t = kT0 + 5.0 + 400.0 * w + 30.0 * static_cast<double>(i) / kPerWindow + 0.013 * (i % 7);
      trelline::ObserverSite site{trelline::ObserverSite::Code{codes[(w * kPerWindow + i) % 5]}};
      auto o = site.locate(trelline::TimeScale::TDB, context().ephemeris(), t);
      if (!o.ok()) throw std::runtime_error(o.error().to_string());
      a.groups[w].push_back(a.observers.size());
      a.observers.push_back(o.value());
    }
  }
  // The truth's predictions by the batch generator, integrated in ICRF
  // (the fit integrates in the ecliptic frame: another step sequence).
  const ODConfig config = basic_config();
  trelline::EphemerisConfig settings = config.propagation_config();
  settings.frame = trelline::Frame::ICRF;
  settings.compute_diagnostics = true;
  auto built = trelline::BuiltSystem::from_context(context(), config.force_model, trelline::Frame::ICRF);
  if (!built.ok()) throw std::runtime_error(built.error().message());
  built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
  auto rows = trelline::generate_optical(orbit_at(truth(), false), a.observers, built.value().system_share(), settings);
  if (!rows.ok()) throw std::runtime_error(rows.error().to_string());
  const trelline::EphemerisRows& e = rows.value().rows;
  for (std::size_t i = 0; i < e.observables.size(); ++i) {
    a.ra.push_back(e.observables[i].lon);
    a.dec.push_back(e.observables[i].lat);
    a.r.push_back(e.heliocentric_distance.at(i).value());
    a.delta.push_back(e.observer_distance.at(i).value());
    a.alpha.push_back(e.phase_angle.at(i).value());
  }
  return a;
}

inline const Arc& arc() {
  static const Arc a = make_arc();
  return a;
}

// The observations with seeded Gaussian noise of kSigma on each axis (RA
// along the sky) and `offsets_arcsec` added in declination.
inline std::vector<FitObservation> observe(std::uint64_t seed, const std::vector<double>& offsets_arcsec = {}) {
  const Arc& a = arc();
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, kSigma * kArcsec);
  std::vector<FitObservation> out;
  for (std::size_t i = 0; i < a.observers.size(); ++i) {
    const double dra = normal(rng);
    double ddec = normal(rng);
    if (i < offsets_arcsec.size()) ddec += offsets_arcsec[i] * kArcsec;
    OpticalPayload p;
    const Observer& o = a.observers[i];
    p.station = std::string(o.code.begin(), o.code.end());
    while (!p.station.empty() && p.station.back() == '\0') p.station.pop_back();
    p.ast_cat = "V";
    p.reported_sigmas = std::pair{kSigma, kSigma};
    p.ra = std::fmod(a.ra[i] + dra / std::cos(a.dec[i]) + 2 * std::numbers::pi, 2 * std::numbers::pi);
    p.dec = a.dec[i] + ddec;
    out.push_back(FitObservation{std::nullopt, p, "obs" + std::to_string(i), std::nullopt, o.coordinates.t});
  }
  return out;
}

inline trelline::Orbits start_orbit() {
  std::array<double, 6> x = truth();
  const double off[6] = {1e-3, -1e-3, 1e-3, 1e-5, -1e-5, 1e-5};
  for (int k = 0; k < 6; ++k) x[k] += off[k];
  return orbit_at(x, true);
}

inline trelline::Result<ODResult, OdError> fit(const std::vector<FitObservation>& obs, const ODConfig& config,
                                        const std::optional<OppositionGroups>& groups = std::nullopt,
                                        const RadarInputs& radar = {}) {
  return differential_correction(start_orbit(), obs, arc().observers, context(), config, groups, radar);
}

// (x - truth)^T C^-1 (x - truth) of the fitted state at the truth's epoch.
inline double mahalanobis2(const ODResult& r, const std::array<double, 6>& want) {
  const trelline::Coordinates& c = r.orbit.coordinates(0);
  Eigen::Matrix<double, 6, 6> cov;
  Eigen::Matrix<double, 6, 1> d;
  for (int i = 0; i < 6; ++i) {
    d(i) = c.elements[i] - want[i];
    for (int k = 0; k < 6; ++k) cov(i, k) = r.covariance[i][k];
  }
  return d.dot(cov.ldlt().solve(d));
}

// The start orbit carrying Marsden parameters (all zero, as the truth's
// force model has none) with a prior and, when asked, a DT with its
// variance (declared, it widens every propagation's partials by a column).
inline trelline::Orbits start_with_non_grav(bool with_dt) {
  trelline::Orbits o = start_orbit();
  trelline::NonGravParams ng;
  trelline::Matrix3 c{};
  for (int i = 0; i < 3; ++i) c[i][i] = 1e-16;
  ng.covariance = c;
  if (with_dt) {
    ng.dt = 0.0;
    ng.dt_variance = 1.0;
  }
  o.set_non_grav_params(0, ng);
  return o;
}

// The fit problem of `obs` (the arc's observers) from the state `at`, with
// the configuration's weights and a unit start covariance.
inline FitProblemInputs problem_inputs(const trelline::Coordinates& at, const std::vector<FitObservation>& obs,
                                const ODConfig& config) {
  FitProblemInputs in;
  in.orbit_id = "NEA";
  in.start = trelline::cartesian_state(at);
  for (int i = 0; i < 6; ++i) in.start_covariance[i][i] = 1.0;
  in.observers = arc().observers;
  const ObservationWeights w = compute_weights(config.weighting_or_default(), obs);
  for (std::size_t i = 0; i < obs.size(); ++i) {
    in.observed_ra.push_back(obs[i].ra());
    in.observed_dec.push_back(obs[i].dec());
    in.weights.push_back(Matrix2{w.weights[i][0], w.weights[i][1], w.weights[i][2], w.weights[i][3]});
  }
  in.data = context().ephemeris();
  return in;
}

}  // namespace morvek::test_arc
