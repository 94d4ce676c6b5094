// The whole fit on the test ephemeris (DE405 excerpt, Basic tier): a
// near-Earth asteroid observed from real stations over three yearly
// windows, the observations made by the batch ephemeris generator from the
// truth with seeded 0.3 arcsec noise and weighted to match, the fit started
// 1e-3 au and 1e-5 au/day off. The fitted state must scatter about the
// truth as its covariance says, injected outliers and a shifted window must
// be the ones left out, and the covariance must be the inverse of J^T J
// over every whitened row, radar included.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <chrono>
#include <limits>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/nea_start.hpp"
#include "morvek/od/differential_correction.hpp"
#include "morvek/od/fit_arc_test_fixture.hpp"
#include "morvek/nuisance/models.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/weighting.hpp"
#include "quennic/number_types.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/propagation/propagate.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using namespace test_arc;

TEST(DifferentialCorrection, FittedStatesScatterAboutTheTruthAsTheirCovarianceSays) {
  const auto begin = std::chrono::steady_clock::now();
  const std::size_t realisations = 20;
  double sum = 0.0;
  for (std::size_t s = 0; s < realisations; ++s) {
    const auto r = fit(observe(1000 + s), basic_config());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const ODResult& o = r.value();
    EXPECT_TRUE(std::abs(o.orbit.coordinates(0).t.mjd_tdb() - kT0) < 1e-9);
    EXPECT_EQ(o.num_oppositions_fit, 1u);
    EXPECT_EQ(o.rejection_passes, 0u);
    EXPECT_EQ(o.statistics.num_selected, 3 * kPerWindow);
    sum += mahalanobis2(o, truth());
  }
  // chi-square with 6 degrees of freedom: mean 6, standard error of a mean
  // of 20 sqrt(12/20) = 0.77; the band is about -3 and +4 standard errors.
  const double mean = sum / realisations;
  EXPECT_GE(mean, 3.5);
  EXPECT_LE(mean, 9.0);
  std::printf("mean squared Mahalanobis distance %.3f over %zu fits, %.2f s\n", mean, realisations,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

TEST(DifferentialCorrection, TheOutputEpochTransferKeepsTheTruthWithinTheCovariance) {
  ODConfig config = basic_config();
  config.output_epoch = OutputEpoch{};  // mid-arc
  const auto r = fit(observe(77), config);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  const double t_mid = 0.5 * (arc().observers.front().coordinates.t.mjd_tdb() + arc().observers.back().coordinates.t.mjd_tdb());
  EXPECT_NEAR(o.orbit.coordinates(0).t.mjd_tdb(), t_mid, 1e-9);
  // The truth at mid-arc by the two-body conic plus the Sun is not the
  // Basic-tier truth; propagate the truth itself with the fit's transfer.
  trelline::PropagationConfig p;
  p.force_model = trelline::ForceModelTier::Basic;
  auto built = trelline::BuiltSystem::from_context(context(), p.force_model, trelline::Frame::ICRF);
  ASSERT_TRUE(built.ok());
  auto run = trelline::propagate(built.value(), orbit_at(truth(), false), {trelline::Epoch::from_mjd_tdb(t_mid)}, p);
  ASSERT_TRUE(run.ok()) << run.error().message();
  const auto& c = run.value().states.coordinates()[0];
  // One draw of a chi-square with 6 dof: 30 is its 1e-4 quantile's
  // neighbourhood (P(chi2_6 > 30) = 4e-5).
  EXPECT_LT(mahalanobis2(o, {c.x, c.y, c.z, c.vx, c.vy, c.vz}), 30.0);
}

TEST(DifferentialCorrection, AHeliocentricSeedCarriedToTheOutputEpochIsLabelledWithItsNewOrigin) {
  // The same physical start state given about the Sun instead of the
  // barycentre: the transfer to mid-arc propagates it, and the state that
  // comes back is barycentric ICRF. The orbit must say so, or every later
  // use of it is off by the Sun's offset from the barycentre.
  const trelline::Orbits bary = start_orbit();
  trelline::Coordinates c = bary.coordinates(0);
  auto sun = trelline::relative_origin_state(*context().ephemeris().spk, trelline::Origin::sun(),
                                             trelline::Origin::ssb(), c.t, c.frame);
  ASSERT_TRUE(sun.ok());
  const std::array<double, 6> offset{sun.value().x, sun.value().y, sun.value().z,
                                     sun.value().vx, sun.value().vy, sun.value().vz};
  for (int k = 0; k < 6; ++k) c.elements[k] -= offset[k];
  c.origin = trelline::Origin::sun();
  auto helio = trelline::Orbits::from_coordinates({"NEA"}, {c});
  ASSERT_TRUE(helio.ok());

  ODConfig config = basic_config();
  config.output_epoch = OutputEpoch{};  // mid-arc, away from the seed's epoch
  const std::vector<FitObservation> obs = observe(78);
  const auto from_bary = differential_correction(bary, obs, arc().observers, context(), config, std::nullopt, {});
  const auto from_helio =
      differential_correction(helio.value(), obs, arc().observers, context(), config, std::nullopt, {});
  ASSERT_TRUE(from_bary.ok()) << from_bary.error().to_string();
  ASSERT_TRUE(from_helio.ok()) << from_helio.error().to_string();
  const trelline::Coordinates& a = from_bary.value().orbit.coordinates(0);
  const trelline::Coordinates& b = from_helio.value().orbit.coordinates(0);
  EXPECT_EQ(b.origin, a.origin);
  EXPECT_EQ(b.frame, a.frame);
  // Both fits converge on one minimum from starts integrated about
  // different centres; 1e-8 au and 1e-10 au/day are far inside the
  // covariance (about 1e-6 au) and far below the Sun's offset (~5e-3 au).
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(b.elements[k], a.elements[k], k < 3 ? 1e-8 : 1e-10) << k;
}

TEST(DifferentialCorrection, ExactlyTheInjectedOutliersAreRejected) {
  std::vector<double> offsets(3 * kPerWindow, 0.0);
  const std::size_t outliers[] = {2, 11, 20, 31, 40};
  for (std::size_t i : outliers) offsets[i] = 10.0;
  const auto obs = observe(4242, offsets);
  struct Case {
    const char* name;
    RejectionConfig rejection;
  };
  RejectionConfig cmc{.kind = RejectionConfig::Kind::Cmc2003, .chi2_rej = 25.0, .chi2_rec = 25.0};
  // chi2 with 2 dof beyond 25 has tail exp(-12.5) = 4e-6: no clean
  // observation of 45 crosses it, every 10 arcsec outlier (chi2 ~ 1100) does.
  const Case cases[] = {{"adaptive", RejectionConfig::adaptive(25.0, 1.0, 100.0)}, {"cmc2003", cmc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ODConfig config = basic_config();
    config.rejection = c.rejection;
    const auto r = fit(obs, config);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const ODResult& o = r.value();
    EXPECT_GE(o.rejection_passes, 2u);
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const bool outlier = std::find(std::begin(outliers), std::end(outliers), i) != std::end(outliers);
      EXPECT_EQ(o.residuals[i].selected, !outlier) << i;
      // Only the observations of the final solve carry an influence record.
      EXPECT_EQ(o.residuals[i].influence.has_value(), !outlier) << i;
      if (outlier) {
        ASSERT_TRUE(o.residuals[i].rejection.has_value()) << i;
        EXPECT_FALSE(o.residuals[i].rejection->accepted) << i;
      }
    }
    EXPECT_LT(mahalanobis2(o, truth()), 30.0);  // as above
  }
}

TEST(DifferentialCorrection, AShiftedThirdWindowIsDroppedOrEndsTheFit) {
  std::vector<double> offsets(3 * kPerWindow, 0.0);
  for (std::size_t i : arc().groups[2]) offsets[i] = 30.0;
  const auto obs = observe(9, offsets);
  ODConfig config = basic_config();
  config.allow_arc_truncation = true;
  // The median chi-square of 2 dof is 1.4; a window 30 arcsec (100 sigma)
  // off that the orbit cannot absorb scores far above a gate of 25. Without
  // the gate, the pull of the shifted window on the first two raises their
  // reduced chi-square far beyond twice its value.
  for (const double gate : {25.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(gate);
    config.outward_chi2_entrance_gate = gate;
    const auto kept = fit(obs, config, arc().groups);
    ASSERT_TRUE(kept.ok()) << kept.error().to_string();
    const ODResult& o = kept.value();
    EXPECT_EQ(o.num_oppositions_fit, 2u);
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const bool third = i >= 2 * kPerWindow;
      EXPECT_EQ(o.residuals[i].selected, !third) << i;
      if (third) {
        ASSERT_TRUE(o.residuals[i].rejection.has_value());
        EXPECT_EQ(o.residuals[i].rejection->reason.kind, ExclusionReason::Kind::outside_arc);
      }
    }
    EXPECT_LT(mahalanobis2(o, truth()), 30.0);  // as above
  }
  config.outward_chi2_entrance_gate = 25.0;

  config.allow_arc_truncation = false;
  const auto refused = fit(obs, config, arc().groups);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), OdError::Kind::ArcTruncationDisabled);

  // Unshifted, all three windows are absorbed.
  config.allow_arc_truncation = true;
  const auto all = fit(observe(9), config, arc().groups);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all.value().num_oppositions_fit, 3u);
  EXPECT_EQ(all.value().statistics.num_selected, obs.size());
}

