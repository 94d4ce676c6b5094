// Radar residual rows and the chi-square summary: a near-Earth object on the
// test ephemeris, delays and Dopplers at Goldstone predicted from the same
// orbit by the built-system route, known offsets against closed forms,
// influence values against Eigen, and the edge cases of the rows, of the
// force-model choice and of the summary.
#include "morvek/determine/radar_residuals.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench/nea_start.hpp"
#include "quennic/linalg/generic.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/fatal.hpp"
#include "trelline/body_states.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/radar_generation.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat66 = Eigen::Matrix<double, 6, 6>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kT0 = 53000.0;  // MJD TDB, epoch of the orbit
constexpr double kDelaySigma = 1e-6;   // s
constexpr double kDopplerSigma = 0.1;  // Hz

const trelline::Context& context() { return tarsel::testing::fixture_context(); }
const trelline::EphemerisData& data() { return context().ephemeris(); }

ODConfig config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  return c;
}

trelline::Orbits orbit_with(const trelline::Matrix6& covariance) {
  trelline::Coordinates c = tarsel::bench::nea_coordinates(kT0);
  c.covariance = covariance;
  auto o = trelline::Orbits::from_coordinates({"NEA"}, {c});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

trelline::Matrix6 diagonal(double position, double velocity) {
  trelline::Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? position : velocity;
  return p;
}

// Mono-static Goldstone echoes, delays and Dopplers alternately, on UTC
// receive epochs over a month.
std::vector<FitObservation> echoes(std::size_t n) {
  std::vector<FitObservation> out;
  for (std::size_t i = 0; i < n; ++i) {
    RadarPayload p;
    p.transmitter = "253";
    p.receiver = "253";
    p.frequency_hz = 8560e6;
    p.sigma = i % 2 == 0 ? kDelaySigma : kDopplerSigma;
    FitObservation o;
    if (i % 2 == 0) o.kind = RadarDelayPayload{p};
    else o.kind = RadarDopplerPayload{p};
    o.obs_id = "echo" + std::to_string(i);
    o.epoch = trelline::Epoch::try_from_mjd_utc(kT0 + 10.0 + 3.0 * static_cast<double>(i) + 0.1).value();
    out.push_back(std::move(o));
  }
  return out;
}

// The predictions of the orbit by the other route: a built system of the
// fit's settings through the checked generator.
std::vector<trelline::RadarPrediction> predicted(const trelline::Orbits& orbit, const RadarInputs& radar) {
  const trelline::EphemerisConfig settings = config().propagation_config();
  auto built = trelline::BuiltSystem::from_ephemeris(data(), settings.force_model, settings.frame);
  if (!built.ok()) throw std::runtime_error(built.error().message());
  built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
  auto g = trelline::generate_radar_checked(built.value(), orbit, radar.requests, data(), settings);
  if (!g.ok()) throw std::runtime_error(g.error().to_string());
  return g.value().predictions;
}

struct Echoes {
  std::vector<FitObservation> observations;
  RadarInputs radar;
  std::vector<trelline::RadarPrediction> truth;
};

// The observations with observed values equal to the predictions.
Echoes exact_echoes(const trelline::Orbits& orbit, std::size_t n) {
  Echoes e;
  e.observations = echoes(n);
  e.radar = RadarInputs::from_radar_observations(e.observations).value();
  e.truth = predicted(orbit, e.radar);
  for (std::size_t i = 0; i < n; ++i)
    e.radar.observed[i] = e.radar.kinds[i] == 0 ? e.truth[i].delay : e.truth[i].doppler;
  return e;
}

Mat66 eigen(const trelline::Matrix6& m) {
  Mat66 out;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) out(i, k) = m[i][k];
  return out;
}

double log_abs_det(const Mat66& m) {
  const Eigen::PartialPivLU<Mat66> lu(m);
  double s = 0.0;
  for (int i = 0; i < 6; ++i) s += std::log(std::abs(lu.matrixLU()(i, i)));
  return s;
}

// A covariance such as a fit with these echoes would deliver: the inverse
// of a loose prior (1e-8 au, 1e-10 au/day) plus the echoes' information,
// so that every leverage lies in (0, 1).
trelline::Matrix6 fitted_covariance(const Echoes& e) {
  Mat66 n = Mat66::Zero();
  for (int i = 0; i < 6; ++i) n(i, i) = i < 3 ? 1e16 : 1e20;
  for (std::size_t i = 0; i < e.truth.size(); ++i) {
    const auto& row = e.truth[i].jacobian[e.radar.kinds[i]];
    const Vec6 h = Eigen::Map<const Vec6>(row.data());
    n += h * h.transpose() / (e.radar.sigmas[i] * e.radar.sigmas[i]);
  }
  const Mat66 c = n.inverse();
  trelline::Matrix6 out;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) out[i][k] = 0.5 * (c(i, k) + c(k, i));
  return out;
}

