// Plan evaluation against an information filter accumulated here with Eigen
// from partials taken by central differences of the engine's own
// predictions, the uncertainty summary against Eigen's decompositions, and
// the refusals.
#include "morvek/planning/plan.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <map>
#include <random>

#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_cache.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/propagate.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"
#include "trelline/radar_generation.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Coordinates;
using trelline::Epoch;
using trelline::Frame;
using trelline::Matrix6;
using trelline::Orbits;
using trelline::ephemeris_fixture::store;
using M6 = Eigen::Matrix<double, 6, 6>;

constexpr double kAuKm = 149597870.7;

M6 to_eigen(const Matrix6& m) {
  M6 e;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) e(i, k) = m[i][k];
  return e;
}
Matrix6 from_eigen(const M6& e) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) m[i][k] = e(i, k);
  return m;
}

// The summary written out with Eigen: a symmetric eigen-solver for the
// position ellipsoid and an LU factorisation for the determinant.
UncertaintySummary eigen_summary(const M6& c) {
  UncertaintySummary s;
  const Eigen::Matrix3d pos = c.topLeftCorner<3, 3>() * kAuKm * kAuKm;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(pos);
  Eigen::Vector3d ev = es.eigenvalues();
  std::sort(ev.data(), ev.data() + 3, [](double a, double b) { return std::abs(a) > std::abs(b); });
  s.position_sigma_km = std::sqrt(pos.trace());
  s.velocity_sigma_m_s = std::sqrt(c.bottomRightCorner<3, 3>().trace()) * kAuKm * 1000.0 / 86400.0;
  s.semi_major_km = std::sqrt(std::max(ev[0], 0.0));
  s.semi_minor_km = std::sqrt(std::max(ev[2], 0.0));
  Eigen::PartialPivLU<M6> lu(c);
  double ld = 0.0;
  for (int i = 0; i < 6; ++i) ld += std::log(std::abs(lu.matrixLU()(i, i)));
  s.log_det = ld;
  return s;
}

void expect_summary_near(const UncertaintySummary& got, const UncertaintySummary& want, double rel, double abs_ld) {
  EXPECT_NEAR(got.position_sigma_km, want.position_sigma_km, rel * want.position_sigma_km);
  EXPECT_NEAR(got.velocity_sigma_m_s, want.velocity_sigma_m_s, rel * want.velocity_sigma_m_s);
  EXPECT_NEAR(got.semi_major_km, want.semi_major_km, rel * want.semi_major_km);
  EXPECT_NEAR(got.semi_minor_km, want.semi_minor_km, rel * want.semi_major_km);
  EXPECT_NEAR(got.log_det, want.log_det, abs_ld);
}

TEST(UncertaintySummary, AgreesWithEigenOnRandomCovariances) {
  std::mt19937_64 rng(43);
  std::normal_distribution<double> g;
  for (int trial = 0; trial < 20; ++trial) {
    M6 a;
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 6; ++k) a(i, k) = g(rng);
    // Realistic scales: 1e-7 au in position, 1e-9 au/day in velocity.
    const Eigen::Matrix<double, 6, 1> scale = (Eigen::Matrix<double, 6, 1>() << 1e-7, 2e-7, 5e-8, 1e-9, 3e-9, 1e-9).finished();
    const M6 c = scale.asDiagonal() * (a * a.transpose() + 0.1 * M6::Identity()) * scale.asDiagonal();
    const M6 cs = 0.5 * (c + c.transpose());
    const UncertaintySummary got = uncertainty_summary(from_eigen(cs));
    // Closed-form 3x3 eigenvalues and two elimination orders: rounding of a
    // well-conditioned matrix only. The log-determinant is ~ -200, so 1e-12
    // relative is 2e-10 absolute.
    expect_summary_near(got, eigen_summary(cs), 1e-12, 1e-12 * std::abs(got.log_det));
  }
  // Singular: a repeated row.
  Matrix6 s{};
  for (int i = 0; i < 6; ++i) s[i][i] = 1e-10;
  s[1] = s[0];
  s[0][1] = s[1][1] = 1e-10;
  EXPECT_EQ(uncertainty_summary(s).log_det, -std::numeric_limits<double>::infinity());
  // Closed forms on a diagonal: sqrt of the trace, scaled.
  Matrix6 d{};
  const double v[6] = {4e-14, 1e-14, 9e-14, 1e-18, 4e-18, 4e-18};
  for (int i = 0; i < 6; ++i) d[i][i] = v[i];
  const UncertaintySummary u = uncertainty_summary(d);
  EXPECT_NEAR(u.position_sigma_km, std::sqrt(14e-14) * kAuKm, 1e-15 * u.position_sigma_km * 10);
  EXPECT_NEAR(u.velocity_sigma_m_s, 3e-9 * kAuKm * 1000.0 / 86400.0, 1e-14 * u.velocity_sigma_m_s);
  EXPECT_NEAR(u.semi_major_km, 3e-7 * kAuKm, 1e-14 * u.semi_major_km);
  EXPECT_NEAR(u.semi_minor_km, 1e-7 * kAuKm, 1e-14 * u.semi_major_km);
  EXPECT_NEAR(u.log_det, std::log(4e-14 * 1e-14 * 9e-14 * 1e-18 * 4e-18 * 4e-18), 1e-12);
}