TEST(DifferentialCorrection, TheCovarianceIsTheInverseNormalMatrixWithRadarRows) {
  const ODConfig config = basic_config();
  const auto obs = observe(31);
  // Four delays at Goldstone in the first window, made by the fit problem's
  // own model at the truth (observed zero gives minus the computed value).
  RadarInputs radar;
  for (int j = 0; j < 4; ++j) {
    trelline::RadarRequest q;
    q.transmitter = trelline::ObserverSite{trelline::ObserverSite::Code{"253"}};
    q.receiver = q.transmitter;
    q.epoch = trelline::Epoch::from_mjd_tdb(kT0 + 10.0 + 4.0 * j + 0.1);
    q.frequency = 8560e6;
    radar.requests.push_back(q);
    radar.kinds.push_back(0);
    radar.sigmas.push_back(1e-6);  // s
    radar.observed.push_back(0.0);
  }
  ODConfig exact = config;
  exact.linear_cache.enabled = false;
  {
    auto made = FitProblem<6>::create(problem_inputs(orbit_at(truth(), false).coordinates(0), obs, config), exact);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    FitProblem<6> probe = std::move(made).value();
    probe.set_radar(radar.clone());
    ASSERT_TRUE(probe.stage_evaluation(quennic::Vector<6>{}, EvaluationMode::Exact).ok());
    const std::size_t first_radar = probe.staged()->residuals.size() - radar.size();
    for (std::size_t j = 0; j < radar.size(); ++j)
      radar.observed[j] = probe.staged()->residuals[first_radar + j] * radar.sigmas[j];
  }
  const auto r = fit(obs, config, std::nullopt, radar);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  EXPECT_LT(mahalanobis2(o, truth()), 30.0);  // as above

  // J^T J over every whitened row of an exact evaluation at the fitted state.
  auto made = FitProblem<6>::create(problem_inputs(o.orbit.coordinates(0), obs, config), exact);
  ASSERT_TRUE(made.ok());
  FitProblem<6> check = std::move(made).value();
  check.set_radar(radar.clone());
  ASSERT_TRUE(check.stage_evaluation(quennic::Vector<6>{}, EvaluationMode::Exact).ok());
  const auto& rows = check.staged()->rows;
  ASSERT_EQ(rows.size(), 2 * obs.size() + radar.size());
  Eigen::Matrix<double, 6, 6> jtj = Eigen::Matrix<double, 6, 6>::Zero();
  Eigen::Matrix<double, 6, 6> jtj_optical = Eigen::Matrix<double, 6, 6>::Zero();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> v(rows[k].data());
    jtj += v * v.transpose();
    if (k < 2 * obs.size()) jtj_optical += v * v.transpose();
  }
  const Eigen::Matrix<double, 6, 6> want = jtj.inverse();
  const Eigen::Matrix<double, 6, 6> optical_only = jtj_optical.inverse();
  double worst = 0.0, radar_effect = 0.0;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) {
      const double scale = std::sqrt(want(i, i) * want(k, k));
      worst = std::max(worst, std::abs(o.covariance[i][k] - want(i, k)) / scale);
      radar_effect = std::max(radar_effect, std::abs(optical_only(i, k) - want(i, k)) / scale);
    }
  }
  // The same rows at the same point summed in another order; the scaled
  // normal matrix's condition number stays far below 1e8.
  EXPECT_LT(worst, 1e-8);
  // The radar rows matter: leaving them out would be visible.
  EXPECT_GT(radar_effect, 1e-3);
}

