// The photometric solver: model names, every error text and debug form, the
// Huber weights, the masked inversion, the slope projection and the
// minimiser's stopping rules, on points whose answers follow by hand.
#include "morvek/photometry/solver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::PhaseFunction;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ConvertedPoint point(std::string id, double v, double sigma, double alpha, double r = 2.0, double delta = 1.2) {
  ConvertedPoint p;
  p.obs_id = std::move(id);
  p.band = "V";
  p.v_mag = v;
  p.sigma = sigma;
  p.r_au = r;
  p.delta_au = delta;
  p.alpha = alpha;
  return p;
}

// Points whose V is the model's own magnitude at `truth`, over a phase-angle
// range, with a slight spread of distances.
std::vector<ConvertedPoint> exact_points(PhaseFunction f, const PhotometricVector& truth, int n, double alpha0_deg,
                                         double alpha1_deg, double sigma = 0.1) {
  std::vector<ConvertedPoint> out;
  for (int i = 0; i < n; ++i) {
    const double alpha = (alpha0_deg + (alpha1_deg - alpha0_deg) * i / (n - 1)) * kDeg;
    const double r = 2.0 + 0.013 * i, delta = 1.1 + 0.007 * i;
    const double v = trelline::apparent_magnitude(f, truth[0], truth[1], truth[2], r, delta, alpha);
    out.push_back(point("p" + std::to_string(i), v, sigma, alpha, r, delta));
  }
  return out;
}

std::vector<std::uint8_t> all(std::size_t n) { return std::vector<std::uint8_t>(n, 1); }