TEST(WeightedOuterProduct6, IsTheScaledOuterProduct) {
  struct Case {
    double w;
    std::array<double, 6> h;
  };
  const Case cases[] = {
      {1.0, {1, 2, 3, 4, 5, 6}},
      {1e12, {1.2e3, -3.4e2, 5.6e1, 7.8e-1, -9.1e-2, 2.3e-3}},
      {0.25, {0, -1, 0, 3.5, 0, -1e-300}},
      {1e-8, {1e8, 1e8, -1e8, 2e-8, 3e-8, -4e-8}},
  };
  for (const Case& c : cases) {
    const Vec6 h = Eigen::Map<const Vec6>(c.h.data());
    // h (w h)^T rounds each element as h_i * (w * h_j): bit for bit.
    const Mat66 want = h * (c.w * h).transpose();
    const trelline::Matrix6 got = weighted_outer_product_6(c.w, c.h);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) EXPECT_EQ(got[i][j], want(i, j)) << c.w << " " << i << j;
    // And the information of one measurement: rank one, h^T O h = w |h|^4.
    const double quartic = c.w * h.squaredNorm() * h.squaredNorm();
    EXPECT_NEAR(h.dot(eigen(got) * h), quartic, 1e-14 * std::abs(quartic));  // a few roundings of 36 terms
  }
}

TEST(RadarResiduals, PredictionsOfTheSameOrbitLeaveNoResidual) {
  const trelline::Orbits orbit = orbit_with(diagonal(1e-8, 1e-12));
  const Echoes e = exact_echoes(orbit, 6);
  const auto rows = evaluate_radar_residuals(orbit, e.observations, e.radar, diagonal(1e-8, 1e-12), data(), config());
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows.value().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const ObservationResidual& r = rows.value()[i];
    ASSERT_TRUE(r.radar) << i;
    // The fresh force model is built from the same data with the same frame,
    // tier and divisor as the built system of the other route, and the
    // propagation is deterministic: the very same numbers.
    EXPECT_EQ(r.radar->radar_residual, 0.0) << i;
    EXPECT_EQ(r.radar->radar_chi2, 0.0) << i;
    EXPECT_EQ(r.radar->radar_dof, 1u);
    EXPECT_EQ(r.radar->radar_probability, 1.0);
    EXPECT_EQ(r.radar->radar_kind, i % 2 == 0 ? RadarKind::Delay : RadarKind::Doppler);
    EXPECT_EQ(r.radar->radar_variance, e.radar.sigmas[i] * e.radar.sigmas[i]);
    ASSERT_TRUE(r.influence);
    EXPECT_EQ(r.influence->cooks_distance, 0.0);  // a zero residual
    // The row's identity and its optical columns.
    EXPECT_EQ(r.obs_id, "echo" + std::to_string(i));
    EXPECT_EQ(r.obs_code, "253");
    EXPECT_EQ(r.obs_epoch, e.observations[i].epoch.mjd_tdb());
    EXPECT_TRUE(r.selected);
    EXPECT_TRUE(std::isnan(r.ra_residual_arcsec) && std::isnan(r.dec_residual_arcsec));
    EXPECT_TRUE(std::isnan(r.chi2) && std::isnan(r.probability));
    EXPECT_EQ(r.dof, 0u);
    EXPECT_FALSE(r.residual_cov || r.rejection || r.track || r.ast_cat);
    EXPECT_FALSE(r.fit_detail.debiasing);
  }
}

