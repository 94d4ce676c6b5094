// The photometric model ladder: recovery of known parameters from noisy
// synthetic magnitudes with planted outliers, the band table, the gates and
// their texts, the covariance rules, and every refusal with its full text.
#include "morvek/photometry/ladder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::PhaseFunction;
using trelline::PhotometricParams;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PhotometricPoint pt(std::string id, std::string band, double mag, double alpha_deg,
                    std::optional<double> rms = std::nullopt, double r = 2.0, double delta = 1.2,
                    bool selected = true) {
  PhotometricPoint p;
  p.obs_id = std::move(id);
  p.band = std::move(band);
  p.magnitude = mag;
  p.rms_mag = rms;
  p.r_au = r;
  p.delta_au = delta;
  p.alpha = alpha_deg * kDeg;
  p.astrometric_selected = selected;
  return p;
}

PhotometricParams params(PhaseFunction f, double h, double s1, std::optional<double> s2 = std::nullopt) {
  PhotometricParams p;
  p.model = f;
  p.h = h;
  p.g1 = s1;
  p.g2 = s2;
  return p;
}

PhotometryConfig config(PhotometryModelChoice model = PhotometryModelChoice::Automatic, double sigma_lightcurve = 0.0) {
  PhotometryConfig c;
  c.model = model;
  c.sigma_lightcurve = sigma_lightcurve;
  return c;
}

// Band "G" (offset 0.28 to V, conversion sigma 0.05, floor 0.1) without a
// reported rms: every point's sigma is sqrt(0.05^2 + 0.1^2).
const double kGSigma = std::sqrt(0.05 * 0.05 + 0.1 * 0.1);

// n points over [a0, a1] degrees whose V is the model's magnitude at the
// truth plus Gaussian noise of the points' own sigma, truncated at 2.5
// sigma so that only the planted outliers (+1 mag) exceed the 3-sigma clip.
std::vector<PhotometricPoint> synthetic(PhaseFunction f, const PhotometricVector& truth, int n, double a0, double a1,
                                        const std::set<int>& outliers, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<PhotometricPoint> out;
  for (int i = 0; i < n; ++i) {
    const double alpha = a0 + (a1 - a0) * i / (n - 1);
    const double r = 1.8 + 0.02 * i, delta = 0.9 + 0.015 * i;
    double z;
    do {
      z = gauss(rng);
    } while (std::fabs(z) > 2.5);
    double v = trelline::apparent_magnitude(f, truth[0], truth[1], truth[2], r, delta, alpha * kDeg) + kGSigma * z;
    if (outliers.count(i)) v += 1.0;
    out.push_back(pt("o" + std::to_string(i), "G", v - 0.28, alpha, std::nullopt, r, delta, i % 4 != 0));
  }
  return out;
}

void expect_within_3_sigma(const PhotometryFit& fit, const PhotometricVector& truth, int n_params) {
  const trelline::Matrix3& c = *fit.parameters.covariance;
  const double got[3] = {fit.parameters.h, fit.parameters.g1, fit.parameters.g2.value_or(0.0)};
  for (int i = 0; i < n_params; ++i) {
    ASSERT_GT(c[i][i], 0.0) << i;
    EXPECT_LT(std::fabs(got[i] - truth[i]), 3.0 * std::sqrt(c[i][i])) << i << " got " << got[i];
  }
  for (int i = n_params; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(c[i][j] + c[j][i], 0.0) << i << j;
  }
}

TEST(PhotometricLadder, RecoversHGWhenRequested) {
  const PhotometricVector truth = {15.3, 0.25, 0.0};
  const auto points = synthetic(PhaseFunction::HG, truth, 40, 1.0, 40.0, {5, 17, 30}, 11);
  const auto r = fit_photometric_ladder(points, 2, std::nullopt, config(PhotometryModelChoice::HG));
  ASSERT_TRUE(r) << r.error().to_string();
  const PhotometryFit& fit = *r;
  EXPECT_EQ(fit.model_used, PhotometricModel::HG);
  EXPECT_EQ(fit.parameters.model, PhaseFunction::HG);
  EXPECT_FALSE(fit.parameters.g2);
  EXPECT_EQ(fit.n_mags_rejected_photometric, 3u);
  EXPECT_EQ(fit.n_mags_used, 37u);
  EXPECT_EQ(fit.n_obs_without_mags, 2u);
  EXPECT_EQ(fit.n_mags_from_astrometric_selected, 30u);  // every fourth point was rejected by the astrometry
  EXPECT_EQ(fit.n_mags_from_astrometric_rejected, 10u);
  ASSERT_EQ(fit.gate_reports.size(), 1u);
  EXPECT_EQ(fit.gate_reports[0].gate_reasons,
            "n = 40 (need >= 10): pass; alpha span = 39.00 deg (need >= 10 deg): pass; points below 10 deg = 9 (need "
            ">= 3): pass");
  expect_within_3_sigma(fit, truth, 2);
  EXPECT_FALSE(fit.constraint_active);
  // Chi-square of 37 points with unit-variance residuals over 35 degrees of
  // freedom: 1 within a few times its spread sqrt(2/35).
  EXPECT_GT(fit.reduced_chi2, 0.4);
  EXPECT_LT(fit.reduced_chi2, 1.6);
}

