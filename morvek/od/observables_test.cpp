// The observable routines on constructed records: the whitening factor,
// right-ascension wrapping, the per-observation entries, the weighted sums
// against Eigen, the whitened system against the weighted sums (W = L L^T
// makes them the same normal equations), the radar rows, and the record
// list helpers.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "morvek/od/observables.hpp"
#include "morvek/rejection.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// Checks the observable routines on small hand-made cases and on random records from fixed seeds.
// The random records feed evaluate_optical, and its sums are compared with dense Eigen products
// and then with the normal equations rebuilt from whiten_optical, so the three routes must agree.
// Shared builders supply one layout with three solved parameters and one considered parameter,
// plus matching observations and weights. The remaining tests cover error returns and their texts,
// radar rows and the splitting and joining of record lists.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 2 * std::numbers::pi;

// The expected factors are small integers, so they are compared exactly. For (4, 2, 2, 5): L00 =
// sqrt(4) = 2, L10 = 2 / 2 = 1 and L11 = sqrt(5 - 1) = 2. In the refused cases s is what remains
// of the last entry after L10^2 is taken off, for example 1 - 4 = -3 for (1, 2, 2, 1).
TEST(WhiteningFactor, LowerTriangularFactorOfTheWeightMatrix) {
  struct Case {
    Matrix2 w;
    std::optional<Matrix2> l;
  };
  const std::vector<Case> cases = {
      {{4, 2, 2, 5}, Matrix2{2, 0, 1, 2}},
      {{1, 0, 0, 1}, Matrix2{1, 0, 0, 1}},
      // b is not read: only the lower triangle enters.
      {{4, 99, 2, 5}, Matrix2{2, 0, 1, 2}},
      {{0, 0, 0, 1}, std::nullopt},         // a = 0
      {{-1, 0, 0, 1}, std::nullopt},        // a < 0
      {{kNaN, 0, 0, 1}, std::nullopt},      // a NaN
      {{1, 1, 1, 1}, std::nullopt},         // s = 0: singular
      {{1, 2, 2, 1}, std::nullopt},         // s < 0: indefinite
      {{1, 0, kNaN, 1}, std::nullopt},      // s NaN
      {{1, 0, 0, std::numeric_limits<double>::infinity()}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto l = whitening_factor(c.w);
    // Fatal on purpose: both optionals are dereferenced below, which needs them to be present
    // together.
    ASSERT_EQ(l.has_value(), c.l.has_value()) << c.w[0] << " " << c.w[2] << " " << c.w[3];
    if (l) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ((*l)[k], (*c.l)[k]);
    }
  }
}

// Builds each weight as the inverse of a covariance with sigmas s0 and s1 and correlation rho.
// Keeping |rho| at or below 0.99 holds the determinant above zero, so a factor has to exist for
// each draw.
TEST(WhiteningFactor, ReproducesRandomWeightMatrices) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int t = 0; t < 200; ++t) {
    // The sigmas run from about 0.05 to 20, which gives weights of very unequal scale.
    const double s0 = std::exp(3 * u(rng)), s1 = std::exp(3 * u(rng)), rho = 0.99 * u(rng);
    const double det = s0 * s0 * s1 * s1 * (1 - rho * rho);
    // The closed-form inverse of a 2x2 covariance. With s0 = 1, s1 = 2 and rho = 0.5 the
    // determinant is 3 and the weight is (4/3, -1/3, -1/3, 1/3).
    const Matrix2 w = {s1 * s1 / det, -rho * s0 * s1 / det, -rho * s0 * s1 / det, s0 * s0 / det};
    const auto l = whitening_factor(w);
    ASSERT_TRUE(l);
    // L L^T = W to rounding (a few ulps of the largest entry).
    const double scale = std::max(std::abs(w[0]), std::abs(w[3]));
    // The three distinct entries of L L^T; the fourth equals w[2] because the weight was built
    // symmetric.
    EXPECT_NEAR((*l)[0] * (*l)[0], w[0], 1e-14 * scale);
    EXPECT_NEAR((*l)[0] * (*l)[2], w[2], 1e-14 * scale);
    EXPECT_NEAR((*l)[2] * (*l)[2] + (*l)[3] * (*l)[3], w[3], 1e-14 * scale);
  }
}