TEST(PhotometricModel, NamesAndSizes) {
  struct Case {
    PhotometricModel m;
    const char* name;
    const char* debug;
    std::size_t params;
  };
  const Case cases[] = {{PhotometricModel::HOnly, "h_only", "HOnly", 1},
                        {PhotometricModel::HG, "hg", "HG", 2},
                        {PhotometricModel::HG12, "hg12", "HG12", 2},
                        {PhotometricModel::HG1G2, "hg1g2", "HG1G2", 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(model_name(c.m), c.name);
    EXPECT_EQ(model_debug_name(c.m), c.debug);
    EXPECT_EQ(parameter_count(c.m), c.params);
  }
}

TEST(PhotometryError, MessagesAndDebugForms) {
  struct Case {
    PhotometryError e;
    PhotometryError::Kind kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {PhotometryError::unknown_band({"Gaia", "q\"x"}, {"a", "b", "c"}), PhotometryError::Kind::UnknownBand,
       "photometric fit: unknown band(s) [\"Gaia\", \"q\\\"x\"] on 3 observation(s) [\"a\", \"b\", \"c\"] — no V "
       "conversion in the shared band table; refusing to silently assume V",
       "UnknownBand { bands: [\"Gaia\", \"q\\\"x\"], obs_ids: [\"a\", \"b\", \"c\"] }"},
      {PhotometryError::comet_magnitude({"N"}, {"x1", "x2"}), PhotometryError::Kind::CometMagnitude,
       "photometric fit: MPC comet magnitude flag(s) [\"N\"] on 2 observation(s) [\"x1\", \"x2\"] — comet photometry "
       "follows the comet law, not the asteroid HG system (not yet supported)",
       "CometMagnitude { bands: [\"N\"], obs_ids: [\"x1\", \"x2\"] }"},
      {PhotometryError::no_photometric_observations(7), PhotometryError::Kind::NoPhotometricObservations,
       "photometric fit requested but none of the 7 considered observation(s) carries a magnitude",
       "NoPhotometricObservations { n_obs_considered: 7 }"},
      {PhotometryError::gate_failed(PhotometricModel::HG12, "n = 3 (need >= 5): FAIL"),
       PhotometryError::Kind::GateFailed,
       "photometric model hg12 was explicitly requested but failed its data-richness gate: n = 3 (need >= 5): FAIL",
       "GateFailed { model: HG12, gate: \"n = 3 (need >= 5): FAIL\" }"},
      {PhotometryError::non_finite_input("obs9", "magnitude NaN is not finite"), PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation obs9 has an invalid input: magnitude NaN is not finite",
       "NonFiniteInput { obs_id: \"obs9\", detail: \"magnitude NaN is not finite\" }"},
      {PhotometryError::singular_normal_matrix(PhotometricModel::HG1G2), PhotometryError::Kind::SingularNormalMatrix,
       "photometric fit (hg1g2): normal matrix is singular — the data cannot constrain the requested parameters",
       "SingularNormalMatrix { model: HG1G2 }"},
      {PhotometryError::not_converged(PhotometricModel::HOnly, 30, 0.000123456), PhotometryError::Kind::NotConverged,
       "photometric fit (h_only) did not converge in 30 IRLS iterations (last step 1.235e-4)",
       "NotConverged { model: HOnly, iterations: 30, last_step: 0.000123456 }"},
      {PhotometryError::too_few_after_rejection(PhotometricModel::HG, 1, 2),
       PhotometryError::Kind::TooFewAfterRejection,
       "photometric fit (hg): sigma-clip left 1 point(s) for 2 parameter(s) — refit under-determined",
       "TooFewAfterRejection { model: HG, n_left: 1, n_needed: 2 }"},
      {PhotometryError::invalid_config("max_irls_iterations must be >= 1"), PhotometryError::Kind::InvalidConfig,
       "invalid photometry configuration: max_irls_iterations must be >= 1",
       "InvalidConfig { detail: \"max_irls_iterations must be >= 1\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.to_string(), c.message);
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }
  EXPECT_EQ(PhotometryError::not_converged(PhotometricModel::HG, 1, 0.5).to_string(),
            "photometric fit (hg) did not converge in 1 IRLS iterations (last step 5.000e-1)");
}

TEST(Huber, WeightAndLossAtTheThreshold) {
  // sigma and k chosen so that u is exact in doubles: 0.375 / 0.25 = 1.5.
  const double sigma = 0.25, k = 1.5;
  struct Case {
    double residual, weight, loss;
  };
  const Case cases[] = {{0.0, 16.0, 0.0},
                        {0.1, 16.0, 0.08},
                        {0.375, 16.0, 1.125},   // u = k: the quadratic branch and the full weight
                        {-0.375, 16.0, 1.125},
                        {0.75, 8.0, 4.5 - 1.125},  // u = 3: weight (k / u) / sigma^2
                        {-1.5, 4.0, 9.0 - 1.125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.residual);
    // 1e-14: one or two roundings of numbers below 16.
    EXPECT_NEAR(huber_weight(c.residual, sigma, k), c.weight, 1e-14);
    EXPECT_NEAR(huber_loss(c.residual, sigma, k), c.loss, 1e-14);
  }
  EXPECT_EQ(huber_weight(0.375, sigma, k), 16.0);
}

TEST(MaskedNormalEquations, SlotsAndSingularity) {
  const NormalMatrix a = {{{4.0, 1.0, 2.0}, {1.0, 3.0, 0.5}, {2.0, 0.5, 5.0}}};
  // No slot: the zero matrix.
  EXPECT_EQ(*solve_masked_normal_equations(a, {false, false, false}), NormalMatrix{});
  // One slot: the reciprocal of its diagonal, whatever else the matrix holds.
  {
    const auto inv = solve_masked_normal_equations(a, {false, true, false});
    ASSERT_TRUE(inv);
    NormalMatrix want{};
    want[1][1] = 1.0 / 3.0;
    EXPECT_EQ(*inv, want);
  }
  // A subnormal diagonal is singular, a tiny normal one is not; a negative
  // one inverts, a NaN or infinite one does not.
  struct Diagonal {
    double d;
    bool ok;
  };
  for (const Diagonal& c : {Diagonal{1e-309, false}, Diagonal{1e-300, true}, Diagonal{-2.0, true},
                            Diagonal{0.0, false}, Diagonal{kNaN, false},
                            Diagonal{std::numeric_limits<double>::infinity(), false}}) {
    NormalMatrix m{};
    m[0][0] = c.d;
    const auto inv = solve_masked_normal_equations(m, {true, false, false});
    EXPECT_EQ(inv.has_value(), c.ok) << c.d;
    if (inv) {
      EXPECT_EQ((*inv)[0][0], 1.0 / c.d);
    }
  }
  // Two slots (0 and 2): the inverse of their block, by hand.
  {
    const auto inv = solve_masked_normal_equations(a, {true, false, true});
    ASSERT_TRUE(inv);
    const double det = 4.0 * 5.0 - 2.0 * 2.0;
    const NormalMatrix want = {{{5.0 / det, 0.0, -2.0 / det}, {0.0, 0.0, 0.0}, {-2.0 / det, 0.0, 4.0 / det}}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR((*inv)[i][j], want[i][j], 1e-15) << i << j;  // rounding of 1/16
    }
    const NormalMatrix rank_one = {{{1.0, 7.0, 2.0}, {7.0, 1.0, 7.0}, {2.0, 7.0, 4.0}}};
    EXPECT_FALSE(solve_masked_normal_equations(rank_one, {true, false, true}));
    EXPECT_TRUE(solve_masked_normal_equations(rank_one, {true, true, false}));
  }
  // Three slots: a times its inverse is the identity.
  {
    const auto inv = solve_masked_normal_equations(a, {true, true, true});
    ASSERT_TRUE(inv);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) s += a[i][k] * (*inv)[k][j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);  // a well-conditioned 3x3
      }
    }
    const NormalMatrix singular = {{{1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}, {0.0, 1.0, 1.0}}};
    EXPECT_FALSE(solve_masked_normal_equations(singular, {true, true, true}));
  }
}