TEST(PhotometricLadder, AutomaticLadderStopsAtHG12AndListsClippedBand) {
  const PhotometricVector truth = {15.3, 0.6, 0.0};
  auto points = synthetic(PhaseFunction::HG12, truth, 25, 2.0, 25.0, {3, 20}, 12);
  // A point of its own band, planted 1 mag off (4.5 of its sigma 0.224).
  const double v = trelline::apparent_magnitude(PhaseFunction::HG12, 15.3, 0.6, 0.0, 2.0, 1.2, 9.0 * kDeg);
  points.push_back(pt("red", "R", v + 1.0 - 0.4, 9.0));
  const auto r = fit_photometric_ladder(points, 0, std::nullopt, config());
  ASSERT_TRUE(r) << r.error().to_string();
  const PhotometryFit& fit = *r;
  EXPECT_EQ(fit.model_used, PhotometricModel::HG12);
  EXPECT_EQ(fit.parameters.model, PhaseFunction::HG12);
  EXPECT_EQ(fit.n_mags_rejected_photometric, 3u);
  expect_within_3_sigma(fit, truth, 2);
  ASSERT_EQ(fit.gate_reports.size(), 3u);
  EXPECT_EQ(fit.gate_reports[0].gate_model, PhotometricModel::HOnly);
  EXPECT_EQ(fit.gate_reports[1].gate_model, PhotometricModel::HG12);
  EXPECT_EQ(fit.gate_reports[2].gate_model, PhotometricModel::HG1G2);
  EXPECT_TRUE(fit.gate_reports[1].gate_passed);
  EXPECT_FALSE(fit.gate_reports[2].gate_passed);
  ASSERT_EQ(fit.band_stats.size(), 2u);
  const BandStats& g = fit.band_stats[0];
  EXPECT_EQ(g.band, "G");
  EXPECT_EQ(g.band_n, 23u);
  EXPECT_EQ(g.band_offset_applied, 0.28);
  EXPECT_LT(std::fabs(g.band_mean_residual), 0.1);  // a few sigma / sqrt(23)
  EXPECT_GT(g.band_rms, 0.05);
  EXPECT_LT(g.band_rms, 0.2);
  const BandStats& red = fit.band_stats[1];
  EXPECT_EQ(red.band, "R");
  EXPECT_EQ(red.band_n, 0u);
  EXPECT_EQ(red.band_offset_applied, 0.4);
  EXPECT_TRUE(std::isnan(red.band_mean_residual));
  EXPECT_TRUE(std::isnan(red.band_rms));
}

TEST(PhotometricLadder, RecoversHG1G2) {
  const PhotometricVector truth = {15.3, 0.3, 0.4};
  const auto points = synthetic(PhaseFunction::HG1G2, truth, 60, 0.5, 60.0, {2, 31, 55}, 13);
  const auto r = fit_photometric_ladder(points, 0, std::nullopt, config());
  ASSERT_TRUE(r) << r.error().to_string();
  const PhotometryFit& fit = *r;
  EXPECT_EQ(fit.model_used, PhotometricModel::HG1G2);
  ASSERT_TRUE(fit.parameters.g2);
  EXPECT_EQ(fit.n_mags_rejected_photometric, 3u);
  expect_within_3_sigma(fit, truth, 3);
  EXPECT_FALSE(fit.constraint_active);
  for (const GateReport& g : fit.gate_reports) EXPECT_TRUE(g.gate_passed) << g.gate_reasons;
  EXPECT_NEAR(fit.alpha_min_deg, 0.5, 1e-12);  // degrees through radians and back
  EXPECT_NEAR(fit.alpha_span_deg, 59.5, 1e-12);
}

