// The explicit Runge-Kutta method of order 8 of Dormand and Prince with its
// 5th- and 3rd-order error estimators (DOP853; Hairer, Nørsett & Wanner,
// Solving Ordinary Differential Equations I, section II.10), on the
// first-order system y = (position, velocity), y' = (velocity, acceleration).
//
// One step of length h from (t0, y0): k1 = y'(t0, y0) is the state's own
// derivative; for i = 2..12, k_i = f(t0 + c_i h, y0 + h sum_{j<i} a_ij k_j);
// y1 = y0 + h sum b_i k_i; k13 = f(t0 + h, y1) is the end derivative, which
// the next step starts from and the continuous extension uses.
//
// The error, with the scale s_i = atol + rtol max(|y0_i|, |y1_i|) and the
// root-mean-square norm over the six components,
//   e5 = rms(h sum er_i k_i / s),  e3 = rms(h (sum b_i k_i - bhh1 k1 - bhh2 k9 - bhh3 k12) / s),
//   err = e5^2 / sqrt(e5^2 + 0.01 e3^2),
// accepts the step when err <= 1. The step factor is
//   safety err^(-expo) err_old^beta, expo = 1/8 - 0.75 beta,
// within [fac_min, fac_max], where err_old is the last accepted step's error
// (at least 1e-4); a rejected step retries with max(safety err^(-expo),
// fac_min) times its length, and one already at the step floor that would
// have to shrink below it fails as too small.
//
// Per attempted step 12 force evaluations; the stages go into a segment
// record allocated once and then exchanged with the last accepted step's, so
// a long run allocates nothing per step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "quennic/number_types.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The number types with a DOP853 stepper: doubles and the second- and
// third-order jets of 6 and 9 variables. First-order jets (and Jet2<1>)
// integrate with GR15 only.
template <class T>
inline constexpr bool kHasDop853 = std::is_same_v<T, double> || std::is_same_v<T, quennic::Jet2<6>> ||
                                   std::is_same_v<T, quennic::Jet2<9>> || std::is_same_v<T, quennic::Jet3<6>> ||
                                   std::is_same_v<T, quennic::Jet3<9>>;

#if QUENNIC_ALL_JET_TYPES
#define TRELLINE_DOP853_JET_TYPES(X) \
  X(quennic::Jet2<6>) X(quennic::Jet2<9>) X(quennic::Jet3<6>) X(quennic::Jet3<9>)
#else
#define TRELLINE_DOP853_JET_TYPES(X) X(quennic::Jet2<6>)
#endif
#define TRELLINE_DOP853_TYPES(X) X(double) TRELLINE_DOP853_JET_TYPES(X)

// The right-hand side of the first-order system y = (position, velocity):
// (velocity, acceleration at t), or the force model's failure.
template <class T>
struct FirstOrderDerivative {
  Vec3<T> velocity{};
  Vec3<T> acceleration{};
};

template <class T, class F>
  requires ForceModel<F, T>
Result<FirstOrderDerivative<T>, IntegrationError> first_order_derivative(const Vec3<T>& position,
                                                                         const Vec3<T>& velocity, F& force_model,
                                                                         double t) {
  auto a = force_model.template acceleration<T>(position, velocity, t);
  if (!a.ok()) return err(IntegrationError::force_model(std::move(a).error()));
  return FirstOrderDerivative<T>{velocity, a.value()};
}

// The configuration of the DOP853 record; only initial_step, dt_min,
// max_steps and rtol come from the settings.
struct Dop853Config {
  double initial_step = 0.0;  // days
  double dt_min = 0.0;        // days
  std::uint64_t max_steps = 10'000'000;
  double rtol = 1e-9;
  double atol = 1e-14;
  double beta = 0.04;
  double safety = 0.9;
  double fac_min = 0.333;
  double fac_max = 6.0;
};

template <class T>
struct Dop853Integrator : Dop853Config {
  std::uint64_t evaluations = 0;
  // max(err, 1e-4) of the last accepted step; 0 before the first.
  double err_old = 0.0;
  // The Rk13 segment of the last accepted step.
  std::optional<DenseSegment<T>> last_dense;
  // The record the next step's stages are written into.
  std::unique_ptr<RkContinuousExtension<T>> spare;

  explicit Dop853Integrator(const Dop853Config& config) : Dop853Config(config) {}
};

// What the controller makes of one step's error.
struct Dop853Decision {
  enum class Kind : std::uint8_t { Accept, Reject, TooSmall };
  Kind kind = Kind::Reject;
  double dt = 0.0;   // next proposal (Accept) or retry (Reject), days, >= 0
  double fac = 0.0;  // the step factor applied
};
Dop853Decision dop853_control(const Dop853Config& config, double err, double err_old, double h,
                              double encounter_timescale);

// The error measure err of one step from the values of its stages (kv, ka:
// position and velocity parts of k1..k12), start and end states.
template <class T>
double dop853_error(const Dop853Config& config, double h, const RkContinuousExtension<T>& stages,
                    const Vec3<T>& x0, const Vec3<T>& v0, const Vec3<T>& x1, const Vec3<T>& v1);

// One attempted step of signed length dt; see the file comment. Fails with
// the force model's failure (the record keeps last_dense and err_old) or
// with StepTooSmall.
template <class T, class F>
  requires ForceModel<F, T>
Result<StepOutcome<T>, IntegrationError> dop853_step(Dop853Integrator<T>& record, const IntegrationState<T>& start,
                                                     F& force_model, double dt, double encounter_timescale);

#define TRELLINE_DECLARE_DOP853(T)                                                                              \
  extern template double dop853_error<T>(const Dop853Config&, double, const RkContinuousExtension<T>&,         \
                                         const Vec3<T>&, const Vec3<T>&, const Vec3<T>&, const Vec3<T>&);       \
  extern template Result<StepOutcome<T>, IntegrationError> dop853_step<T, PropagationContext>(                  \
      Dop853Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double, double);
TRELLINE_DOP853_TYPES(TRELLINE_DECLARE_DOP853)
#undef TRELLINE_DECLARE_DOP853

}  // namespace trelline
