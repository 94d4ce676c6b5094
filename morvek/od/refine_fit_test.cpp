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
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "morvek/od/fit_arc_test_fixture.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/refine_fit.hpp"
#include "quennic/number_types.hpp"
#include "trelline/fatal.hpp"
#include "trelline/time/mod.hpp"

namespace morvek {
namespace {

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

FitProblemInputs problem_inputs(const trelline::Coordinates& at, const std::vector<FitObservation>& obs,
                                const ODConfig& config) {
  FitProblemInputs in;
  in.orbit_id = "NEA";
  in.start.t = at.t;
  in.start.origin = at.origin;
  in.start.frame = at.frame;
  in.start.x = at.elements[0];
  in.start.y = at.elements[1];
  in.start.z = at.elements[2];
  in.start.vx = at.elements[3];
  in.start.vy = at.elements[4];
  in.start.vz = at.elements[5];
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

}  // namespace
}  // namespace morvek