TEST(RadarResiduals, KnownOffsetsGiveTheirChiSquareAndTail) {
  const trelline::Orbits orbit = orbit_with(diagonal(1e-8, 1e-12));
  Echoes e = exact_echoes(orbit, 4);
  // Delays (s) then Dopplers (Hz): 3 and 0.5 sigma, -2 and 1.7 sigma.
  const double offsets[] = {3e-6, -0.2, 0.5e-6, 0.17};
  for (std::size_t i = 0; i < 4; ++i) e.radar.observed[i] += offsets[i];
  const auto rows = evaluate_radar_residuals(orbit, e.observations, e.radar, diagonal(1e-8, 1e-12), data(), config());
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  for (std::size_t i = 0; i < 4; ++i) {
    const RadarResidual& r = *rows.value()[i].radar;
    const double computed = i % 2 == 0 ? e.truth[i].delay : e.truth[i].doppler;
    // (computed + offset) - computed is the offset to the rounding of the
    // sum: one ulp of the computed value (about 1e-13 s on a delay of
    // 1000 s).
    const double ulp = std::nextafter(std::abs(computed), kInf) - std::abs(computed);
    EXPECT_NEAR(r.radar_residual, offsets[i], ulp) << i;
    const double z = r.radar_residual / e.radar.sigmas[i];
    EXPECT_NEAR(r.radar_chi2, z * z, 4e-16 * z * z) << i;  // three roundings either way
    EXPECT_NEAR(r.radar_chi2, std::pow(offsets[i] / e.radar.sigmas[i], 2), 1e-6 * z * z) << i;  // the ulp above
    EXPECT_EQ(r.radar_dof, 1u);
    // One degree of freedom: Q(1/2, x/2) = erfc(sqrt(x / 2)); the tail's
    // own series is good to about 1e-14.
    EXPECT_NEAR(r.radar_probability, std::erfc(std::sqrt(r.radar_chi2 / 2.0)), 1e-13) << i;
  }
}

TEST(RadarResiduals, InfluenceMatchesTheDenseAlgebra) {
  const trelline::Orbits orbit = orbit_with(diagonal(1e-8, 1e-12));
  Echoes e = exact_echoes(orbit, 6);
  const double offsets[] = {2e-6, 0.15, -1e-6, -0.3, 4e-7, 0.05};
  for (std::size_t i = 0; i < 6; ++i) e.radar.observed[i] += offsets[i];
  const trelline::Matrix6 c = fitted_covariance(e);
  const auto rows = evaluate_radar_residuals(orbit, e.observations, e.radar, c, data(), config());
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();

  const Mat66 ce = eigen(c);
  const Mat66 n = ce.inverse();
  // Relative agreement allowed: two inversions in another algorithm of a
  // matrix whose condition number is checked below 1e8, times a few eps.
  const Eigen::JacobiSVD<Mat66> svd(ce);
  const double cond = svd.singularValues()(0) / svd.singularValues()(5);
  ASSERT_LT(cond, 1e8);
  const double tol = 1e-15 * cond;
  double lo = 1.0, hi = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    const ObservationResidual& row = rows.value()[i];
    ASSERT_TRUE(row.influence) << i;
    const ObservationInfluence& inf = *row.influence;
    const auto& jac = e.truth[i].jacobian[e.radar.kinds[i]];
    const Vec6 h = Eigen::Map<const Vec6>(jac.data());
    const double w = 1.0 / (e.radar.sigmas[i] * e.radar.sigmas[i]);
    const Mat66 o = w * h * h.transpose();
    const double q = w * h.dot(ce * h);
    const double r = row.radar->radar_residual;
    lo = std::min(lo, q);
    hi = std::max(hi, q);

    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b)
        EXPECT_NEAR(inf.information[6 * a + b], o(a, b), 1e-15 * std::abs(o(a, b)));  // two roundings
    EXPECT_NEAR(inf.leverage, q, tol * q) << i;
    EXPECT_EQ(inf.hat_block[0], inf.leverage);
    EXPECT_EQ(inf.hat_block[1], 0.0);
    EXPECT_EQ(inf.hat_block[2], 0.0);
    EXPECT_EQ(inf.hat_block[3], 0.0);
    // tr(C O) = w h^T C h: the leverage once more.
    EXPECT_NEAR(inf.fractional_information, q, tol * q) << i;
    // ln|det N| - ln|det(N - O)| by Eigen's LU, and by the determinant
    // lemma det(N - w h h^T) = det N (1 - q). The absolute error of a
    // difference of log-determinants is the relative error of each.
    EXPECT_NEAR(inf.information_loss, log_abs_det(n) - log_abs_det(n - o), tol / (1.0 - q)) << i;
    EXPECT_NEAR(inf.information_loss, -std::log1p(-q), tol / (1.0 - q)) << i;
    const double cook = q * std::pow(r / (1.0 - q), 2) / 6.0;
    EXPECT_NEAR(inf.cooks_distance, cook, 4.0 * tol / (1.0 - q) * cook) << i;  // through q and 1 - q squared
  }
  // The prior is loose enough that the echoes dominate some directions but
  // not all: leverages spread inside (0, 1).
  EXPECT_GT(lo, 1e-6);
  EXPECT_LT(hi, 0.999);
}

