// What every integrator shares: the integration settings of a propagation,
// the failure of an integration call with its texts, the integration state
// and the outcome of one adaptive step.
//
// Units throughout: epochs in MJD TDB (days), positions in au, velocities in
// au/day, accelerations in au/day^2, step lengths in days.
//
// NOTE: every maximum and minimum of doubles in the integrators ignores an
// operand that is not a number and returns the other one (std::fmax and
// std::fmin do exactly that), so a NaN error estimate or timescale never
// poisons a step-size limit. Step-size decisions on jets look at the value
// parts only; the partials follow the same arithmetic.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "quennic/quennic.hpp"
#include "trelline/integrators/system/force_terms.hpp"
#include "trelline/result.hpp"

namespace trelline {

template <class T>
struct IntegrationRun;

// --- settings ----------------------------------------------------------------

enum class IntegratorMethod : std::uint8_t { GR15 = 0, DOP853 = 1 };

inline const char* integrator_method_name(IntegratorMethod m) {
  return m == IntegratorMethod::DOP853 ? "DOP853" : "GR15";
}

// The largest step the GR15 controller may propose, days.
inline constexpr double kGr15DtMax = 100.0;

// The longest derived first step, days (see DerivedSteps).
inline constexpr double kDerivedFirstStepMax = 20.0;

// The integration settings of one propagation, as the propagation
// configuration carries them. Defaults are those of a setting left out.
struct IntegratorConfig {
  IntegratorMethod integrator = IntegratorMethod::GR15;
  // GR15 error tolerance; DOP853 relative tolerance. Not greater than 0
  // (NaN included) stands for the default.
  double epsilon = 1e-9;
  // First step proposal and smallest step, days; absent (or not finite)
  // means derived from the orbit.
  std::optional<double> dt_initial;
  std::optional<double> dt_min;
  // Accepted steps allowed in one driver call; 0 stands for the default.
  std::uint64_t max_steps = 10'000'000;
  // Budget of retained dense-output segments; 0 stands for the default.
  std::uint64_t max_dense_steps = 100'000;
  bool cache_integrator_steps = false;
  bool dense_output = false;
  // Not greater than 0 stands for the default.
  double encounter_timescale_divisor = 1000.0;
  bool origin_switching_enabled = true;
  // Fraction; not greater than 0 stands for the default.
  double origin_switching_hysteresis = 0.2;
  std::optional<std::uint64_t> max_collected_segments = 1'000'000;
  std::optional<double> wall_time_limit_s;

  // The settings with every stand-in replaced by what it stands for: the
  // defaults, and absent for a non-finite step setting. Never fails.
  IntegratorConfig with_replacements() const;

  // The settings as a propagation reads them: with_replacements(), and a
  // refusal of a dt_min above the GR15 dt_max, which would leave the step
  // controller no admissible step.
  static Result<IntegratorConfig, std::string> checked(const IntegratorConfig& given);

  // A fresh run of one orbit from its initial barycentric position (au) and
  // velocity (au/day), of which only the norms are used; the step settings
  // left absent are derived from them (derive_step_sizes). Defined with
  // IntegrationRun in integrator.hpp. Never fails.
  template <class T>
  IntegrationRun<T> for_orbit(const std::array<double, 3>& position, const std::array<double, 3>& velocity) const;
};

// Step sizes derived from an orbit's time scale T (days): its period when
// the two-body energy about the Sun is negative, else r/v.
//   dt_initial = min(max(T/20, 0.001), 20), dt_min = min(max(T/1e8, 1e-12), 1e-6)
//
// Why the first step is held to 20 days: the controller redoes a step only
// when its error is more than 4^7 times the tolerance, so a first step
// that is too long is kept with up to that error. T/20 of a main-belt
// orbit (60-105 days) left up to ~100 m after ten years at the default
// tolerance where a careful run agrees to 0.4 m from any first step of 20
// days or less; the controller grows the step back within two steps.
struct DerivedSteps {
  double time_scale = 0.0;  // days
  double dt_initial = 0.0;  // days
  double dt_min = 0.0;      // days
};
DerivedSteps derive_step_sizes(const std::array<double, 3>& position, const std::array<double, 3>& velocity);

// The Sun's gravitational parameter of the derivation, au^3/day^2.
inline constexpr double kDerivationGm = 0.00029591220828411956;

// --- failures --------------------------------------------------------------------

class IntegrationError {
 public:
  enum class Kind : std::uint8_t { StepTooSmall, MaxStepsExceeded, ForceModel, WallTimeExceeded, MissingBodyState };

