// The refine fit on the shared near-Earth arc: an orbit known from a first
// set of observations (the plain fit of one noise draw) sharpened with
// another draw under the prior of its own covariance. The posterior must be
// the data's normal matrix plus the prior information inverted (recomputed
// here with Eigen from the rows of an exact evaluation), a prior far wider
// than the data must give the plain fit back and a far narrower one must
// leave the orbit where it was; observations the fit cannot use come back
// as unevaluated rows.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <string>
#include <vector>

#include "morvek/od/fit_arc_test_fixture.hpp"
#include "morvek/nuisance/models.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/refine_fit.hpp"
#include "quennic/number_types.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/time/mod.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using namespace test_arc;
using Mat6 = Eigen::Matrix<double, 6, 6>;

// The plain fit of draw 101 from the offset start: the "known" orbit.
const ODResult& known_fit() {
  static const ODResult r = [] {
    auto f = fit(observe(101), basic_config());
    if (!f.ok()) throw std::runtime_error(f.error().to_string());
    return std::move(f).value();
  }();
  return r;
}

// The known orbit with its covariance scaled by `variance_factor`.
trelline::Orbits known_orbit(double variance_factor) {
  trelline::Coordinates c = known_fit().orbit.coordinates(0);
  trelline::Matrix6 p = known_fit().covariance;
  for (auto& row : p)
    for (double& v : row) v *= variance_factor;
  c.covariance = p;
  auto o = trelline::Orbits::from_coordinates({"NEA"}, {c});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

Mat6 to_eigen(const trelline::Matrix6& m) {
  Mat6 out;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) out(i, k) = m[i][k];
  return out;
}

// J^T W J over the whitened rows of an exact evaluation at `at`.
Mat6 data_normal_at(const trelline::Coordinates& at, const std::vector<FitObservation>& obs) {
  ODConfig exact = basic_config();
  exact.linear_cache.enabled = false;
  auto made = FitProblem<6>::create(problem_inputs(at, obs, exact), exact);
  if (!made.ok()) throw std::runtime_error(made.error().to_string());
  FitProblem<6> p = std::move(made).value();
  if (!p.stage_evaluation(quennic::Vector<6>{}, EvaluationMode::Exact).ok())
    throw std::runtime_error("exact evaluation failed");
  Mat6 n = Mat6::Zero();
  for (const auto& row : p.staged()->rows) {
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> v(row.data());
    n += v * v.transpose();
  }
  return n;
}

// max |a - b| / sqrt(b_ii b_kk) over the entries.
double scaled_difference(const Mat6& a, const Mat6& b) {
  double worst = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) worst = std::max(worst, std::abs(a(i, k) - b(i, k)) / std::sqrt(b(i, i) * b(k, k)));
  return worst;
}