TEST(EclipticRotation, FramesAndOrthogonality) {
  auto ecl = ecliptic_rotation_6x6(Frame::EclipticJ2000);
  ASSERT_TRUE(ecl.ok());
  EXPECT_FALSE(ecl->has_value());
  auto icrf = ecliptic_rotation_6x6(Frame::ICRF);
  ASSERT_TRUE(icrf.ok() && icrf->has_value());
  const M6 r = to_eigen(**icrf);
  EXPECT_LT((r * r.transpose() - M6::Identity()).cwiseAbs().maxCoeff(), 1e-15);  // orthogonal to rounding
  // The ecliptic pole (0, -sin e, cos e) in ICRF maps onto the z axis.
  const double eps = 84381.448 / 3600.0 * std::numbers::pi / 180.0;
  Eigen::Matrix<double, 6, 1> pole;
  pole << 0.0, -std::sin(eps), std::cos(eps), 0.0, 0.0, 0.0;
  EXPECT_NEAR((r * pole)(2), 1.0, 1e-15);
  auto bad = ecliptic_rotation_6x6(Frame::Galactic);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "sensitivity chain frame EclipticJ2000 does not match prior orbit frame Galactic (only ICRF <-> "
            "EclipticJ2000 is defined)");
}

// --- the evaluation -----------------------------------------------------------