// A layout solving A1..A3 (width 9) and considering AMRAT, on an orbit
// that declares Marsden and AMRAT (wide columns 6..8 and 9).
ParamLayout marsden_layout() {
  ParamLayout l;
  // Six state slots plus three solved parameters; it has to match the template argument 9 used
  // with this layout.
  l.width = 9;
  l.marsden_slot = 6;
  l.solved_wide_column = {6, 7, 8};
  l.considered[0] = trelline::ParamColumn::amrat();
  // The considered column lies beyond the solved ones, so it alone raises the required width from
  // 9 to 10.
  l.considered_wide_column[0] = 9;
  return l;
}

// Makes a record with its first `width` columns filled and the rest zero. Right ascension stays
// within 2 to 4 and declination within half a radian of the equator, so small offsets neither wrap
// nor meet a vanishing cosine.
ObservableRecord random_record(std::mt19937& rng, std::size_t width) {
  std::uniform_real_distribution<double> u(-1, 1);
  ObservableRecord r;
  r.values = {3.0 + u(rng), 0.5 * u(rng)};
  for (auto& row : r.rows) {
    for (std::size_t k = 0; k < width; ++k) row[k] = u(rng) * 100;
  }
  // Up to 0.01 rad/day, far above the motion floor of 1e-20, so the track decomposition is defined
  // for such a record.
  r.rates = std::array<double, 2>{0.01 * u(rng), 0.01 * u(rng)};
  r.active_width = width;
  return r;
}

// Parallel lists: element i of each belongs to the same observation.
struct Optical {
  std::vector<ObservableRecord> records;
  std::vector<double> ra, dec;
  std::vector<Matrix2> weights;
};

// Places the observed positions within 1e-5 of the computed ones, with sigmas between 0.5e-6 and
// 2.5e-6. Residuals are therefore often several sigmas long, which gives chi-square sums well away
// from zero.
Optical random_optical(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Optical o;
  for (std::size_t i = 0; i < n; ++i) {
    // Width 10 covers the considered column 9 of marsden_layout.
    o.records.push_back(random_record(rng, 10));
    o.ra.push_back(o.records.back().values[0] + 1e-5 * u(rng));
    o.dec.push_back(o.records.back().values[1] + 1e-5 * u(rng));
    const double s0 = 1e-6 * (1.5 + u(rng)), s1 = 1e-6 * (1.5 + u(rng)), rho = 0.5 * u(rng);
    const double det = s0 * s0 * s1 * s1 * (1 - rho * rho);
    o.weights.push_back({s1 * s1 / det, -rho * s0 * s1 / det, -rho * s0 * s1 / det, s0 * s0 / det});
  }
  return o;
}