// Slopes past the triangle's edge: the fit ends on the edge and leaves both
// slopes out of the covariance.
TEST(PhotometricLadder, SlopesOnTheBoundaryAreLeftOutOfTheCovariance) {
  const auto points = synthetic(PhaseFunction::HG1G2, {15.3, 0.8, 0.7}, 60, 0.5, 60.0, {}, 14);
  const auto r = fit_photometric_ladder(points, 0, std::nullopt, config(PhotometryModelChoice::HG1G2));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->constraint_active);
  EXPECT_NEAR(r->parameters.g1 + *r->parameters.g2, 1.0, 1e-12);
  const trelline::Matrix3& c = *r->parameters.covariance;
  EXPECT_GT(c[0][0], 0.0);
  for (int i = 1; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(c[i][j] + c[j][i], 0.0) << i << j;
  }
}

TEST(PhotometricLadder, BandTable) {
  PhotometryConfig cfg = config();
  struct Case {
    const char* band;
    BandLookup::Kind kind;
    double offset, sigma, floor;
  };
  using K = BandLookup::Kind;
  const Case cases[] = {
      {"V", K::Convertible, 0.0, 0.0, 0.2},     {"Vj", K::Convertible, 0.0, 0.0, 0.2},
      {"v", K::Convertible, 0.0, 0.05, 0.1},    {"", K::Convertible, 0.0, 0.1, 0.3},
      {"B", K::Convertible, -0.8, 0.1, 0.2},    {"Uj", K::Convertible, -1.3, 0.1, 0.2},
      {"C", K::Convertible, 0.4, 0.1, 0.2},     {"W", K::Convertible, 0.4, 0.1, 0.2},
      {"Ic", K::Convertible, 0.8, 0.1, 0.2},    {"H", K::Convertible, 1.4, 0.1, 0.2},
      {"K", K::Convertible, 1.7, 0.1, 0.2},     {"Lu", K::Convertible, 2.5, 0.1, 0.2},
      {"G", K::Convertible, 0.28, 0.05, 0.1},   {"g", K::Convertible, -0.35, 0.05, 0.1},
      {"Lg", K::Convertible, -0.35, 0.05, 0.2}, {"r", K::Convertible, 0.14, 0.05, 0.1},
      {"y", K::Convertible, 0.32, 0.05, 0.1},   {"Ly", K::Convertible, 0.32, 0.05, 0.2},
      {"Pz", K::Convertible, 0.26, 0.05, 0.2},  {"w", K::Convertible, -0.13, 0.05, 0.1},
      {"Ao", K::Convertible, 0.33, 0.05, 0.2},  {"c", K::Convertible, -0.05, 0.05, 0.1},
      {"N", K::CometFlag, 0.0, 0.0, 0.2},       {"T", K::CometFlag, 0.0, 0.0, 0.2},
      {"Gaia", K::Unknown, 0.0, 0.0, 0.2},      {"vj", K::Unknown, 0.0, 0.0, 0.2},
      {"X", K::Unknown, 0.0, 0.0, 0.2},         {" V", K::Unknown, 0.0, 0.0, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.band);
    const BandLookup b = lookup_band(c.band, cfg);
    EXPECT_EQ(b.kind, c.kind);
    if (c.kind == K::Convertible) {
      EXPECT_EQ(b.conversion.offset, c.offset);
      EXPECT_EQ(b.conversion.sigma, c.sigma);
    }
    EXPECT_EQ(band_sigma_floor(c.band), c.floor);
  }
  // An override replaces every meaning of its text, comet flags included.
  cfg.band_overrides["N"] = {0.1, 0.3};
  cfg.band_overrides["V"] = {0.05, 0.02};
  EXPECT_EQ(lookup_band("N", cfg).kind, K::Convertible);
  EXPECT_EQ(lookup_band("N", cfg).conversion, (BandConversion{0.1, 0.3}));
  EXPECT_EQ(lookup_band("V", cfg).conversion, (BandConversion{0.05, 0.02}));
}