// One row per case, the echo of index 0 (a delay) or 1 (a Doppler shift)
// changed as the case says; the orbit carries the fitted covariance.
TEST(RadarResiduals, EdgeCasesOfTheRows) {
  const trelline::Orbits orbit = orbit_with(diagonal(1e-8, 1e-12));
  const Echoes base = exact_echoes(orbit, 2);
  const trelline::Matrix6 fitted = fitted_covariance(base);
  trelline::Matrix6 rank5 = diagonal(1e-8, 1e-12);
  rank5[4][4] = 0.0;
  // A sigma that makes the leverage exactly 1: variance = h^T C' h with C'
  // the covariance inverted twice as the evaluation does. sqrt and the
  // products round, so whether some sigma within a few ulps of sqrt(h^T C'
  // h) gives 1 to the last bit depends on the geometry's last bits; the
  // covariance is scaled (the leverage is invariant under that) until one
  // does.
  const auto& h0 = base.truth[0].jacobian[0];
  trelline::Matrix6 exact_covariance = fitted;
  double exact_sigma = 0.0, hxh = 0.0;
  const auto unit_leverage = [&hxh](double sigma) { return hxh * (1.0 / (sigma * sigma)) == 1.0; };
  for (int scaled = 0; scaled < 64 && !unit_leverage(exact_sigma); ++scaled) {
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) exact_covariance[a][b] = fitted[a][b] * (1.0 + 0.125 * scaled);
    const auto c2 = quennic::inverse_6x6(*quennic::inverse_6x6(exact_covariance));
    hxh = 0.0;
    for (int a = 0; a < 6; ++a) {
      double xh = 0.0;
      for (int b = 0; b < 6; ++b) xh += (*c2)[a][b] * h0[b];
      hxh += h0[a] * xh;
    }
    exact_sigma = std::sqrt(hxh);
    double up = exact_sigma, down = exact_sigma;
    for (int ulps = 0; ulps < 8 && !unit_leverage(exact_sigma); ++ulps) {
      up = std::nextafter(up, kInf);
      down = std::nextafter(down, 0.0);
      exact_sigma = unit_leverage(up) ? up : down;
    }
  }
  ASSERT_TRUE(unit_leverage(exact_sigma)) << hxh;

  using std::nullopt;
  struct Case {
    const char* name;
    std::size_t index;                 // 0 a delay, 1 a Doppler shift
    std::optional<double> sigma;       // replaces the echo's sigma
    double offset;                     // added to the observed value
    std::optional<double> observed;    // replaces the observed value instead
    trelline::Matrix6 covariance;
    bool influence;                    // the block is present
    bool chi2_nan;                     // else (offset / sigma)^2
    std::uint64_t dof;
    std::optional<double> information_loss;  // exactly, when given
    std::optional<double> cooks_distance;    // exactly, when given
    std::optional<double> leverage;          // exactly, when given
  };
  const trelline::Matrix6 zero{};
  const Case cases[] = {
      {"all-zero covariance", 0, nullopt, 1e-6, nullopt, zero, false, false, 1, nullopt, nullopt, nullopt},
      {"singular covariance", 1, nullopt, 0.1, nullopt, rank5, false, false, 1, nullopt, nullopt, nullopt},
      // An infinite weight: the reduced information is not finite.
      {"zero sigma", 0, 0.0, 1e-6, nullopt, fitted, true, true, 1, kInf, nullopt, nullopt},
      // A zero weight: the measurement carries no information at all.
      {"infinite sigma", 1, kInf, 0.1, nullopt, fitted, true, true, 1, 0.0, 0.0, 0.0},
      {"NaN sigma", 0, kNaN, 1e-6, nullopt, fitted, true, true, 1, kInf, nullopt, nullopt},
      {"NaN observed", 1, nullopt, 0.0, kNaN, fitted, true, true, 0, nullopt, nullopt, nullopt},
      {"infinite observed", 0, nullopt, 0.0, kInf, fitted, true, true, 0, nullopt, nullopt, nullopt},
      {"leverage exactly 1", 0, exact_sigma, 1e-3, nullopt, exact_covariance, true, false, 1, nullopt, kInf, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Echoes e{base.observations, base.radar.clone(), base.truth};
    if (c.sigma) e.radar.sigmas[c.index] = *c.sigma;
    e.radar.observed[c.index] = c.observed ? *c.observed : e.radar.observed[c.index] + c.offset;
    const auto rows = evaluate_radar_residuals(orbit, e.observations, e.radar, c.covariance, data(), config());
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    ASSERT_EQ(rows.value().size(), 2u);
    const ObservationResidual& row = rows.value()[c.index];
    ASSERT_TRUE(row.radar);
    const RadarResidual& r = *row.radar;
    const double sigma = e.radar.sigmas[c.index];
    ASSERT_TRUE(r.radar_variance);
    if (std::isnan(sigma)) EXPECT_TRUE(std::isnan(*r.radar_variance));
    else EXPECT_EQ(*r.radar_variance, sigma * sigma);
    EXPECT_EQ(r.radar_dof, c.dof);
    if (c.chi2_nan) {
      EXPECT_TRUE(std::isnan(r.radar_chi2)) << r.radar_chi2;
      EXPECT_TRUE(std::isnan(r.radar_probability)) << r.radar_probability;
    } else {
      const double z = c.offset / sigma;
      // The offset's rounding against the computed value, squared.
      EXPECT_NEAR(r.radar_chi2, z * z, 1e-6 * z * z);
    }
    if (c.dof == 0) {
      EXPECT_FALSE(std::isfinite(r.radar_residual));
    }
    EXPECT_EQ(row.influence.has_value(), c.influence);
    // The other row keeps its zero residual and has the same influence
    // presence (the covariance is the call's).
    const ObservationResidual& other = rows.value()[1 - c.index];
    EXPECT_EQ(other.radar->radar_residual, 0.0);
    EXPECT_EQ(other.influence.has_value(), c.influence);
    if (!row.influence) continue;
    if (c.information_loss) {
      EXPECT_EQ(row.influence->information_loss, *c.information_loss);
    }
    if (c.cooks_distance) {
      EXPECT_EQ(row.influence->cooks_distance, *c.cooks_distance);
    }
    if (c.leverage) {
      EXPECT_EQ(row.influence->leverage, *c.leverage);
    }
  }
}