Orbits one_orbit(const Coordinates& c) {
  auto r = Orbits::from_coordinates({"99942"}, {c});
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// Apophis as a barycentric ICRF state with its mapped covariance on
// 2012-12-31, weeks before its Goldstone echoes of January 2013.
const Coordinates& near_apophis() {
  static const Coordinates c = [] {
    const trelline::testing_fixture::Apophis a = trelline::testing_fixture::apophis_199();
    Coordinates start = a.orbit;
    start.extended_covariance.reset();
    trelline::EphemerisConfig config;
    auto r = trelline::propagate_batch(one_orbit(start), {Epoch::from_mjd_tdb(56292.0)},
                                       trelline::ephemeris_fixture::system().system_share(),
                                       config.propagation_config());
    if (!r.ok()) throw std::runtime_error(r.error().message());
    const auto& s = r.value().states.coordinates().at(0);
    Coordinates out;
    out.t = Epoch::from_mjd_tdb(56292.0);
    out.origin = trelline::Origin::ssb();
    out.frame = Frame::ICRF;
    out.elements = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
    out.covariance = r.value().states.covariances().at(0);
    if (!out.covariance) throw std::runtime_error("no mapped covariance");
    return out;
  }();
  return c;
}

// The settings every prediction of an evaluation uses.
trelline::EphemerisConfig plan_settings(const PlanningConfig& config) {
  trelline::EphemerisConfig s;
  s.force_model = config.force_model;
  s.frame = Frame::EclipticJ2000;
  s.integration.epsilon = config.epsilon;
  s.integration.encounter_timescale_divisor = 1000.0;
  s.max_light_time_iterations = 3;
  s.light_time_tolerance_days = 1e-10;
  return s;
}

PlanningConfig basic_config() {
  PlanningConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  c.epsilon = 1e-9;
  return c;
}

PlannedObservation optical(const char* code, double mjd_tdb, double sigma) {
  PlannedObservation p;
  p.kind = PlannedObservation::Kind::OpticalCode;
  p.code = code;
  p.epoch = Epoch::from_mjd_tdb(mjd_tdb);
  p.optical = OpticalPlanSettings{sigma, sigma, 26.0, 60.0};
  return p;
}

PlannedObservation radar(double mjd_tdb, RadarMode mode, std::optional<double> snr) {
  PlannedObservation p;
  p.kind = PlannedObservation::Kind::Radar;
  p.epoch = Epoch::from_mjd_tdb(mjd_tdb);
  RadarMeasurementSpec s;
  s.transmit = goldstone_station();
  s.receive = goldstone_station();
  if (snr) {
    s.target.size = RadarTargetSize::given_snr(*snr);
  } else {
    s.target.size = RadarTargetSize::diameter(0.325);
    s.target.radar_albedo = 0.25;
    s.target.spin_period_hours = 30.4;
    s.target.integration_s = 600.0;
  }
  s.bandwidth_hz = 1e6;
  s.freq_resolution_hz = 1.0;
  s.mode = mode;
  p.radar = s;
  return p;
}

std::vector<PlannedObservation> nea_plan() {
  std::vector<PlannedObservation> plan;
  const char* codes[] = {"568", "F51", "G96", "703", "I41", "T05"};
  for (int i = 0; i < 12; ++i) plan.push_back(optical(codes[i % 6], 56293.3 + 2.5 * i, 0.2 + 0.1 * (i % 4)));
  plan[4].optical.reset();  // 1 arcsec, always observable
  plan[7].kind = PlannedObservation::Kind::OpticalGeodetic;  // Mauna Kea, as a geodetic site
  plan[7].code = "568";
  plan[7].site = {204.52781, 19.82561, 4160.0};
  plan.push_back(radar(56300.9, RadarMode::Delay, 80.0));
  plan.push_back(radar(56301.9, RadarMode::Both, std::nullopt));
  plan.push_back(radar(56302.9, RadarMode::Doppler, 30.0));
  return plan;
}

// Predicted observables of every row for the orbit `c`: RA and Dec (rad)
// for optical rows, delay (s) and Doppler (Hz) for radar rows, row order of
// `sorted`.
// With `engine`, also the engine's own partials of the same two quantities
// by the initial state, per row.
using Partials = std::array<std::array<double, 6>, 2>;
std::vector<std::array<double, 2>> predict(const Coordinates& c, const std::vector<PlannedObservation>& sorted,
                                           const PlanningConfig& config, std::vector<Partials>* engine = nullptr) {
  const Orbits orbits = one_orbit(c);  // radar partials need the covariance present
  const trelline::EphemerisConfig settings = plan_settings(config);
  const trelline::BuiltSystem& system = trelline::ephemeris_fixture::system(Frame::EclipticJ2000);
  std::vector<trelline::Observer> observers;
  for (const PlannedObservation& p : sorted) {
    if (p.kind == PlannedObservation::Kind::Radar) continue;
    trelline::ObserverSite site{trelline::ObserverSite::Code{p.code}};
    if (p.kind == PlannedObservation::Kind::OpticalGeodetic)
      site.site = trelline::ObserverSite::Geodetic{{p.code[0], p.code[1], p.code[2]}, p.site[0], p.site[1], p.site[2]};
    auto o = site.locate(p.epoch.scale, store(), p.epoch.mjd);
    if (!o.ok()) throw std::runtime_error(o.error().to_string());
    observers.push_back(o.value());
  }
  auto eph = trelline::generate_optical_with_cache(system, orbits, observers, settings);
  if (!eph.ok()) throw std::runtime_error(eph.error().to_string());
  std::vector<std::array<double, 2>> out;
  std::size_t k = 0;
  std::map<std::string, std::size_t> seen;
  for (const PlannedObservation& p : sorted) {
    if (p.kind != PlannedObservation::Kind::Radar) {
      const auto& o = eph->first.rows.observables.at(k++);
      out.push_back({o.lon, o.lat});
      if (engine) {
        const std::size_t j = seen[p.code]++;
        Partials part{};
        for (const auto& block : eph->first.sensitivities)
          if (block.obs_code == p.code)
            for (int col = 0; col < 6; ++col) {
              part[0][col] = (*block.jacobians.get(j))[1][col];
              part[1][col] = (*block.jacobians.get(j))[2][col];
            }
        engine->push_back(part);
      }
      continue;
    }
    const trelline::RadarRequest req{p.radar->transmit.site, p.radar->receive.site, p.epoch,
                                     p.radar->transmit.frequency_hz};
    auto r = trelline::generate_radar_checked(system, orbits, std::span(&req, 1), store(), settings);
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    out.push_back({r->predictions.at(0).delay, r->predictions.at(0).doppler});
    if (engine) engine->push_back(r->predictions.at(0).jacobian);
  }
  return out;
}

TEST(EvaluatePlan, MatchesAnInformationFilterOnDifferencedPartials) {
  const Coordinates orbit = near_apophis();
  const PlanningConfig config = basic_config();
  const std::vector<PlannedObservation> plan = nea_plan();
  auto result = evaluate_plan(store(), one_orbit(orbit), plan, config);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const PlanResult& r = *result;
  ASSERT_EQ(r.candidates.size(), plan.size());
  EXPECT_EQ(r.label, "99942");
  EXPECT_EQ(r.active_width, 6u);

  std::vector<PlannedObservation> sorted = plan;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.epoch.mjd_tdb() < b.epoch.mjd_tdb(); });
  std::vector<Partials> engine;
  const auto nominal = predict(orbit, sorted, config, &engine);
  // Steps: 1e-6 au and 1e-8 au/day, about a tenth of the prior sigmas;
  // the truncation error of central differences is ~1e-10 relative (a
  // tenfold step changes the differences by under 1e-8 relative).
  const double h[6] = {1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8};
  std::vector<Partials> differenced(sorted.size());
  for (int k = 0; k < 6; ++k) {
    Coordinates plus = orbit, minus = orbit;
    plus.elements[k] += h[k];
    minus.elements[k] -= h[k];
    const auto fp = predict(plus, sorted, config), fm = predict(minus, sorted, config);
    for (std::size_t row = 0; row < sorted.size(); ++row)
      for (int o = 0; o < 2; ++o) {
        double d = fp[row][o] - fm[row][o];
        if (sorted[row].kind != PlannedObservation::Kind::Radar && o == 0)
          d = std::remainder(d, 2.0 * std::numbers::pi);  // RA across 0
        differenced[row][o][k] = d / (2.0 * h[k]);
      }
  }

  const double as = 206264.806247;
  // Two filters: on the engine's own partials the algebra must agree to
  // rounding of the 6x6 inversions (1e-9 relative); on the differenced
  // partials to 1e-3 relative, because the engine's optical partials differ
  // from differences of its full prediction by up to ~1e-4 relative (the
  // light time held fixed), which moves these summaries by ~3e-5.
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "engine partials" : "differenced partials");
    const std::vector<Partials>& partials = own ? engine : differenced;
    const double rel = own ? 1e-9 : 1e-3;
    const double abs_ld = own ? 1e-7 : 1e-2;
    M6 info = to_eigen(*orbit.covariance).inverse();
    for (std::size_t row = 0; row < sorted.size(); ++row) {
      SCOPED_TRACE(row);
      const PlannedObservation& p = sorted[row];
      const PlanCandidate& cand = r.candidates[row];
      if (p.kind == PlannedObservation::Kind::Radar) {
        ASSERT_TRUE(cand.radar.has_value());
        const RadarSigmas s = radar_measurement_sigmas(cand.radar->snr, 1e6, 1.0);
        const Eigen::Map<const Eigen::Matrix<double, 6, 1>> jd(partials[row][0].data()), jf(partials[row][1].data());
        if (p.radar->mode != RadarMode::Doppler) info += jd * jd.transpose() / (s.delay_s * s.delay_s);
        if (p.radar->mode != RadarMode::Delay) info += jf * jf.transpose() / (s.doppler_hz * s.doppler_hz);
        EXPECT_EQ(cand.obs_code, "253");
        // One-way range from the round-trip delay (1e-6 km: rounding of ~1e7 km).
        EXPECT_NEAR(cand.radar->range_km, nominal[row][0] * 299792.458 * 0.5, 1e-6);
      } else {
        ASSERT_FALSE(cand.radar.has_value());
        const double c = std::cos(nominal[row][1]);
        Eigen::Matrix<double, 2, 6> j;
        for (int k = 0; k < 6; ++k) {
          j(0, k) = c * partials[row][0][k];
          j(1, k) = partials[row][1][k];
        }
        const double sr = p.optical ? p.optical->sigma_ra_arcsec / as : 1.0 / as;
        const double sd = p.optical ? p.optical->sigma_dec_arcsec / as : 1.0 / as;
        info += j.transpose() * Eigen::Vector2d(1.0 / (sr * sr), 1.0 / (sd * sd)).asDiagonal() * j;
        EXPECT_EQ(cand.obs_code, p.code);
        if (!p.optical) {
          EXPECT_TRUE(cand.observable);  // no filters without settings
        }
      }
      expect_summary_near(cand.cumulative, eigen_summary(info.inverse()), rel, abs_ld);
      EXPECT_EQ(cand.active_width, 6u);
    }
    expect_summary_near(r.posterior, eigen_summary(info.inverse()), rel, abs_ld);
  }
  expect_summary_near(r.prior, eigen_summary(to_eigen(*orbit.covariance)), 1e-12, 1e-10);
  EXPECT_LT(r.posterior.log_det, r.prior.log_det);

  // Indices run per kind; the ephemeris covers the optical rows in degrees.
  std::uint64_t n_opt = 0, n_radar = 0;
  for (const PlanCandidate& c : r.candidates) EXPECT_EQ(c.index, c.radar ? n_radar++ : n_opt++);
  ASSERT_TRUE(r.ephemeris.has_value());
  ASSERT_EQ(r.ephemeris->rows.size(), 12u);
  std::size_t k = 0;
  for (std::size_t row = 0; row < sorted.size(); ++row) {
    if (sorted[row].kind == PlannedObservation::Kind::Radar) continue;
    EXPECT_NEAR(r.ephemeris->rows.observables[k].lat, nominal[row][1] * 180.0 / std::numbers::pi, 1e-9);
    ++k;
  }
  // The given SNRs come back as they are.
  std::vector<const PlanCandidate*> radar_rows;
  for (const PlanCandidate& c : r.candidates)
    if (c.radar) radar_rows.push_back(&c);
  ASSERT_EQ(radar_rows.size(), 3u);
  EXPECT_EQ(radar_rows[0]->radar->snr, 80.0);
  EXPECT_EQ(radar_rows[2]->radar->snr, 30.0);
  EXPECT_GT(radar_rows[1]->radar->snr, 0.0);
  EXPECT_EQ(radar_rows[1]->radar->mode, RadarMode::Both);
  EXPECT_TRUE(radar_rows[0]->radar->provenance.empty());
}