// Two points at one geometry 0.2 mag apart: H-only, H their mean, and
// reduced chi-square 2 (0.1 / sigma)^2, which shows the sigma each band,
// rms and light-curve sigma give.
TEST(PhotometricLadder, PointSigma) {
  struct Case {
    const char* band;
    std::optional<double> rms;
    double lightcurve, variance;
  };
  const Case cases[] = {
      {"Vj", 0.02, 0.1, 0.2 * 0.2 + 0.01},              // the floor 0.2 beats the reported 0.02
      {"Vj", 0.3, 0.1, 0.3 * 0.3 + 0.01},               // a reported rms above the floor
      {"v", std::nullopt, 0.0, 0.05 * 0.05 + 0.1 * 0.1},  // conversion sigma and floor 0.1
      {"", std::nullopt, 0.2, 0.1 * 0.1 + 0.3 * 0.3 + 0.04},
      {"G", 0.5, 0.0, 0.05 * 0.05 + 0.25},
      {"B", 0.0, 0.0, 0.1 * 0.1 + 0.2 * 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.band);
    const std::vector<PhotometricPoint> points = {pt("a", c.band, 12.1, 20.0, c.rms), pt("b", c.band, 11.9, 20.0, c.rms)};
    const auto r = fit_photometric_ladder(points, 0, std::nullopt, config(PhotometryModelChoice::Automatic, c.lightcurve));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->model_used, PhotometricModel::HOnly);
    // 1e-12: residuals of 0.1 mag left by magnitudes near 12.
    EXPECT_NEAR(r->reduced_chi2, 2 * 0.01 / c.variance, 1e-12);
    EXPECT_NEAR(r->band_stats[0].band_rms, 0.1, 1e-12);
    EXPECT_NEAR(r->band_stats[0].band_mean_residual, 0.0, 1e-12);
  }
}

TEST(PhotometricLadder, TwelvePointsOverFiveDegreesFitHOnly) {
  std::vector<PhotometricPoint> points;
  for (int i = 0; i < 12; ++i) {
    const double alpha = 3.0 + 4.87 * i / 11;
    const double v = trelline::apparent_magnitude(PhaseFunction::HG, 14.0, 0.15, 0.0, 2.0, 1.2, alpha * kDeg);
    points.push_back(pt("p" + std::to_string(i), "V", v, alpha));
  }
  const auto r = fit_photometric_ladder(points, 0, std::nullopt, config());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->model_used, PhotometricModel::HOnly);
  // Without current parameters an H-only fit uses H-G with G = 0.15.
  EXPECT_EQ(r->parameters.model, PhaseFunction::HG);
  EXPECT_EQ(r->parameters.g1, 0.15);
  EXPECT_FALSE(r->parameters.g2);
  EXPECT_NEAR(r->parameters.h, 14.0, 1e-12);  // exact magnitudes of that model
  const std::vector<GateReport> want = {
      {PhotometricModel::HOnly, true, "n = 12 (need >= 1): pass"},
      {PhotometricModel::HG12, false, "n = 12 (need >= 5): pass; alpha span = 4.87 deg (need >= 5 deg): FAIL"},
      {PhotometricModel::HG1G2, false,
       "n = 12 (need >= 30): FAIL; alpha_min = 3.00 deg (need <= 5 deg): pass; points below 7.5 deg = 11 (need >= "
       "3): pass; alpha span = 4.87 deg (need >= 25 deg): FAIL"},
  };
  EXPECT_EQ(r->gate_reports, want);
  EXPECT_EQ(r->n_below_7_5_deg, 11u);  // 7.87 degrees is not below
}