// An object 0.002 au from the Earth: delays of about 2 s, whose ulp
// (4.4e-16 s) resolves residuals on both sides of the 1e-15 s threshold
// below which a residual is no evidence.
TEST(RadarResiduals, CooksDistanceVanishesBelowTheResidualThreshold) {
  const trelline::BodyState earth = trelline::body_state(*data().spk, 399, 0, 0, kT0);
  std::array<double, 6> x{};
  for (int k = 0; k < 6; ++k) x[k] = earth[k];
  x[0] += 2e-3;
  x[4] += 1e-4;
  trelline::Coordinates c = tarsel::bench::barycentric_coordinates(kT0, x);
  c.covariance = diagonal(1e-12, 1e-14);
  const trelline::Orbits orbit = trelline::Orbits::from_coordinates({"close"}, {c}).value();
  std::vector<FitObservation> observations = echoes(2);
  for (std::size_t i = 0; i < 2; ++i) {
    observations[i].kind = RadarDelayPayload{std::get<RadarDelayPayload>(echoes(1)[0].kind)};
    observations[i].epoch = trelline::Epoch::try_from_mjd_utc(kT0 + 0.1).value();
  }
  RadarInputs radar = RadarInputs::from_radar_observations(observations).value();
  const auto truth = predicted(orbit, radar);
  const double offsets[] = {4e-16, 3e-15};
  for (std::size_t i = 0; i < 2; ++i) radar.observed[i] = truth[i].delay + offsets[i];
  const auto rows = evaluate_radar_residuals(orbit, observations, radar, diagonal(1e-12, 1e-14), data(), config());
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  const ObservationResidual& below = rows.value()[0];
  const ObservationResidual& above = rows.value()[1];
  ASSERT_TRUE(below.influence && above.influence);
  // The small residual survives the rounding, and is below the threshold.
  ASSERT_NE(below.radar->radar_residual, 0.0);
  ASSERT_LT(std::abs(below.radar->radar_residual), 1e-15);
  ASSERT_GT(below.influence->leverage, 0.0);
  EXPECT_EQ(below.influence->cooks_distance, 0.0);
  const double r = above.radar->radar_residual, q = above.influence->leverage;
  ASSERT_GT(r * r, 1e-30);
  EXPECT_GT(above.influence->cooks_distance, 0.0);
  EXPECT_NEAR(above.influence->cooks_distance, q * std::pow(r / (1.0 - q), 2) / 6.0,
              1e-12 * above.influence->cooks_distance);  // the same formula in another order
}