TEST(TwoDofUpperTail, IsTheChiSquareTailOfTwoDegreesOfFreedom) {
  // The general incomplete-gamma tail at k = 2 against exp(-x/2): 1e-13
  // relative covers its series' rounding.
  for (const double x : {1e-12, 1e-3, 0.5, 2.0, 9.21, 30.0, 200.0, 1400.0}) {
    // The tolerance is scaled by the reference value, since the tail at x = 1400 is exp(-700),
    // about 1e-304, and an absolute bound would pass with any tiny number.
    EXPECT_NEAR(two_dof_upper_tail(x), chi_square_sf(2, x), 1e-13 * chi_square_sf(2, x)) << x;
  }
  // The limits are compared exactly: at or below zero the whole distribution lies above x, and at
  // infinity none of it does.
  EXPECT_EQ(two_dof_upper_tail(0.0), 1.0);
  EXPECT_EQ(two_dof_upper_tail(-1.0), 1.0);
  EXPECT_EQ(two_dof_upper_tail(std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_TRUE(std::isnan(two_dof_upper_tail(kNaN)));
}

// Evaluates one record per case with a unit weight, so the wrapped difference can be read straight
// from the residual pair. The first two cases cross the zero of right ascension in opposite
// directions, and the last one needs no wrap.
TEST(EvaluateOptical, RightAscensionDifferenceWrapsIntoTheHalfOpenCircle) {
  struct Case {
    double observed, computed, want;
  };
  const std::vector<Case> cases = {
      {0.001, kTwoPi - 0.001, 0.002},
      {kTwoPi - 0.001, 0.001, -0.002},
      {1.0, 1.0 + std::numbers::pi, std::numbers::pi},  // -pi maps to +pi
      {0.5, 0.25, 0.25},
  };
  const ParamLayout layout;  // state only
  for (const Case& c : cases) {
    ObservableRecord r;
    r.values = {c.computed, 0.0};
    // One nonzero partial is required; without it the evaluation would end as no valid
    // observations.
    r.rows[0][0] = 1.0;
    r.active_width = 6;
    const std::vector<ObservableRecord> records = {r};
    // The observed declination 0.3 differs from the computed 0.0, so a residual scaled by the
    // wrong cosine would show up as a factor of 1 instead of cos(0.3).
    const std::vector<double> ra = {c.observed}, dec = {0.3};
    const std::vector<Matrix2> w = {{1, 0, 0, 1}};
    auto set = evaluate_optical<6>(records, ra, dec, w, layout);
    ASSERT_TRUE(set.ok());
    // The residual is dalpha cos(delta) with the observed declination.
    EXPECT_NEAR(set->residual_pairs[0][0], c.want * std::cos(0.3), 1e-15);
    EXPECT_DOUBLE_EQ(set->entries[0].ra_residual, set->residual_pairs[0][0]);
  }
}

// Compares the incremental sums with the same products formed from full matrices, then repeats the
// comparison from the whitened rows.
TEST(EvaluateOptical, WeightedSumsAgreeWithEigenAndTheWhitenedSystem) {
  const Optical o = random_optical(40, 11);
  const ParamLayout layout = marsden_layout();
  auto set = evaluate_optical<9>(o.records, o.ra, o.dec, o.weights, layout);
  ASSERT_TRUE(set.ok());
  // Eigen: J (2n x 9), block-diagonal W, r; J^T W J, J^T W r, J^T W J_c.
  const std::size_t n = o.records.size();
  // The weight is held as a dense 80x80 matrix with 2x2 blocks on its diagonal, so Eigen shares
  // none of the per-observation shortcuts under test.
  Eigen::MatrixXd j(2 * n, 9), jc(2 * n, 11), w = Eigen::MatrixXd::Zero(2 * n, 2 * n);
  Eigen::VectorXd r(2 * n);
  double chi2_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ObservableRecord& rec = o.records[i];
    const double cd = std::cos(rec.values[1]);
    for (int k = 0; k < 9; ++k) {
      j(2 * i, k) = cd * rec.rows[0][k];  // slots map to the same wide columns here
      j(2 * i + 1, k) = rec.rows[1][k];
    }
    // Eigen leaves a sized matrix uninitialised, so the ten columns that are not considered have
    // to be cleared by hand.
    jc.row(2 * i).setZero();
    jc.row(2 * i + 1).setZero();
    // Considered entry 0 reads wide column 9, as the layout sets it.
    jc(2 * i, 0) = cd * rec.rows[0][9];
    jc(2 * i + 1, 0) = rec.rows[1][9];
    // The half-circle correction can be left out because the differences here are at most about
    // 1e-5.
    double dra = std::fmod(o.ra[i] - rec.values[0], kTwoPi);
    r(2 * i) = dra * std::cos(o.dec[i]);
    r(2 * i + 1) = o.dec[i] - rec.values[1];
    w.block(2 * i, 2 * i, 2, 2) << o.weights[i][0], o.weights[i][1], o.weights[i][2], o.weights[i][3];
    const Eigen::Vector2d ri(r(2 * i), r(2 * i + 1));
    chi2_total += ri.dot(w.block(2 * i, 2 * i, 2, 2) * ri);
  }
  const Eigen::MatrixXd normal = j.transpose() * w * j;
  const Eigen::VectorXd grad = j.transpose() * w * r;
  const Eigen::MatrixXd cross = j.transpose() * w * jc;
  // Sums of 80 terms of magnitude up to |J|^2 |W|: 1e-12 of the largest.
  const double ns = normal.cwiseAbs().maxCoeff(), gs = grad.cwiseAbs().maxCoeff(), cs = cross.cwiseAbs().maxCoeff();
  for (int a = 0; a < 9; ++a) {
    EXPECT_NEAR(set->weighted_gradient[a], grad(a), 1e-12 * gs);
    EXPECT_NEAR(set->consider_cross[a][0], cross(a, 0), 1e-12 * cs);
    // Exact zero is expected, since considered entries 1 to 10 are unset and their partials are
    // never filled.
    for (int k = 1; k < 11; ++k) EXPECT_EQ(set->consider_cross[a][k], 0.0);
    // Runs over both triangles, so it also checks the mirrored lower half.
    for (int b = 0; b < 9; ++b) EXPECT_NEAR(set->weighted_normal[a][b], normal(a, b), 1e-12 * ns);
  }
  double chi2_sum = 0;
  for (const double c : set->chi2_values) chi2_sum += c;
  EXPECT_NEAR(chi2_sum, chi2_total, 1e-12 * chi2_total);

  // With W = L L^T the whitened rows give the same normal equations and
  // their squared residuals the same chi-square.
  std::vector<Matrix2> factors;
  // The factor can be dereferenced without a check because random_optical builds positive definite
  // weights.
  for (const Matrix2& m : o.weights) factors.push_back(*whitening_factor(m));
  const WhitenedSystem<9> ws = whiten_optical<9>(factors, *set);
  // Two rows per observation, as these random records have nonzero partials throughout.
  ASSERT_EQ(ws.residuals.size(), 2 * n);
  ASSERT_EQ(ws.rows.size(), 2 * n);
  EXPECT_NEAR(ws.observation_cost, chi2_total, 1e-12 * chi2_total);
  for (int a = 0; a < 9; ++a) {
    double g = 0;
    // Subtracts because whitened residuals are computed minus observed, while weighted_gradient
    // uses observed minus computed.
    for (std::size_t i = 0; i < ws.rows.size(); ++i) g -= ws.rows[i][a] * ws.residuals[i];
    // The tolerance is ten times wider than for the direct sums, leaving room for the rounding of
    // the factorization.
    EXPECT_NEAR(g, grad(a), 1e-11 * gs);
    for (int b = 0; b < 9; ++b) {
      double s = 0;
      for (const auto& row : ws.rows) s += row[a] * row[b];
      EXPECT_NEAR(s, normal(a, b), 1e-11 * ns);
    }
  }
}

// Checks the along/cross split through quantities that a rotation must preserve, so no expected
// components have to be written down.
TEST(EvaluateOptical, TrackDecompositionRotatesTheResidual) {
  const Optical o = random_optical(20, 5);
  auto set = evaluate_optical<9>(o.records, o.ra, o.dec, o.weights, marsden_layout());
  ASSERT_TRUE(set.ok());
  for (std::size_t i = 0; i < o.records.size(); ++i) {
    const OpticalResidualEntry& e = set->entries[i];
    // These records have both rates and invertible weights, the two conditions for the covariance
    // status; the dereferences below depend on it.
    ASSERT_EQ(e.track_status, OpticalResidualEntry::TrackStatus::WithCovariance);
    // A rotation keeps the length and the covariance trace.
    const double r2 = e.ra_residual * e.ra_residual + e.dec_residual * e.dec_residual;
    EXPECT_NEAR(e.along_track * e.along_track + e.cross_track * e.cross_track, r2, 1e-12 * r2);
    const Matrix2& c = *e.residual_covariance;
    EXPECT_NEAR(e.along_cross_covariance[0] + e.along_cross_covariance[3], c[0] + c[3], 1e-12 * (c[0] + c[3]));
    // The clamp at zero does not act here, because the variances are clearly positive.
    EXPECT_DOUBLE_EQ(e.along_sigma, std::sqrt(e.along_cross_covariance[0]));
    // The position angle is that of the motion (east = cos(delta') alpha').
    const double east = std::cos(o.records[i].values[1]) * (*o.records[i].rates)[0];
    EXPECT_NEAR(e.position_angle, std::atan2(east, (*o.records[i].rates)[1]), 1e-15);
    EXPECT_EQ(e.dof, 2u);
    EXPECT_TRUE(e.flag);
  }
}

// Each block changes one property of a common base record and checks what the entry reports. The
// base record sits second, so an ordinary observation always accompanies the altered one where the
// sets are mixed.
TEST(EvaluateOptical, EntryCases) {
  const ParamLayout layout = marsden_layout();
  std::mt19937 rng(3);
  const ObservableRecord base = random_record(rng, 10);
  const std::vector<double> ra = {base.values[0] + 1e-6, base.values[0] - 1e-6};
  const std::vector<double> dec = {base.values[1] + 1e-6, base.values[1]};
  // A weight of 4e12 means a sigma of 5e-7, so an offset of 1e-6 in declination is two sigmas.
  const std::vector<Matrix2> w = {{4e12, 0, 0, 4e12}, {4e12, 0, 0, 4e12}};

  // No rates: status 2 although the covariance exists.
  {
    ObservableRecord r = base;
    r.rates.reset();
    const std::vector<ObservableRecord> recs = {r, base};
    auto set = evaluate_optical<9>(recs, ra, dec, w, layout);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->entries[0].track_status, OpticalResidualEntry::TrackStatus::NoMotion);
    EXPECT_TRUE(set->entries[0].residual_covariance);
  }
  // Motion below 1e-20 rad/day: status 2; a singular W: status 0 with NaN
  // sigmas.
  {
    ObservableRecord still = base;
    // Zero rates are present but give no direction, which must end the same way as absent rates.
    still.rates = std::array<double, 2>{0.0, 0.0};
    const std::vector<ObservableRecord> recs = {still, base};
    // The second weight has determinant 1 - 1 = 0 and so no inverse, although it is still usable
    // in the sums.
    const std::vector<Matrix2> ws = {{1, 0, 0, 1}, {1, 1, 1, 1}};
    auto set = evaluate_optical<9>(recs, ra, dec, ws, layout);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->entries[0].track_status, OpticalResidualEntry::TrackStatus::NoMotion);
    EXPECT_EQ(set->entries[1].track_status, OpticalResidualEntry::TrackStatus::NoCovariance);
    EXPECT_FALSE(set->entries[1].residual_covariance);
    EXPECT_TRUE(std::isnan(set->entries[1].along_sigma));
    EXPECT_TRUE(std::isnan(set->entries[1].cross_sigma));
  }
  // All-zero partials: the entry stays (chi2 NaN, flag cleared), its cost
  // counts when whitened, but it adds no residual and no row.
  {
    ObservableRecord zero = base;
    // Values and active width stay as they were, so the record passes the width check and is set
    // aside for its zero partials alone.
    zero.rows = {};
    const std::vector<ObservableRecord> recs = {zero, base};
    auto set = evaluate_optical<9>(recs, ra, dec, w, layout);
    ASSERT_TRUE(set.ok());
    EXPECT_TRUE(std::isnan(set->entries[0].chi2));
    EXPECT_TRUE(std::isnan(set->entries[0].probability));
    EXPECT_FALSE(set->entries[0].flag);
    EXPECT_EQ(set->entries[0].dof, 2u);
    EXPECT_TRUE(std::isnan(set->chi2_values[0]));
    // The factor of diag(4e12, 4e12) is diag(2e6, 2e6), because 2e6 squared is 4e12.
    const std::vector<Matrix2> l = {{2e6, 0, 0, 2e6}, {2e6, 0, 0, 2e6}};
    const WhitenedSystem<9> ws = whiten_optical<9>(l, *set);
    // Two rather than four: just the observation with partials emits a residual pair.
    EXPECT_EQ(ws.residuals.size(), 2u);
    EXPECT_EQ(ws.rows.size(), 2u);
    const double x0 = set->residual_pairs[0][0], y0 = set->residual_pairs[0][1];
    const double x1 = set->residual_pairs[1][0], y1 = set->residual_pairs[1][1];
    // Both observations enter the expected cost, including the one that emitted no row.
    EXPECT_NEAR(ws.observation_cost, 4e12 * (x0 * x0 + y0 * y0 + x1 * x1 + y1 * y1), 1e-12 * ws.observation_cost);
    // Every observation without partials: no valid observation.
    const std::vector<ObservableRecord> zeros = {zero, zero};
    auto none = evaluate_optical<9>(zeros, ra, dec, w, layout);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), OdError::Kind::NoValidObservations);
  }
  // No optical record at all.
  {
    auto none = evaluate_optical<9>({}, {}, {}, {}, layout);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), OdError::Kind::NoValidObservations);
  }
  // An unbracketed slot reads zero whatever the record holds.
  {
    ParamLayout l = layout;
    // Index 1 counts solved parameters, so it switches off row slot 6 + 1 = 7.
    l.unbracketed[1] = true;
    const std::vector<ObservableRecord> recs = {base, base};
    auto set = evaluate_optical<9>(recs, ra, dec, w, l);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->raw_rows[0][0][7], 0.0);
    EXPECT_EQ(set->raw_rows[0][1][7], 0.0);
    // The neighbouring slot shows that skipping one parameter leaves the others in place.
    EXPECT_NE(set->raw_rows[0][1][6], 0.0);
  }
}

