// The solver on the real fit problem: a synthetic near-Earth arc of the test
// ephemeris (DE405 excerpt, Basic tier), 60 optical observations from five
// stations over 30 days and, in one case, four delay echoes at Goldstone.
// The observations are the problem's own model at a displaced truth, so
// the fit must recover it; the covariance must be the inverse of J^T J over
// every whitened row at the final point, radar rows included.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "morvek/od/lm_solver.hpp"
#include "testsupport/data_dir_fixture.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kT0 = 53000.0;                          // MJD TDB, the start epoch
constexpr double kSigmaOptical = 0.5 / 206264.80624709636;  // rad
constexpr double kSigmaDelay = 1e-6;                     // s
// About 1.05 au from the Sun, a few tenths of an au from the Earth
// (barycentric ICRF, au and au/day).
constexpr std::array<double, 6> kNea{0.7, 0.75, 0.25, -0.0145, 0.0105, 0.0035};

const trelline::EphemerisData& data() { return tarsel::testing::fixture_context().ephemeris(); }

trelline::Observer station(const std::string& code, double t) {
  trelline::ObserverSite site{trelline::ObserverSite::Code{code}};
  auto o = site.locate(trelline::TimeScale::TDB, data(), t);
  if (!o.ok()) throw std::runtime_error("station " + code + ": " + o.error().to_string());
  return o.value();
}

ODConfig basic_config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  return c;
}

struct Fit {
  FitProblemInputs in;
  RadarInputs radar;
};

Fit make_fit(bool with_radar) {
  static const char* const codes[] = {"568", "691", "703", "F51", "G96"};
  Fit f;
  FitProblemInputs& in = f.in;
  in.orbit_id = "NEA";
  in.start.t = trelline::Epoch::from_mjd_tdb(kT0);
  in.start.origin = trelline::Origin::ssb();
  in.start.frame = trelline::Frame::ICRF;
  in.start.x = kNea[0];
  in.start.y = kNea[1];
  in.start.z = kNea[2];
  in.start.vx = kNea[3];
  in.start.vy = kNea[4];
  in.start.vz = kNea[5];
  for (int i = 0; i < 6; ++i) in.start_covariance[i][i] = i < 3 ? 1e-6 : 1e-10;
  const std::size_t n = 60;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = kT0 + 1.0 + 30.0 * static_cast<double>(i) / static_cast<double>(n) + 0.013 * (i % 7);
    in.observers.push_back(station(codes[i % 5], t));
  }
  const double w = 1.0 / (kSigmaOptical * kSigmaOptical);
  in.weights.assign(n, Matrix2{w, 0.0, 0.0, w});
  in.observed_ra.assign(n, 0.0);
  in.observed_dec.assign(n, 0.0);
  in.data = data();
  in.layout = ParamLayout{};
  if (with_radar) {
    for (int j = 0; j < 4; ++j) {
      trelline::RadarRequest r;
      r.transmitter = trelline::ObserverSite{trelline::ObserverSite::Code{"253"}};
      r.receiver = r.transmitter;
      r.epoch = trelline::Epoch::from_mjd_tdb(kT0 + 12.0 + 3.0 * j + 0.1);
      r.frequency = 8560e6;
      f.radar.requests.push_back(r);
      f.radar.kinds.push_back(0);
      f.radar.sigmas.push_back(kSigmaDelay);
      f.radar.observed.push_back(0.0);
    }
  }
  return f;
}

// Observations made by the problem's own model at the displaced `truth`.
void observe(Fit& f, const quennic::Vector<6>& truth) {
  ODConfig config = basic_config();
  config.linear_cache.enabled = false;
  auto made = FitProblem<6>::create(f.in, config);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  FitProblem<6> probe = std::move(made).value();
  probe.set_radar(f.radar.clone());
  auto staged = probe.stage_evaluation(truth, EvaluationMode::Exact);
  ASSERT_TRUE(staged.ok()) << staged.error().to_string();
  const auto& set = probe.staged()->optical;
  for (std::size_t i = 0; i < f.in.observers.size(); ++i) {
    // Observed zero: the residual pairs are minus the computed values.
    double ra = -set.residual_pairs[i][0];
    if (ra < 0) ra += 2 * std::numbers::pi;
    f.in.observed_ra[i] = ra;
    f.in.observed_dec[i] = -set.residual_pairs[i][1];
  }
  const std::size_t n_opt_res = probe.staged()->residuals.size() - f.radar.size();
  for (std::size_t j = 0; j < f.radar.size(); ++j) {
    f.radar.observed[j] = probe.staged()->residuals[n_opt_res + j] * f.radar.sigmas[j];
  }
}

TEST(SolveLmFit, RecoversTheTruthWithTheInverseNormalAsCovariance) {
  // 1e-4 au and 1e-6 au/day off: many sigmas, well inside the clamp.
  const quennic::Vector<6> truth{1e-4, -5e-5, 8e-5, 1e-6, -5e-7, 3e-7};
  for (const bool with_radar : {false, true}) {
    SCOPED_TRACE(with_radar ? "with radar" : "optical only");
    Fit f = make_fit(with_radar);
    observe(f, truth);
    const ODConfig config = basic_config();
    const auto out = solve_lm<6>(f.in, config, f.in.observers.size(), nullptr, f.radar);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const LmOutcome<6>& o = out.value();
    EXPECT_TRUE(o.converged) << o.stop.debug();
    EXPECT_LT(o.iterations, 20u);

    // Noiseless observations: the optimum is the truth, and the solve stops
    // once the undamped step's q-norm (its squared length in sigmas) is
    // below 1e-5, i.e. within sqrt(1e-5) = 3.2e-3 sigma of it.
    Eigen::Matrix<double, 6, 6> cov;
    Eigen::Matrix<double, 6, 1> dx;
    for (int i = 0; i < 6; ++i) {
      dx(i) = o.x[i] - truth[i];
      for (int k = 0; k < 6; ++k) cov(i, k) = o.covariance.covariance[i][k];
    }
    EXPECT_LT(std::sqrt(dx.dot(cov.ldlt().solve(dx))), 4e-3);

    // J^T J over every whitened row of an exact evaluation at the final
    // point, inverted by Eigen.
    ODConfig exact_config = basic_config();
    exact_config.linear_cache.enabled = false;
    auto made = FitProblem<6>::create(f.in, exact_config);
    ASSERT_TRUE(made.ok());
    FitProblem<6> check = std::move(made).value();
    check.set_radar(f.radar.clone());
    ASSERT_TRUE(check.stage_evaluation(o.x, EvaluationMode::Exact).ok());
    const auto& rows = check.staged()->rows;
    EXPECT_EQ(rows.size(), 2 * f.in.observers.size() + f.radar.size());
    Eigen::Matrix<double, 6, 6> jtj = Eigen::Matrix<double, 6, 6>::Zero();
    for (const auto& r : rows) {
      const Eigen::Map<const Eigen::Matrix<double, 6, 1>> v(r.data());
      jtj += v * v.transpose();
    }
    const Eigen::Matrix<double, 6, 6> want = jtj.inverse();
    double worst = 0.0;
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) {
        worst = std::max(worst, std::abs(o.covariance.covariance[i][k] - want(i, k)) / std::sqrt(want(i, i) * want(k, k)));
      }
    }
    // The same rows at the same point summed in another order; the scaled
    // normal matrix's condition number stays below ~1e8 on a 30-day arc.
    EXPECT_LT(worst, 1e-8);
  }
}

}}  // namespace
}  // namespace morvek
