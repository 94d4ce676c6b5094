// The station-bias fit on a synthetic near-Earth arc of the test ephemeris
// (DE405 excerpt, Basic tier), observed by the batch ephemeris generator:
//   - offsets injected at two stations under Gaussian noise come back
//     within 3 sigma, and so does the orbit;
//   - one iteration's step and biases against Eigen's solution of the full
//     block system (orbit and bias columns, priors, damping on the orbit
//     block), at the first two dampings of the schedule;
//   - the Jacobian rows of interleaved stations against central differences
//     of the batch generator (each observation takes its own point);
//   - the stop test's strictness, the pairing of the final x with the
//     evaluation before the last step, and the failures.
#include "morvek/nuisance/schur_fit.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_cache.hpp"
#include "trelline/ephemeris_generation.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kT0 = 53000.0;  // MJD TDB, the start epoch
constexpr double kArcsec = 4.84813681109536e-6;  // rad
constexpr double kSigma = 0.2 * kArcsec;          // the observations' noise
// A near-Earth object inside the excerpt (barycentric ICRF, au and au/day).
constexpr std::array<double, 6> kTruth{0.7, 0.75, 0.25, -0.0145, 0.0105, 0.0035};
// Where the fits start: several hundred km and about 5 cm/s off the truth.
constexpr std::array<double, 6> kStartOffset{6e-6, -4.5e-6, 3e-6, 6e-8, -3e-8, 4.5e-8};

const trelline::EphemerisData& data() { return tarsel::testing::fixture_context().ephemeris(); }

ODConfig base_config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  return c;
}

trelline::Observer station(const std::string& code, double t) {
  trelline::ObserverSite site{trelline::ObserverSite::Code{code}};
  auto o = site.locate(trelline::TimeScale::TDB, data(), t);
  if (!o.ok()) throw std::runtime_error("station " + code + ": " + o.error().to_string());
  return o.value();
}

trelline::CartesianCoordinates state_of(const std::array<double, 6>& s) {
  trelline::CartesianCoordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(kT0);
  c.origin = trelline::Origin::ssb();
  c.frame = trelline::Frame::ICRF;
  c.x = s[0], c.y = s[1], c.z = s[2], c.vx = s[3], c.vy = s[4], c.vz = s[5];
  return c;
}

trelline::Orbits orbit_of(const std::array<double, 6>& s) {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = trelline::Epoch::from_mjd_tdb(kT0);
  c.origin = trelline::Origin::ssb();
  c.frame = trelline::Frame::ICRF;
  c.elements = {s[0], s[1], s[2], s[3], s[4], s[5]};
  auto o = trelline::Orbits::from_cartesian_states({"NEA"}, {std::nullopt}, {c});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

// The batch generator's rows for `s` at `observers`, with the fit's settings.
trelline::EphemerisRows batch_rows(const std::array<double, 6>& s, const std::vector<trelline::Observer>& observers) {
  const trelline::EphemerisConfig settings = base_config().propagation_config();
  static const trelline::BuiltSystem system = [&] {
    auto b = trelline::BuiltSystem::from_ephemeris(data(), settings.force_model, settings.frame);
    if (!b.ok()) throw std::runtime_error("system");
    b.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
    return std::move(b).value();
  }();
  // Radians: the checked form converts its angles to degrees.
  auto r = trelline::generate_optical(orbit_of(s), observers, system.system_share(), settings);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value().rows;
}

struct Arc {
  std::vector<trelline::Observer> observers;
  std::vector<std::string> stations;
};

// n observations over `span` days, the stations taken in turn from `codes`.
Arc make_arc(std::size_t n, double span, const std::vector<std::string>& codes) {
  Arc arc;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = kT0 + 1.0 + span * static_cast<double>(i) / static_cast<double>(n) + 0.013 * (i % 7);
    const std::string& code = codes[i % codes.size()];
    arc.observers.push_back(station(code, t));
    arc.stations.push_back(code);
  }
  return arc;
}