TEST(SlopeProjection, OntoTheTriangle) {
  struct Case {
    double g1, g2, want1, want2;
    bool changed;
  };
  const Case cases[] = {
      {0.9, 0.9, 0.5, 0.5, true},    // half the excess from each
      {-0.2, 0.5, 0.0, 0.5, true},   // a negative slope to 0
      {0.3, 0.4, 0.3, 0.4, false},   // inside
      {0.5, 0.5, 0.5, 0.5, false},   // on the edge already
      {0.0, 0.0, 0.0, 0.0, false},   // the corner
      {1.5, 0.1, 1.0, 0.0, true},    // excess drives G2 below 0: corner (1, 0)
      {0.1, 1.5, 0.0, 1.0, true},    // and G1: corner (0, 1)
      {-1.0, 3.0, 0.0, 1.0, true},   // 0 then 3: excess 2 leaves (-1, 2)
      {kNaN, 0.3, 0.0, 0.3, true},   // NaN counts as negative
      {0.2, kNaN, 0.2, 0.0, true},
  };
  for (const Case& c : cases) {
    const SlopeProjection p = project_hg1g2_slopes(c.g1, c.g2);
    EXPECT_EQ(p.g1, c.want1) << c.g1 << " " << c.g2;
    EXPECT_EQ(p.g2, c.want2) << c.g1 << " " << c.g2;
    EXPECT_EQ(p.changed, c.changed) << c.g1 << " " << c.g2;
  }
}

// With H alone free the normal matrix is the summed weight, so from any
// start the first step is the weighted mean residual and lands on the
// solution; the second finds nothing better.
TEST(IrlsMinimize, HOnlyStepsByTheWeightedMeanResidual) {
  const PhotometricVector start = {15.0, 0.15, 0.0};
  std::vector<ConvertedPoint> pts;
  const double residuals[] = {0.05, -0.02, 0.11, 0.0, -0.07};
  const double sigmas[] = {0.1, 0.2, 0.15, 0.3, 0.12};
  double sum = 0.0, weights = 0.0;
  for (int i = 0; i < 5; ++i) {
    const double alpha = (4.0 + 5.0 * i) * kDeg;
    const double m0 = trelline::apparent_magnitude(PhaseFunction::HG, 15.0, 0.15, 0.0, 2.0, 1.2, alpha);
    pts.push_back(point("p" + std::to_string(i), m0 + residuals[i], sigmas[i], alpha));
    sum += residuals[i] / (sigmas[i] * sigmas[i]);
    weights += 1.0 / (sigmas[i] * sigmas[i]);
  }
  const auto r = irls_minimize(PhotometricModel::HOnly, PhaseFunction::HG, start, false, false, pts, 1.5,
                               all(pts.size()), 30);
  ASSERT_TRUE(r) << r.error().to_string();
  // 1e-13 mag: the mean of five residuals of 0.1 mag, rounded.
  EXPECT_NEAR((*r)[0], 15.0 + sum / weights, 1e-13);
  EXPECT_EQ((*r)[1], 0.15);
  EXPECT_EQ((*r)[2], 0.0);

  // One iteration: the same step, reported as not converged.
  const auto one = irls_minimize(PhotometricModel::HOnly, PhaseFunction::HG, start, false, false, pts, 1.5,
                                 all(pts.size()), 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), PhotometryError::Kind::NotConverged);
  EXPECT_EQ(one.error().iterations(), 1u);
  EXPECT_NEAR(one.error().last_step(), std::fabs(sum / weights), 1e-13);

  // Starting half a magnitude off on exact points: a step of 0.5.
  const auto exact = exact_points(PhaseFunction::HG, {15.0, 0.15, 0.0}, 6, 3.0, 30.0);
  const auto off = irls_minimize(PhotometricModel::HG, PhaseFunction::HG, {14.5, 0.15, 0.0}, true, false, exact,
                                 1.5, all(exact.size()), 1);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().to_string(), "photometric fit (hg) did not converge in 1 IRLS iterations (last step 5.000e-1)");
}