  // dt signed (days), t the step's start (MJD TDB).
  static IntegrationError step_too_small(double dt, double t);
  static IntegrationError max_steps_exceeded(std::uint64_t steps, double t, double t_final);
  static IntegrationError force_model(std::string message);
  static IntegrationError wall_time_exceeded(double elapsed_s, double limit_s, std::uint64_t steps, double t,
                                             double t_final);
  static IntegrationError missing_body_state(std::int32_t naif_id, double t);

  Kind kind() const { return kind_; }
  double dt() const { return dt_; }
  double t() const { return t_; }
  double t_final() const { return t_final_; }
  std::uint64_t steps() const { return steps_; }
  double elapsed_s() const { return elapsed_s_; }
  double limit_s() const { return limit_s_; }
  std::int32_t naif_id() const { return naif_id_; }
  const std::string& message() const { return message_; }

  // Epochs print with 6 decimals, dt in the shortest exponent form, the
  // seconds with one decimal.
  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const IntegrationError&) const = default;

 private:
  explicit IntegrationError(Kind k) : kind_(k) {}
  Kind kind_;
  double dt_ = 0.0, t_ = 0.0, t_final_ = 0.0, elapsed_s_ = 0.0, limit_s_ = 0.0;
  std::uint64_t steps_ = 0;
  std::int32_t naif_id_ = 0;
  std::string message_;
};

inline std::string display(const IntegrationError& e) { return e.to_string(); }

// --- states and outcomes -----------------------------------------------------------

// The integrated object relative to the current integration origin, in the
// integration frame; the acceleration is the force model's at (t, position,
// velocity), so every step starts from a known derivative.
template <class T>
struct IntegrationState {
  double t = 0.0;  // MJD TDB
  Vec3<T> position{};
  Vec3<T> velocity{};
  Vec3<T> acceleration{};
};

// One call of an adaptive step: accepted with the new state, or rejected with
// the state passed in. Step proposals are magnitudes; the caller applies the
// direction of integration.
template <class T>
struct StepOutcome {
  enum class Kind : std::uint8_t { Accepted, Rejected };
  Kind kind = Kind::Rejected;
  IntegrationState<T> state;
  double dt_taken = 0.0;  // signed length of the step taken (accepted)
  double dt_next = 0.0;   // proposal for the next step (accepted), >= 0
  double dt_retry = 0.0;  // the step to retry with (rejected), > 0

  bool accepted() const { return kind == Kind::Accepted; }
};

// The steps a propagation kept at the step floor (dt_min, or the encounter
// timescale when larger) although their error estimate asked for a shorter
// retry: the floor lets such a step stand, so the run goes on with an error
// above its tolerance. A force model that holds one of these (as member
// `floor_steps`) has every such step of the GR15 stepper counted into it.
struct FloorStepTally {
  std::uint64_t steps = 0;
  double worst_ratio = 0.0;  // the largest err/epsilon among them

  void add(double ratio) {
    ++steps;
    worst_ratio = std::fmax(worst_ratio, ratio);
  }
  void add(const FloorStepTally& other) {
    steps += other.steps;
    worst_ratio = std::fmax(worst_ratio, other.worst_ratio);
  }
};

// --- small helpers -------------------------------------------------------------------

// The largest magnitude of the value parts of a vector.
template <class T>
double max_abs_value(const Vec3<T>& v) {
  return std::fmax(std::fmax(std::fabs(quennic::value(v[0])), std::fabs(quennic::value(v[1]))),
                   std::fabs(quennic::value(v[2])));
}

template <class T>
bool values_finite(const Vec3<T>& v) {
  return std::isfinite(quennic::value(v[0])) && std::isfinite(quennic::value(v[1])) &&
         std::isfinite(quennic::value(v[2]));
}

}  // namespace trelline