TEST(PhotometricLadder, DataGateTexts) {
  struct Case {
    PhotometricModel model;
    std::size_t n;
    PhaseAngleStats stats;
    bool passed;
    const char* reasons;
  };
  const Case cases[] = {
      {PhotometricModel::HOnly, 1, {}, true, "n = 1 (need >= 1): pass"},
      {PhotometricModel::HG, 10, {1.0, 11.0, 10.0, 3, 3}, true,
       "n = 10 (need >= 10): pass; alpha span = 10.00 deg (need >= 10 deg): pass; points below 10 deg = 3 (need >= "
       "3): pass"},
      {PhotometricModel::HG, 10, {1.0, 10.995, 9.995, 3, 2}, false,
       "n = 10 (need >= 10): pass; alpha span = 9.99 deg (need >= 10 deg): FAIL; points below 10 deg = 2 (need >= "
       "3): FAIL"},
      {PhotometricModel::HG12, 4, {2.0, 7.0, 5.0, 4, 4}, false,
       "n = 4 (need >= 5): FAIL; alpha span = 5.00 deg (need >= 5 deg): pass"},
      {PhotometricModel::HG12, 5, {kNaN, kNaN, kNaN, 0, 0}, false,
       "n = 5 (need >= 5): pass; alpha span = NaN deg (need >= 5 deg): FAIL"},
      {PhotometricModel::HG1G2, 30, {5.0, 30.0, 25.0, 3, 5}, true,
       "n = 30 (need >= 30): pass; alpha_min = 5.00 deg (need <= 5 deg): pass; points below 7.5 deg = 3 (need >= 3): "
       "pass; alpha span = 25.00 deg (need >= 25 deg): pass"},
      {PhotometricModel::HG1G2, 31, {5.01, 40.0, 34.99, 2, 5}, false,
       "n = 31 (need >= 30): pass; alpha_min = 5.01 deg (need <= 5 deg): FAIL; points below 7.5 deg = 2 (need >= 3): "
       "FAIL; alpha span = 34.99 deg (need >= 25 deg): pass"},
  };
  for (const Case& c : cases) {
    const GateReport g = photometric_data_gate(c.model, c.n, c.stats);
    EXPECT_EQ(g.gate_model, c.model);
    EXPECT_EQ(g.gate_passed, c.passed) << c.reasons;
    EXPECT_EQ(g.gate_reasons, c.reasons);
  }
}

