#include "morvek/determine/radar_residuals.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "morvek/influence.hpp"
#include "morvek/rejection.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/errors.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/radar_generation.hpp"

namespace morvek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A residual whose square is below this is no evidence against the orbit:
// its Cook's distance is 0.
constexpr double kNegligibleSquaredResidual = 1e-30;
// 1 - q this close to 0 means the measurement alone fixes its prediction;
// deleting it is then unbounded.
constexpr double kSingularDeletion = 1e-150;
// The state parameters of the fit: Cook's distance is per parameter.
constexpr double kStateParameters = 6.0;

Mat6 flat(const trelline::Matrix6& m) noexcept {
  Mat6 out;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) out[6 * i + k] = m[i][k];
  return out;
}

// The configuration's shared force model when it was built from exactly
// these data shares with the fit's frame, tier and divisor; a matching one
// that the data have outgrown is refused rather than silently replaced.
// Otherwise a force model for this call only.
trelline::Result<std::shared_ptr<const trelline::DynamicalSystem>, OdError> force_model(
    const ODConfig& config, const trelline::EphemerisData& data, const trelline::EphemerisConfig& settings) {
  const double divisor = settings.encounter_timescale_divisor();
  const std::shared_ptr<const trelline::BuiltSystem>& pre = config.prebuilt_system;
  // Plain floating equality on the divisor: a NaN never matches.
  if (pre && pre->built_from(data) && pre->frame() == settings.frame && pre->tier() == settings.force_model &&
      pre->encounter_timescale_divisor() == divisor) {
    const std::uint64_t now = data.generation_value();
    if (pre->built_generation() != now) {
      return trelline::err(OdError::from_propagation_message(
          trelline::PropagationError::stale_ephemeris(pre->built_generation(), now).message()));
    }
    return pre->system_share();
  }
  auto built = trelline::DynamicalSystem::build(data.spk, data.gm, settings.force_model, settings.frame,
                                                data.gravity_fields, data.bpc);
  if (!built.ok()) return trelline::err(OdError::from_propagation_message(std::move(built).error()));
  built.value().encounter_timescale_divisor = divisor;
  return std::shared_ptr<const trelline::DynamicalSystem>(
      std::make_shared<const trelline::DynamicalSystem>(std::move(built).value()));
}

void require_aligned(std::size_t observations, const RadarInputs& radar) {
  if (radar.requests.size() != observations || radar.observed.size() != observations ||
      radar.kinds.size() != observations || radar.sigmas.size() != observations) {
    throw trelline::FatalError("radar residuals need one request, observed value, kind and sigma per observation: " +
                               std::to_string(observations) + " observations, " +
                               std::to_string(radar.requests.size()) + " requests, " +
                               std::to_string(radar.observed.size()) + " observed values, " +
                               std::to_string(radar.kinds.size()) + " kinds, " +
                               std::to_string(radar.sigmas.size()) + " sigmas");
  }
  for (std::size_t i = 0; i < radar.kinds.size(); ++i) {
    if (radar.kinds[i] > 1) {
      throw trelline::FatalError("radar observation " + std::to_string(i) + " has kind " +
                                 std::to_string(radar.kinds[i]) + " (0 delay, 1 Doppler)");
    }
  }
}

// The influence of one scalar measurement (partials h, weight w, raw
// residual r) on a fit of information n, whose inverse is x and
// ln|det n| is log_det_n.
ObservationInfluence scalar_influence(const std::array<double, 6>& h, double w, double r, const Mat6& n,
                                      const trelline::Matrix6& x, double log_det_n) noexcept {
  ObservationInfluence rec;
  const trelline::Matrix6 o = weighted_outer_product_6(w, h);
  rec.information = flat(o);

  double hxh = 0.0;
  for (int i = 0; i < 6; ++i) {
    double xh = 0.0;
    for (int j = 0; j < 6; ++j) xh += x[i][j] * h[j];
    hxh += h[i] * xh;
  }
  const double q = hxh * w;

  Mat6 reduced;
  for (int k = 0; k < 36; ++k) reduced[k] = n[k] - rec.information[k];
  const double log_det_reduced = log_abs_determinant_6x6(reduced);
  rec.information_loss = std::isfinite(log_det_reduced) ? log_det_n - log_det_reduced : kInf;

  // The raw residual, in the observable's own unit.
  if (r * r < kNegligibleSquaredResidual) {
    rec.cooks_distance = 0.0;
  } else {
    const double s = 1.0 - q;
    if (std::fabs(s) < kSingularDeletion) {
      rec.cooks_distance = kInf;
    } else {
      const double t = r / s;
      rec.cooks_distance = q * (t * t) / kStateParameters;
    }
  }

  double fractional = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) fractional += x[i][j] * o[j][i];
  rec.fractional_information = fractional;

  rec.hat_block = {q, 0.0, 0.0, 0.0};
  rec.leverage = q;
  return rec;
}

}  // namespace

trelline::Matrix6 weighted_outer_product_6(double w, const std::array<double, 6>& h) noexcept {
  trelline::Matrix6 out;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) out[i][j] = h[i] * (w * h[j]);
  return out;
}