// With an outlier beyond the Huber threshold the solution balances the
// clipped scores: sum of clamp(res / sigma, -k, k) / sigma vanishes.
TEST(IrlsMinimize, HuberSolutionBalancesClippedScores) {
  auto pts = exact_points(PhaseFunction::HG, {12.0, 0.15, 0.0}, 8, 2.0, 25.0);
  const double offsets[] = {0.03, -0.05, 0.02, 0.0, -0.01, 0.04, -0.03, 1.0};
  for (int i = 0; i < 8; ++i) pts[i].v_mag += offsets[i];
  const double k = 1.5;
  const auto r =
      irls_minimize(PhotometricModel::HOnly, PhaseFunction::HG, {12.0, 0.15, 0.0}, false, false, pts, k, all(8), 50);
  ASSERT_TRUE(r) << r.error().to_string();
  double score = 0.0;
  for (const ConvertedPoint& p : pts) {
    const double u = (p.v_mag - trelline::apparent_magnitude(PhaseFunction::HG, (*r)[0], 0.15, 0.0, p.r_au,
                                                             p.delta_au, p.alpha)) /
                     p.sigma;
    score += std::clamp(u, -k, k) / p.sigma;
  }
  // The last step was below 1e-7 mag; the score moves by sum(1/sigma^2) =
  // 800 per magnitude of H.
  EXPECT_NEAR(score, 0.0, 1e-4);
  // The outlier moved H by far less than its 1/8 share of 1 mag.
  EXPECT_LT(std::fabs((*r)[0] - 12.0), 0.05);
}

TEST(IrlsMinimize, RecoversSlopesOfExactData) {
  struct Case {
    PhotometricModel model;
    PhaseFunction f;
    PhotometricVector truth, start;
  };
  const Case cases[] = {
      {PhotometricModel::HG, PhaseFunction::HG, {14.2, 0.25, 0.0}, {14.0, 0.15, 0.0}},
      {PhotometricModel::HG12, PhaseFunction::HG12, {14.2, 0.35, 0.0}, {14.0, 0.5, 0.0}},
      {PhotometricModel::HG1G2, PhaseFunction::HG1G2, {14.2, 0.3, 0.4}, {14.0, 0.49807, 0.25095}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(model_name(c.model));
    const auto pts = exact_points(c.f, c.truth, 40, 0.5, 60.0);
    const auto r = irls_minimize(c.model, c.f, c.start, true, c.model == PhotometricModel::HG1G2, pts, 1.5,
                                 all(pts.size()), 50);
    ASSERT_TRUE(r) << r.error().to_string();
    // 1e-6: the iteration stops once a step is below 1e-7.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR((*r)[i], c.truth[i], 1e-6) << i;
  }
}

// Data from slopes outside the triangle: the first step leaves it, the
// projection brings the slopes back onto its edge and holds them there.
TEST(IrlsMinimize, ProjectedSlopesAreClamped) {
  {
    const auto pts = exact_points(PhaseFunction::HG1G2, {14.0, 0.8, 0.7}, 40, 0.5, 60.0);
    const auto r = irls_minimize(PhotometricModel::HG1G2, PhaseFunction::HG1G2, {14.0, 0.49807, 0.25095}, true,
                                 true, pts, 1.5, all(pts.size()), 50);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_NEAR((*r)[1] + (*r)[2], 1.0, 1e-12);  // the edge, up to the rounding of the projection
    EXPECT_GE((*r)[1], 0.0);
    EXPECT_GE((*r)[2], 0.0);
  }
  {
    const auto pts = exact_points(PhaseFunction::HG1G2, {14.0, -0.3, 0.5}, 40, 0.5, 60.0);
    const auto r = irls_minimize(PhotometricModel::HG1G2, PhaseFunction::HG1G2, {14.0, 0.49807, 0.25095}, true,
                                 true, pts, 1.5, all(pts.size()), 50);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)[1], 0.0);
    EXPECT_GT((*r)[2], 0.0);
  }
}

