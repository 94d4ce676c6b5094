/*
 * Runs a fit in stages over a falling list of radar inflation factors. The policy is checked
 * first, because the loop that builds the list ends only for a valid one; each factor above 1 then
 * drives a fit whose orbit seeds the next. The closing 1.0 stands for the final fit, made on the
 * caller's own inputs. The staging takes the fit as a callable, and anneal_radar_weights supplies
 * differential_correction for it.
 */
#include "morvek/determine/annealing.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "morvek/od/differential_correction.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

trelline::Result<trelline::Unit, OdError> validate_annealing_policy(const RadarAnnealingPolicy& policy) {
  // An infinite s0 would pass the second test alone, and it stays infinite under multiplication,
  // so annealing_schedule would never stop.
  if (!(std::isfinite(policy.s0) && policy.s0 >= 1.0)) {
    return trelline::err(OdError::invalid_solver_config(
        trelline::text::format("RadarAnnealingPolicy.s0 must be finite and \u2265 1 (an inflation factor below 1 would "
                               "sharpen radar beyond its true weight), got {}",
                               policy.s0)));
  }
  // Negating the accepted range also refuses NaN, which fails both comparisons. With s0 above 1, a
  // factor of 1 would hold s in place and the schedule would grow without end.
  if (!(policy.factor > 0.0 && policy.factor < 1.0)) {
    return trelline::err(OdError::invalid_solver_config(trelline::text::format(
        "RadarAnnealingPolicy.factor must lie in (0, 1) so the schedule contracts toward true weights, got {}",
        policy.factor)));
  }
  return trelline::Unit{};
}

std::vector<double> annealing_schedule(const RadarAnnealingPolicy& policy) {
  std::vector<double> schedule;
  // Repeated multiplication, not a fresh power: 10 * 0.1 is exactly 1.0 and
  // must end the inflated stages rather than add one at 1.0000000000000002.
  for (double s = policy.s0; s > 1.0; s *= policy.factor) schedule.push_back(s);
  // Added apart from the loop, so the list is never empty and ends on exactly 1.0 even when the
  // products step past it: 3 and 0.5 give 3 and 1.5, then 0.75 stops the loop.
  schedule.push_back(1.0);
  return schedule;
}

trelline::Result<ODResult, OdError> anneal_radar_weights_with(const AnnealingStageFit& fit,
                                                              const trelline::Orbits& seed, const RadarInputs& radar,
                                                              const ODConfig& config,
                                                              const RadarAnnealingPolicy& policy) {
  if (auto valid = validate_annealing_policy(policy); !valid) return trelline::err(std::move(valid).error());
  const std::vector<double> schedule = annealing_schedule(policy);

  // Stays empty when the schedule is just 1.0; the final fit then starts from the caller's seed.
  std::optional<trelline::Orbits> warm;
  for (std::size_t k = 0; k + 1 < schedule.size(); ++k) {
    // Inflated stages only steer the orbit: they skip the photometric fit
    // and the output conversion that the last stage pays for once.
    ODConfig stage_config = config;
    stage_config.photometry.reset();
    stage_config.output_representation = trelline::Representation::Cartesian;
    // Cloned afresh from the caller's radar, so factors don't compound: with the schedule 100, 10,
    // 1 a sigma of 0.1 is fitted as 10, then 1, then 0.1.
    RadarInputs stage_radar = radar.clone();
    for (double& s : stage_radar.sigmas) s *= schedule[k];

    auto stage = fit(warm ? *warm : seed, stage_config, stage_radar);
    if (!stage) return trelline::err(std::move(stage).error());
    trelline::Orbits next = std::move(stage.value().orbit);
    // A fit that drops the photometric description would lose the seed's
    // for every later stage.
    if (next.size() > 0 && seed.size() > 0 && !next.photometry(0)) next.set_photometry(0, seed.photometry(0));
    warm = std::move(next);
  }
  return fit(warm ? *warm : seed, config, radar);
}

trelline::Result<ODResult, OdError> anneal_radar_weights(const trelline::Orbits& seed,
                                                         std::span<const FitObservation> observations,
                                                         std::span<const trelline::Observer> observers,
                                                         const RadarInputs& radar, const trelline::Context& context,
                                                         const ODConfig& config, const RadarAnnealingPolicy& policy) {
  // Captures by reference, which holds because the callable is used only during the call below.
  const AnnealingStageFit fit = [&](const trelline::Orbits& stage_seed, const ODConfig& stage_config,
                                    const RadarInputs& stage_radar) {
    return differential_correction(stage_seed, observations, observers, context, stage_config, std::nullopt,
                                   stage_radar);
  };
  return anneal_radar_weights_with(fit, seed, radar, config, policy);
}

}  // namespace morvek