TEST(EvaluatePlan, ShuffledRowsGiveTheSameResult) {
  const PlanningConfig config = basic_config();
  std::vector<PlannedObservation> plan = nea_plan();
  auto a = evaluate_plan(store(), one_orbit(near_apophis()), plan, config);
  std::mt19937 rng(7);
  std::shuffle(plan.begin(), plan.end(), rng);
  auto b = evaluate_plan(store(), one_orbit(near_apophis()), plan, config);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->candidates.size(), b->candidates.size());
  for (std::size_t i = 0; i < a->candidates.size(); ++i) {
    const PlanCandidate &x = a->candidates[i], &y = b->candidates[i];
    EXPECT_EQ(x.index, y.index);
    EXPECT_EQ(x.obs_code, y.obs_code);
    EXPECT_EQ(x.cumulative, y.cumulative);
    EXPECT_EQ(x.along_track_sigma_arcsec, y.along_track_sigma_arcsec);
    EXPECT_EQ(x.post_cross_track_sigma_arcsec, y.post_cross_track_sigma_arcsec);
    EXPECT_EQ(x.marginal_volume_reduction, y.marginal_volume_reduction);
  }
  EXPECT_EQ(a->posterior, b->posterior);
}

TEST(EvaluatePlan, RowsBehaveAsDescribed) {
  const PlanningConfig config = basic_config();
  const Coordinates orbit = near_apophis();
  // Equal epochs keep input order; optical and radar indices both start at 0.
  std::vector<PlannedObservation> plan{radar(56301.0, RadarMode::Delay, 40.0), optical("F51", 56301.0, 0.3),
                                       optical("568", 56301.0, 0.3), optical("G96", 56295.0, 0.5)};
  auto r = evaluate_plan(store(), one_orbit(orbit), plan, config);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->candidates.size(), 4u);
  EXPECT_EQ(r->candidates[0].obs_code, "G96");
  EXPECT_EQ(r->candidates[1].obs_code, "253");
  EXPECT_EQ(r->candidates[2].obs_code, "F51");
  EXPECT_EQ(r->candidates[3].obs_code, "568");
  EXPECT_EQ(r->candidates[0].index, 0u);
  EXPECT_EQ(r->candidates[1].index, 0u);
  EXPECT_EQ(r->candidates[3].index, 2u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const PlanCandidate& c = r->candidates[i];
    const UncertaintySummary& before = i == 0 ? r->prior : r->candidates[i - 1].cumulative;
    // Closed forms of the marginal values from consecutive summaries.
    EXPECT_NEAR(c.marginal_volume_reduction, std::exp((c.cumulative.log_det - before.log_det) / 6.0), 1e-9);
    EXPECT_NEAR(c.marginal_position_improvement,
                1.0 - c.cumulative.position_sigma_km / before.position_sigma_km, 1e-9);
    EXPECT_LT(c.marginal_volume_reduction, 1.0);  // information only shrinks the volume
    if (!c.radar) {
      EXPECT_LE(c.post_along_track_sigma_arcsec, c.along_track_sigma_arcsec * (1 + 1e-12));
      EXPECT_LE(c.post_cross_track_sigma_arcsec, c.cross_track_sigma_arcsec * (1 + 1e-12));
      EXPECT_GT(c.ra_sigma_arcsec, 0.0);
      // Along and cross are a rotation of the RA/Dec ellipse: equal traces.
      EXPECT_NEAR(c.along_track_sigma_arcsec * c.along_track_sigma_arcsec +
                      c.cross_track_sigma_arcsec * c.cross_track_sigma_arcsec,
                  c.ra_sigma_arcsec * c.ra_sigma_arcsec + c.dec_sigma_arcsec * c.dec_sigma_arcsec,
                  1e-9 * (c.ra_sigma_arcsec * c.ra_sigma_arcsec + c.dec_sigma_arcsec * c.dec_sigma_arcsec));
    } else {
      EXPECT_EQ(c.along_track_sigma_arcsec, 0.0);
      EXPECT_EQ(c.position_angle_deg, 0.0);
      EXPECT_TRUE(c.radar->provenance.empty());
    }
  }
  // Only radar rows: no ephemeris.
  auto only_radar = evaluate_plan(store(), one_orbit(orbit), {radar(56301.0, RadarMode::Both, 40.0)}, config);
  ASSERT_TRUE(only_radar.ok()) << only_radar.error().message();
  EXPECT_FALSE(only_radar->ephemeris.has_value());
  // An elongation filter above every possible value: unobservable, yet the
  // row still adds its information.
  PlannedObservation hidden = optical("568", 56295.0, 0.5);
  hidden.optical->min_elongation_deg = 181.0;
  auto h = evaluate_plan(store(), one_orbit(orbit), {hidden}, config);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->candidates[0].observable);
  EXPECT_LT(h->candidates[0].marginal_volume_reduction, 1.0);
  // A magnitude limit no asteroid reaches is not applied when the orbit has
  // no photometry to predict a magnitude from.
  PlannedObservation faint = optical("568", 56295.0, 0.5);
  faint.optical->max_apparent_mag = -30.0;
  faint.optical->min_elongation_deg = 0.0;
  auto f = evaluate_plan(store(), one_orbit(orbit), {faint}, config);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->ephemeris->rows.mag[0].has_value());
  EXPECT_TRUE(f->candidates[0].observable);
}

