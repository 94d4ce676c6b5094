// Definitions of the DOP853 stepper templates; included by the files that
// instantiate them and by tests that bring their own force model.
#pragma once

#include <cmath>
#include <utility>

#include "trelline/integrators/dop853.hpp"
#include "trelline/integrators/dop853_coefficients.hpp"

namespace trelline {

// Advances a state by one trial step, measures its error and, if the controller accepts it,
// publishes the stages as the new dense segment. Stages are written into the spare record, so a
// rejected or failed attempt leaves the last segment and err_old alone, though it still overwrites
// the spare and adds to the evaluation count. The start acceleration is used as the first stage
// without being recomputed, so it must belong to the start's position, velocity and time.
template <class T>
double dop853_error(const Dop853Config& config, double h, const RkContinuousExtension<T>& stages, const Vec3<T>& x0,
                    const Vec3<T>& v0, const Vec3<T>& x1, const Vec3<T>& v1) {
  using quennic::value;
  double sum5 = 0.0, sum3 = 0.0;
  // Component c of y: position axes 0..2 from the stage velocities, velocity
  // axes 3..5 from the stage accelerations.
  for (int c = 0; c < 6; ++c) {
    const int k = c % 3;
    const auto& kk = c < 3 ? stages.stage_velocity : stages.stage_acceleration;
    const double y0 = value(c < 3 ? x0[k] : v0[k]);
    const double y1 = value(c < 3 ? x1[k] : v1[k]);
    // A positive atol keeps the divisor above zero when a component is 0 at both ends.
    const double scale = config.atol + config.rtol * std::fmax(std::fabs(y0), std::fabs(y1));
    double e5 = 0.0, bk = 0.0;
    for (int i = 0; i < 12; ++i) {
      const double ki = value(kk[i][k]);
      e5 += dop853::kE5[i] * ki;
      bk += dop853::kB[i] * ki;
    }
    // Indices 0, 8 and 11 are k1, k9 and k12, the stages used by the 3rd-order comparison.
    const double e3 = bk - dop853::kBhh1 * value(kk[0][k]) - dop853::kBhh2 * value(kk[8][k]) -
                      dop853::kBhh3 * value(kk[11][k]);
    const double r5 = h * e5 / scale, r3 = h * e3 / scale;
    sum5 += r5 * r5;
    sum3 += r3 * r3;
  }
  const double e5sq = sum5 / 6.0, e3sq = sum3 / 6.0;
  const double denominator = std::sqrt(e5sq + 0.01 * e3sq);
  // A large 3rd-order error lowers the result: e5sq = 1 and e3sq = 300 give 1 / sqrt(4) = 0.5. The
  // zero test avoids 0/0, whose NaN the controller would reject.
  return denominator == 0.0 ? 0.0 : e5sq / denominator;
}

template <class T, class F>
  requires ForceModel<F, T>
Result<StepOutcome<T>, IntegrationError> dop853_step(Dop853Integrator<T>& record, const IntegrationState<T>& start,
                                                     F& force_model, double dt, double encounter_timescale) {
  const double h = dt;
  const double t0 = start.t;
  // The spare is empty on the first step and after its record has been handed to a new segment
  // below.
  if (!record.spare) record.spare = std::make_unique<RkContinuousExtension<T>>();
  RkContinuousExtension<T>& e = *record.spare;
  auto& kv = e.stage_velocity;
  auto& ka = e.stage_acceleration;
  kv[0] = start.velocity;
  ka[0] = start.acceleration;

  Vec3<T> x, v;
  // y0 + h sum_{j<i} a_ij k_j over stage row i, skipping the zero entries.
  auto stage_point = [&](int i) {
    const auto& row = dop853::kA[i];
    for (int k = 0; k < 3; ++k) {
      T sx{}, sv{};
      for (int j = 0; j < i; ++j) {
        if (row[j] == 0.0) continue;
        sx += row[j] * kv[j][k];
        sv += row[j] * ka[j][k];
      }
      x[k] = start.position[k] + h * sx;
      v[k] = start.velocity[k] + h * sv;
    }
  };
  for (int i = 1; i < 12; ++i) {
    stage_point(i);
    auto d = first_order_derivative(x, v, force_model, t0 + dop853::kC[i] * h);
    if (!d.ok()) return err(std::move(d).error());
    ++record.evaluations;
    kv[i] = d.value().velocity;
    ka[i] = d.value().acceleration;
  }
  // The solution: row 13 of a is the 8th-order weights.
  stage_point(12);
  const Vec3<T> x1 = x, v1 = v;
  // Evaluated before the error is known, so a rejected step pays for it too; on acceptance it
  // supplies the end state's acceleration, and with it the next step's first stage.
  auto d13 = first_order_derivative(x1, v1, force_model, t0 + h);
  if (!d13.ok()) return err(std::move(d13).error());
  ++record.evaluations;
  kv[12] = d13.value().velocity;
  ka[12] = d13.value().acceleration;

  const double error = dop853_error(record, h, e, start.position, start.velocity, x1, v1);
  const Dop853Decision d = dop853_control(record, error, record.err_old, h, encounter_timescale);
  StepOutcome<T> out;
  if (d.kind == Dop853Decision::Kind::TooSmall) return err(IntegrationError::step_too_small(h, t0));
  if (d.kind == Dop853Decision::Kind::Reject) {
    out.kind = StepOutcome<T>::Kind::Rejected;
    out.state = start;
    // A length without sign, like dt_next below, whereas dt_taken keeps the sign of h.
    out.dt_retry = d.dt;
    return out;
  }

  // The record is recycled, so what it held about an earlier step is replaced before it is
  // published. The reference e names the record itself, not the pointer that owns it.
  e.central_body.reset();
  e.table = &Dop853DenseTable::shared();
  e.t_start = t0;
  e.step = h;
  e.start_position = start.position;
  e.start_velocity = start.velocity;
  e.start_acceleration = start.acceleration;
  if (auto* owner = record.last_dense ? record.last_dense->rk13_owner() : nullptr) {
    // The last segment's record becomes the next step's scratch.
    std::swap(*owner, record.spare);
  } else {
    record.last_dense.emplace(std::move(record.spare));
  }
  // The lower bound also keeps an exact zero error from being stored as 0, which the controller
  // reads as no earlier step.
  record.err_old = std::fmax(error, 1e-4);

  out.kind = StepOutcome<T>::Kind::Accepted;
  out.state.t = t0 + h;
  out.state.position = x1;
  out.state.velocity = v1;
  out.state.acceleration = d13.value().acceleration;
  out.dt_taken = h;
  out.dt_next = d.dt;
  return out;
}

// Fixes the force model to PropagationContext; a step with another model has to be instantiated
// from the definitions above.
#define TRELLINE_INSTANTIATE_DOP853(T)                                                                             \
  template double dop853_error<T>(const Dop853Config&, double, const RkContinuousExtension<T>&, const Vec3<T>&,   \
                                  const Vec3<T>&, const Vec3<T>&, const Vec3<T>&);                                \
  template Result<StepOutcome<T>, IntegrationError> dop853_step<T, PropagationContext>(                           \
      Dop853Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double, double);

}  // namespace trelline