// The residuals of the evaluation, which every successful case below must
// reproduce bit for bit: each force model it may use is built from the same
// data with the fit's frame, tier and divisor.
std::vector<double> residuals_of(const std::vector<ObservationResidual>& rows) {
  std::vector<double> out;
  for (const ObservationResidual& r : rows) out.push_back(r.radar->radar_residual);
  return out;
}

std::shared_ptr<const trelline::BuiltSystem> built(const trelline::EphemerisData& d, trelline::ForceModelTier tier,
                                                   trelline::Frame frame, double divisor) {
  auto b = trelline::BuiltSystem::from_ephemeris(d, tier, frame);
  if (!b.ok()) throw std::runtime_error(b.error().message());
  b.value().set_encounter_timescale_divisor(divisor);
  return std::make_shared<const trelline::BuiltSystem>(std::move(b).value());
}

TEST(RadarResiduals, TheConfigurationsForceModelIsReusedOnlyWhenItMatches) {
  using trelline::ForceModelTier;
  using trelline::Frame;
  const trelline::Matrix6 c = diagonal(1e-8, 1e-12);
  const trelline::Orbits orbit = orbit_with(c);
  Echoes e = exact_echoes(orbit, 2);
  e.radar.observed[0] += 1e-6;
  e.radar.observed[1] -= 0.1;
  const auto baseline = evaluate_radar_residuals(orbit, e.observations, e.radar, c, data(), config());
  ASSERT_TRUE(baseline.ok()) << baseline.error().to_string();

  // A context sharing the fixture's kernels under its own data identity,
  // whose generation then moves as a kernel load would move it.
  trelline::EphemerisData moved = data();
  moved.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto stale_match = built(moved, ForceModelTier::Basic, Frame::EclipticJ2000, 1000.0);
  const auto stale_icrf = built(moved, ForceModelTier::Basic, Frame::ICRF, 1000.0);
  const auto stale_tier = built(moved, ForceModelTier::Approximate, Frame::EclipticJ2000, 1000.0);
  const auto stale_divisor = built(moved, ForceModelTier::Basic, Frame::EclipticJ2000, 500.0);
  moved.generation->fetch_add(1);
  // A context with its own SPK set read from the same kernel.
  trelline::EphemerisData other = trelline::EphemerisData::empty();
  ASSERT_TRUE(other.load_spk(tarsel::testing::kernel_path("de405s_littleendian.bsp")).ok());
  other.gm = data().gm;
  const auto other_spk = built(other, ForceModelTier::Basic, Frame::EclipticJ2000, 1000.0);

  struct Case {
    const char* name;
    std::shared_ptr<const trelline::BuiltSystem> pre;
    const trelline::EphemerisData* data;
    bool stale;
  };
  const Case cases[] = {
      {"none", nullptr, &data(), false},
      {"matching", built(data(), ForceModelTier::Basic, Frame::EclipticJ2000, 1000.0), &data(), false},
      {"another SPK set", other_spk, &data(), false},
      {"another data identity, stale", stale_match, &data(), false},
      {"matching but stale", stale_match, &moved, true},
      {"another frame, stale", stale_icrf, &moved, false},
      {"another tier, stale", stale_tier, &moved, false},
      {"another divisor, stale", stale_divisor, &moved, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ODConfig cfg = config();
    cfg.prebuilt_system = k.pre;
    const auto rows = evaluate_radar_residuals(orbit, e.observations, e.radar, c, *k.data, cfg);
    if (k.stale) {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error().kind(), OdError::Kind::EphemerisGeneration);
      EXPECT_EQ(rows.error().to_string(),
                "ephemeris generation failed: stale ephemeris data: the BuiltSystem was built at generation 0 but its "
                "source EphemerisData is now at generation 1 (a load_* mutated it after the handle was built). "
                "Rebuild the handle so it sees the current kernels.");
      continue;
    }
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ(residuals_of(rows.value()), residuals_of(baseline.value()));
  }
}