TEST(EvaluatePlan, Refusals) {
  const PlanningConfig config = basic_config();
  const Coordinates orbit = near_apophis();
  Coordinates bare = orbit;
  bare.covariance.reset();
  Coordinates singular = orbit;
  singular.covariance = Matrix6{};
  PlannedObservation unknown = optical("ZZZ", 56295.0, 0.5);
  PlannedObservation nan_epoch = optical("568", std::numeric_limits<double>::quiet_NaN(), 0.5);
  PlannedObservation arecibo_tx = radar(56301.0, RadarMode::Delay, 40.0);
  arecibo_tx.radar->transmit = arecibo_station();
  PlannedObservation arecibo_rx = radar(56301.0, RadarMode::Delay, 40.0);
  arecibo_rx.radar->receive = arecibo_station();
  PlannedObservation zero_bandwidth = radar(56301.0, RadarMode::Delay, 40.0);
  zero_bandwidth.radar->bandwidth_hz = 0.0;
  PlannedObservation green_bank = radar(56301.0, RadarMode::Delay, std::nullopt);
  green_bank.radar->transmit = green_bank_station();
  PlannedObservation given_zero = radar(56301.0, RadarMode::Delay, 0.0);
  struct Case {
    const char* name;
    Coordinates orbit;
    std::vector<PlannedObservation> plan;
    std::string message;
  };
  const std::string p = "Propagation error: ";
  const Case cases[] = {
      {"no covariance first", bare, {}, p + "orbit must carry a covariance matrix"},
      {"empty plan", orbit, {}, p + "no observations provided"},
      {"singular prior", singular, {optical("568", 56295.0, 0.5)}, p + "prior covariance is singular"},
      {"unknown observatory", orbit, {unknown}, p + "observer construction failed for ZZZ: unknown observatory code: ZZZ"},
      {"non-finite epoch", orbit, {optical("568", 56295.0, 0.5), nan_epoch},
       p + "planned observation 1 has a non-finite epoch"},
      {"arecibo transmits", orbit, {arecibo_tx},
       p + "invalid radar measurement spec: transmit station 251 is defunct (since 2020) \u2014 cannot be scheduled"},
      {"arecibo receives", orbit, {arecibo_rx},
       p + "invalid radar measurement spec: receive station 251 is defunct (since 2020) \u2014 cannot be scheduled"},
      {"delay bandwidth 0", orbit, {zero_bandwidth},
       p + "invalid radar measurement spec: bandwidth_hz must be > 0 for a delay measurement, got 0"},
      {"green bank transmits", orbit, {green_bank},
       p + "invalid radar measurement spec: effective SNR must be finite and > 0, got 0"},
      {"given SNR 0", orbit, {given_zero},
       p + "invalid radar measurement spec: effective SNR must be finite and > 0, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Orbits orbits = one_orbit(c.orbit);
    auto r = evaluate_plan(store(), orbits, c.plan, config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto empty = Orbits::from_coordinates({}, {});
  ASSERT_TRUE(empty.ok());
  auto r = evaluate_plan(store(), *empty, {optical("568", 56295.0, 0.5)}, config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), p + "orbit must carry a covariance matrix");
}

}}  // namespace
}  // namespace morvek

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