TEST(IrlsMinimize, MaskAndShortMask) {
  auto pts = exact_points(PhaseFunction::HG, {13.0, 0.15, 0.0}, 4, 5.0, 20.0);
  pts[2].v_mag += 0.1;
  // A point past the end of the mask takes no part, even an unusable one.
  pts[3].r_au = kNaN;
  const std::vector<std::uint8_t> mask = {1, 0, 1};
  const auto r =
      irls_minimize(PhotometricModel::HOnly, PhaseFunction::HG, {13.0, 0.15, 0.0}, false, false, pts, 1.5, mask, 10);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NEAR((*r)[0], 13.05, 1e-13);  // the mean of points 0 and 2
}

TEST(IrlsMinimize, Failures) {
  // H-G with G = -1 has Phi = 2 Phi1 - Phi2 < 0 at 57 degrees: no magnitude.
  std::vector<ConvertedPoint> pts = {point("a", 12.0, 0.1, 0.04), point("b", 14.0, 0.1, 1.0)};
  const auto bad =
      irls_minimize(PhotometricModel::HOnly, PhaseFunction::HG, {10.0, -1.0, 0.0}, false, false, pts, 1.5, all(2), 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), PhotometryError::Kind::NonFiniteInput);
  EXPECT_EQ(bad.error().obs_id(), "b");
  const std::string message = bad.error().to_string();
  EXPECT_EQ(message.rfind("photometric fit: observation b has an invalid input: non-finite residual/gradient at p = "
                          "[10, -1, 0] (residual NaN, gradient [1, ",
                          0),
            0u)
      << message;
  EXPECT_TRUE(message.ends_with(", 0])")) << message;

  // Every point at one geometry: H and G cannot be told apart.
  std::vector<ConvertedPoint> same(5, point("s", 14.0, 0.1, 0.3));
  const auto singular =
      irls_minimize(PhotometricModel::HG, PhaseFunction::HG, {13.0, 0.15, 0.0}, true, false, same, 1.5, all(5), 5);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().to_string(),
            "photometric fit (hg): normal matrix is singular — the data cannot constrain the requested parameters");

  EXPECT_THROW((void)irls_minimize(PhotometricModel::HOnly, PhaseFunction::HG, {13.0, 0.15, 0.0}, false, false, pts,
                                   1.5, all(2), 0),
               trelline::FatalError);
}

// The model magnitude is the jet of the phase-function module with H and
// the slopes as its variables, and equals the plain magnitude.
TEST(MagnitudeModel, SeedsHAndSlopes) {
  const ConvertedPoint p = point("p", 0.0, 0.1, 0.3, 2.5, 1.6);
  for (PhaseFunction f : {PhaseFunction::HG, PhaseFunction::HG12, PhaseFunction::HG1G2}) {
    const PhotometricVector v = {11.0, 0.3, 0.35};
    const auto m = magnitude_model(f, v, p);
    EXPECT_EQ(m.c[0], trelline::apparent_magnitude(f, 11.0, 0.3, 0.35, 2.5, 1.6, 0.3));
    EXPECT_EQ(m.c[1], 1.0);
    for (int k = 1; k < 3; ++k) {
      PhotometricVector up = v, down = v;
      up[k] += 1e-6;
      down[k] -= 1e-6;
      const double fd = (trelline::apparent_magnitude(f, up[0], up[1], up[2], 2.5, 1.6, 0.3) -
                         trelline::apparent_magnitude(f, down[0], down[1], down[2], 2.5, 1.6, 0.3)) /
                        2e-6;
      // 1e-8: truncation ~1e-12 and rounding ~1e-10 of the difference quotient.
      EXPECT_NEAR(m.c[1 + k], fd, 1e-8) << k;
    }
  }
}

// Neither the magnitude functions nor a successful minimisation allocate.
TEST(IrlsMinimize, AllocatesNothing) {
  const auto pts = exact_points(PhaseFunction::HG1G2, {14.2, 0.3, 0.4}, 200, 0.5, 60.0);
  const auto mask = all(pts.size());
  tarsel::testing::AllocationCounter counter;
  double sink = 0.0;
  for (const ConvertedPoint& p : pts) {
    sink += trelline::apparent_magnitude(PhaseFunction::HG, 14.0, 0.15, 0.0, p.r_au, p.delta_au, p.alpha);
    sink += magnitude_model(PhaseFunction::HG12, {14.0, 0.5, 0.0}, p).c[2];
  }
  const auto r = irls_minimize(PhotometricModel::HG1G2, PhaseFunction::HG1G2, {14.0, 0.49807, 0.25095}, true, true,
                               pts, 1.5, mask, 50);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(r);
  EXPECT_TRUE(std::isfinite(sink));
}

}}  // namespace
}  // namespace morvek