TEST(DifferentialCorrection, ThePhotometricFitAfterTheOrbitGivesTheAbsoluteMagnitudeBack) {
  // V magnitudes of an H, G object at the truth's geometry (the two-parameter
  // phase law with its standard basis functions) with seeded 0.1 mag noise.
  constexpr double kH = 18.5, kG = 0.15, kMagSigma = 0.1;
  auto obs = observe(55);
  std::mt19937_64 rng(99);
  std::normal_distribution<double> normal(0.0, kMagSigma);
  const Arc& a = arc();
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const double t = std::tan(0.5 * a.alpha[i]);
    const double phi1 = std::exp(-3.33 * std::pow(t, 0.63));
    const double phi2 = std::exp(-1.87 * std::pow(t, 1.22));
    const double v = kH + 5.0 * std::log10(a.r[i] * a.delta[i]) - 2.5 * std::log10((1.0 - kG) * phi1 + kG * phi2);
    obs[i].photometry = FitPhotometry{kMagSigma, "V", std::nullopt, v + normal(rng)};
  }
  ODConfig config = basic_config();
  PhotometryConfig phot;
  // No phase angle below 10 deg on this arc: the ladder fits H with the
  // default slope (G = 0.15, the one the magnitudes were made with).
  phot.model = PhotometryModelChoice::Automatic;
  config.photometry = phot;
  const auto r = fit(obs, config);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r.value().photometry.has_value());
  const trelline::PhotometricParams& p = r.value().photometry->parameters;
  ASSERT_TRUE(p.covariance.has_value());
  const double sigma_h = std::sqrt((*p.covariance)[0][0]);
  EXPECT_GT(sigma_h, 0.0);
  EXPECT_LT(std::abs(p.h - kH), 3.0 * sigma_h) << p.h << " +- " << sigma_h;
  // The fitted orbit carries the photometry too.
  ASSERT_TRUE(r.value().orbit.photometry(0).has_value());
  EXPECT_EQ(r.value().orbit.photometry(0)->h, p.h);

  // Without a photometry block nothing is fitted.
  const auto none = fit(obs, basic_config());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().photometry.has_value());
}