trelline::Result<std::vector<ObservationResidual>, OdError> evaluate_radar_residuals(
    const trelline::Orbits& orbit, std::span<const FitObservation> radar_observations, const RadarInputs& radar,
    const trelline::Matrix6& state_covariance, const trelline::EphemerisData& data, const ODConfig& config) {
  const std::size_t n_obs = radar_observations.size();
  require_aligned(n_obs, radar);

  const trelline::EphemerisConfig settings = config.propagation_config();
  auto system = force_model(config, data, settings);
  if (!system.ok()) return trelline::err(std::move(system).error());
  auto generated = trelline::generate_radar(orbit, radar.requests, system.value(), data, settings);
  if (!generated.ok()) return trelline::err(OdError::from_propagation_message(generated.error().to_string()));
  const std::vector<trelline::RadarPrediction>& predictions = generated.value().predictions;
  if (predictions.size() != n_obs) {
    throw trelline::FatalError("radar generation returned " + std::to_string(predictions.size()) +
                               " predictions for " + std::to_string(n_obs) + " requests");
  }

  // The information of the fit, and its inverse: the same for every row,
  // so both are formed once. Either absent: no row gets influence.
  const std::optional<trelline::Matrix6> information = quennic::inverse_6x6(state_covariance);
  std::optional<trelline::Matrix6> covariance_again;
  Mat6 n_flat{};
  double log_det_n = 0.0;
  if (information) {
    covariance_again = quennic::inverse_6x6(*information);
    n_flat = flat(*information);
    log_det_n = log_abs_determinant_6x6(n_flat);
  }

  std::vector<ObservationResidual> rows;
  rows.reserve(n_obs);
  for (std::size_t i = 0; i < n_obs; ++i) {
    const trelline::RadarPrediction& p = predictions[i];
    const std::uint8_t k = radar.kinds[i];
    const double computed = k == 0 ? p.delay : p.doppler;
    const double sigma = radar.sigmas[i];
    const double variance = sigma * sigma;
    const double r = radar.observed[i] - computed;

    double chi2 = kNaN;
    std::uint64_t dof = 0;
    if (std::isfinite(r)) {
      dof = 1;
      // Zero, infinite or NaN variance: no chi-square.
      if (variance > 0.0 && std::isfinite(variance)) chi2 = r * r / variance;
    }

    const FitObservation& observation = radar_observations[i];
    ObservationResidual& row = rows.emplace_back();
    row.ra_residual_arcsec = kNaN;
    row.dec_residual_arcsec = kNaN;
    row.chi2 = kNaN;
    row.dof = 0;
    row.probability = kNaN;
    if (covariance_again) {
      row.influence = scalar_influence(p.jacobian[k], 1.0 / variance, r, n_flat, *covariance_again, log_det_n);
    }
    RadarResidual block;
    block.radar_kind = k == 0 ? RadarKind::Delay : RadarKind::Doppler;
    block.radar_variance = variance;
    block.radar_residual = r;
    block.radar_chi2 = chi2;
    block.radar_dof = dof;
    block.radar_probability = chi_square_sf(static_cast<std::int64_t>(dof), chi2);
    row.radar = block;
    row.obs_id = observation.obs_id;
    row.obs_code = observation.station();
    row.obs_epoch = observation.epoch.mjd_tdb();
    row.selected = true;
  }
  return rows;
}

trelline::Result<ChiSquareSummary, OdError> summarize_chi_square(const ODResult& result,
                                                                 std::span<const FitObservation> radar_observations,
                                                                 const RadarInputs& radar,
                                                                 const trelline::EphemerisData& data,
                                                                 const ODConfig& config) {
  const FitStatistics& statistics = result.statistics;
  ChiSquareSummary summary;
  summary.optical_reduced_chi2 = statistics.reduced_chi2;
  if (radar_observations.empty()) {
    summary.reduced_chi2 = statistics.reduced_chi2;
    return summary;
  }

  // Only the chi-squares are kept, so the influence blocks are not needed:
  // a result whose covariance is in another representation than Cartesian
  // (the partials are by the Cartesian state) passes a zero covariance,
  // which skips them.
  const trelline::Matrix6 covariance = result.covariance_representation == trelline::Representation::Cartesian
                                           ? result.covariance
                                           : trelline::Matrix6{};
  auto rows = evaluate_radar_residuals(result.orbit, radar_observations, radar, covariance, data, config);
  if (!rows.ok()) return trelline::err(std::move(rows).error());

  // -0.0 so that a sum over no row leaves the optical chi2 as it is.
  double sum = -0.0;
  std::uint64_t count = 0;
  for (const ObservationResidual& row : rows.value()) {
    if (row.radar && std::isfinite(row.radar->radar_chi2)) {
      sum += row.radar->radar_chi2;
      ++count;
    }
  }
  if (count > 0) summary.radar_reduced_chi2 = sum / static_cast<double>(count);
  const std::uint64_t denominator = statistics.dof + count;
  summary.reduced_chi2 = denominator == 0 ? kNaN : (statistics.chi2 + sum) / static_cast<double>(denominator);
  return summary;
}

}  // namespace morvek
