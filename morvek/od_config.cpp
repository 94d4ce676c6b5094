/*
 * Supplies the configuration's fallback weighting, a range check of the linear cache policy that
 * reports through a Result, and a factory that replaces unusable nuisance settings with defaults.
 */
#include "morvek/od_config.hpp"

#include <cmath>

#include "trelline/text/format.hpp"

namespace morvek {

// Without a weighting, all callers share one static default, built on first use.
const WeightingConfig& ODConfig::weighting_or_default() const {
  static const WeightingConfig kDefault{};
  return weighting ? *weighting : kDefault;
}

namespace {
// Zero fails and 1.0 passes; NaN and infinities fail.
bool unit_fraction(double v) { return std::isfinite(v) && v > 0.0 && v <= 1.0; }
}  // namespace

trelline::Result<trelline::Unit, OdError> LinearCachePolicy::validate() const {
  using trelline::text::format;
  // The first bad field returns at once, so a bad serve_gate_fraction stays unreported until this
  // one is valid.
  if (!unit_fraction(sigma_fraction)) {
    return trelline::err(OdError::invalid_solver_config(
        format("LinearCachePolicy.sigma_fraction must be finite and in (0, 1] — it is the fraction of the tightest "
               "1σ the linearization's truncation may reach at the edge of the trust region, got {}",
               sigma_fraction)));
  }
  if (!unit_fraction(serve_gate_fraction)) {
    return trelline::err(OdError::invalid_solver_config(
        format("LinearCachePolicy.serve_gate_fraction must be finite and in (0, 1] — it is the share of the "
               "achievable cost reduction the linearization's truncation allowance may eat before serving is "
               "refused, got {}",
               serve_gate_fraction)));
  }
  return trelline::Unit{};
}

NuisanceSpec NuisanceSpec::station_radec(double sigma_prior_arcsec, std::uint64_t min_obs_per_station) {
  NuisanceSpec s;
  s.kind = Kind::StationRaDec;
  // NaN also yields 0.3, because its comparison with zero is false.
  s.sigma_prior_arcsec = sigma_prior_arcsec > 0.0 ? sigma_prior_arcsec : 0.3;
  s.min_obs_per_station = min_obs_per_station != 0 ? min_obs_per_station : 5;
  return s;
}

}  // namespace morvek