TEST(DifferentialCorrection, KeplerianOutputOfAStateOnlyFitMapsTheSixBySixCovariance) {
  ODConfig config = basic_config();
  config.output_representation = trelline::Representation::Keplerian;
  const auto r = fit(observe(8), config);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  EXPECT_EQ(o.orbit.representation(), trelline::Representation::Keplerian);
  EXPECT_EQ(o.covariance_representation, trelline::Representation::Keplerian);
  ASSERT_TRUE(o.orbit.coordinates(0).covariance.has_value());
  // The semi-major axis of the a = 0.92 au conic, heliocentric.
  EXPECT_NEAR(o.orbit.coordinates(0).elements[0], 0.92, 0.01);
  for (int i = 0; i < 6; ++i) EXPECT_GT(o.covariance[i][i], 0.0) << i;
}

TEST(FitSmallOperations, MaskFilterThrustListAndEclipticRotation) {
  const std::vector<std::size_t> list{4, 0, 2, 7};
  const std::vector<std::uint8_t> mask{1, 0, 1, 0, 0, 1, 1, 1};
  EXPECT_EQ(filter_indices_by_mask(list, mask), (std::vector<std::size_t>{0, 2, 7}));

  const std::array<double, 9> t{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(thrust_groups_to_vec(t, 0).empty());
  EXPECT_EQ(thrust_groups_to_vec(t, 2), (std::vector<std::array<double, 3>>{{1, 2, 3}, {4, 5, 6}}));

  // The ecliptic pole is the ICRF direction (0, -sin eps, cos eps); the
  // rotation keeps lengths and x.
  trelline::ThrustParams tp;
  tp.dv_corrections = {{0.0, 0.0, 1.0}, {3.0, 4.0, -2.0}};
  const trelline::ThrustParams icrf = thrust_ecliptic_to_icrf(tp);
  const double eps = 23.439291111 * std::numbers::pi / 180.0;  // J2000 obliquity
  EXPECT_NEAR(icrf.dv_corrections[0][0], 0.0, 1e-15);
  EXPECT_NEAR(icrf.dv_corrections[0][1], -std::sin(eps), 1e-9);  // obliquity known to 1e-9 rad here
  EXPECT_NEAR(icrf.dv_corrections[0][2], std::cos(eps), 1e-9);
  const auto& v = icrf.dv_corrections[1];
  EXPECT_EQ(v[0], 3.0);
  EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 29.0, 1e-13);  // rounding of a few products
}

