#include "trelline/integrators/integration.hpp"

#include <cmath>
#include <numbers>

#include "trelline/text/format.hpp"

namespace trelline {

using text::format;

// --- settings ----------------------------------------------------------------

IntegratorConfig IntegratorConfig::with_replacements() const {
  const IntegratorConfig defaults;
  IntegratorConfig c = *this;
  // The negated comparison also catches NaN, for which `epsilon <= 0.0` would be false and let it
  // through.
  if (!(c.epsilon > 0.0)) c.epsilon = defaults.epsilon;
  // Only NaN and infinities are dropped; a finite zero or negative step stays as given.
  if (c.dt_initial && !std::isfinite(*c.dt_initial)) c.dt_initial.reset();
  if (c.dt_min && !std::isfinite(*c.dt_min)) c.dt_min.reset();
  if (c.max_steps == 0) c.max_steps = defaults.max_steps;
  if (c.max_dense_steps == 0) c.max_dense_steps = defaults.max_dense_steps;
  if (!(c.encounter_timescale_divisor > 0.0)) c.encounter_timescale_divisor = defaults.encounter_timescale_divisor;
  if (!(c.origin_switching_hysteresis > 0.0)) c.origin_switching_hysteresis = defaults.origin_switching_hysteresis;
  return c;
}

Result<IntegratorConfig, std::string> IntegratorConfig::checked(const IntegratorConfig& given) {
  IntegratorConfig c = given.with_replacements();
  // An absent dt_min passes, and so does one of exactly 100 days, since that still leaves one
  // admissible step length.
  if (c.dt_min && *c.dt_min > kGr15DtMax) {
    return err(format(
        "dt_min = {} days exceeds dt_max = {} days — the step controller keeps every step within [dt_min, "
        "dt_max], which would hold no step",
        *c.dt_min, kGr15DtMax));
  }
  return c;
}

DerivedSteps derive_step_sizes(const std::array<double, 3>& position, const std::array<double, 3>& velocity) {
  const double r = std::sqrt(position[0] * position[0] + position[1] * position[1] + position[2] * position[2]);
  const double v = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1] + velocity[2] * velocity[2]);
  // Specific two-body energy; at r = 0 with finite velocity it is minus infinity, which gives a
  // time scale of 0 and so the lower bounds below.
  const double energy = 0.5 * v * v - kDerivationGm / r;
  double scale;
  if (energy < 0.0) {
    // Negative energy makes the semi-major axis a positive, so the square root in Kepler's third
    // law stays real.
    const double a = -kDerivationGm / (2.0 * energy);
    scale = 2.0 * std::numbers::pi * std::sqrt(a * a * a / kDerivationGm);
  } else {
    // For finite r, energy of zero or more needs v > 0, so this does not divide by zero. A NaN
    // energy also lands here.
    scale = r / v;
  }
  DerivedSteps d;
  d.time_scale = scale;
  // A circular orbit at 1 au has T of about 365.26 days, giving a first step of about 18.26 days;
  // T = 1600 would give 80 and is cut to 20. A NaN scale yields 0.001, because fmax drops the NaN.
  d.dt_initial = std::fmin(std::fmax(scale / 20.0, 0.001), kDerivedFirstStepMax);
  // For T = 365.26 the quotient is about 3.65e-6, so the upper bound of 1e-6 applies, as it does
  // for any period above 100 days.
  d.dt_min = std::fmin(std::fmax(scale / 1e8, 1e-12), 1e-6);
  return d;
}

// --- failures ----------------------------------------------------------------

IntegrationError IntegrationError::step_too_small(double dt, double t) {
  // Fields a factory doesn't set keep their zero defaults, so the defaulted equality in effect
  // compares just the kind and its own fields.
  IntegrationError e(Kind::StepTooSmall);
  e.dt_ = dt;
  e.t_ = t;
  return e;
}

IntegrationError IntegrationError::max_steps_exceeded(std::uint64_t steps, double t, double t_final) {
  IntegrationError e(Kind::MaxStepsExceeded);
  e.steps_ = steps;
  e.t_ = t;
  e.t_final_ = t_final;
  return e;
}

IntegrationError IntegrationError::force_model(std::string message) {
  IntegrationError e(Kind::ForceModel);
  e.message_ = std::move(message);
  return e;
}

IntegrationError IntegrationError::wall_time_exceeded(double elapsed_s, double limit_s, std::uint64_t steps, double t,
                                                      double t_final) {
  IntegrationError e(Kind::WallTimeExceeded);
  e.elapsed_s_ = elapsed_s;
  e.limit_s_ = limit_s;
  e.steps_ = steps;
  e.t_ = t;
  e.t_final_ = t_final;
  return e;
}

IntegrationError IntegrationError::missing_body_state(std::int32_t naif_id, double t) {
  IntegrationError e(Kind::MissingBodyState);
  e.naif_id_ = naif_id;
  e.t_ = t;
  return e;
}

std::string IntegrationError::to_string() const {
  switch (kind_) {
    case Kind::StepTooSmall:
      // The exponent form keeps tiny steps readable: with six decimals, 1e-9 would print as zero.
      return format("Step size too small: dt={} at t={:.6}", text::exponent(dt_), t_);
    case Kind::MaxStepsExceeded:
      return format("Max steps exceeded: {} steps, reached t={:.6}, target t_final={:.6}", steps_, t_, t_final_);
    case Kind::ForceModel:
      return format("Force model error: {}", message_);
    case Kind::WallTimeExceeded:
      return format("Wall time exceeded: {:.1}s > {:.1}s limit after {} steps, reached t={:.6}, target t_final={:.6}",
                    elapsed_s_, limit_s_, steps_, t_, t_final_);
    case Kind::MissingBodyState:
      return format("Missing body state for NAIF id {} at t={:.6} (MJD TDB) during origin-switch transform", naif_id_,
                    t_);
  }
  // Reached only if kind_ holds no listed enumerator; each case above returns.
  return {};
}

std::string IntegrationError::debug_string() const {
  switch (kind_) {
    case Kind::StepTooSmall:
      return text::DebugStruct("StepTooSmall").field("dt", dt_).field("t", t_).finish();
    case Kind::MaxStepsExceeded:
      return text::DebugStruct("MaxStepsExceeded").field("steps", steps_).field("t", t_).field("t_final", t_final_).finish();
    case Kind::ForceModel:
      return text::DebugStruct("ForceModel").field("message", message_).finish();
    case Kind::WallTimeExceeded:
      return text::DebugStruct("WallTimeExceeded")
          .field("elapsed_s", elapsed_s_)
          .field("limit_s", limit_s_)
          .field("steps", steps_)
          .field("t", t_)
          .field("t_final", t_final_)
          .finish();
    case Kind::MissingBodyState:
      return text::DebugStruct("MissingBodyState").field("naif_id", naif_id_).field("t", t_).finish();
  }
  return {};
}

}  // namespace trelline