TEST(RefineFit, TheStateOnlyPosteriorIsTheDataNormalPlusThePriorInformationInverted) {
  const auto obs = observe(202);
  const trelline::Orbits orbit = known_orbit(4.0);
  const auto r = refine_fit<6>(orbit, obs, arc().observers, context(), basic_config(),
                               basic_config().weighting_or_default(), {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  EXPECT_TRUE(o.acceptability.converged_ok);
  const Mat6 prior_information = to_eigen(*orbit.coordinates(0).covariance).inverse();
  const Mat6 data = data_normal_at(o.orbit.coordinates(0), obs);
  const Mat6 want = (data + prior_information).inverse();
  // The same rows at the same point (the committed one rebuilt from the
  // fitted state, equal to rounding) summed in another order; the prior
  // weighs a fifth of the data, so dropping it would be seen far above.
  EXPECT_LT(scaled_difference(to_eigen(o.covariance), want), 1e-10);
  EXPECT_GT(scaled_difference(data.inverse(), want), 1e-2);
  ASSERT_TRUE(o.solved_covariance.has_value());
  EXPECT_EQ(o.solved_covariance->dimension, 6u);
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(o.solved_covariance->covariance[i][k], o.covariance[i][k]);
}

TEST(RefineFit, AFarWiderPriorGivesThePlainFitAndAFarNarrowerOneKeepsTheOrbit) {
  const auto obs = observe(303);
  ODConfig config = basic_config();  // rejection off, output at the input epoch
  const trelline::Orbits wide = known_orbit(1e12);    // sigmas 1e6 times wider
  const trelline::Orbits narrow = known_orbit(1e-12);  // sigmas 1e6 times narrower
  const auto plain = differential_correction(wide, obs, arc().observers, context(), config, std::nullopt, {});
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  const ODResult& p = plain.value();
  struct Case {
    const char* name;
    const trelline::Orbits& orbit;
    const trelline::Coordinates& want;  // where the refined state must lie
    const trelline::Matrix6& scale;     // whose sigmas measure the distance
  };
  const Case cases[] = {
      {"wide", wide, p.orbit.coordinates(0), p.covariance},
      {"narrow", narrow, narrow.coordinates(0), *narrow.coordinates(0).covariance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = refine_fit<6>(c.orbit, obs, arc().observers, context(), config, config.weighting_or_default(), {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const ODResult& o = r.value();
    EXPECT_DOUBLE_EQ(o.orbit.coordinates(0).t.mjd_tdb(), kT0);
    for (int i = 0; i < 6; ++i) {
      // The prior's pull (wide) or the data's (narrow) is 1e-12 of the
      // other's information, a few sigma away: far below 1e-3 sigma.
      const double sigma = std::sqrt(c.scale[i][i]);
      EXPECT_LT(std::abs(o.orbit.coordinates(0).elements[i] - c.want.elements[i]), 1e-3 * sigma) << i;
    }
    // The posterior is the plain fit's (wide) or the prior's (narrow), to
    // the same 1e-12 relative information share.
    EXPECT_LT(scaled_difference(to_eigen(o.covariance), to_eigen(c.scale)), 1e-3);
  }
}

TEST(RefineFit, KeepsTheInputEpochReportsEveryRowUnrejectedAndNeverRejects) {
  std::vector<double> offsets(3 * kPerWindow, 0.0);
  offsets[7] = 20.0;  // an outlier a plain fit with rejection would drop
  const auto obs = observe(404, offsets);
  ODConfig config = basic_config();
  config.output_epoch = OutputEpoch{};  // mid-arc: not applied here
  config.rejection = RejectionConfig::adaptive(25.0, 1.0, 100.0);
  const auto r = refine_fit<6>(known_orbit(1.0), obs, arc().observers, context(), config,
                               config.weighting_or_default(), {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  EXPECT_DOUBLE_EQ(o.orbit.coordinates(0).t.mjd_tdb(), kT0);
  EXPECT_EQ(o.rejection_passes, 0u);
  EXPECT_EQ(o.num_oppositions_fit, 1u);
  EXPECT_TRUE(o.notes.empty());
  EXPECT_TRUE(o.acceptability.converged_ok);
  ASSERT_EQ(o.residuals.size(), obs.size());
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const ObservationResidual& row = o.residuals[i];
    EXPECT_EQ(row.obs_id, obs[i].obs_id);
    EXPECT_TRUE(row.selected) << i;
    ASSERT_TRUE(row.rejection.has_value()) << i;
    EXPECT_EQ(row.rejection->reason.kind, ExclusionReason::Kind::not_evaluated) << i;
    EXPECT_TRUE(row.rejection->accepted) << i;
    EXPECT_TRUE(std::isnan(row.rejection->criterion)) << i;
    EXPECT_TRUE(row.influence.has_value()) << i;
  }
  // The 20 arcsec offset (67 sigma) stays in the sums.
  EXPECT_EQ(o.statistics.num_selected, obs.size());
  EXPECT_GT(o.residuals[7].chi2, 1000.0);
}

#if QUENNIC_ALL_JET_TYPES
// The propagation's partials over a considered parameter need the jet widths
// beyond the state's, which only the full build has.
TEST(RefineFit, AConsideredDTAddsItsConsiderTermToTheSolvedPosterior) {
  using Mat9 = Eigen::Matrix<double, 9, 9>;
  using Vec9 = Eigen::Matrix<double, 9, 1>;
  const auto obs = observe(606);
  trelline::Orbits orbit = known_orbit(4.0);
  const trelline::Matrix6 p0 = *orbit.coordinates(0).covariance;
  trelline::NonGravParams ng;
  ng.a1 = 1e-9;  // au/day^2: a force whose delay moves the observables
  ng.a2 = -3e-10;
  trelline::Matrix3 m{};
  constexpr double kAVariance = 1e-18;  // (au/day^2)^2
  for (int i = 0; i < 3; ++i) m[i][i] = kAVariance;
  ng.covariance = m;
  ng.dt = 0.0;
  constexpr double kDtVariance = 25.0;  // day^2
  ng.dt_variance = kDtVariance;
  orbit.set_non_grav_params(0, ng);
  // A state-DT cross covariance g = c P0 e0 with c^2 P0_00 = 0.09 v keeps the
  // joint positive definite (g^T P0^-1 g = 0.09 v < v).
  const double c = 0.3 * std::sqrt(kDtVariance / p0[0][0]);
  trelline::Vector6 g{};
  for (int i = 0; i < 6; ++i) g[i] = c * p0[i][0];
  trelline::WideCrossCovariance cross;
  cross.set_state_param(trelline::ParamColumn::dt(), g);
  orbit.set_wide_cross(0, cross);

  // The Marsden parameters solved (a considered one needs a solved one
  // beyond the state), DT considered.
  ODConfig config = basic_config();
  config.solve_for = SolveForParams::explicit_request(Disposition::Solved, Disposition::Considered, Disposition::Fixed,
                                                      {Disposition::Fixed, Disposition::Fixed, Disposition::Fixed});
  const auto r = refine_fit<9>(orbit, obs, arc().observers, context(), config, config.weighting_or_default(), {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  ASSERT_TRUE(o.solved_covariance.has_value());
  ASSERT_EQ(o.solved_covariance->dimension, 9u);
  ASSERT_EQ(o.solved_covariance->marsden_slot, std::optional<std::size_t>(6));

  // J (solved) and J_c (DT) of every observation at the fitted point, from
  // the fit problem's raw rows with the fitted orbit and the same layout.
  ODConfig exact = config;
  exact.linear_cache.enabled = false;
  FitProblemInputs in = problem_inputs(o.orbit.coordinates(0), obs, exact);
  in.non_grav = o.orbit.non_grav_params(0);
  auto layout = ParamLayout::for_solve(config.solve_for, orbit);
  ASSERT_TRUE(layout.ok());
  in.layout = layout.value();
  const std::vector<Matrix2> weights = in.weights;
  auto made = FitProblem<9>::create(std::move(in), exact);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  FitProblem<9> problem = std::move(made).value();
  const quennic::Vector<9> zero{};
  ASSERT_TRUE(problem.stage_evaluation(zero, EvaluationMode::Exact).ok());
  ASSERT_TRUE(problem.assemble(std::nullopt, zero).ok());
  problem.on_step_accepted(zero);
  const auto& e = *problem.committed_evaluation();
  ASSERT_EQ(e.raw_rows.size(), obs.size());
  Mat9 n = Mat9::Zero();
  Vec9 cc = Vec9::Zero();
  for (std::size_t i = 0; i < obs.size(); ++i) {
    Eigen::Matrix<double, 2, 9> j;
    Eigen::Matrix<double, 2, 1> jc;
    for (int a = 0; a < 2; ++a) {
      for (int k = 0; k < 9; ++k) j(a, k) = e.raw_rows[i][a][k];
      jc(a) = e.consider_rows[i][a][0];
    }
    Eigen::Matrix2d w;
    w << weights[i][0], weights[i][1], weights[i][2], weights[i][3];
    n += j.transpose() * w * j;
    cc += j.transpose() * w * jc;
  }
  ASSERT_GT(cc.norm(), 0.0);
  Mat9 lambda = Mat9::Zero();
  lambda.topLeftCorner<6, 6>() = to_eigen(p0).inverse();
  for (int i = 6; i < 9; ++i) lambda(i, i) = 1.0 / kAVariance;
  Vec9 ge = Vec9::Zero();
  for (int i = 0; i < 6; ++i) ge(i) = g[i];
  const Mat9 pp = (n + lambda).inverse();
  const Vec9 k = -pp * cc;
  const Mat9 want =
      pp + k * kDtVariance * k.transpose() + pp * lambda * ge * k.transpose() + k * ge.transpose() * lambda * pp;
  double worst = 0.0, consider_effect = 0.0;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) {
      const double scale = std::sqrt(want(i, i) * want(j, j));
      worst = std::max(worst, std::abs(o.solved_covariance->covariance[i][j] - want(i, j)) / scale);
      consider_effect = std::max(consider_effect, std::abs(pp(i, j) - want(i, j)) / scale);
    }
  }
  // As the state-only posterior: the same rows summed in another order.
  EXPECT_LT(worst, 1e-10);
  // The consider term is visible far above that.
  EXPECT_GT(consider_effect, 1e-6);
  EXPECT_FALSE(o.dt_delta.has_value());
  EXPECT_TRUE(o.non_grav_delta.has_value());
  EXPECT_EQ(o.solve_for_used.dt, Disposition::Considered);
}
#endif

// Noise-free observations of `truth_orbit` at the arc's observers, made as
// the fixture makes its own.
std::vector<FitObservation> exact_observations_of(const trelline::Orbits& truth_orbit) {
  const ODConfig config = basic_config();
  trelline::EphemerisConfig settings = config.propagation_config();
  settings.frame = trelline::Frame::ICRF;
  auto built = trelline::BuiltSystem::from_context(context(), config.force_model, trelline::Frame::ICRF);
  if (!built.ok()) throw std::runtime_error(built.error().message());
  built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
  auto rows = trelline::generate_optical(truth_orbit, arc().observers, built.value().system_share(), settings);
  if (!rows.ok()) throw std::runtime_error(rows.error().to_string());
  std::vector<FitObservation> out = observe(1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    OpticalPayload p = out[i].optical();
    p.ra = rows.value().rows.observables[i].lon;
    p.dec = rows.value().rows.observables[i].lat;
    out[i] = FitObservation{std::nullopt, p, out[i].obs_id, std::nullopt, out[i].epoch};
  }
  return out;
}

TEST(RefineFit, AnAreaToMassRatioDrivenBelowZeroIsRefusedAndAFixedOneIsKept) {
  // Observations of an orbit whose radiation pressure pulls inwards (a
  // negative ratio), fitted from a small positive one.
  trelline::SRPForceParams truth_srp;
  truth_srp.area_to_mass = -0.01;  // m^2/kg
  truth_srp.reflectivity = 1.0;
  trelline::Orbits truth_orbit = orbit_at(truth(), false);
  truth_orbit.set_srp_params(0, truth_srp);
  const auto obs = exact_observations_of(truth_orbit);
  trelline::Orbits orbit = orbit_at(truth(), true);
  trelline::SRPForceParams srp;
  srp.area_to_mass = 1e-4;
  srp.reflectivity = 1.0;
  srp.amrat_variance = 1.0;  // (m^2/kg)^2: no hold on the data
  orbit.set_srp_params(0, srp);
  ODConfig config = basic_config();

  // Fixed: the ratio comes back as it was and no increment is reported.
  {
    const auto r = refine_fit<6>(orbit, obs, arc().observers, context(), config, config.weighting_or_default(), {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r.value().orbit.srp_params(0).has_value());
    EXPECT_EQ(r.value().orbit.srp_params(0)->area_to_mass, 1e-4);
    EXPECT_FALSE(r.value().amrat_delta.has_value());
  }
#if QUENNIC_ALL_JET_TYPES
  // Solved: the fit follows the data to about -0.01 and refuses the result.
  config.solve_for = SolveForParams::explicit_request(Disposition::Fixed, Disposition::Fixed, Disposition::Solved,
                                                      {Disposition::Fixed, Disposition::Fixed, Disposition::Fixed});
  const auto r = refine_fit<7>(orbit, obs, arc().observers, context(), config, config.weighting_or_default(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OdError::Kind::AMRATNotPhysical);
  EXPECT_NEAR(r.error().value(), -0.01, 1e-3);  // noise-free data: the truth's ratio to well under 10%
#endif
}

#if QUENNIC_ALL_JET_TYPES
TEST(RefineFit, TheNotesOfDroppedPriorCrossTermsReachTheResult) {
  trelline::Orbits orbit = known_orbit(4.0);
  const trelline::Matrix6 p0 = *orbit.coordinates(0).covariance;
  // One zero-thrust burn long before the arc and the orbit's epoch: no
  // propagation of the fit crosses it.
  trelline::ThrustParams thrust;
  trelline::ThrustArc burn;
  burn.start_mjd_tdb = kT0 - 2000.0;
  burn.end_mjd_tdb = kT0 - 1999.0;
  burn.mass_kg = 1000.0;
  burn.sharpness = 10.0;
  thrust.arcs.push_back(burn);
  thrust.dv_corrections.push_back({0.0, 0.0, 0.0});
  trelline::Matrix3 dv{};
  for (int i = 0; i < 3; ++i) dv[i][i] = 1e-14;  // (au/day)^2
  thrust.correction_covariances.push_back(dv);
  orbit.set_thrust_params(0, thrust);
  // Six non-zero state cross terms on the x axis of the correction, small
  // enough to keep the joint positive definite.
  const double c = 0.3 * std::sqrt(1e-14 / p0[0][0]);
  trelline::Vector6 g{};
  for (int i = 0; i < 6; ++i) g[i] = c * p0[i][0];
  trelline::WideCrossCovariance cross;
  cross.set_state_param(trelline::ParamColumn::thrust(0, 0), g);
  orbit.set_wide_cross(0, cross);

  const auto obs = observe(707);
  ODConfig config = basic_config();
  config.solve_for = SolveForParams::explicit_request(Disposition::Fixed, Disposition::Fixed, Disposition::Fixed,
                                                      {Disposition::Solved, Disposition::Fixed, Disposition::Fixed});
  const auto refused = refine_fit<9>(orbit, obs, arc().observers, context(), config, config.weighting_or_default(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), OdError::Kind::ManeuverNotBracketed);

  config.allow_unbracketed_maneuvers = true;
  const auto r = refine_fit<9>(orbit, obs, arc().observers, context(), config, config.weighting_or_default(), {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  ASSERT_EQ(o.notes.size(), 1u);
  EXPECT_EQ(o.notes[0], (DroppedPriorCrossTerms{"NEA", 6, 6}));
  EXPECT_EQ(o.rejection_passes, 0u);
  EXPECT_EQ(o.num_oppositions_fit, 1u);
  // Nothing observes the burn: its posterior echoes the prior.
  ASSERT_TRUE(o.solved_covariance.has_value());
  for (std::size_t k = 6; k < 9; ++k) EXPECT_NEAR(o.solved_covariance->covariance[k][k], 1e-14, 1e-20) << k;
  ASSERT_TRUE(o.thrust_delta_m_per_s.has_value());
  EXPECT_EQ(o.dv_frame, std::optional(trelline::Frame::EclipticJ2000));
}
#endif

TEST(RefineFit, ASolveThatRunsOutOfIterationsIsReportedNotRefused) {
  // From the offset start with one iteration allowed the solve cannot meet
  // any criterion; a plain fit would refuse it.
  ODConfig config = basic_config();
  config.max_iterations = 1;
  const auto obs = observe(808);
  const trelline::Orbits start = start_orbit();
  const auto plain = differential_correction(start, obs, arc().observers, context(), config, std::nullopt, {});
  ASSERT_FALSE(plain.ok());
  const auto r = refine_fit<6>(start, obs, arc().observers, context(), config, config.weighting_or_default(), {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  EXPECT_FALSE(o.acceptability.converged_ok);
  EXPECT_FALSE(o.acceptability.fit_acceptable);
  EXPECT_EQ(o.solver.iterations, 1u);
  const StopReason& stop = o.solver.stalled_from ? *o.solver.stalled_from : o.solver.stop;
  EXPECT_EQ(stop.kind(), StopReason::Kind::MaxIterations) << o.solver.stop.to_string();
}

TEST(RefineFit, WithAStationBiasTheStatePosteriorIsTheSchurComplementWithThePrior) {
  // Every fifth observation is made at 568; those are put 1 arcsec north.
  std::vector<double> offsets(3 * kPerWindow, 0.0);
  for (std::size_t i = 0; i < offsets.size(); i += 5) offsets[i] = 1.0;
  const auto obs = observe(909, offsets);
  ODConfig config = basic_config();
  constexpr double kBiasSigma = 5.0;  // arcsec
  NuisanceSpec spec = NuisanceSpec::station_radec(kBiasSigma, 5);
  spec.filter.kind = NuisanceSpec::StationFilter::Kind::Only;
  spec.filter.stations = {"568"};
  config.fit_station_biases = {spec};
  const trelline::Orbits orbit = known_orbit(4.0);
  const auto r = refine_fit<6>(orbit, obs, arc().observers, context(), config, config.weighting_or_default(), {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  ASSERT_TRUE(o.station_biases.has_value());
  ASSERT_EQ(o.station_biases->size(), 1u);

  // The joint normal matrix over the state and the two bias angles (rad):
  // each 568 row pair depends on the bias through the identity.
  ODConfig exact = basic_config();
  exact.linear_cache.enabled = false;
  FitProblemInputs in = problem_inputs(o.orbit.coordinates(0), obs, exact);
  const std::vector<Matrix2> weights = in.weights;
  auto made = FitProblem<6>::create(std::move(in), exact);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  FitProblem<6> problem = std::move(made).value();
  const quennic::Vector<6> zero{};
  ASSERT_TRUE(problem.stage_evaluation(zero, EvaluationMode::Exact).ok());
  ASSERT_TRUE(problem.assemble(std::nullopt, zero).ok());
  problem.on_step_accepted(zero);
  const auto& e = *problem.committed_evaluation();
  Eigen::Matrix<double, 8, 8> n = Eigen::Matrix<double, 8, 8>::Zero();
  for (std::size_t i = 0; i < obs.size(); ++i) {
    Eigen::Matrix<double, 2, 8> j = Eigen::Matrix<double, 2, 8>::Zero();
    for (int a = 0; a < 2; ++a)
      for (int k = 0; k < 6; ++k) j(a, k) = e.raw_rows[i][a][k];
    if (i % 5 == 0) j.rightCols<2>() = Eigen::Matrix2d::Identity();
    Eigen::Matrix2d w;
    w << weights[i][0], weights[i][1], weights[i][2], weights[i][3];
    n += j.transpose() * w * j;
  }
  n.topLeftCorner<6, 6>() += to_eigen(*orbit.coordinates(0).covariance).inverse();
  const double bias_variance = std::pow(kBiasSigma * kArcsec, 2);
  n(6, 6) += 1.0 / bias_variance;
  n(7, 7) += 1.0 / bias_variance;
  const Mat6 want = n.inverse().topLeftCorner<6, 6>();
  // The station-bias solve pairs its final state with the covariance of the
  // evaluation before its last step, so the rows rebuilt here at the final
  // state differ by that step (about 1e-3 of the covariance on this arc).
  // Leaving out the orbit's prior (a fifth of the information) or the bias
  // columns would move it by far more.
  EXPECT_LT(scaled_difference(to_eigen(o.covariance), want), 3e-3);
  Eigen::Matrix<double, 8, 8> without_prior = n;
  without_prior.topLeftCorner<6, 6>() -= to_eigen(*orbit.coordinates(0).covariance).inverse();
  EXPECT_GT(scaled_difference(to_eigen(o.covariance), Mat6(without_prior.inverse().topLeftCorner<6, 6>())), 0.1);
  EXPECT_GT(scaled_difference(to_eigen(o.covariance), Mat6(n.topLeftCorner<6, 6>().inverse())), 0.03);
}

ObservationResidual row_at(const char* id, double epoch) {
  ObservationResidual r;
  r.obs_id = id;
  r.obs_epoch = epoch;
  return r;
}

TEST(RefineFit, ExtendResidualsClonedSortsStablyByEpoch) {
  struct Case {
    const char* name;
    std::vector<ObservationResidual> fitted;
    std::vector<ObservationResidual> extra;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing appended", {row_at("a", 2.0), row_at("b", 1.0)}, {}, {"b", "a"}},
      {"interleaved", {row_at("a", 1.0), row_at("b", 3.0)}, {row_at("x", 2.0), row_at("y", 0.5)},
       {"y", "a", "x", "b"}},
      {"equal epochs among the fitted rows", {row_at("b", 1.0), row_at("a", 1.0)}, {}, {"b", "a"}},
      {"equal epochs across fitted and appended", {row_at("a", 5.0), row_at("b", 5.0)},
       {row_at("y", 5.0), row_at("x", 5.0), row_at("z", 4.0)}, {"z", "a", "b", "y", "x"}},
      {"only appended", {}, {row_at("x", 2.0), row_at("y", 1.0)}, {"y", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = extend_residuals_cloned(c.fitted, c.extra);
    std::vector<std::string> got;
    for (const auto& row : out) got.push_back(row.obs_id);
    EXPECT_EQ(got, c.want);
  }
  // Copies, not views: the appended rows outlive their source.
  std::vector<ObservationResidual> source{row_at("x", 1.0)};
  auto out = extend_residuals_cloned({}, source);
  source.clear();
  EXPECT_EQ(out.at(0).obs_id, "x");
  EXPECT_THROW(extend_residuals_cloned({}, std::vector{row_at("n", std::nan(""))}), trelline::FatalError);
}

// An ISO-8601 UTC timestamp (milliseconds) of a TDB epoch; the millisecond
// rounding moves the asteroid by under 1e-4 arcsec, and both the fit and
// the check below read the same rounded times.
std::string iso_utc(double mjd_tdb) {
  const double utc = trelline::utc_from_tdb(mjd_tdb).value();
  double day = std::floor(utc);
  long long ms = std::llround((utc - day) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    day += 1.0;
  }
  // Civil date from days since 1970-01-01.
  long long z = static_cast<long long>(day) - 40587 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", y, m, d, ms / 3600000,
                ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buffer;
}

Observation record_of(const FitObservation& f) {
  Observation o;
  o.set_stn(f.optical().station);
  o.set_obsTime(iso_utc(f.epoch.mjd_tdb()));
  o.ra = f.ra() * 180.0 / std::numbers::pi;
  o.dec = f.dec() * 180.0 / std::numbers::pi;
  o.set(Observation::Text::obsID, f.obs_id);
  o.set(Observation::Number::rmsRA, kSigma);
  o.set(Observation::Number::rmsDec, kSigma);
  return o;
}

TEST(RefineOrbit, ObservationsTheFitCannotUseBecomeUnevaluatedRowsAmongTheFittedOnes) {
  const auto fitted_obs = observe(505);
  std::vector<Observation> records;
  for (const FitObservation& f : fitted_obs) records.push_back(record_of(f));
  // Set-aside records: a radar-mode record at the epoch of observation 10;
  // an unknown station and an occultation both at the epoch of observation
  // 20, given in the opposite order to the one the rows must keep (observer
  // failures come before occultations).
  Observation radar = record_of(fitted_obs[10]);
  radar.set(Observation::Text::obsID, "radar");
  radar.set(Observation::Text::mode, "RAD");
  Observation occultation = record_of(fitted_obs[20]);
  occultation.set(Observation::Text::obsID, "occultation");
  occultation.set(Observation::Text::mode, "occ");
  Observation unknown = record_of(fitted_obs[20]);
  unknown.set(Observation::Text::obsID, "unknown");
  unknown.set_stn("Z9?");
  records.insert(records.begin() + 3, occultation);
  records.insert(records.begin() + 30, radar);
  records.push_back(unknown);

  const ODConfig config = basic_config();
  const trelline::Orbits orbit = known_orbit(4.0);
  const auto r = refine_orbit(orbit, records, context(), config);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ODResult& o = r.value();
  ASSERT_EQ(o.residuals.size(), fitted_obs.size() + 3);
  std::vector<std::string> ids;
  for (const auto& row : o.residuals) ids.push_back(row.obs_id);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < fitted_obs.size(); ++i) {
    want.push_back(fitted_obs[i].obs_id);
    if (i == 10) want.push_back("radar");
    if (i == 20) {
      want.push_back("unknown");
      want.push_back("occultation");
    }
  }
  EXPECT_EQ(ids, want);
  const std::pair<const char*, ExclusionReason::Kind> reasons[] = {
      {"radar", ExclusionReason::Kind::radar_observations_unsupported},
      {"unknown", ExclusionReason::Kind::unsupported_observatory},
      {"occultation", ExclusionReason::Kind::occultation_observations_unsupported},
  };
  for (const auto& [id, kind] : reasons) {
    SCOPED_TRACE(id);
    const auto at = std::find(ids.begin(), ids.end(), id) - ids.begin();
    const ObservationResidual& row = o.residuals[static_cast<std::size_t>(at)];
    EXPECT_FALSE(row.selected);
    ASSERT_TRUE(row.rejection.has_value());
    EXPECT_EQ(row.rejection->reason.kind, kind);
    EXPECT_FALSE(row.rejection->accepted);
  }
  // The set-aside rows count as rejected; the fitted ones are those of the
  // refine fit on the usable observations alone.
  EXPECT_EQ(o.statistics.num_obs, fitted_obs.size() + 3);
  EXPECT_EQ(o.statistics.num_rejected, 3u);
  EXPECT_EQ(o.statistics.num_selected, fitted_obs.size());
  EXPECT_EQ(o.rejection_passes, 0u);
  EXPECT_EQ(o.num_oppositions_fit, 1u);

  // Refused before any fit, in the path's order: the preparation, then one
  // orbit, Cartesian, with a covariance.
  {
    std::vector<Observation> bad = records;
    bad[0].set(Observation::Number::rmsRA, -1.0);
    const auto refused = refine_orbit(orbit, bad, context(), config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), OdError::Kind::InvalidObservationUncertainty);
  }
  {
    std::vector<Observation> bad = records;
    bad[1].set_obsTime("not a time");
    const auto refused = refine_orbit(orbit, bad, context(), config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), OdError::Kind::ObservationConversion);
    EXPECT_NE(refused.error().to_string().find("time conversion failed for 'not a time'"), std::string::npos)
        << refused.error().to_string();
  }
  {
    auto two = trelline::Orbits::from_coordinates({"a", "b"}, {orbit.coordinates(0), orbit.coordinates(0)});
    ASSERT_TRUE(two.ok());
    const auto refused = refine_orbit(two.value(), records, context(), config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), OdError::Kind::NotSingleOrbit);
  }
  {
    trelline::Coordinates c = orbit.coordinates(0);
    c.covariance.reset();
    auto bare = trelline::Orbits::from_coordinates({"a"}, {c});
    ASSERT_TRUE(bare.ok());
    const auto refused = refine_orbit(bare.value(), records, context(), config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), OdError::Kind::NoCovarianceOnOrbit);
  }
}

}}  // namespace
}  // namespace morvek