TEST(FitSmallOperations, ManeuverBracketing) {
  // The orbit at 100 with burns [10, 20] and [150, 160]; group 0 solved
  // as declared correction `declared`.
  const auto orbit_with = [](bool thrust) {
    trelline::Coordinates c = start_orbit().coordinates(0);
    c.t = trelline::Epoch::from_mjd_tdb(100.0);
    auto o = trelline::Orbits::from_coordinates({"a"}, {c});
    if (!o.ok()) throw std::runtime_error(o.error().to_string());
    trelline::Orbits out = std::move(o).value();
    if (thrust) {
      trelline::ThrustParams tp;
      tp.arcs.resize(2);
      tp.arcs[0].start_mjd_tdb = 10.0;
      tp.arcs[0].end_mjd_tdb = 20.0;
      tp.arcs[1].start_mjd_tdb = 150.0;
      tp.arcs[1].end_mjd_tdb = 160.0;
      tp.dv_corrections.resize(2);
      out.set_thrust_params(0, tp);
    }
    return out;
  };
  const auto layout_for = [](std::size_t declared) {
    ParamLayout l;
    l.width = 9;
    l.thrust_groups = 1;
    l.thrust_slots[0] = {6, 7, 8};
    l.thrust_group_index[0] = declared;
    return l;
  };
  struct Case {
    const char* name;
    std::size_t declared;
    std::vector<double> epochs;
    bool allow;
    std::optional<OdError::Kind> error;
    double start = 0.0;  // of the refused window
    bool flagged = false;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"burn before the orbit and every observation", 0, {110.0, 130.0}, false, OdError::Kind::ManeuverNotBracketed, 10.0},
      {"the same, allowed", 0, {110.0, 130.0}, true, std::nullopt, 0.0, true},
      {"the second burn inside the path", 1, {110.0, 170.0, kNaN}, false, std::nullopt},
      {"the second burn beyond the last observation", 1, {110.0, 130.0}, false, OdError::Kind::ManeuverNotBracketed, 150.0},
      {"the first burn reached by an early observation", 0, {15.0, 130.0}, false, std::nullopt},
      {"no observations", 1, {}, false, OdError::Kind::ManeuverNotBracketed, 10.0},
      {"no observations, allowed", 1, {}, true, std::nullopt, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamLayout l = layout_for(c.declared);
    const auto r = check_maneuver_bracketing(l, orbit_with(true), c.epochs, c.allow);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_NE(r.error().to_string().find(std::to_string(static_cast<int>(c.start))), std::string::npos)
          << r.error().to_string();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(l.unbracketed[k], c.flagged) << k;
  }
  ParamLayout l = layout_for(0);
  const auto missing = check_maneuver_bracketing(l, orbit_with(false), std::vector<double>{110.0}, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OdError::Kind::ThrustParamsMissing);
  ParamLayout none;
  EXPECT_TRUE(check_maneuver_bracketing(none, orbit_with(false), std::vector<double>{}, false).ok());
}

TEST(DifferentialCorrection, AStationBiasIsEstimatedBesideTheOrbit) {
  // Every fifth observation is made at 568; those are put 1 arcsec north.
  std::vector<double> offsets(3 * kPerWindow, 0.0);
  std::size_t at_568 = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i % 5 == 0) {
      offsets[i] = 1.0;
      ++at_568;
    }
  }
  const auto obs = observe(17, offsets);
  ASSERT_EQ(obs[0].station(), "568");
  ODConfig config = basic_config();
  NuisanceSpec spec = NuisanceSpec::station_radec(5.0, 5);  // a weak prior: 5 arcsec
  spec.filter.kind = NuisanceSpec::StationFilter::Kind::Only;
  spec.filter.stations = {"568"};
  config.fit_station_biases = {spec};
  const auto r = fit(obs, config);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  ASSERT_TRUE(o.station_biases.has_value());
  ASSERT_EQ(o.station_biases->size(), 1u);
  const StationBias& b = o.station_biases->front();
  EXPECT_EQ(b.station, "568");
  EXPECT_EQ(b.n_obs, at_568);
  // One estimate from nine observations: within 4 of its sigmas.
  EXPECT_LT(std::abs(b.dec_bias_arcsec - 1.0), 4.0 * b.dec_sigma_arcsec) << b.dec_bias_arcsec;
  EXPECT_LT(std::abs(b.ra_bias_arcsec), 4.0 * b.ra_sigma_arcsec) << b.ra_bias_arcsec;
  EXPECT_LT(mahalanobis2(o, truth()), 30.0);  // as above

  // Without the bias model the plain fit carries no estimates.
  const auto plain = fit(obs, basic_config());
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().station_biases.has_value());
}

