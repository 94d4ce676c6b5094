#include "morvek/stop_reason.hpp"

#include <gtest/gtest.h>

#include <string>

#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using K = StopReason::Kind;

TEST(StopReasonRendering, EveryReason) {
  struct Case {
    StopReason stop;
    const char* display;
    const char* compact;
    const char* alternate;
  };
  const Case cases[] = {
      {StopReason(K::GradientTolerance), "gradient tolerance (gtol)", "GradientTolerance", "GradientTolerance"},
      {StopReason(K::StepTolerance), "step tolerance (convergence_tol)", "StepTolerance", "StepTolerance"},
      {StopReason(K::CostTolerance), "cost tolerance (ftol)", "CostTolerance", "CostTolerance"},
      {StopReason(K::MaxIterations), "iteration budget exhausted", "MaxIterations", "MaxIterations"},
      {StopReason::damping_exhausted(1.6e32), "damping exhausted (μ 1.600e32)", "DampingExhausted { mu: 1.6e32 }",
       "DampingExhausted {\n    mu: 1.6e32,\n}"},
      {StopReason::damping_exhausted(1e32), "damping exhausted (μ 1.000e32)", "DampingExhausted { mu: 1e32 }",
       "DampingExhausted {\n    mu: 1e32,\n}"},
      {StopReason::damping_exhausted(2.5e33), "damping exhausted (μ 2.500e33)", "DampingExhausted { mu: 2.5e33 }",
       "DampingExhausted {\n    mu: 2.5e33,\n}"},
      {StopReason::inner_trials_exhausted(30), "inner trials exhausted (30 trials)",
       "InnerTrialsExhausted { trials: 30 }", "InnerTrialsExhausted {\n    trials: 30,\n}"},
      {StopReason(K::StalledDelivered), "stable stall delivered (no criterion)", "StalledDelivered",
       "StalledDelivered"},
      {StopReason(K::SchurStepTolerance), "Schur step tolerance (convergence_tol)", "SchurStepTolerance",
       "SchurStepTolerance"},
      {StopReason(K::Unrecognized), "unrecognized solver stop", "Unrecognized", "Unrecognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(c.stop.to_string(), c.display);
    EXPECT_EQ(c.stop.debug(), c.compact);
    EXPECT_EQ(c.stop.debug(true), c.alternate);
  }
  EXPECT_EQ(static_cast<int>(K::Unrecognized), 8);
}

TEST(StopReasonRendering, PayloadVariantsNeedTheirPayload) {
  EXPECT_THROW(StopReason(K::DampingExhausted), trelline::FatalError);
  EXPECT_THROW(StopReason(K::InnerTrialsExhausted), trelline::FatalError);
}

StalledFit sample_fit() {
  StalledFit s;
  s.state = {trelline::Epoch::from_mjd_tdb(60000.5), 1.0, -0.5, 0.0, 0.0, 0.0172, 1e-5, trelline::Frame::ICRF,
             trelline::Origin::sun()};
  for (std::size_t i = 0; i < 6; ++i) s.state_cov[i][i] = 1e-10 * static_cast<double>(i + 1);
  s.state_cov[0][1] = s.state_cov[1][0] = 2.5e-11;
  s.reduced_chi2 = 1.0;
  s.optical_reduced_chi2 = 0.75;
  return s;
}

const std::string kState =
    "CartesianCoordinates { t: Epoch { mjd: 60000.5, scale: TDB }, x: 1.0, y: -0.5, z: 0.0, vx: 0.0, vy: 0.0172, "
    "vz: 1e-5, frame: ICRF, origin: Sun, _units: trelline::coordinates::units::AU }";
const std::string kCov =
    "[[1e-10, 2.5e-11, 0.0, 0.0, 0.0, 0.0], [2.5e-11, 2e-10, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 3e-10, 0.0, 0.0, 0.0], "
    "[0.0, 0.0, 0.0, 4e-10, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0, 5e-10, 0.0], [0.0, 0.0, 0.0, 0.0, 0.0, 6e-10]]";

TEST(StalledFitRendering, Compact) {
  StalledFit s = sample_fit();
  EXPECT_EQ(s.debug(), "StalledFit { state: " + kState + ", state_cov: " + kCov +
                           ", reduced_chi2: 1.0, optical_reduced_chi2: 0.75, radar_reduced_chi2: None }");
  s.radar_reduced_chi2 = 2.0;
  EXPECT_EQ(s.debug(), "StalledFit { state: " + kState + ", state_cov: " + kCov +
                           ", reduced_chi2: 1.0, optical_reduced_chi2: 0.75, radar_reduced_chi2: Some(2.0) }");
}

TEST(StalledFitRendering, Alternate) {
  StalledFit s = sample_fit();
  s.radar_reduced_chi2 = 2.0;
  const std::string text = s.debug(true);
  // Head, the nested state indented one level, the first covariance row as
  // its own block two levels deep, and the optional value as a block.
  const std::string head =
      "StalledFit {\n    state: CartesianCoordinates {\n        t: Epoch {\n            mjd: 60000.5,\n"
      "            scale: TDB,\n        },\n        x: 1.0,\n";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("\n    state_cov: [\n        [\n            1e-10,\n            2.5e-11,\n"), std::string::npos)
      << text;
  const std::string end =
      "    reduced_chi2: 1.0,\n    optical_reduced_chi2: 0.75,\n    radar_reduced_chi2: Some(\n        2.0,\n    ),\n}";
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

}}  // namespace
}  // namespace morvek
