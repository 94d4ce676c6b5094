// Definitions of the GR15 stepper templates; included by the files that
// instantiate them (the engine's number types over PropagationContext) and
// by tests that bring their own force model.
#pragma once

#include <cmath>

#include "trelline/fatal.hpp"
#include "trelline/integrators/gauss_radau_15.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

// Takes one Gauss-Radau step and decides whether it stands. gr15_step_adaptive saves the stepper
// state in the scratch storage and calls gr15_step, which runs gr15_corrector; that one gets its
// first coefficients from gr15_predict and refines them node by node through update_g_at_substep.
// The corrected b stays in record.scratch until the acceleration at the step's end has been
// evaluated, and only then moves into record.state, which the next prediction and gr15_segment
// read. The start state must carry the acceleration that belongs to its position and velocity,
// because no function here evaluates the force at node 0.
template <class T>
bool gr15_predict(const Gr15StepperState<T>& state, double dt, Gr15Coefficients<T>& predicted,
                  Gr15Coefficients<T>& b) {
  if (state.dt_prev != 0.0) {
    const double q = dt / state.dt_prev;
    // At the limit the last coefficient is already scaled by 20^7 = 1.28e9, so an error in b would
    // be blown up by as much.
    if (std::isfinite(q) && std::fabs(q) <= 20.0) {
      // qk runs through q, q^2, ... q^7. A step 1.5 times as long as the last one scales e_0 by
      // 1.5 and e_1 by 2.25.
      double qk = q;
      for (int k = 0; k < 7; ++k) {
        for (int j = 0; j < 3; ++j) {
          T e = state.b[6][j] * gr15::kBinomial[6][k];
          for (int m = 5; m >= k; --m) e += gr15::kBinomial[m][k] * state.b[m][j];
          predicted[k][j] = qk * e;
          b[k][j] = predicted[k][j] + state.correction[k][j];
        }
        qk *= q;
      }
      return true;
    }
  }
  // Both sets live in the scratch storage and still hold an earlier step's values, so they have to
  // be cleared.
  predicted = Gr15Coefficients<T>{};
  b = Gr15Coefficients<T>{};
  return false;
}

// Within a pass the calls must come in the order n = 1 to 7, as each row is built from the one
// before. Entries of row beyond index n-1 are left over from earlier calls and mean nothing for
// node n.
template <class T>
void update_g_at_substep(int n, const Vec3<T>& a_n, const Vec3<T>& a_previous, Gr15Coefficients<T>& row) {
  if (n < 1 || n > 7) {
    throw FatalError(text::format("update_g_at_substep: substep {} is not one of the nodes 1 to 7", n));
  }
  for (int k = 0; k < 3; ++k) {
    // In place: entry j of the new row needs entry j-1 of the old one, kept
    // in `older` before it is overwritten.
    T older = row[0][k];
    row[0][k] = (a_n[k] - a_previous[k]) * gr15::reciprocal(n, n - 1);
    for (int j = 1; j < n; ++j) {
      T old_j = row[j][k];
      // For n = 3 and j = 1 this is (f[h3,h2] - f[h2,h1]) / (h3 - h1), with f[..] the divided
      // difference over the named nodes.
      row[j][k] = (row[j - 1][k] - older) * gr15::reciprocal(n, n - 1 - j);
      older = std::move(old_j);
    }
  }
}

// Each node is evaluated with coefficients already improved by the earlier nodes of the same pass,
// so the order of the nodes matters. Since b receives only changes of g, the two sets must
// describe the same polynomial before the first pass.
template <class T, class F>
  requires ForceModel<F, T>