TEST(DifferentialCorrection, TheMarsdenWidthFitsItsParametersAndRefusesConsideredOnes) {
  const auto obs = observe(23);
  ODConfig config = basic_config();
  config.solve_for = SolveForParams::explicit_request(Disposition::Solved, Disposition::Fixed, Disposition::Fixed,
                                                      {Disposition::Fixed, Disposition::Fixed, Disposition::Fixed});
#if QUENNIC_ALL_JET_TYPES
  // The propagation's partials over the declared parameters need the jet
  // widths beyond the state's, which only the full build has.
  const auto r = differential_correction(start_with_non_grav(false), obs, arc().observers, context(), config, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  ASSERT_TRUE(o.solved_covariance.has_value());
  EXPECT_EQ(o.solved_covariance->dimension, 9u);
  ASSERT_TRUE(o.solved_covariance->marsden_slot.has_value());
  ASSERT_TRUE(o.non_grav_delta.has_value());
  EXPECT_FALSE(o.dt_delta.has_value());
  const std::size_t slot = *o.solved_covariance->marsden_slot;
  for (std::size_t k = 0; k < 3; ++k) {
    const double sigma = std::sqrt(o.solved_covariance->covariance[slot + k][slot + k]);
    // The truth has no non-gravitational force: each increment within 4 sigma.
    EXPECT_LT(std::abs((*o.non_grav_delta)[k]), 4.0 * sigma) << k;
    ASSERT_TRUE(o.orbit.non_grav_params(0).has_value());
  }
  EXPECT_EQ(o.orbit.non_grav_params(0)->a1, (*o.non_grav_delta)[0]);
  EXPECT_EQ(o.solve_for_used.marsden, Disposition::Solved);
  EXPECT_LT(mahalanobis2(o, truth()), 30.0);  // as above
#endif

  config.solve_for.dt = Disposition::Considered;
  const auto refused =
      differential_correction(start_with_non_grav(true), obs, arc().observers, context(), config, std::nullopt, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), OdError::Kind::ConsiderPriorUnavailable);
  EXPECT_NE(refused.error().to_string().find("DT"), std::string::npos) << refused.error().to_string();
}

TEST(DifferentialCorrection, RefusesWhatItCannotFit) {
  const auto obs = observe(5);
  {
    trelline::Orbits two = start_orbit();
    auto b = trelline::Orbits::from_coordinates({"a", "b"}, {two.coordinates(0), two.coordinates(0)});
    ASSERT_TRUE(b.ok());
    const auto r = differential_correction(b.value(), obs, arc().observers, context(), basic_config(), std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::NotSingleOrbit);
  }
  {
    trelline::Coordinates c = start_orbit().coordinates(0);
    c.covariance.reset();
    auto b = trelline::Orbits::from_coordinates({"a"}, {c});
    ASSERT_TRUE(b.ok());
    const auto r = differential_correction(b.value(), obs, arc().observers, context(), basic_config(), std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::NoCovarianceOnOrbit);
  }
  {
    trelline::Coordinates c = start_orbit().coordinates(0);
    c.representation = trelline::Representation::Keplerian;
    c.origin = trelline::Origin::sun();
    c.elements = {1.2, 0.1, 0.2, 0.3, 0.4, 0.5};
    auto b = trelline::Orbits::from_coordinates({"a"}, {c});
    ASSERT_TRUE(b.ok());
    const auto r = differential_correction(b.value(), obs, arc().observers, context(), basic_config(), std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::NotCartesian);
  }
}

}}  // namespace
}  // namespace morvek