TEST(EvaluatePlan, TheOrbitFrameDoesNotChangeTheSummaries) {
  // The same orbit and covariance expressed in the ecliptic of J2000: every
  // summary is invariant under a rotation of the state (traces, eigenvalues
  // and determinants of congruent blocks), so both frames must agree.
  const Coordinates icrf = near_apophis();
  const M6 r = to_eigen(**ecliptic_rotation_6x6(Frame::ICRF));
  Coordinates ecl = icrf;
  ecl.frame = Frame::EclipticJ2000;
  const Eigen::Map<const Eigen::Matrix<double, 6, 1>> x(icrf.elements.data());
  const Eigen::Matrix<double, 6, 1> y = r * x;
  for (int k = 0; k < 6; ++k) ecl.elements[k] = y(k);
  ecl.covariance = from_eigen(r * to_eigen(*icrf.covariance) * r.transpose());
  const std::vector<PlannedObservation> plan = nea_plan();
  auto a = evaluate_plan(store(), one_orbit(icrf), plan, basic_config());
  auto b = evaluate_plan(store(), one_orbit(ecl), plan, basic_config());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->candidates.size(), b->candidates.size());
  for (std::size_t i = 0; i < a->candidates.size(); ++i) {
    SCOPED_TRACE(i);
    // Two integrations in different frames agree to ~1e-12 relative; the
    // summaries inherit that through well-conditioned inversions.
    expect_summary_near(b->candidates[i].cumulative, a->candidates[i].cumulative, 1e-7, 1e-6);
    EXPECT_NEAR(b->candidates[i].along_track_sigma_arcsec, a->candidates[i].along_track_sigma_arcsec,
                1e-7 * a->candidates[i].along_track_sigma_arcsec + 1e-12);
  }
  expect_summary_near(b->posterior, a->posterior, 1e-7, 1e-6);
}

}}  // namespace
}  // namespace morvek

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// Apophis's flyby of April 2029 lies inside the DE405 span of the test
// kernels: the plan's rows can be valued against its Earth B-plane.
PlanningConfig flyby_config(const trelline::Origin& body) {
  PlanningConfig c = basic_config();
  c.target = EncounterTarget{Epoch::from_mjd_tdb(62260.0), body, std::nullopt};
  return c;
}

