// Everhart's 15th-order Gauss-Radau integrator for x'' = a(t, x, x') in its
// predictor-corrector form (E. Everhart, "An efficient integrator that uses
// Gauss-Radau spacings", IAU Colloq. 83, 1985), with adaptive step control.
//
// Inside a step of length dt, with tau = (t - t0)/dt in [0, 1], the
// acceleration is the polynomial
//   a(tau) = a0 + b0 tau + b1 tau^2 + ... + b6 tau^7
//          = a0 + g0 tau + g1 tau (tau - h1) + ... + g6 tau (tau - h1)...(tau - h6),
// the second form in the Newton basis over the Gauss-Radau nodes h0 = 0 <
// h1 < ... < h7 < 1 (the roots of P7(2h - 1) + P8(2h - 1)): g_m is the
// divided difference of the acceleration over h0..h_(m+1). Position and
// velocity are its integrals. Each corrector pass evaluates the force at the
// seven nodes, rebuilding the divided differences and the b from them; the
// pass stops when b6 has settled to 1e-12 of the start acceleration.
//
// Step control: the relative size of the last coefficient, err = |b6|/|a0|
// (largest axis of each), against the tolerance epsilon: a step whose
// seventh-root factor (err/epsilon)^(-1/7) is below 1/4 is redone shorter;
// an accepted step's successor grows by the PI factor
//   (err/epsilon)^(-0.1) (previous err/epsilon)^(0.4/7), at most 4,
// kept within [max(dt_min, encounter timescale), dt_max].
//
// NOTE: a step with err = 0 (b6 vanishes, as in uniform motion) grows the
// next by 4 and leaves the previous error ratio as it was: a ratio of 1e-300
// there would shrink the following step's factor by 1e-17 and drop it to the
// floor.
//
// Position and velocity sums are compensated (Kahan); the residuals carry
// from step to step and are part of the state a dense segment starts from.
//
// Nothing here allocates: the coefficient sets, divided differences and the
// copy kept to undo a rejected step are fixed-size members of the record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "quennic/number_types.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/result.hpp"