TEST(PhotometricLadder, Refusals) {
  PhotometryConfig bad_lightcurve = config(), nan_lightcurve = config(), bad_k = config(), inf_k = config(),
                   no_iterations = config();
  bad_lightcurve.sigma_lightcurve = -0.1;
  nan_lightcurve.sigma_lightcurve = kNaN;
  bad_k.huber_k = 0.0;
  inf_k.huber_k = std::numeric_limits<double>::infinity();
  no_iterations.max_irls_iterations = 0;
  std::vector<PhotometricPoint> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(pt("n" + std::to_string(i), "V", 14.0 + 0.01 * i, 1.0 + 11.0 * i / 8));
  std::vector<PhotometricPoint> narrow;
  for (int i = 0; i < 12; ++i) narrow.push_back(pt("w" + std::to_string(i), "V", 14.0, 3.0 + 0.4 * i));

  struct Case {
    const char* name;
    std::vector<PhotometricPoint> points;
    PhotometryConfig cfg;
    PhotometryError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"sigma_lightcurve negative", {pt("a", "V", 14, 10)}, bad_lightcurve, PhotometryError::Kind::InvalidConfig,
       "invalid photometry configuration: sigma_lightcurve = -0.1 must be a finite, non-negative magnitude"},
      {"sigma_lightcurve NaN, before an empty list", {}, nan_lightcurve, PhotometryError::Kind::InvalidConfig,
       "invalid photometry configuration: sigma_lightcurve = NaN must be a finite, non-negative magnitude"},
      {"huber_k zero", {pt("a", "V", 14, 10)}, bad_k, PhotometryError::Kind::InvalidConfig,
       "invalid photometry configuration: huber_k = 0 must be finite and positive"},
      {"huber_k infinite", {pt("a", "V", 14, 10)}, inf_k, PhotometryError::Kind::InvalidConfig,
       "invalid photometry configuration: huber_k = inf must be finite and positive"},
      {"no iterations", {pt("a", "V", 14, 10)}, no_iterations, PhotometryError::Kind::InvalidConfig,
       "invalid photometry configuration: max_irls_iterations must be >= 1"},
      {"no points", {}, config(), PhotometryError::Kind::NoPhotometricObservations,
       "photometric fit requested but none of the 4 considered observation(s) carries a magnitude"},
      {"comet flags only",
       {pt("c1", "N", 14, 10), pt("c2", "T", 14, 10), pt("c3", "N", 14, 10)},
       config(),
       PhotometryError::Kind::CometMagnitude,
       "photometric fit: MPC comet magnitude flag(s) [\"N\", \"T\"] on 3 observation(s) [\"c1\", \"c2\", \"c3\"] — "
       "comet photometry follows the comet law, not the asteroid HG system (not yet supported)"},
      {"unknown bands only",
       {pt("u1", "Gaia", 14, 10), pt("u2", "Vmag", 14, 10), pt("u3", "Gaia", kNaN, 10)},
       config(),
       PhotometryError::Kind::UnknownBand,
       "photometric fit: unknown band(s) [\"Gaia\", \"Vmag\"] on 3 observation(s) [\"u1\", \"u2\", \"u3\"] — no V "
       "conversion in the shared band table; refusing to silently assume V"},
      {"comet before unknown",
       {pt("u1", "Gaia", 14, 10), pt("c1", "T", 14, 10)},
       config(),
       PhotometryError::Kind::CometMagnitude,
       "photometric fit: MPC comet magnitude flag(s) [\"T\"] on 1 observation(s) [\"c1\"] — comet photometry follows "
       "the comet law, not the asteroid HG system (not yet supported)"},
      {"NaN magnitude in V", {pt("u1", "Gaia", kNaN, 10), pt("m1", "V", kNaN, 10)}, config(),
       PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation m1 has an invalid input: magnitude NaN is not finite"},
      {"phase angle 0", {pt("z", "V", 14, 0.0)}, config(), PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation z has an invalid input: phase angle 0 rad must be finite and in (0, pi)"},
      {"phase angle pi", {pt("p", "V", 14, 180.0)}, config(), PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation p has an invalid input: phase angle 3.141592653589793 rad must be finite and in "
       "(0, pi)"},
      {"phase angle NaN", {pt("q", "V", 14, kNaN)}, config(), PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation q has an invalid input: phase angle NaN rad must be finite and in (0, pi)"},
      {"r zero", {pt("g", "V", 14, 10, std::nullopt, 0.0, 1.2)}, config(), PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation g has an invalid input: geometry r = 0 AU, delta = 1.2 AU must be finite and "
       "positive"},
      {"delta infinite",
       {pt("g", "V", 14, 10, std::nullopt, 2.0, std::numeric_limits<double>::infinity())},
       config(),
       PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation g has an invalid input: geometry r = 2 AU, delta = inf AU must be finite and "
       "positive"},
      {"rms negative, the first bad point reported",
       {pt("ok", "V", 14, 10), pt("s", "V", 14, 10, -0.1), pt("t", "V", kNaN, 10)},
       config(),
       PhotometryError::Kind::NonFiniteInput,
       "photometric fit: observation s has an invalid input: rms_mag -0.1 must be finite and non-negative"},
      {"hg with 9 points", nine, config(PhotometryModelChoice::HG), PhotometryError::Kind::GateFailed,
       "photometric model hg was explicitly requested but failed its data-richness gate: n = 9 (need >= 10): FAIL; "
       "alpha span = 11.00 deg (need >= 10 deg): pass; points below 10 deg = 7 (need >= 3): pass"},
      {"hg1g2 on a narrow arc", narrow, config(PhotometryModelChoice::HG1G2), PhotometryError::Kind::GateFailed,
       "photometric model hg1g2 was explicitly requested but failed its data-richness gate: n = 12 (need >= 30): "
       "FAIL; alpha_min = 3.00 deg (need <= 5 deg): pass; points below 7.5 deg = 12 (need >= 3): pass; alpha span = "
       "4.40 deg (need >= 25 deg): FAIL"},
      {"hg12 on a narrow arc", narrow, config(PhotometryModelChoice::HG12), PhotometryError::Kind::GateFailed,
       "photometric model hg12 was explicitly requested but failed its data-richness gate: n = 12 (need >= 5): pass; "
       "alpha span = 4.40 deg (need >= 5 deg): FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = fit_photometric_ladder(c.points, 4, std::nullopt, c.cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // -0 counts as 0.
  PhotometryConfig negative_zero = config();
  negative_zero.sigma_lightcurve = -0.0;
  EXPECT_TRUE(fit_photometric_ladder(std::vector{pt("a", "V", 14, 10)}, 0, std::nullopt, negative_zero));
}

// Pairs of points 3 mag either side of the model at five geometries and one
// point with a sigma of 100 mag on it: the start is already the Huber
// solution, every pair is clipped, and one point is left for two parameters.
TEST(PhotometricLadder, ClipLeavingOnePoint) {
  std::vector<PhotometricPoint> points;
  for (double alpha : {3.0, 6.0, 9.0, 15.0, 20.0}) {
    const double v = trelline::apparent_magnitude(PhaseFunction::HG, 14.0, 0.15, 0.0, 2.0, 1.2, alpha * kDeg);
    points.push_back(pt("hi", "V", v + 3.0, alpha));
    points.push_back(pt("lo", "V", v - 3.0, alpha));
  }
  const double v = trelline::apparent_magnitude(PhaseFunction::HG, 14.0, 0.15, 0.0, 2.0, 1.2, 12.0 * kDeg);
  points.push_back(pt("wide", "V", v, 12.0, 100.0));
  const auto r = fit_photometric_ladder(points, 0, std::nullopt, config(PhotometryModelChoice::HG));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PhotometryError::Kind::TooFewAfterRejection);
  EXPECT_EQ(r.error().n_left(), 1u);
  EXPECT_EQ(r.error().n_needed(), 2u);
  EXPECT_EQ(r.error().to_string(),
            "photometric fit (hg): sigma-clip left 1 point(s) for 2 parameter(s) — refit under-determined");
}

TEST(PhotometricLadder, DroppedBandsAndCounts) {
  std::vector<PhotometricPoint> points = {
      pt("a", "V", 14.0, 10.0, std::nullopt, 2.0, 1.2, true),
      pt("b", "a", kNaN, 10.0),  // unknown band: dropped, its NaN never read
      pt("c", "Gaia", 14.0, 10.0), pt("d", "N", 14.0, 10.0), pt("e", "GaiaX", 14.0, 10.0),
      pt("f", "T", 14.0, 10.0),    pt("g", "N", 14.0, 10.0),
      pt("h", "V", 14.2, 12.0, std::nullopt, 2.0, 1.2, false),
  };
  const auto r = fit_photometric_ladder(points, 3, std::nullopt, config());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->dropped_bands, (std::vector<std::string>{"Gaia", "GaiaX", "N", "T", "a"}));
  EXPECT_EQ(r->n_mags_dropped_unconvertible, 6u);
  EXPECT_EQ(r->n_mags_used, 2u);
  EXPECT_EQ(r->n_mags_from_astrometric_selected, 1u);
  EXPECT_EQ(r->n_mags_from_astrometric_rejected, 1u);
  EXPECT_EQ(r->n_obs_without_mags, 3u);
  // An override makes a comet flag a band like any other.
  PhotometryConfig cfg = config();
  cfg.band_overrides["N"] = {0.5, 0.0};
  const auto o = fit_photometric_ladder(points, 3, std::nullopt, cfg);
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->dropped_bands, (std::vector<std::string>{"Gaia", "GaiaX", "T", "a"}));
  ASSERT_EQ(o->band_stats.size(), 2u);
  EXPECT_EQ(o->band_stats[0].band, "N");
  EXPECT_EQ(o->band_stats[0].band_offset_applied, 0.5);
  EXPECT_EQ(o->band_stats[0].band_n, 2u);
}

// H alone: its variance is 1 / sum(w) plus the light-curve variance plus the
// slopes' uncertainty carried through the mean slope partial.
TEST(PhotometricLadder, HOnlyCovariance) {
  const std::vector<PhotometricPoint> points = {pt("a", "V", 14.0, 15.0), pt("b", "V", 14.05, 25.0)};
  const double sigma2 = 0.2 * 0.2 + 0.1 * 0.1;  // floor 0.2 and light curve 0.1
  struct Case {
    std::optional<PhotometricParams> current;
    PhaseFunction f;
    double c11, c12, c22;
  };
  PhotometricParams hg12 = params(PhaseFunction::HG12, 13.9, 0.7);
  PhotometricParams with_cov = params(PhaseFunction::HG1G2, 13.9, 0.3, 0.4);
  with_cov.covariance = trelline::Matrix3{{{0.5, 0.1, 0.1}, {0.1, 0.02, -0.005}, {0.1, -0.005, 0.03}}};
  PhotometricParams zero_cov = params(PhaseFunction::HG1G2, 13.9, 0.3, 0.4);
  zero_cov.covariance = trelline::Matrix3{{{0.5, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}};
  const Case cases[] = {
      {std::nullopt, PhaseFunction::HG, 0.01, 0.0, 0.0},
      {hg12, PhaseFunction::HG12, 0.04, 0.0, 0.0},
      {with_cov, PhaseFunction::HG1G2, 0.02, -0.005, 0.03},
      {zero_cov, PhaseFunction::HG1G2, 0.01, 0.0, 0.01},  // no slope variance: the defaults
  };
  for (const Case& c : cases) {
    const auto r = fit_photometric_ladder(points, 0, c.current, config(PhotometryModelChoice::HOnly, 0.1));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->parameters.model, c.f);
    if (c.current) {
      EXPECT_EQ(r->parameters.g1, c.current->g1);
      EXPECT_EQ(r->parameters.g2, c.current->g2);
    }
    // The mean slope partials by hand, by differences of the magnitude.
    double g[2] = {0.0, 0.0};
    for (const PhotometricPoint& p : points) {
      for (int k = 0; k < 2; ++k) {
        double up[2] = {r->parameters.g1, r->parameters.g2.value_or(0.0)}, down[2] = {up[0], up[1]};
        up[k] += 1e-6;
        down[k] -= 1e-6;
        g[k] += (trelline::apparent_magnitude(c.f, 0.0, up[0], up[1], p.r_au, p.delta_au, p.alpha) -
                 trelline::apparent_magnitude(c.f, 0.0, down[0], down[1], p.r_au, p.delta_au, p.alpha)) /
                2e-6 / 2.0;  // equal weights
      }
    }
    const double want = sigma2 / 2.0 + 0.01 + g[0] * g[0] * c.c11 + 2 * g[0] * g[1] * c.c12 + g[1] * g[1] * c.c22;
    const trelline::Matrix3& cov = *r->parameters.covariance;
    // 1e-9: the difference quotients of the slope partials.
    EXPECT_NEAR(cov[0][0], want, 1e-9);
    EXPECT_EQ(cov[1][1], 0.0);
    EXPECT_EQ(cov[2][2], 0.0);
    EXPECT_FALSE(r->constraint_active);
  }
}

TEST(PhotometricLadder, OnePointHasNoDegreesOfFreedom) {
  const auto r = fit_photometric_ladder(std::vector{pt("a", "V", 14.0, 10.0)}, 0, std::nullopt, config());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_mags_used, 1u);
  EXPECT_TRUE(std::isnan(r->reduced_chi2));
}