TEST(EvaluateOptical, ActiveWidthMustCoverTheLargestColumn) {
  // The layout reads wide column 9 (considered AMRAT): width 10 is needed.
  const ParamLayout layout = marsden_layout();
  EXPECT_EQ(required_width(layout), 10u);
  EXPECT_EQ(required_width(ParamLayout{}), 6u);
  std::mt19937 rng(1);
  ObservableRecord r = random_record(rng, 10);
  const std::vector<double> ra = {r.values[0]}, dec = {r.values[1]};
  const std::vector<Matrix2> w = {{1, 0, 0, 1}};
  // One column short: the solved columns 0 to 8 are covered, but the considered column 9 is not.
  r.active_width = 9;
  auto short_one = evaluate_optical<9>(std::vector<ObservableRecord>{r}, ra, dec, w, layout);
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().kind(), OdError::Kind::SolverContractViolation);
  // The whole text is compared, so rewording the message means changing this string too.
  EXPECT_EQ(short_one.error().text(),
            "observable Jacobian active_width 9 does not cover the solved layout (needs 10 columns) — the "
            "propagation solved for fewer parameters than the fit is estimating");
  r.active_width = 10;
  // Exactly the required width is accepted; the check refuses smaller values.
  EXPECT_TRUE((evaluate_optical<9>(std::vector<ObservableRecord>{r}, ra, dec, w, layout).ok()));
}