Result<Unit, IntegrationError> gr15_corrector(Gr15Integrator<T>& record, const IntegrationState<T>& start,
                                              F& force_model, double dt) {
  Gr15Scratch<T>& w = record.scratch;
  Gr15Coefficients<T>& b = w.b;
  Gr15Coefficients<T>& g = w.g;
  w.has_prediction = gr15_predict(record.state, dt, w.predicted, b);

  // g from b by back substitution: g6 = b6, g_k = b_k - sum_{m>k} c(m, k) g_m.
  for (int k = 6; k >= 0; --k) {
    for (int j = 0; j < 3; ++j) {
      T gk = b[k][j];
      for (int m = k + 1; m < 7; ++m) gk -= gr15::kBasis[m][k] * g[m][j];
      g[k][j] = gk;
    }
  }

  const Vec3<T>& x0 = start.position;
  const Vec3<T>& v0 = start.velocity;
  const Vec3<T>& a0 = start.acceleration;
  // The lower bound keeps the division below defined when the start acceleration is zero.
  const double a0max = std::fmax(max_abs_value(a0), 1e-300);
  const std::uint32_t passes = std::max<std::uint32_t>(1, record.corrector_max_iterations);
  double e_previous = 0.0;
  Vec3<T> x, v, a_previous;
  for (std::uint32_t p = 1; p <= passes; ++p) {
    // Only plain values enter the stopping test, so the derivatives a jet carries have no say in
    // the number of passes. b6 itself moves only at node 7.
    const std::array<double, 3> b6_start = {quennic::value(b[6][0]), quennic::value(b[6][1]),
                                            quennic::value(b[6][2])};
    for (int n = 1; n <= 7; ++n) {
      const double s = gr15::kNodes[n];
      const double sdt = s * dt;
      for (int k = 0; k < 3; ++k) {
        // The double integral gives b_k the weight 1/((k+2)(k+3)), and each factor is the ratio of
        // two neighbouring weights: for b6 over b5 it is 56/72 = 7/9.
        T px = (7.0 * s / 9.0) * b[6][k] + b[5][k];
        px = (3.0 * s / 4.0) * px + b[4][k];
        px = (5.0 * s / 7.0) * px + b[3][k];
        px = (2.0 * s / 3.0) * px + b[2][k];
        px = (3.0 * s / 5.0) * px + b[1][k];
        px = (s / 2.0) * px + b[0][k];
        px = (s / 3.0) * px + a0[k];
        px = (sdt / 2.0) * px + v0[k];
        x[k] = x0[k] + sdt * px;

        // Here b_k has the weight 1/(k+2), so b6 over b5 gives 7/8.
        T pv = (7.0 * s / 8.0) * b[6][k] + b[5][k];
        pv = (6.0 * s / 7.0) * pv + b[4][k];
        pv = (5.0 * s / 6.0) * pv + b[3][k];
        pv = (4.0 * s / 5.0) * pv + b[2][k];
        pv = (3.0 * s / 4.0) * pv + b[1][k];
        pv = (2.0 * s / 3.0) * pv + b[0][k];
        pv = (s / 2.0) * pv + a0[k];
        v[k] = v0[k] + sdt * pv;
      }
      auto a = force_model.template acceleration<T>(x, v, start.t + dt * s);
      if (!a.ok()) return err(IntegrationError::force_model(std::move(a).error()));
      ++record.evaluations;
      const Vec3<T>& a_n = a.value();
      update_g_at_substep(n, a_n, n == 1 ? a0 : a_previous, w.row);
      // The new g_(n-1) moves b_0..b_(n-1) by c(n-1, k) times its change.
      for (int j = 0; j < 3; ++j) {
        const T delta = w.row[n - 1][j] - g[n - 1][j];
        for (int k = 0; k < n; ++k) b[k][j] += gr15::kBasis[n - 1][k] * delta;
        g[n - 1][j] = w.row[n - 1][j];
      }
      a_previous = a_n;
    }
    double e = 0.0;
    // fmax passes over a NaN, so a NaN in b6 does not keep the passes going; gr15_step_adaptive
    // tests the error estimate afterwards.
    for (int j = 0; j < 3; ++j) e = std::fmax(e, std::fabs(quennic::value(b[6][j]) - b6_start[j]));
    e /= a0max;
    if (e < record.corrector_tolerance) break;
    if (p >= 3 && e >= e_previous) break;  // no longer improving
    // Running into the cap is counted but is no failure: the step goes on with the coefficients of
    // the last pass.
    if (p == passes) {
      ++record.corrector_cap_hits;
      break;
    }
    e_previous = e;
  }
  return Unit{};
}

