// The integrator record of one run with one variant per method, the run of
// one orbit in one direction, and the evaluation that completes a start
// state with its acceleration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "trelline/events/system.hpp"
#include "trelline/integrators/dop853.hpp"
#include "trelline/integrators/gauss_radau_15.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/text/format.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// The stepper of a run: GR15 or DOP853. Number types without a DOP853
// stepper (kHasDop853) hold GR15 whatever the settings ask.
template <class T>
class Integrator {
 public:
  using Variant = std::conditional_t<kHasDop853<T>, std::variant<Gr15Integrator<T>, Dop853Integrator<T>>,
                                     std::variant<Gr15Integrator<T>>>;

  // A fresh record of the method, built in place: with third-order jets a
  // GR15 record holds a few hundred kilobytes of coefficient sets, which no
  // temporary should copy through the stack.
  explicit Integrator(const Gr15Config& config) : v_(std::in_place_index<0>, config) {}
  explicit Integrator(const Dop853Config& config)
    requires kHasDop853<T>
      : v_(std::in_place_index<1>, config) {}
  explicit Integrator(Gr15Integrator<T> g) : v_(std::in_place_index<0>, std::move(g)) {}
  explicit Integrator(Dop853Integrator<T> d)
    requires kHasDop853<T>
      : v_(std::in_place_index<1>, std::move(d)) {}

  IntegratorMethod method() const { return v_.index() == 0 ? IntegratorMethod::GR15 : IntegratorMethod::DOP853; }
  Gr15Integrator<T>* gr15() { return std::get_if<0>(&v_); }
  const Gr15Integrator<T>* gr15() const { return std::get_if<0>(&v_); }
  Dop853Integrator<T>* dop853() {
    if constexpr (kHasDop853<T>) return std::get_if<1>(&v_);
    return nullptr;
  }
  const Dop853Integrator<T>* dop853() const {
    if constexpr (kHasDop853<T>) return std::get_if<1>(&v_);
    return nullptr;
  }

  std::uint64_t max_steps() const { return gr15() ? gr15()->max_steps : dop853()->max_steps; }
  std::uint64_t evaluations() const { return gr15() ? gr15()->evaluations : dop853()->evaluations; }
  // The driver's first proposal of every call: GR15 dt_initial, DOP853 initial_step.
  double first_step() const { return gr15() ? gr15()->dt_initial : dop853()->initial_step; }

  // Forgets the step history, as after an origin switch: the next step
  // starts like a run's first (GR15: no history, zero coefficients and
  // residuals, dt_next = dt_initial; DOP853: no last segment, no previous
  // error). The evaluation counters keep counting.
  void clear_history() {
    if (Gr15Integrator<T>* g = gr15()) {
      Gr15StepperState<T>& s = g->state;
      s.history.reset();
      for (Vec3<T>& b : s.b) b = Vec3<T>{};
      for (Vec3<T>& c : s.correction) c = Vec3<T>{};
      s.comp_x = s.comp_v = s.step_start_comp_x = s.step_start_comp_v = Vec3<T>{};
      s.dt_prev = 0.0;
      g->dt_next = g->dt_initial;
      g->error_ratio_prev = 1.0;
      g->corrector_cap_hits = 0;
      return;
    }
    if constexpr (kHasDop853<T>) {
      Dop853Integrator<T>* d = dop853();
      d->last_dense.reset();
      d->err_old = 0.0;
    }
  }

  // One adaptive step of the configured method from `state`, attempting the
  // signed step dt (already cut to the target by the caller); the encounter
  // timescale (days, 0 when no body qualifies) is a floor under every step.
  template <class F>
    requires ForceModel<F, T>
  Result<StepOutcome<T>, IntegrationError> step_adaptive(const IntegrationState<T>& state, F& force_model, double dt,
                                                         double encounter_timescale) {
    if (Gr15Integrator<T>* g = gr15()) return gr15_step_adaptive(*g, state, force_model, dt, encounter_timescale);
    if constexpr (kHasDop853<T>) return dop853_step(*dop853(), state, force_model, dt, encounter_timescale);
    throw FatalError("step_adaptive: an integrator record without a stepper");
  }

 private:
  Variant v_;
};

// One orbit's integration in one direction. The event registry joins it
// with the driver.
struct RunSetupConfig;
struct DriverOptions;
template <class T>
struct IntegrationOutput;

template <class T>
struct IntegrationRun {
  explicit IntegrationRun(const Gr15Config& config) : integrator(config) {}
  explicit IntegrationRun(const Dop853Config& config)
    requires kHasDop853<T>
      : integrator(config) {}

  Integrator<T> integrator;
  std::string orbit_id;  // bytes as given
  std::optional<std::string> object_id;
  // The detectors of the run with their states, in evaluation order.
  events::EventRegistry<T> registry;
  bool central_periapse_attached = false;

  void set_labels(std::string_view orbit, std::optional<std::string> object) {
    orbit_id.assign(orbit.data(), orbit.size());
    object_id = std::move(object);
  }

  // Defined with the driver in run_setup.hpp: the barycentre as origin and
  // the run's detectors; and one driver call to t_target under the labels.
  template <class F>
  void setup(F& model, const RunSetupConfig& config);
  template <class F>
  Result<IntegrationOutput<T>, IntegrationError> integrate_to(const std::string& orbit,
                                                              const std::optional<std::string>& object,
                                                              const IntegrationState<T>& state, F& model,
                                                              const DriverOptions& options, double t_target);
};

template <class T>
IntegrationRun<T> IntegratorConfig::for_orbit(const std::array<double, 3>& position,
                                              const std::array<double, 3>& velocity) const {
  const IntegratorConfig c = with_replacements();
  const DerivedSteps derived = derive_step_sizes(position, velocity);
  // Configured values bypass the clamps of the derivation.
  const double dt_initial = c.dt_initial.value_or(derived.dt_initial);
  const double dt_min = c.dt_min.value_or(derived.dt_min);
  if constexpr (kHasDop853<T>) {
    if (c.integrator == IntegratorMethod::DOP853) {
      Dop853Config d;
      d.initial_step = dt_initial;
      d.dt_min = dt_min;
      d.max_steps = c.max_steps;
      d.rtol = c.epsilon;
      return IntegrationRun<T>(d);
    }
  }
  Gr15Config g;
  g.dt_initial = dt_initial;
  g.dt_min = dt_min;
  g.epsilon = c.epsilon;
  g.max_steps = c.max_steps;
  return IntegrationRun<T>(g);
}

// The start state of a run: the force model's acceleration at the epoch
// (TDB) and the given position (au) and velocity (au/day). An epoch the
// force model cannot serve, outside the kernels for one, is the caller's
// input: its failure comes back as the message "could not evaluate the
// force model at MJD TDB {t}: {force model's message}".
template <class T, class F>
  requires ForceModel<F, T>
Result<IntegrationState<T>, std::string> evaluate_force_model(const Epoch& epoch, const Vec3<T>& position,
                                                              const Vec3<T>& velocity, F& force_model) {
  const double t = epoch.mjd_tdb();
  auto a = force_model.template acceleration<T>(position, velocity, t);
  if (!a.ok()) return err(text::format("could not evaluate the force model at MJD TDB {}: {}", t, a.error()));
  return IntegrationState<T>{t, position, velocity, a.value()};
}

}  // namespace trelline