TEST(RadarResiduals, FailuresBecomeTheErrorTheirMessageClassifiesTo) {
  const trelline::Matrix6 c = diagonal(1e-8, 1e-12);
  const trelline::Orbits orbit = orbit_with(c);
  const Echoes e = exact_echoes(orbit, 2);
  // The checked generator on the built system of the same settings fails
  // with the same text: the expected message.
  const auto other_route = [&](const RadarInputs& radar) {
    const trelline::EphemerisConfig settings = config().propagation_config();
    const auto system = built(data(), settings.force_model, settings.frame, settings.encounter_timescale_divisor());
    auto g = trelline::generate_radar_checked(*system, orbit, radar.requests, data(), settings);
    EXPECT_FALSE(g.ok());
    return g.ok() ? std::string() : g.error().to_string();
  };

  // After the kernels' last day (2010): out of coverage, at the epoch the
  // message names.
  RadarInputs late = e.radar.clone();
  late.requests[1].epoch = trelline::Epoch::try_from_mjd_utc(56500.0).value();
  const auto uncovered = evaluate_radar_residuals(orbit, e.observations, late, c, data(), config());
  ASSERT_FALSE(uncovered.ok());
  EXPECT_EQ(uncovered.error().kind(), OdError::Kind::PropagationOutOfCoverage) << uncovered.error().to_string();
  EXPECT_EQ(uncovered.error().to_string(), OdError::from_propagation_message(other_route(late)).to_string());

  // A station no registry knows.
  RadarInputs nowhere = e.radar.clone();
  nowhere.requests[0].receiver = trelline::ObserverSite{trelline::ObserverSite::Code{"ZZZ"}};
  const auto unknown = evaluate_radar_residuals(orbit, e.observations, nowhere, c, data(), config());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), OdError::Kind::EphemerisGeneration);
  EXPECT_EQ(unknown.error().to_string(), "ephemeris generation failed: " + other_route(nowhere));

  // Data without planetary kernels: the force model cannot be built.
  trelline::EphemerisData bare = trelline::EphemerisData::empty();
  bare.gm = data().gm;
  bare.observatories = data().observatories;
  const trelline::EphemerisConfig settings = config().propagation_config();
  const auto why = trelline::DynamicalSystem::build(bare.spk, bare.gm, settings.force_model, settings.frame,
                                                    bare.gravity_fields, bare.bpc);
  ASSERT_FALSE(why.ok());
  const auto unbuilt = evaluate_radar_residuals(orbit, e.observations, e.radar, c, bare, config());
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error().kind(), OdError::Kind::EphemerisGeneration);
  EXPECT_EQ(unbuilt.error().to_string(), "ephemeris generation failed: " + why.error());

  // Inputs not built from these observations are the caller's fault.
  RadarInputs short_inputs = e.radar.clone();
  short_inputs.sigmas.pop_back();
  EXPECT_THROW((void)evaluate_radar_residuals(orbit, e.observations, short_inputs, c, data(), config()),
               trelline::FatalError);
  RadarInputs odd_kind = e.radar.clone();
  odd_kind.kinds[0] = 2;
  EXPECT_THROW((void)evaluate_radar_residuals(orbit, e.observations, odd_kind, c, data(), config()),
               trelline::FatalError);
}

// Equal, or both NaN.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

ODResult fit_result(const trelline::Orbits& orbit, const trelline::Matrix6& c, double chi2, std::uint64_t dof) {
  ODResult r(orbit);
  r.covariance = c;
  r.statistics.chi2 = chi2;
  r.statistics.dof = dof;
  r.statistics.reduced_chi2 = dof == 0 ? kNaN : chi2 / static_cast<double>(dof);
  return r;
}

TEST(ChiSquareSummary, WithoutRadarTheFitsOwnValue) {
  const trelline::Matrix6 c = diagonal(1e-8, 1e-12);
  // Empty data: anything evaluated would fail.
  const trelline::EphemerisData none = trelline::EphemerisData::empty();
  for (const auto& [chi2, dof] : {std::pair{12.0, std::uint64_t{8}}, std::pair{0.0, std::uint64_t{0}}}) {
    const ODResult fit = fit_result(orbit_with(c), c, chi2, dof);
    const auto s = summarize_chi_square(fit, {}, RadarInputs{}, none, config());
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_FALSE(s.value().radar_reduced_chi2);
    if (dof == 0) {
      EXPECT_TRUE(std::isnan(s.value().reduced_chi2) && std::isnan(s.value().optical_reduced_chi2));
    } else {
      EXPECT_EQ(s.value().reduced_chi2, 1.5);
      EXPECT_EQ(s.value().optical_reduced_chi2, 1.5);
    }
  }
}