TEST(EvaluatePlan, EncounterSigmasShrinkAndThePriorMapsThroughTheTransitionMatrix) {
  const Coordinates orbit = near_apophis();
  const std::vector<PlannedObservation> plan = nea_plan();
  auto result = evaluate_plan(store(), one_orbit(orbit), plan, flyby_config(trelline::Origin::earth()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_TRUE(result->encounter);
  const EncounterComparison& e = *result->encounter;
  EXPECT_EQ(e.label, "Earth");
  EXPECT_NEAR(e.epoch.mjd, 62239.9, 0.1);  // 2029-04-13 21:46 TDB
  // Information only accumulates, so no later row may widen the B-plane; the
  // slack is the rounding of the two inversions per row.
  double t = e.prior.sigma_t_km, r = e.prior.sigma_r_km;
  for (const PlanCandidate& c : result->candidates) {
    ASSERT_TRUE(c.encounter);
    EXPECT_LE(c.encounter->sigma_t_km, t * (1.0 + 1e-9));
    EXPECT_LE(c.encounter->sigma_r_km, r * (1.0 + 1e-9));
    t = c.encounter->sigma_t_km;
    r = c.encounter->sigma_r_km;
  }
  EXPECT_EQ(result->candidates.back().encounter, e.posterior);
  EXPECT_LT(e.posterior.sigma_t_km * e.posterior.sigma_r_km, e.prior.sigma_t_km * e.prior.sigma_r_km);
  EXPECT_DOUBLE_EQ(e.delta_sigma_t_km, e.prior.sigma_t_km - e.posterior.sigma_t_km);
  EXPECT_GT(e.posterior_record.v_inf_km_s, 5.0);  // about 5.8 km/s in 2029

  // The prior record written out here: the closest Earth approach of the
  // nominal trajectory, its transition matrix (ecliptic, as the system
  // integrates), the ICRF covariance rotated into the ecliptic and mapped
  // with Eigen.
  const trelline::BuiltSystem& system = trelline::ephemeris_fixture::system(Frame::EclipticJ2000);
  trelline::PropagationConfig pc;
  pc.frame = Frame::EclipticJ2000;
  pc.integration.epsilon = basic_config().epsilon;
  pc.integration.encounter_timescale_divisor = 1000.0;
  pc.compute_stm = true;
  auto search = trelline::propagate(system, one_orbit(orbit), {orbit.t, Epoch::from_mjd_tdb(62260.0)}, pc);
  ASSERT_TRUE(search.ok()) << search.error().message();
  const trelline::CloseApproachRecord* ca = nullptr;
  for (const trelline::EventRecord& ev : search->events)
    if (const auto* p = ev.get_if<trelline::EventKind::Periapsis>(); p && p->body == trelline::Origin::earth())
      if (!ca || p->distance_au < ca->distance_au) ca = p;
  ASSERT_NE(ca, nullptr);
  EXPECT_NEAR(ca->distance_km, 38000.0, 1500.0);  // the published geocentric miss distance, ~38,000 km
  auto run = trelline::propagate(system, one_orbit(orbit), {orbit.t, ca->t_ca}, pc);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_EQ(run->chains.size(), 1u);
  ASSERT_EQ(run->chains[0].stms.size(), 2u);
  const M6 phi = to_eigen(run->chains[0].stms[1]);
  const M6 rot = to_eigen(**ecliptic_rotation_6x6(Frame::ICRF));
  const M6 c_ca = phi * rot * to_eigen(*orbit.covariance) * rot.transpose() * phi.transpose();
  const trelline::BPlaneRecord want = trelline::compute_b_plane(
      ca->relative_position, ca->relative_velocity, "Earth", ca->t_ca, 398600.4415, std::nullopt, std::nullopt,
      from_eigen(c_ca));
  ASSERT_TRUE(want.covariance);
  // Same inputs, products taken in another order: rounding only.
  EXPECT_NEAR(e.prior.sigma_t_km, std::sqrt(want.covariance->cov_tt_km2), 1e-9 * e.prior.sigma_t_km);
  EXPECT_NEAR(e.prior.sigma_r_km, std::sqrt(want.covariance->cov_rr_km2), 1e-9 * e.prior.sigma_r_km);
  EXPECT_NEAR(e.prior.semi_major_3sig_km, *want.semi_major_3sig_km, 1e-9 * e.prior.semi_major_3sig_km);
  EXPECT_NEAR(e.prior.semi_minor_3sig_km, *want.semi_minor_3sig_km, 1e-9 * e.prior.semi_major_3sig_km);
  EXPECT_EQ(e.posterior_record.b_mag_km, want.b_mag_km);
}

TEST(EvaluatePlan, EncounterAbsentOrRefused) {
  const Coordinates orbit = near_apophis();
  const std::vector<PlannedObservation> plan{optical("568", 56295.0, 0.5)};
  // No target: no encounter anywhere.
  auto none = evaluate_plan(store(), one_orbit(orbit), plan, basic_config());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->encounter);
  EXPECT_FALSE(none->candidates[0].encounter);
  // A search that ends before any approach to the target.
  PlanningConfig early = flyby_config(trelline::Origin::earth());
  early.target->until = Epoch::from_mjd_tdb(56400.0);
  auto absent = evaluate_plan(store(), one_orbit(orbit), plan, early);
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_FALSE(absent->encounter);
  EXPECT_FALSE(absent->candidates[0].encounter);
  // The Moon is passed in 2029 too, but only an Earth B-plane is defined.
  auto moon = evaluate_plan(store(), one_orbit(orbit), plan, flyby_config(trelline::Origin::moon()));
  ASSERT_FALSE(moon.ok());
  EXPECT_EQ(moon.error().message(),
            "Propagation error: no usable STM at the Moon close approach (periapsis off-node, or the wide STM was "
            "not emitted) \u2014 the B-plane cannot be characterized");
}

}}  // namespace
}  // namespace morvek
