// The propagation settings of every fit, and the context's shared fit
// system keyed by them.
#include "morvek/od/fit_system.hpp"

#include <algorithm>
#include <cstdint>

#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek {

namespace {
// A fit always integrates in the ecliptic frame with this divisor: the same
// pair that a built system made for orbit determination freezes, so a
// caller's system and the context's are interchangeable.
constexpr trelline::Frame kFitFrame = trelline::Frame::EclipticJ2000;
constexpr double kFitEncounterDivisor = 1000.0;
// Fewer Newton iterations leave the light time of a fast close approach
// short of the tolerance below; this is a floor, not a default.
constexpr std::uint64_t kMinLightTimeIterations = 8;
// Tight enough that the light time's error is far below any astrometric
// uncertainty and below the finite-difference noise of the Jacobians.
constexpr double kFitLightTimeToleranceDays = 1e-13;
}  // namespace

trelline::EphemerisConfig ODConfig::propagation_config() const {
  trelline::EphemerisConfig c;
  c.force_model = force_model;
  c.frame = kFitFrame;
  c.excluded_perturbers = excluded_perturbers;
  c.ephemeris_overlap_policy = trelline::EphemerisOverlapPolicy::SubstituteSpk;
  c.uncertainty_method = trelline::UncertaintyMethod{};
  c.compute_stm = false;

  trelline::IntegratorConfig& i = c.integration;
  i = trelline::IntegratorConfig{};
  i.integrator = trelline::IntegratorMethod::GR15;
  i.epsilon = epsilon;
  // Unset: the integrator derives both from the orbit's time scale.
  i.dt_initial.reset();
  i.dt_min.reset();
  i.max_steps = 10'000'000;
  i.max_dense_steps = 100'000;
  i.cache_integrator_steps = true;
  i.dense_output = false;
  i.encounter_timescale_divisor = kFitEncounterDivisor;
  i.origin_switching_enabled = origin_switching_enabled;
  i.origin_switching_hysteresis = origin_switching_hysteresis;
  i.max_collected_segments = 1'000'000;
  i.wall_time_limit_s.reset();

  c.num_threads = 0;
  c.max_light_time_iterations = std::max(max_light_time_iterations, kMinLightTimeIterations);
  c.light_time_tolerance_days = kFitLightTimeToleranceDays;
  c.compute_diagnostics = false;
  return c;
}

ODConfig cached_fit_system(const ODConfig& config, const trelline::Context& context) {
  if (config.prebuilt_system) return config;
  const trelline::EphemerisConfig settings = config.propagation_config();
  ODConfig out = config;
  out.prebuilt_system =
      context.cached_fit_system(settings.force_model, settings.frame, settings.encounter_timescale_divisor());
  return out;
}

}  // namespace morvek