// Observed values: the truth's rows plus, per station, an offset (RA on the
// sky plane, Dec; radians) and Gaussian noise of kSigma from a fixed seed.
struct Observed {
  std::vector<double> ra, dec;
};
// A station's clock offset tau (seconds) moves its positions along the
// apparent motion by rate * tau.
Observed observe(const Arc& arc, const std::map<std::string, std::array<double, 2>>& offsets, double noise,
                 const std::map<std::string, double>& clocks = {}) {
  const trelline::EphemerisRows rows = batch_rows(kTruth, arc.observers);
  std::mt19937_64 rng(20260115);
  std::normal_distribution<double> gauss(0.0, noise);
  Observed o;
  for (std::size_t i = 0; i < arc.observers.size(); ++i) {
    std::array<double, 2> b{0.0, 0.0};
    if (const auto it = offsets.find(arc.stations[i]); it != offsets.end()) b = it->second;
    if (const auto it = clocks.find(arc.stations[i]); it != clocks.end()) {
      const double lat = rows.observables[i].lat;
      b[0] += std::cos(lat) * rows.observables[i].lon_dot * it->second / 86400.0;
      b[1] += rows.observables[i].lat_dot * it->second / 86400.0;
    }
    const double dec = rows.observables[i].lat + b[1] + gauss(rng);
    // The RA residual the fit sees is dRA cos(observed dec).
    o.ra.push_back(rows.observables[i].lon + (b[0] + gauss(rng)) / std::cos(dec));
    o.dec.push_back(dec);
  }
  return o;
}

FitProblemInputs fit_inputs(const Arc& arc, const Observed& obs) {
  FitProblemInputs in;
  in.orbit_id = "NEA";
  std::array<double, 6> s = kTruth;
  for (int i = 0; i < 6; ++i) s[i] += kStartOffset[i];
  in.start = state_of(s);
  for (int i = 0; i < 6; ++i) in.start_covariance[i][i] = i < 3 ? 1e-10 : 1e-14;
  in.observers = arc.observers;
  in.observed_ra = obs.ra;
  in.observed_dec = obs.dec;
  in.weights.assign(arc.observers.size(), Matrix2{1 / (kSigma * kSigma), 0.0, 0.0, 1 / (kSigma * kSigma)});
  in.data = data();
  in.layout = ParamLayout{};
  return in;
}

NuisanceModels models_for(const Arc& arc, std::vector<NuisanceSpec> specs) {
  std::vector<FitObservation> fo;
  for (const auto& s : arc.stations) {
    FitObservation f;
    OpticalPayload p;
    p.station = s;
    f.kind = p;
    fo.push_back(f);
  }
  return build_nuisance_blocks(specs, fo);
}

NuisanceSpec radec_only(std::vector<std::string> stations) {
  NuisanceSpec s = NuisanceSpec::station_radec(0.3, 5);
  s.filter.kind = NuisanceSpec::StationFilter::Kind::Only;
  s.filter.stations = std::move(stations);
  return s;
}

template <int N = 6>
trelline::Result<LmOutcome<N>, OdError> fit(const FitProblemInputs& in, const NuisanceModels& models,
                                            std::uint32_t max_iterations, double tol,
                                            const ConsiderPriorTerms<N>* prior = nullptr,
                                            const RadarInputs& radar = {}) {
  ODConfig c = base_config();
  c.max_iterations = max_iterations;
  c.convergence_tol = tol;
  return schur_nuisance_fit<N>(in, c, in.observers.size(), prior, models, radar);
}