// Alternates delay and Doppler records and recomputes residuals, rows and sums directly from them.
// Solved slots equal the wide columns in this layout, so row entry c is simply partial c over
// sigma.
TEST(RadarRows, WhitenedBySigmaWithConsiderTerms) {
  const ParamLayout layout = marsden_layout();
  std::mt19937 rng(9);
  RadarInputs radar;
  std::vector<ObservableRecord> recs;
  for (int i = 0; i < 4; ++i) {
    recs.push_back(random_record(rng, 10));
    recs.back().rates.reset();
    radar.requests.push_back({});
    radar.kinds.push_back(static_cast<std::uint8_t>(i % 2));
    // Observed is half a unit above computed, so residuals are negative: -0.5 / 0.1 = -5 for
    // Doppler and about -500000 for delay.
    radar.observed.push_back(recs.back().values[i % 2] + 0.5);
    radar.sigmas.push_back(i % 2 ? 0.1 : 1e-6);
  }
  WhitenedSystem<9> ws;
  // Starts from a nonzero cost to show that radar adds to the total instead of replacing it.
  ws.observation_cost = 1.0;
  std::array<ConsiderRow, 9> cross{};
  auto cost = radar_rows<9>(radar, layout, recs, ws, cross);
  ASSERT_TRUE(cost.ok());
  ASSERT_EQ(ws.residuals.size(), 4u);
  double want_cost = 0;
  std::array<double, 9> want_cross{};
  for (int i = 0; i < 4; ++i) {
    const int k = i % 2;
    const double s = radar.sigmas[i];
    EXPECT_DOUBLE_EQ(ws.residuals[i], (recs[i].values[k] - radar.observed[i]) / s);
    want_cost += ws.residuals[i] * ws.residuals[i];
    for (int c = 0; c < 9; ++c) {
      EXPECT_DOUBLE_EQ(ws.rows[i][c], recs[i].rows[k][c] / s);
      // Both factors are divided by sigma, which gives the weight 1 / sigma^2 of the consider
      // cross.
      want_cross[c] += (recs[i].rows[k][9] / s) * (recs[i].rows[k][c] / s);
    }
  }
  // The returned cost holds the radar part alone, without the 1.0 placed in the system beforehand.
  EXPECT_DOUBLE_EQ(cost.value(), want_cost);
  EXPECT_DOUBLE_EQ(ws.observation_cost, 1.0 + want_cost);
  for (int c = 0; c < 9; ++c) EXPECT_NEAR(cross[c][0], want_cross[c], 1e-12 * std::abs(want_cross[c]));

  // Count mismatch and short width, with their texts.
  recs.pop_back();
  // Four requests now face three records; this count is tested before any row is appended.
  auto mismatch = radar_rows<9>(radar, layout, recs, ws, cross);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "unified radar rows (3) do not match radar requests (4)");
  // Restores the count of four so that the call gets past the count check and reaches the narrow
  // last record.
  recs.push_back(recs.back());
  recs.back().active_width = 9;
  auto narrow = radar_rows<9>(radar, layout, recs, ws, cross);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().text(),
            "radar observable Jacobian active_width 9 does not cover the solved layout (needs 10 columns)");
}

TEST(RecordLists, SplitAndConcatenate) {
  std::vector<ObservableRecord> recs(5);
  // Numbers the records by position, so that a lost, repeated or reordered one shows up in the
  // joined list.
  for (int i = 0; i < 5; ++i) recs[i].values[0] = i;
  // The count is the length that stays behind: records 0 to 2 remain and 3 and 4 move to the tail.
  std::vector<ObservableRecord> tail = split_records(recs, 3);
  ASSERT_EQ(recs.size(), 3u);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].values[0], 3.0);
  const auto joined = concat_records(std::span<const ObservableRecord>(recs), std::span<const ObservableRecord>(tail));
  ASSERT_EQ(joined.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(joined[i].values[0], i);
  // An absent first list is treated as contributing nothing.
  EXPECT_EQ(concat_records(std::nullopt, std::span<const ObservableRecord>(tail)).size(), 2u);
  // The list now holds three records, so 3 is the last valid count and gives an empty tail, while
  // 4 throws.
  EXPECT_TRUE(split_records(recs, 3).empty());
  EXPECT_THROW(split_records(recs, 4), trelline::FatalError);
}

}}  // namespace
}  // namespace morvek