namespace gr15_detail {

// S += term with the compensation residual c.
template <class T>
inline void kahan_add(T& sum, T& c, const T& term) {
  // c is the excess that rounding put into the previous sum, taken off the next term. In exact
  // algebra it would be zero, so a compiler allowed to reassociate floating-point operations could
  // remove it.
  const T y = term - c;
  const T s = sum + y;
  c = (s - sum) - y;
  sum = s;
}

}  // namespace gr15_detail

template <class T, class F>
  requires ForceModel<F, T>
Result<IntegrationState<T>, IntegrationError> gr15_step(Gr15Integrator<T>& record, const IntegrationState<T>& start,
                                                        F& force_model, double dt) {
  if (auto c = gr15_corrector(record, start, force_model, dt); !c.ok()) return err(std::move(c).error());
  const Gr15Coefficients<T>& b = record.scratch.b;
  const double dt2 = dt * dt;
  IntegrationState<T> end;
  end.t = start.t + dt;
  // The sums work on copies of the residuals, so a failure of the end evaluation leaves those in
  // the record untouched.
  Vec3<T> comp_x = record.state.comp_x, comp_v = record.state.comp_v;
  for (int k = 0; k < 3; ++k) {
    using gr15_detail::kahan_add;
    T x = start.position[k];
    // These are the weights of the double integral at tau = 1; tau^7 integrated twice gives 1/(8 *
    // 9) = 1/72.
    kahan_add(x, comp_x[k], T((dt2 / 72.0) * b[6][k]));
    kahan_add(x, comp_x[k], T((dt2 / 56.0) * b[5][k]));
    kahan_add(x, comp_x[k], T((dt2 / 42.0) * b[4][k]));
    kahan_add(x, comp_x[k], T((dt2 / 30.0) * b[3][k]));
    kahan_add(x, comp_x[k], T((dt2 / 20.0) * b[2][k]));
    kahan_add(x, comp_x[k], T((dt2 / 12.0) * b[1][k]));
    kahan_add(x, comp_x[k], T((dt2 / 6.0) * b[0][k]));
    kahan_add(x, comp_x[k], T((dt2 / 2.0) * start.acceleration[k]));
    kahan_add(x, comp_x[k], T(dt * start.velocity[k]));
    end.position[k] = x;

    T v = start.velocity[k];
    kahan_add(v, comp_v[k], T((dt / 8.0) * b[6][k]));
    kahan_add(v, comp_v[k], T((dt / 7.0) * b[5][k]));
    kahan_add(v, comp_v[k], T((dt / 6.0) * b[4][k]));
    kahan_add(v, comp_v[k], T((dt / 5.0) * b[3][k]));
    kahan_add(v, comp_v[k], T((dt / 4.0) * b[2][k]));
    kahan_add(v, comp_v[k], T((dt / 3.0) * b[1][k]));
    kahan_add(v, comp_v[k], T((dt / 2.0) * b[0][k]));
    kahan_add(v, comp_v[k], T(dt * start.acceleration[k]));
    end.velocity[k] = v;
  }
  auto a = force_model.template acceleration<T>(end.position, end.velocity, end.t);
  if (!a.ok()) return err(IntegrationError::force_model(std::move(a).error()));
  ++record.evaluations;
  end.acceleration = a.value();

  Gr15StepperState<T>& s = record.state;
  Gr15Scratch<T>& w = record.scratch;
  for (int k = 0; k < 7; ++k) {
    for (int j = 0; j < 3; ++j) {
      // With no prediction w.predicted is zero and the difference would be the whole of b, which
      // the next step would then add on top of its own re-expansion.
      if (w.has_prediction) {
        s.correction[k][j] = b[k][j] - w.predicted[k][j];
      } else {
        s.correction[k][j] = T{};
      }
    }
  }
  s.b = b;
  // This has to precede the assignment of comp_x and comp_v, since a dense segment begins with the
  // residuals that held at the step's start.
  s.step_start_comp_x = s.comp_x;
  s.step_start_comp_v = s.comp_v;
  s.comp_x = comp_x;
  s.comp_v = comp_v;
  s.dt_prev = dt;
  s.history = Gr15History<T>{start.t, start.position, start.velocity, start.acceleration};
  return end;
}

template <class T, class F>
  requires ForceModel<F, T>