LmOutcome<6> fit_ok(const FitProblemInputs& in, const NuisanceModels& models, std::uint32_t max_iterations,
                    double tol, const ConsiderPriorTerms<6>* prior = nullptr) {
  auto r = fit(in, models, max_iterations, tol, prior);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

const std::vector<std::string> kFive = {"568", "691", "703", "F51", "G96"};

TEST(SchurNuisanceFit, RecoversInjectedStationOffsetsAndTheOrbit) {
  const Arc arc = make_arc(200, 120.0, kFive);
  const std::map<std::string, std::array<double, 2>> offsets = {{"568", {0.4 * kArcsec, -0.3 * kArcsec}},
                                                                {"691", {-0.3 * kArcsec, 0.4 * kArcsec}}};
  const FitProblemInputs in = fit_inputs(arc, observe(arc, offsets, kSigma));
  // The two biased stations and an unbiased one carry groups with the
  // configuration's default 0.3" prior; F51 and G96 tie the sky frame down
  // (with every station biased only the prior separates a common offset
  // from the orbit).
  const NuisanceModels models = models_for(arc, {radec_only({"568", "691", "703"})});
  const LmOutcome<6> out = fit_ok(in, models, 20, 1e-8);
  ASSERT_TRUE(out.converged);
  EXPECT_EQ(out.stop.kind(), StopReason::Kind::SchurStepTolerance);
  EXPECT_LT(out.last_update_norm, 1e-8);
  EXPECT_FALSE(out.gn_step_qnorm);
  EXPECT_FALSE(out.final_damping);

  ASSERT_TRUE(out.station_biases);
  ASSERT_EQ(out.station_biases->size(), 3u);
  for (std::size_t s = 0; s < 3; ++s) {
    const StationBias& b = (*out.station_biases)[s];
    EXPECT_EQ(b.station, kFive[s]);
    EXPECT_EQ(b.n_obs, 40u);
    EXPECT_FALSE(b.timing_offset_s);
    std::array<double, 2> want{0.0, 0.0};
    if (const auto it = offsets.find(b.station); it != offsets.end()) {
      want = {it->second[0] / kArcsec, it->second[1] / kArcsec};
    }
    // Forty observations at 0.2" leave a few hundredths of an arcsecond;
    // a sigma far above that would make the 3-sigma test empty.
    EXPECT_LT(b.ra_sigma_arcsec, 0.1) << b.station;
    EXPECT_LT(b.dec_sigma_arcsec, 0.1) << b.station;
    EXPECT_LT(std::abs(b.ra_bias_arcsec - want[0]), 3.0 * b.ra_sigma_arcsec) << b.station << " RA";
    EXPECT_LT(std::abs(b.dec_bias_arcsec - want[1]), 3.0 * b.dec_sigma_arcsec) << b.station << " Dec";
  }
  const std::array<double, 6> got = {out.fitted_state.x,  out.fitted_state.y,  out.fitted_state.z,
                                     out.fitted_state.vx, out.fitted_state.vy, out.fitted_state.vz};
  for (int i = 0; i < 6; ++i) {
    const double sigma = std::sqrt(out.state_covariance[i][i]);
    // The fit must know the orbit better than the start did for the
    // check to mean anything.
    EXPECT_LT(sigma, std::abs(kStartOffset[i]) / 2.0) << i;
    EXPECT_LT(std::abs(got[i] - kTruth[i]), 3.0 * sigma) << i;
  }
  // The reported residuals are corrected: each biased station's mean RA
  // residual is near zero, not near its offset.
  double mean_568 = 0.0;
  for (std::size_t i = 0; i < arc.stations.size(); ++i) {
    if (arc.stations[i] == "568") mean_568 += out.committed_evaluation.residual_pairs[i][0] / 40.0;
  }
  EXPECT_LT(std::abs(mean_568), 0.1 * kArcsec);
  // The cost is the sum of the corrected chi-squares: near 2 per
  // observation for a fit that absorbed the offsets.
  double sum = -0.0;
  for (const double c : out.chi2_values) sum += c;
  EXPECT_EQ(out.cost, sum);
  EXPECT_LT(out.cost, 2.0 * 200 * 1.5);

  // The carried state is the last generation's cache, made for the trial
  // state before the last step.
  ASSERT_TRUE(out.carried_state.generation_cache);
  const auto cache = std::static_pointer_cast<const trelline::EphemerisCache>(out.carried_state.generation_cache);
  EXPECT_EQ(cache->size(), 200u);
  EXPECT_EQ(cache->orbit_id, "NEA");
  EXPECT_EQ(out.carried_state.state.t, in.start.t);
}

// The committed evaluation at x = 0 after one iteration, against the fit
// problem's own evaluation path (a different propagation and light-time
// code; they agree to about 1e-10 rad).
TEST(SchurNuisanceFit, FinalXIsPairedWithTheEvaluationBeforeTheStep) {
  const Arc arc = make_arc(120, 40.0, kFive);
  const FitProblemInputs in = fit_inputs(arc, observe(arc, {{"568", {0.4 * kArcsec, -0.3 * kArcsec}}}, kSigma));
  const NuisanceModels models = models_for(arc, {radec_only({"568", "691"})});
  const LmOutcome<6> one = fit_ok(in, models, 1, 0.0);
  EXPECT_FALSE(one.converged);
  EXPECT_EQ(one.stop.kind(), StopReason::Kind::MaxIterations);
  EXPECT_EQ(one.iterations, 1u);
  // The generation was made for the start state; x has moved.
  EXPECT_EQ(one.carried_state.state.x, in.start.x);
  EXPECT_EQ(one.carried_state.state.vz, in.start.vz);
  EXPECT_NE(one.x[0], 0.0);

  auto evaluate = [&](const quennic::Vector<6>& x) {
    auto p = FitProblem<6>::create(in, base_config());
    if (!p.ok()) throw std::runtime_error(p.error().to_string());
    auto s = p.value().stage_evaluation(x, EvaluationMode::Exact);
    if (!s.ok()) throw std::runtime_error(s.error().to_string());
    return p.value().staged()->optical.residual_pairs;
  };
  const auto at_start = evaluate(quennic::Vector<6>{});
  const auto at_x = evaluate(one.x);
  double moved = 0.0;
  for (std::size_t i = 0; i < arc.stations.size(); ++i) {
    // Stations without a group keep their residual.
    if (arc.stations[i] == "568" || arc.stations[i] == "691") continue;
    for (int c = 0; c < 2; ++c) {
      EXPECT_NEAR(one.committed_evaluation.residual_pairs[i][c], at_start[i][c], 1e-9) << i;
      moved = std::max(moved, std::abs(at_x[i][c] - at_start[i][c]));
    }
  }
  // The step moved the residuals by far more than the paths disagree.
  EXPECT_GT(moved, 1e-7);
}

TEST(SchurNuisanceFit, StopTestIsStrictAndKeepsTheLastStep) {
  const Arc arc = make_arc(120, 40.0, kFive);
  const FitProblemInputs in = fit_inputs(arc, observe(arc, {{"568", {0.4 * kArcsec, -0.3 * kArcsec}}}, kSigma));
  const NuisanceModels models = models_for(arc, {radec_only({"568", "691"})});
  // q of each iteration, from solves with the test off (tolerance 0 never
  // passes a q >= 0).
  constexpr std::uint32_t kRuns = 6;
  std::vector<LmOutcome<6>> runs;
  for (std::uint32_t k = 1; k <= kRuns; ++k) {
    runs.push_back(fit_ok(in, models, k, 0.0));
    EXPECT_FALSE(runs.back().converged);
    EXPECT_EQ(runs.back().iterations, k);
  }
  // The latest iteration whose q is below every earlier one.
  std::size_t k = 0;
  for (std::size_t j = 1; j < kRuns; ++j) {
    bool lowest = true;
    for (std::size_t i = 0; i < j; ++i) lowest = lowest && runs[j].last_update_norm < runs[i].last_update_norm;
    if (lowest) k = j;
  }
  ASSERT_GT(k, 0u) << "q never fell";
  const double qk = runs[k].last_update_norm;
  // q equal to the tolerance goes on.
  const LmOutcome<6> equal = fit_ok(in, models, static_cast<std::uint32_t>(k + 1), qk);
  EXPECT_FALSE(equal.converged);
  EXPECT_EQ(equal.stop.kind(), StopReason::Kind::MaxIterations);
  EXPECT_EQ(equal.iterations, k + 1);
  // Just above it stops at that iteration, with the step taken and the
  // evaluation, cost and covariance from before it: the same as the run
  // that simply ended there.
  const LmOutcome<6> stop = fit_ok(in, models, kRuns, std::nextafter(qk, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(stop.converged);
  EXPECT_EQ(stop.stop.kind(), StopReason::Kind::SchurStepTolerance);
  EXPECT_EQ(stop.iterations, k + 1);
  EXPECT_EQ(stop.last_update_norm, qk);
  EXPECT_EQ(stop.x, runs[k].x);
  EXPECT_NE(stop.x, runs[k - 1].x);
  EXPECT_EQ(stop.cost, runs[k].cost);
  EXPECT_EQ(stop.chi2_values, runs[k].chi2_values);
  EXPECT_EQ(stop.covariance.covariance, runs[k].covariance.covariance);
}

// One iteration's step and biases against Eigen on the full block system:
// unknowns (dx, b), normal sum A^T W A + priors with A = [J, B], the
// orbit prior's pull -Lambda x on the right, and lambda diag(M) (M the
// reduced matrix) on the orbit block.
TEST(SchurNuisanceFit, IterationMatchesTheDenseBlockSolution) {
  const Arc arc = make_arc(100, 40.0, kFive);
  const FitProblemInputs in = fit_inputs(arc, observe(arc, {{"568", {0.4 * kArcsec, -0.3 * kArcsec}}}, kSigma));
  const NuisanceModels models = models_for(arc, {radec_only({"568", "691"})});
  ConsiderPriorTerms<6> prior;
  for (int i = 0; i < 6; ++i) prior.information[i][i] = i < 3 ? 1e12 : 1e16;
  prior.information[0][1] = prior.information[1][0] = 2e11;
  const double lambdas[] = {10.0, 10.0 / 3.0};
  quennic::Vector<6> before{};
  for (std::uint32_t k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    const LmOutcome<6> out = fit_ok(in, models, k, 0.0, &prior);
    const auto& set = out.committed_evaluation;
    ASSERT_TRUE(out.station_biases);
    std::map<std::string, std::array<double, 2>> bias;  // rad
    std::map<std::string, int> column;
    for (const StationBias& b : *out.station_biases) {
      column[b.station] = 6 + 2 * static_cast<int>(bias.size());
      bias[b.station] = {b.ra_bias_arcsec / kRadToArcsec, b.dec_bias_arcsec / kRadToArcsec};
    }
    ASSERT_EQ(bias.size(), 2u);
    const int n = 10;
    Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
    for (std::size_t i = 0; i < arc.stations.size(); ++i) {
      Eigen::MatrixXd a = Eigen::MatrixXd::Zero(2, n);
      for (int c = 0; c < 6; ++c) {
        a(0, c) = set.raw_rows[i][0][c];
        a(1, c) = set.raw_rows[i][1][c];
      }
      // The reported residual is corrected by the station's bias; the
      // iteration solved with the uncorrected one.
      Eigen::Vector2d r(set.residual_pairs[i][0], set.residual_pairs[i][1]);
      if (const auto it = column.find(arc.stations[i]); it != column.end()) {
        a(0, it->second) = 1.0;
        a(1, it->second + 1) = 1.0;
        r += Eigen::Vector2d(bias[arc.stations[i]][0], bias[arc.stations[i]][1]);
        // The corrected pair sets the chi-square; the track values stay
        // those of the uncorrected pair (u along the motion, at the
        // position angle from north through east; rebuilt from the angle,
        // so rounding only).
        const OpticalResidualEntry& e = set.entries[i];
        const double w = in.weights[i][0];
        const double x = set.residual_pairs[i][0], y = set.residual_pairs[i][1];
        EXPECT_NEAR(e.chi2, w * (x * x + y * y), 1e-12 * e.chi2) << i;
        EXPECT_EQ(set.chi2_values[i], e.chi2) << i;
        const double u0 = std::sin(e.position_angle), u1 = std::cos(e.position_angle);
        EXPECT_NEAR(e.along_track, r(0) * u0 + r(1) * u1, 1e-9 * r.norm()) << i;
        EXPECT_NEAR(e.cross_track, r(1) * u0 - r(0) * u1, 1e-9 * r.norm()) << i;
      }
      const double w = in.weights[i][0];
      normal += w * a.transpose() * a;
      rhs += w * a.transpose() * r;
    }
    for (int c = 6; c < n; ++c) normal(c, c) += 1.0 / std::pow(0.3 * kArcsec, 2);
    for (int a = 0; a < 6; ++a) {
      for (int c = 0; c < 6; ++c) {
        normal(a, c) += prior.information[a][c];
        rhs(a) -= prior.information[a][c] * before[c];
      }
    }
    const Eigen::MatrixXd nxb = normal.topRightCorner(6, 4);
    const Eigen::MatrixXd m =
        normal.topLeftCorner(6, 6) - nxb * normal.bottomRightCorner(4, 4).inverse() * nxb.transpose();
    auto solve = [&](double lambda) {
      Eigen::MatrixXd damped = normal;
      for (int i = 0; i < 6; ++i) damped(i, i) += lambda * m(i, i);
      return Eigen::VectorXd(damped.fullPivLu().solve(rhs));
    };
    const Eigen::VectorXd ref = solve(lambdas[k - 1]);
    const Eigen::VectorXd other = solve(lambdas[2 - k]);
    // Gauss-Jordan on the reduced system against a full-pivot LU of the
    // whole one: both exact up to rounding amplified by the conditioning of
    // au against au/day columns, far below 1e-8 of each component.
    for (int i = 0; i < 6; ++i) {
      const double dx = out.x[i] - before[i];
      EXPECT_NEAR(dx, ref(i), 1e-8 * std::abs(ref(i))) << i;
      // The other damping gives a visibly different step.
      EXPECT_GT(std::abs(other(i) - ref(i)), 1e-4 * std::abs(ref(i))) << i;
    }
    for (const auto& [code, c] : column) {
      EXPECT_NEAR(bias[code][0], ref(c), 1e-8 * std::abs(ref(c)) + 1e-14 * kArcsec) << code;
      EXPECT_NEAR(bias[code][1], ref(c + 1), 1e-8 * std::abs(ref(c + 1)) + 1e-14 * kArcsec) << code;
    }
    // Without a considered parameter the bias covariance is the bias block
    // of the full inverse (undamped) and the state covariance its orbit
    // block.
    const Eigen::MatrixXd inv = normal.inverse();
    for (const StationBias& b : *out.station_biases) {
      const int c = column[b.station];
      EXPECT_NEAR(b.ra_sigma_arcsec, std::sqrt(inv(c, c)) * kRadToArcsec, 1e-8 * b.ra_sigma_arcsec);
      EXPECT_NEAR(b.dec_sigma_arcsec, std::sqrt(inv(c + 1, c + 1)) * kRadToArcsec, 1e-8 * b.dec_sigma_arcsec);
    }
    for (int a = 0; a < 6; ++a) {
      for (int c = 0; c < 6; ++c) {
        EXPECT_NEAR(out.state_covariance[a][c], inv(a, c), 1e-8 * std::sqrt(inv(a, a) * inv(c, c)));
      }
    }
    before = out.x;
  }
}

// Observations interleaved 568, 568, 691, 568, ...: each takes the point of
// its own epoch, checked by its Jacobian rows against central differences
// of the batch generator's RA cos(dec) and Dec in the start state.
TEST(SchurNuisanceFit, ObservationsTakeTheirStationsPointsInTurn) {
  const std::vector<std::string> order = {"568", "568", "691", "568", "691", "F51", "691", "568", "F51", "568"};
  Arc arc;
  for (std::size_t i = 0; i < order.size(); ++i) {
    arc.observers.push_back(station(order[i], kT0 + 20.0 + 3.0 * static_cast<double>(i)));
    arc.stations.push_back(order[i]);
  }
  const FitProblemInputs in = fit_inputs(arc, observe(arc, {}, kSigma));
  const NuisanceModels models = models_for(arc, {radec_only({"568"})});
  const LmOutcome<6> out = fit_ok(in, models, 1, 0.0);
  const auto& rows = out.committed_evaluation.raw_rows;
  std::array<double, 6> s0 = {in.start.x, in.start.y, in.start.z, in.start.vx, in.start.vy, in.start.vz};
  const trelline::EphemerisRows centre = batch_rows(s0, arc.observers);
  // Steps small enough for the truncation, large enough for rounding.
  const double h[6] = {1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8};
  for (int c = 0; c < 6; ++c) {
    std::array<double, 6> up = s0, down = s0;
    up[c] += h[c];
    down[c] -= h[c];
    const trelline::EphemerisRows p = batch_rows(up, arc.observers);
    const trelline::EphemerisRows m = batch_rows(down, arc.observers);
    for (std::size_t i = 0; i < order.size(); ++i) {
      double dra = p.observables[i].lon - m.observables[i].lon;
      if (dra > M_PI) dra -= 2 * M_PI;
      if (dra < -M_PI) dra += 2 * M_PI;
      const double fd_ra = std::cos(centre.observables[i].lat) * dra / (2 * h[c]);
      const double fd_dec = (p.observables[i].lat - m.observables[i].lat) / (2 * h[c]);
      const double scale = std::hypot(fd_ra, fd_dec);
      // The generator's partials hold the light time fixed while the
      // differences move it: effects of v/c and of tau over the time from
      // the epoch, both about 1e-4 here. Rows of an observation three days
      // away differ by percent.
      EXPECT_NEAR(rows[i][0][c], fd_ra, 1e-3 * scale) << order[i] << " obs " << i << " col " << c;
      EXPECT_NEAR(rows[i][1][c], fd_dec, 1e-3 * scale) << order[i] << " obs " << i << " col " << c;
    }
  }
  // The station without a group keeps every residual it had.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(out.committed_evaluation.entries[i].flag) << i;
}

// A clock offset at 568 beside its sky offsets: both models share the
// station's block (two offsets, then the clock), and the merged record
// carries all three estimates.
TEST(SchurNuisanceFit, ClockAndSkyOffsetsShareTheStationsBlock) {
  const Arc arc = make_arc(200, 120.0, kFive);
  const std::map<std::string, double> clocks = {{"568", 30.0}};
  const FitProblemInputs in = fit_inputs(arc, observe(arc, {}, kSigma, clocks));
  NuisanceSpec clock;
  clock.kind = NuisanceSpec::Kind::TimingBias;
  clock.timing_sigma_s = {60.0, 0.0};
  clock.filter.kind = NuisanceSpec::StationFilter::Kind::Only;
  clock.filter.stations = {"568", "691"};
  const NuisanceModels models = models_for(arc, {radec_only({"568"}), clock});
  const LmOutcome<6> out = fit_ok(in, models, 20, 1e-8);
  ASSERT_TRUE(out.converged);
  ASSERT_TRUE(out.station_biases);
  ASSERT_EQ(out.station_biases->size(), 2u);
  const StationBias& s568 = (*out.station_biases)[0];
  EXPECT_EQ(s568.station, "568");
  ASSERT_TRUE(s568.timing_offset_s);
  ASSERT_TRUE(s568.timing_sigma_s);
  // A second of clock is a few hundredths of an arcsecond along the
  // motion, and the sky offsets absorb part of it: forty observations at
  // 0.2" pin the clock to a few seconds.
  EXPECT_LT(*s568.timing_sigma_s, 8.0);
  EXPECT_LT(std::abs(*s568.timing_offset_s - 30.0), 3.0 * *s568.timing_sigma_s);
  EXPECT_LT(std::abs(s568.ra_bias_arcsec), 3.0 * s568.ra_sigma_arcsec);
  EXPECT_LT(std::abs(s568.dec_bias_arcsec), 3.0 * s568.dec_sigma_arcsec);
  EXPECT_GT(s568.significance, 3.0);  // the clock's
  const StationBias& s691 = (*out.station_biases)[1];
  EXPECT_EQ(s691.station, "691");
  ASSERT_TRUE(s691.timing_offset_s);
  EXPECT_LT(std::abs(*s691.timing_offset_s), 3.0 * *s691.timing_sigma_s);
  EXPECT_TRUE(std::isnan(s691.ra_sigma_arcsec));  // a timing-only record
}

// The reduced-width build propagates no wide jets.
#if QUENNIC_ALL_JET_TYPES
// At width 10 (the Marsden parameters and the area-to-mass ratio solved)
// every solved column reads its own wide column: the rows of the first
// iteration against the fit problem's exact evaluation at the same point,
// a different propagation and observable path.
TEST(SchurNuisanceFit, WideRowsFollowTheSolvedLayout) {
  const Arc arc = make_arc(80, 60.0, kFive);
  FitProblemInputs in = fit_inputs(arc, observe(arc, {}, kSigma));
  trelline::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = -2e-10;
  ng.a3 = 5e-11;
  trelline::Matrix3 c{};
  for (int i = 0; i < 3; ++i) c[i][i] = 1e-20;
  ng.covariance = c;
  trelline::SRPForceParams srp;
  srp.area_to_mass = 0.05;
  srp.reflectivity = 1.2;
  srp.amrat_variance = 1e-4;
  in.non_grav = ng;
  in.srp = srp;
  trelline::Coordinates coords;
  coords.t = in.start.t;
  coords.origin = in.start.origin;
  coords.elements = {in.start.x, in.start.y, in.start.z, in.start.vx, in.start.vy, in.start.vz};
  auto orbits = trelline::Orbits::from_coordinates({"NEA"}, {coords});
  ASSERT_TRUE(orbits.ok());
  orbits.value().set_non_grav_params(0, ng);
  orbits.value().set_srp_params(0, srp);
  using D = Disposition;
  auto layout = ParamLayout::for_solve(
      SolveForParams::explicit_request(D::Solved, D::Fixed, D::Solved, {D::Fixed, D::Fixed, D::Fixed}),
      orbits.value());
  ASSERT_TRUE(layout.ok());
  ASSERT_EQ(layout.value().width, 10u);
  in.layout = layout.value();
  const NuisanceModels models = models_for(arc, {radec_only({"568"})});
  auto out = fit<10>(in, models, 1, 0.0);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  auto p = FitProblem<10>::create(in, base_config());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.value().stage_evaluation(quennic::Vector<10>{}, EvaluationMode::Exact).ok());
  const auto& want = p.value().staged()->optical.raw_rows;
  const auto& got = out.value().committed_evaluation.raw_rows;
  for (int col = 0; col < 10; ++col) {
    double scale = 0.0;
    for (const auto& r : want) scale = std::max({scale, std::abs(r[0][col]), std::abs(r[1][col])});
    ASSERT_GT(scale, 0.0) << col;
    // The two paths agree to their light-time handling (about 1e-4 of a
    // row); a column read from another parameter is off by orders of
    // magnitude.
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(got[i][0][col], want[i][0][col], 1e-3 * scale) << "obs " << i << " col " << col;
      EXPECT_NEAR(got[i][1][col], want[i][1][col], 1e-3 * scale) << "obs " << i << " col " << col;
    }
  }
  // The solved parameters come from the final x.
  const auto& x = out.value().x;
  EXPECT_EQ(out.value().solved_parameters.marsden[0], x[6]);
  EXPECT_EQ(out.value().solved_parameters.amrat, x[9]);
}
#endif

TEST(SchurNuisanceFit, Failures) {
  const Arc arc = make_arc(60, 30.0, kFive);
  const FitProblemInputs in = fit_inputs(arc, observe(arc, {}, kSigma));
  const NuisanceModels radec = models_for(arc, {radec_only({"568"})});
  NuisanceSpec no_prior;
  no_prior.kind = NuisanceSpec::Kind::TimingBiasNoPrior;
  no_prior.timing_sigma_s = {0.0, 1.0};
  const NuisanceModels timing_without_prior = models_for(arc, {no_prior});

  // An observation far beyond the ephemeris: any generation fails.
  FitProblemInputs beyond = in;
  beyond.observers[7].coordinates.t = trelline::Epoch::from_mjd_tdb(80000.0);

  // A layout solving the Marsden parameters of an orbit that declares no
  // covariance for them: the partials stop at the state.
  FitProblemInputs marsden = in;
  marsden.layout.width = 9;
  marsden.layout.marsden_slot = 6;
  marsden.layout.solved_wide_column = {6, 7, 8};
  trelline::NonGravParams ng;
  ng.a1 = 1e-9;
  marsden.non_grav = ng;
  // A considered Marsden axis on the same orbit.
  FitProblemInputs considered = in;
  considered.non_grav = ng;
  considered.layout.considered[0] = trelline::ParamColumn::marsden(0);
  considered.layout.considered_wide_column[0] = 6;

  RadarInputs radar;
  radar.requests.emplace_back();
  radar.observed.push_back(0.0);
  radar.kinds.push_back(0);
  radar.sigmas.push_back(1e-6);

  using K = OdError::Kind;
  struct Case {
    const char* name;
    trelline::Result<LmOutcome<6>, OdError> result;
    K want;
    std::string text;  // prefix of the error's text; empty: not checked
  };
  std::vector<Case> cases;
  cases.push_back({"no iteration", fit(in, radec, 0, 1e-8), K::SingularNormalMatrix, ""});
  // Without an iteration nothing is generated: the bad epoch is not seen.
  cases.push_back({"no iteration, bad epoch", fit(beyond, radec, 0, 1e-8), K::SingularNormalMatrix, ""});
  cases.push_back({"bad epoch", fit(beyond, radec, 3, 1e-8), K::PropagationOutOfCoverage, ""});
  cases.push_back({"timing without prior", fit(in, timing_without_prior, 3, 1e-8), K::SingularNormalMatrix, ""});
  cases.push_back({"radar", fit<6>(in, radec, 3, 1e-8, nullptr, radar), K::EphemerisGeneration,
                   "radar observations with nuisance-block (Schur) fits are not yet supported"});
  cases.push_back({"considered axis not emitted", fit(considered, radec, 3, 1e-8), K::SolverContractViolation,
                   "wide Jacobian active_width 6 does not cover the considered axes (needs 7 columns) — a "
                   "considered axis read past the emitted width contributes a structural zero"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.error().kind(), c.want) << c.result.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(c.result.error().text().substr(0, c.text.size()), c.text);
    }
  }
  auto wide = fit<9>(marsden, radec, 3, 1e-8);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().kind(), K::SolverContractViolation);
  EXPECT_EQ(wide.error().text(),
            "wide Jacobian active_width 6 does not cover the solved layout (needs 9 columns) — the orbit's "
            "emission-determining fields (ng covariance / amrat_variance) changed after layout construction");
}

}}  // namespace
}  // namespace morvek