// Current parameters: an H-only fit starts at their H and keeps their phase
// function and slopes; its one-iteration failure is the ladder's error.
TEST(PhotometricLadder, CurrentParametersStartTheFit) {
  std::vector<PhotometricPoint> points;
  for (int i = 0; i < 6; ++i) {
    const double alpha = 5.0 + 3.0 * i;
    points.push_back(pt("p" + std::to_string(i), "V",
                        trelline::apparent_magnitude(PhaseFunction::HG12, 14.0, 0.8, 0.0, 2.0, 1.2, alpha * kDeg),
                        alpha));
  }
  PhotometryConfig one = config(PhotometryModelChoice::HOnly);
  one.max_irls_iterations = 1;
  const auto r = fit_photometric_ladder(points, 0, params(PhaseFunction::HG12, 14.3, 0.8), one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "photometric fit (h_only) did not converge in 1 IRLS iterations (last step 3.000e-1)");
  const auto ok = fit_photometric_ladder(points, 0, params(PhaseFunction::HG12, 14.3, 0.8),
                                         config(PhotometryModelChoice::HOnly));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->parameters.model, PhaseFunction::HG12);
  EXPECT_EQ(ok->parameters.g1, 0.8);
  EXPECT_NEAR(ok->parameters.h, 14.0, 1e-12);  // exact magnitudes of that model
}

// An H-G1-G2 record without its G2 cannot start an H-G1-G2 fit; the ladder
// drops that failure and fits H-G12 from the record's H.
TEST(PhotometricLadder, FailedRungFallsBack) {
  const auto points = synthetic(PhaseFunction::HG12, {15.3, 0.4, 0.0}, 60, 0.5, 60.0, {}, 15);
  const auto r = fit_photometric_ladder(points, 0, params(PhaseFunction::HG1G2, 15.0, 0.3), config());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->gate_reports[2].gate_passed);
  EXPECT_EQ(r->model_used, PhotometricModel::HG12);
  // Requested alone, the same failure is the result.
  const auto alone =
      fit_photometric_ladder(points, 0, params(PhaseFunction::HG1G2, 15.0, 0.3), config(PhotometryModelChoice::HG1G2));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), PhotometryError::Kind::NonFiniteInput);
  EXPECT_EQ(alone.error().obs_id(), "o0");
}

}}  // namespace
}  // namespace morvek
