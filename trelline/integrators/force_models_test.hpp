// Force models of the integrator tests: a point mass (two-body motion, whose
// closed form is the engine's universal-variable propagation), models that
// script their answers per call, and a plain loop that takes adaptive steps
// up to a target the way the driver will.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quennic/quennic.hpp"
#include "trelline/integrators/dop853_impl.hpp"
#include "trelline/integrators/gauss_radau_15_impl.hpp"
#include "trelline/integrators/integrator.hpp"

namespace trelline::testing {

// The operations of the ForceModel concept that steppers never call.
struct ForceModelStubs {
  static constexpr const char* name() { return "test model"; }
  std::vector<BodyDescriptor> body_descriptors() const { return {}; }
  std::optional<BodyDescriptor> central_body_descriptor() const { return std::nullopt; }
  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin&, double) { return std::nullopt; }
  std::optional<double> body_gm(const Origin&) const { return std::nullopt; }
  const Origin& origin() const { return origin_; }
  void set_origin(const Origin& o) { origin_ = o; }
  std::optional<double> encounter_timescale(const std::array<double, 3>&, double) { return std::nullopt; }
  std::optional<double> next_switching_boundary(double, int) const { return std::nullopt; }
  std::optional<DominantBody> dominant_body(const std::array<double, 3>&, double) { return std::nullopt; }

 private:
  Origin origin_ = Origin::ssb();
};

// a = -mu r / |r|^3, mu in au^3/day^2.
struct PointMass : ForceModelStubs {
  double mu = 0.00029591220828411956;
  std::uint64_t calls = 0;

  template <class T>
  Result<Vec3<T>, std::string> acceleration(const Vec3<T>& r, const Vec3<T>& v, double t) {
    using std::sqrt;
    ++calls;
    const T r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const T f = -mu / (r2 * sqrt(r2));
    return Vec3<T>{f * r[0], f * r[1], f * r[2]};
  }
};

// Answers call k (counted from 0) with script(k, t) on the value parts of
// (r, v): an acceleration, or a failure text.
struct Scripted : ForceModelStubs {
  struct Answer {
    std::array<double, 3> a{};
    std::optional<std::string> failure;
  };
  std::function<Answer(std::uint64_t, double, const std::array<double, 3>&)> script;
  std::uint64_t calls = 0;

  template <class T>
  Result<Vec3<T>, std::string> acceleration(const Vec3<T>& r, const Vec3<T>& v, double t) {
    const Answer ans = script(calls++, t, {quennic::value(r[0]), quennic::value(r[1]), quennic::value(r[2])});
    if (ans.failure) return err(*ans.failure);
    return Vec3<T>{T(ans.a[0]), T(ans.a[1]), T(ans.a[2])};
  }
};

// The periapsis state (au, au/day) of a conic with periapsis distance q and
// eccentricity e about mu, in a plane tilted by 0.4 rad about x and turned
// by 0.7 rad in it, so that every axis moves.
struct ConicStart {
  Vec3<double> r, v;
};
inline ConicStart periapsis_state(double q, double e, double mu) {
  const double speed = std::sqrt(mu * (1.0 + e) / q);
  const double cw = std::cos(0.7), sw = std::sin(0.7), ci = std::cos(0.4), si = std::sin(0.4);
  // In-plane periapsis direction (cw, sw) and its perpendicular (-sw, cw),
  // then the plane tilted about x.
  auto tilt = [&](double x, double y) { return Vec3<double>{x, y * ci, y * si}; };
  return {tilt(q * cw, q * sw), tilt(-speed * sw, speed * cw)};
}

// The start state as jets seeded with the identity (position k is variable
// k, velocity k variable 3 + k), completed with the model's acceleration.
template <class J, class F>
IntegrationState<J> jet_start(const ConicStart& o, double t, F& model) {
  IntegrationState<J> s;
  s.t = t;
  for (int k = 0; k < 3; ++k) {
    s.position[k] = J::variable(o.r[k], k);
    s.velocity[k] = J::variable(o.v[k], 3 + k);
  }
  s.acceleration = model.template acceleration<J>(s.position, s.velocity, t).value();
  return s;
}

// Specific orbital energy v^2/2 - mu/r.
inline double orbital_energy(const Vec3<double>& r, const Vec3<double>& v, double mu) {
  return 0.5 * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) - mu / std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
}

inline double distance(const Vec3<double>& a, const Vec3<double>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Adaptive steps from `state` to t_target with the integrator's first
// proposal, each attempt cut to the remaining span; calls on_accept(outcome)
// after every accepted step. Counts accepted and rejected steps.
struct LoopCounts {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
};
template <class T, class F, class OnAccept>
Result<LoopCounts, IntegrationError> step_to(Integrator<T>& integrator, IntegrationState<T>& state, F& model,
                                             double t_target, OnAccept on_accept, double encounter_timescale = 0.0) {
  LoopCounts counts;
  const double d = t_target > state.t ? 1.0 : -1.0;
  double h = std::fabs(integrator.first_step());
  while ((t_target - state.t) * d > 1e-15) {
    double s = d * h;
    if (std::fabs(t_target - state.t) < std::fabs(s)) s = t_target - state.t;
    auto out = integrator.step_adaptive(state, model, s, encounter_timescale);
    if (!out.ok()) return err(out.error());
    if (!out->accepted()) {
      h = out->dt_retry;
      ++counts.rejected;
      continue;
    }
    h = out->dt_next;
    state = out->state;
    ++counts.accepted;
    on_accept(*out);
  }
  return counts;
}

}  // namespace trelline::testing

// The steppers over the test models are instantiated once, in
// force_models_test.cpp, for the number types the tests use.
#define TRELLINE_TEST_STEPPERS(X)                                                              \
  X(double, trelline::testing::PointMass)                                                      \
  X(double, trelline::testing::Scripted)                                                       \
  X(quennic::Jet1<6>, trelline::testing::PointMass) X(quennic::Jet2<6>, trelline::testing::PointMass)
#define TRELLINE_TEST_DOP853(X)                                \
  X(double, trelline::testing::PointMass)                      \
  X(double, trelline::testing::Scripted) X(quennic::Jet2<6>, trelline::testing::PointMass)

#define TRELLINE_TEST_GR15_EXTERN(T, F)                                                                            \
  extern template trelline::Result<trelline::StepOutcome<T>, trelline::IntegrationError>                           \
  trelline::gr15_step_adaptive<T, F>(trelline::Gr15Integrator<T>&, const trelline::IntegrationState<T>&, F&,      \
                                     double, double);                                                              \
  extern template trelline::Result<trelline::IntegrationState<T>, trelline::IntegrationError>                      \
  trelline::gr15_step<T, F>(trelline::Gr15Integrator<T>&, const trelline::IntegrationState<T>&, F&, double);
#define TRELLINE_TEST_DOP853_EXTERN(T, F)                                                                          \
  extern template trelline::Result<trelline::StepOutcome<T>, trelline::IntegrationError>                           \
  trelline::dop853_step<T, F>(trelline::Dop853Integrator<T>&, const trelline::IntegrationState<T>&, F&, double,    \
                              double);
TRELLINE_TEST_STEPPERS(TRELLINE_TEST_GR15_EXTERN)
TRELLINE_TEST_DOP853(TRELLINE_TEST_DOP853_EXTERN)
#undef TRELLINE_TEST_GR15_EXTERN
#undef TRELLINE_TEST_DOP853_EXTERN