Result<StepOutcome<T>, IntegrationError> gr15_step_adaptive(Gr15Integrator<T>& record,
                                                            const IntegrationState<T>& start, F& force_model,
                                                            double dt, double encounter_timescale) {
  // gr15_step overwrites the state before its error is judged, so the copy must be taken first.
  record.scratch.saved = record.state;
  auto stepped = gr15_step(record, start, force_model, dt);
  if (!stepped.ok()) return err(std::move(stepped).error());
  const IntegrationState<T>& end = stepped.value();

  const double a0max = std::fmax(max_abs_value(start.acceleration), 1e-300);
  const double error = max_abs_value(record.state.b[6]) / a0max;
  const char* non_finite = nullptr;
  if (!std::isfinite(error)) {
    non_finite = "error estimate";
  } else if (!values_finite(end.position) || !values_finite(end.velocity)) {
    non_finite = "position or velocity";
  } else if (!values_finite(end.acceleration)) {
    non_finite = "acceleration at its end";
  }
  if (non_finite) {
    record.state = record.scratch.saved;
    return err(IntegrationError::force_model(
        text::format("the GR15 step from MJD TDB {} over {} days gave a non-finite {}", start.t, dt, non_finite)));
  }

  const Gr15Decision d = gr15_control(record, error, record.error_ratio_prev, dt, encounter_timescale);
  StepOutcome<T> out;
  if (!d.accept) {
    record.state = record.scratch.saved;
    // The controller returns a magnitude and the record keeps a signed step: after a rejected dt =
    // -2 with a proposal of 0.28, dt_next is -0.28 while dt_retry stays 0.28.
    record.dt_next = std::copysign(d.dt, dt);
    out.kind = StepOutcome<T>::Kind::Rejected;
    out.state = start;
    out.dt_retry = d.dt;
    return out;
  }
  // The ratio changes only on acceptance, so a retry is judged with the same previous ratio as the
  // step it replaces.
  if (!d.keep_ratio) record.error_ratio_prev = d.ratio;
  // Decided at compile time, so a force model without a floor_steps tally also compiles.
  if constexpr (requires { force_model.floor_steps.add(d.ratio); }) {
    if (d.over_tolerance_at_floor) force_model.floor_steps.add(d.ratio);
  }
  record.dt_next = std::copysign(d.dt, dt);
  out.kind = StepOutcome<T>::Kind::Accepted;
  out.state = end;
  out.dt_taken = dt;
  out.dt_next = d.dt;
  return out;
}

template <class T>
std::optional<DenseSegment<T>> gr15_segment(const Gr15Integrator<T>& record) {
  const Gr15StepperState<T>& s = record.state;
  std::optional<DenseSegment<T>> out;
  if (!s.history) return out;
  Gr15Segment<T>& seg = *out.emplace(std::in_place_index<0>).gr15();
  seg.t_start = s.history->t;
  seg.step = s.dt_prev;
  seg.start_position = s.history->position;
  seg.start_velocity = s.history->velocity;
  seg.start_acceleration = s.history->acceleration;
  seg.b = s.b;
  seg.comp_x = s.step_start_comp_x;
  seg.comp_v = s.step_start_comp_v;
  return out;
}

// The list has to match TRELLINE_DECLARE_GR15 in the header: an instance declared extern there but
// not defined through this macro fails at link time.
#define TRELLINE_INSTANTIATE_GR15(T)                                                                       \
  template bool gr15_predict<T>(const Gr15StepperState<T>&, double, Gr15Coefficients<T>&,                 \
                                Gr15Coefficients<T>&);                                                     \
  template void update_g_at_substep<T>(int, const Vec3<T>&, const Vec3<T>&, Gr15Coefficients<T>&);         \
  template std::optional<DenseSegment<T>> gr15_segment<T>(const Gr15Integrator<T>&);                      \
  template Result<Unit, IntegrationError> gr15_corrector<T, PropagationContext>(                           \
      Gr15Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double);                        \
  template Result<IntegrationState<T>, IntegrationError> gr15_step<T, PropagationContext>(                 \
      Gr15Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double);                        \
  template Result<StepOutcome<T>, IntegrationError> gr15_step_adaptive<T, PropagationContext>(             \
      Gr15Integrator<T>&, const IntegrationState<T>&, PropagationContext&, double, double);

}  // namespace trelline