namespace trelline {

namespace gr15 {

// The Gauss-Radau nodes on [0, 1], h0 = 0 included.
inline constexpr std::array<double, 8> kNodes = {
    0.0,
    0.05626256053692215,
    0.18024069173689236,
    0.3526247171131696,
    0.5471536263305554,
    0.7342101772154105,
    0.8853209468390958,
    0.9775206135612875,
};

// r(i, j) = 1/(h_i - h_j), 1 <= i <= 7, j < i, kept per node i in the
// order j = i-1 down to 0: node i starts at index i(i-1)/2.
constexpr std::array<double, 28> make_reciprocals() {
  std::array<double, 28> r{};
  std::size_t p = 0;
  for (int i = 1; i <= 7; ++i) {
    for (int j = i - 1; j >= 0; --j) r[p++] = 1.0 / (kNodes[i] - kNodes[j]);
  }
  return r;
}
inline constexpr std::array<double, 28> kReciprocals = make_reciprocals();
constexpr double reciprocal(int i, int j) { return kReciprocals[i * (i - 1) / 2 + (i - 1 - j)]; }

// c(m, k): tau (tau - h1)...(tau - h_m) = sum_k c(m, k) tau^(k+1), so that
// b_k = sum_{m >= k} c(m, k) g_m. Built by multiplying in one factor at a
// time: c(m, k) = c(m-1, k-1) - h_m c(m-1, k).
constexpr std::array<std::array<double, 7>, 7> make_basis() {
  std::array<std::array<double, 7>, 7> c{};
  c[0][0] = 1.0;
  for (int m = 1; m < 7; ++m) {
    c[m][m] = 1.0;
    for (int k = m - 1; k >= 1; --k) c[m][k] = c[m - 1][k - 1] - kNodes[m] * c[m - 1][k];
    c[m][0] = -kNodes[m] * c[m - 1][0];
  }
  return c;
}
inline constexpr std::array<std::array<double, 7>, 7> kBasis = make_basis();

// kBinomial[j][k] = C(j+1, k+1), 0 <= k <= j <= 6: the coefficient of
// sigma^(k+1) in (1 + sigma)^(j+1), for the re-expansion of a step's
// polynomial about its end.
constexpr std::array<std::array<double, 7>, 7> make_binomials() {
  std::array<std::array<double, 8>, 8> pascal{};
  for (int n = 0; n < 8; ++n) {
    pascal[n][0] = pascal[n][n] = 1.0;
    for (int k = 1; k < n; ++k) pascal[n][k] = pascal[n - 1][k - 1] + pascal[n - 1][k];
  }
  std::array<std::array<double, 7>, 7> c{};
  for (int j = 0; j < 7; ++j) {
    for (int k = 0; k <= j; ++k) c[j][k] = pascal[j + 1][k + 1];
  }
  return c;
}
inline constexpr std::array<std::array<double, 7>, 7> kBinomial = make_binomials();

}  // namespace gr15

// The configuration of the GR15 record; no setting changes dt_max, the
// corrector limits or the PI exponents.
struct Gr15Config {
  double dt_initial = 0.0;  // days
  double dt_min = 0.0;      // days
  double dt_max = kGr15DtMax;
  double epsilon = 1e-9;
  std::uint32_t corrector_max_iterations = 12;
  double corrector_tolerance = 1e-12;
  std::uint64_t max_steps = 10'000'000;
  double pi_alpha = 0.7 / 7.0;
  double pi_beta = 0.4 / 7.0;
};

template <class T>
using Gr15Coefficients = std::array<Vec3<T>, 7>;

// The start of the last accepted step.
template <class T>
struct Gr15History {
  double t = 0.0;  // MJD TDB
  Vec3<T> position{};
  Vec3<T> velocity{};
  Vec3<T> acceleration{};
};

// The stepper state an accepted step replaces, as one value so that a
// rejected step can put it back.
template <class T>
struct Gr15StepperState {
  std::optional<Gr15History<T>> history;
  Gr15Coefficients<T> b{};
  Vec3<T> comp_x{}, comp_v{};
  Vec3<T> step_start_comp_x{}, step_start_comp_v{};
  double dt_prev = 0.0;  // signed, 0 before the first step
  // What the corrector of the last accepted step added to that step's
  // prediction (its b minus the re-expanded b it started from); zero when
  // it started from zero coefficients. The prediction's error changes
  // slowly from step to step, so the next prediction adds it in advance.
  Gr15Coefficients<T> correction{};
};

// Working storage of a step, kept in the record so that a step with
// third-order jets (a coefficient set of 9-variable Jet3s is ~37 KB) needs
// no large stack frame.
template <class T>
struct Gr15Scratch {
  Gr15Coefficients<T> b{};    // the coefficients being corrected
  Gr15Coefficients<T> g{};    // the same in the Newton basis
  Gr15Coefficients<T> row{};  // the current row of divided differences
  Gr15Coefficients<T> predicted{};  // the re-expanded coefficients the step started from
  bool has_prediction = false;      // false: the step started from zero
  Gr15StepperState<T> saved;  // the state before the step being judged
};

template <class T>
struct Gr15Integrator : Gr15Config {
  Gr15StepperState<T> state;
  double dt_next = 0.0;  // signed proposal of the last call
  double error_ratio_prev = 1.0;
  std::uint64_t evaluations = 0;
  std::uint64_t corrector_cap_hits = 0;
  Gr15Scratch<T> scratch;