TEST(ChiSquareSummary, RadarOpticalAndCombined) {
  const trelline::Matrix6 c = diagonal(1e-8, 1e-12);
  const trelline::Orbits orbit = orbit_with(c);
  const Echoes base = exact_echoes(orbit, 6);
  const double offsets[] = {2e-6, 0.15, -1e-6, -0.3, 4e-7, 0.05};

  struct Case {
    const char* name;
    double chi2;
    std::uint64_t dof;
    std::vector<std::size_t> zero_sigma;  // rows with sigma 0: NaN chi-square
    std::vector<std::size_t> nan_observed;
  };
  const Case cases[] = {
      {"every row counts", 20.0, 10, {}, {}},
      {"a zero sigma and a NaN observation leave out two rows", 20.0, 10, {1}, {4}},
      {"no optical degree of freedom", 0.0, 0, {}, {}},
      {"no optical degree of freedom and no usable radar row", 0.0, 0, {0, 1, 2, 3, 4, 5}, {}},
      {"no usable radar row", 20.0, 10, {0, 1, 2}, {3, 4, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Echoes e{base.observations, base.radar.clone(), base.truth};
    for (std::size_t i = 0; i < 6; ++i) e.radar.observed[i] += offsets[i];
    for (std::size_t i : k.zero_sigma) e.radar.sigmas[i] = 0.0;
    for (std::size_t i : k.nan_observed) e.radar.observed[i] = kNaN;
    const ODResult fit = fit_result(orbit, c, k.chi2, k.dof);
    const auto s = summarize_chi_square(fit, e.observations, e.radar, data(), config());
    ASSERT_TRUE(s.ok()) << s.error().to_string();

    // By hand over the rows with a finite chi-square: (r / sigma)^2.
    double sum = 0.0;
    std::size_t n = 0;
    const auto rows = evaluate_radar_residuals(orbit, e.observations, e.radar, c, data(), config()).value();
    for (std::size_t i = 0; i < 6; ++i) {
      const bool unusable = std::find(k.zero_sigma.begin(), k.zero_sigma.end(), i) != k.zero_sigma.end() ||
                            std::find(k.nan_observed.begin(), k.nan_observed.end(), i) != k.nan_observed.end();
      if (unusable) continue;
      const double z = rows[i].radar->radar_residual / e.radar.sigmas[i];
      sum += z * z;
      ++n;
    }
    // Tolerances: the row chi-squares are r^2 / sigma^2 against (r / sigma)^2.
    EXPECT_TRUE(same(s.value().optical_reduced_chi2, fit.statistics.reduced_chi2));
    if (n == 0) {
      EXPECT_FALSE(s.value().radar_reduced_chi2);
    } else {
      ASSERT_TRUE(s.value().radar_reduced_chi2);
      EXPECT_NEAR(*s.value().radar_reduced_chi2, sum / static_cast<double>(n), 1e-14 * sum);
    }
    const std::size_t denominator = k.dof + n;
    if (denominator == 0) {
      EXPECT_TRUE(std::isnan(s.value().reduced_chi2));
    } else {
      EXPECT_NEAR(s.value().reduced_chi2, (k.chi2 + sum) / static_cast<double>(denominator),
                  1e-14 * (k.chi2 + sum));
    }

    // The covariance takes no part in the summary, in any representation.
    ODResult keplerian = fit_result(orbit, c, k.chi2, k.dof);
    keplerian.covariance_representation = trelline::Representation::Keplerian;
    const auto again = summarize_chi_square(keplerian, e.observations, e.radar, data(), config());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().radar_reduced_chi2, s.value().radar_reduced_chi2);
    EXPECT_TRUE(same(again.value().reduced_chi2, s.value().reduced_chi2));
  }
}

TEST(ChiSquareSummary, AnEvaluationFailureIsReturnedAsIs) {
  const trelline::Matrix6 c = diagonal(1e-8, 1e-12);
  const trelline::Orbits orbit = orbit_with(c);
  const Echoes e = exact_echoes(orbit, 2);
  RadarInputs late = e.radar.clone();
  late.requests[0].epoch = trelline::Epoch::try_from_mjd_utc(56500.0).value();
  const auto evaluated = evaluate_radar_residuals(orbit, e.observations, late, c, data(), config());
  const auto summarized = summarize_chi_square(fit_result(orbit, c, 1.0, 1), e.observations, late, data(), config());
  ASSERT_FALSE(evaluated.ok());
  ASSERT_FALSE(summarized.ok());
  EXPECT_EQ(summarized.error().kind(), evaluated.error().kind());
  EXPECT_EQ(summarized.error().to_string(), evaluated.error().to_string());
}

}}  // namespace
}  // namespace morvek