  // A fresh record: no history, zero coefficients, dt_next = dt_initial.
  explicit Gr15Integrator(const Gr15Config& config) : Gr15Config(config), dt_next(config.dt_initial) {}
};

// What the controller makes of one step's error: accept and propose `dt`
// next, or redo the step with `dt`. Both are magnitudes.
struct Gr15Decision {
  bool accept = false;
  double dt = 0.0;       // days, >= 0
  double ratio = 0.0;    // max(err/epsilon, 1e-300)
  bool keep_ratio = false;  // err = 0: the previous ratio stays
  // Accepted only because the step was already at the floor: its error
  // called for a retry that the floor does not allow.
  bool over_tolerance_at_floor = false;
};
Gr15Decision gr15_control(const Gr15Config& config, double err, double error_ratio_prev, double dt,
                          double encounter_timescale);

// The starting coefficients of a step of length dt, while q = dt/dt_prev
// is finite and |q| <= 20: the last accepted step's acceleration polynomial
// re-expanded about its end, the new step's start. With tau = 1 + q sigma,
//   sum_j b_j tau^(j+1) = const + sum_k e_k sigma^(k+1),
//   e_k = q^(k+1) sum_(j >= k) C(j+1, k+1) b_j,
// and b = e + the last step's correction. `predicted` receives e. Without a
// previous step, or for a larger or non-finite ratio, both are zero and the
// result is false.
template <class T>
bool gr15_predict(const Gr15StepperState<T>& state, double dt, Gr15Coefficients<T>& predicted,
                  Gr15Coefficients<T>& b);

// Extends the divided-difference table by the row of substep n (1..7) from
// the accelerations at node n and node n-1 of this pass; row holds the row
// of substep n-1 on entry and that of n on return, and its last entry is the
// new g_(n-1). Any other n is a violated contract (FatalError).
template <class T>
void update_g_at_substep(int n, const Vec3<T>& a_n, const Vec3<T>& a_previous, Gr15Coefficients<T>& row);

// Predicts the step's coefficients and runs the corrector passes; leaves
// the corrected b in record.scratch.b. Fails only with the force model's
// failure.
template <class T, class F>
  requires ForceModel<F, T>
Result<Unit, IntegrationError> gr15_corrector(Gr15Integrator<T>& record, const IntegrationState<T>& start,
                                              F& force_model, double dt);

// One step of length dt (signed): corrector, compensated end sums, the
// acceleration at the end. Only after that last evaluation succeeded does it
// store b, residuals, history and dt_prev in the record. It never rejects.
template <class T, class F>
  requires ForceModel<F, T>
Result<IntegrationState<T>, IntegrationError> gr15_step(Gr15Integrator<T>& record, const IntegrationState<T>& start,
                                                        F& force_model, double dt);

// gr15_step judged by gr15_control: accepted, or rejected with the record's
// stepper state put back. A step whose error estimate, new state or end
// acceleration is not finite fails with ForceModel naming its epoch, and
// leaves the record as it was apart from the counters.
template <class T, class F>
  requires ForceModel<F, T>
Result<StepOutcome<T>, IntegrationError> gr15_step_adaptive(Gr15Integrator<T>& record,
                                                            const IntegrationState<T>& start, F& force_model,
                                                            double dt, double encounter_timescale);

// The dense segment of the last accepted step (central body absent), or
// nothing before the first one.
template <class T>
std::optional<DenseSegment<T>> gr15_segment(const Gr15Integrator<T>& record);

#define TRELLINE_DECLARE_GR15(T)                                                                                  \
  extern template bool gr15_predict<T>(const Gr15StepperState<T>&, double, Gr15Coefficients<T>&,                 \
                                       Gr15Coefficients<T>&);                                                     \
  extern template void update_g_at_substep<T>(int, const Vec3<T>&, const Vec3<T>&, Gr15Coefficients<T>&);         \
  extern template std::optional<DenseSegment<T>> gr15_segment<T>(const Gr15Integrator<T>&);                      \
  extern template Result<Unit, IntegrationError> gr15_corrector<T, PropagationContext>(                           \
      Gr15Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double);                               \
  extern template Result<IntegrationState<T>, IntegrationError> gr15_step<T, PropagationContext>(                 \
      Gr15Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double);                               \
  extern template Result<StepOutcome<T>, IntegrationError> gr15_step_adaptive<T, PropagationContext>(             \
      Gr15Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double, double);
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_GR15)
#undef TRELLINE_DECLARE_GR15

}  // namespace trelline
