#include "morvek/od/directional.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/driver.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/observers/light_time_geometry.hpp"
#include "trelline/propagation/covariance_query.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/run_context.hpp"

namespace morvek {

namespace {

using J = quennic::Jet2<1>;
using V3 = std::array<J, 3>;

// c in au/day.
constexpr double kC = 173.1446326742403;
// Targets this close to the start epoch (days) take the start state itself.
constexpr double kAtStart = 1e-15;
// Newton steps of a light-time equation in jet arithmetic. The iterate
// starts at zero, off the root by the light-time change itself (its value a
// few iteration tolerances, its derivatives those of the change); each step
// squares that error in the truncated jet algebra, so after two the first
// and second derivatives are exact to rounding and the third costs nothing.
constexpr int kLightTimeNewtonSteps = 3;

DirectionalObservable coefficients(const J& a, const J& b) { return {a.c[0], a.c[1], a.c[2], b.c[0], b.c[1], b.c[2]}; }

J dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// In place, the rotation from the ecliptic of J2000 to ICRF.
void ecliptic_to_icrf(V3& x) {
  const J y = x[1] * trelline::kCosObliquity - x[2] * trelline::kSinObliquity;
  const J z = x[1] * trelline::kSinObliquity + x[2] * trelline::kCosObliquity;
  x[1] = y;
  x[2] = z;
}

struct ObjectAt {
  V3 r, v, a;  // barycentric ICRF, at the record's epoch
};

// The object's state when the light that reaches the fixed point `to` at
// the record's reception epoch left it: the emission epoch moves by -e,
// where c (tau + e) = |r(t - e) - to| and r(t - e) = r - v e + a e^2/2.
struct Corrected {
  V3 r, v;
  J shift;  // e
};
Corrected light_time_corrected(const ObjectAt& o, const std::array<double, 3>& to, double tau) {
  J e(0.0);
  const auto position = [&](const J& s) {
    V3 p;
    for (int k = 0; k < 3; ++k) p[k] = o.r[k] - o.v[k] * s + 0.5 * o.a[k] * (s * s);
    return p;
  };
  for (int i = 0; i < kLightTimeNewtonSteps; ++i) {
    V3 d = position(e);
    for (int k = 0; k < 3; ++k) d[k] = d[k] - to[k];
    const J rho = quennic::sqrt(dot(d, d));
    V3 rate;  // d(r(t - e))/de
    for (int k = 0; k < 3; ++k) rate[k] = o.a[k] * e - o.v[k];
    const J f = rho - kC * (tau + e);
    const J df = dot(d, rate) / rho - kC;
    e = e - f / df;
  }
  V3 velocity;
  for (int k = 0; k < 3; ++k) velocity[k] = o.v[k] - o.a[k] * e;
  return {position(e), velocity, e};
}

// Right ascension in [0, 2 pi) and declination of the vector p. The right
// ascension is measured from its own value's direction, so that the jet's
// arcsine works on an argument near zero.
std::pair<J, J> angles(const V3& p) {
  const double a0 = std::atan2(p[1].c[0], p[0].c[0]);
  const double c0 = std::cos(a0), s0 = std::sin(a0);
  const J along = p[0] * c0 + p[1] * s0;
  const J across = p[1] * c0 - p[0] * s0;
  J alpha = quennic::asin(across / quennic::sqrt(along * along + across * across)) + a0;
  if (alpha.c[0] < 0.0) alpha = alpha + 2.0 * std::numbers::pi;
  const J delta = quennic::asin(p[2] / quennic::sqrt(dot(p, p)));
  return {alpha, delta};
}

DirectionalObservable optical_observable(const ObjectAt& o, const trelline::ObserverStateRecord::Optical& rec) {
  const std::array<double, 3> observer = rec.observer.position();
  const auto [r, v, e] = light_time_corrected(o, observer, rec.light_time);
  V3 p;
  for (int k = 0; k < 3; ++k) p[k] = r[k] - observer[k];
  const auto [alpha, delta] = angles(p);
  return coefficients(alpha, delta);
}

DirectionalObservable radar_observable(const ObjectAt& o, const trelline::ObserverStateRecord::Radar& rec) {
  const std::array<double, 3> rx = rec.receiver.position();
  const std::array<double, 3> rx_v = rec.receiver.velocity();
  const auto [r, v, e_rx] = light_time_corrected(o, rx, rec.down_light_time);
  // The transmit epoch moves by g: c (tau_up - e_rx - g) = |b - s(g)|, with
  // the station at s(g) = S + V g + A g^2/2 and e_rx the change of the
  // receiver leg (the bounce moved by -e_rx).
  const std::array<double, 3> s0 = rec.transmitter.position();
  const std::array<double, 3> sv = rec.transmitter.velocity();
  const std::array<double, 3>& sa = rec.transmitter_acceleration.acceleration;
  const auto station = [&](const J& g) {
    V3 p;
    for (int k = 0; k < 3; ++k) p[k] = s0[k] + sv[k] * g + 0.5 * sa[k] * (g * g);
    return p;
  };
  J g(0.0);
  for (int i = 0; i < kLightTimeNewtonSteps; ++i) {
    const V3 s = station(g);
    V3 d;
    for (int k = 0; k < 3; ++k) d[k] = r[k] - s[k];
    const J rho = quennic::sqrt(dot(d, d));
    V3 rate;  // d(b - s(g))/dg
    for (int k = 0; k < 3; ++k) rate[k] = -(sv[k] + sa[k] * g);
    const J f = rho - kC * (rec.up_light_time - e_rx - g);
    const J df = dot(d, rate) / rho + kC;
    g = g - f / df;
  }
  const V3 s = station(g);
  trelline::JetState<J> bounce, transmitter, receiver;
  for (int k = 0; k < 3; ++k) {
    bounce[k] = r[k];
    bounce[3 + k] = v[k];
    transmitter[k] = s[k];
    transmitter[3 + k] = sv[k] + sa[k] * g;
    receiver[k] = J(rx[k]);
    receiver[3 + k] = J(rx_v[k]);
  }
  const trelline::JetPosition<J> sun{J(rec.sun_position[0]), J(rec.sun_position[1]), J(rec.sun_position[2])};
  const trelline::RadarObservables<J> out =
      trelline::light_time_geometry<J>(rec.frequency, bounce, transmitter, receiver, sun);
  return coefficients(out.delay, out.doppler);
}

// The force-model context of one propagation direction: the system's own
// tables, the settings' excluded perturbers and the orbit's force parameters.
trelline::PropagationContext context_for(const DirectionalPropagationInputs& in) {
  trelline::PropagationContext context =
      trelline::context_for_propagation(in.system->system_share(), in.settings->excluded_perturbers);
  context.nongrav = in.orbit->non_grav_params(0);
  context.srp = in.orbit->srp_params(0);
  context.set_thrust(in.orbit->thrust_params(0));
  return context;
}

}  // namespace

std::optional<std::vector<DirectionalObservable>> evaluate_observables_from_one_propagation_params(
    const DirectionalPropagationInputs& in) {
  const trelline::Frame frame = in.settings->frame;
  if (frame != trelline::Frame::ICRF && frame != trelline::Frame::EclipticJ2000) return std::nullopt;
  const std::size_t n = in.records.size();

  // Targets at, after and before the start epoch; each list nearest first.
  std::vector<std::size_t> at_start, forward, backward;
  for (std::size_t i = 0; i < n; ++i) {
    const double dt = in.records[i].epoch - in.t0;
    if (std::fabs(dt) < kAtStart) {
      at_start.push_back(i);
    } else if (dt > 0.0) {
      forward.push_back(i);
    } else {
      backward.push_back(i);
    }
  }
  const auto epoch_of = [&](std::size_t i) { return in.records[i].epoch; };
  std::stable_sort(forward.begin(), forward.end(),
                   [&](std::size_t a, std::size_t b) { return epoch_of(a) < epoch_of(b); });
  std::stable_sort(backward.begin(), backward.end(),
                   [&](std::size_t a, std::size_t b) { return epoch_of(a) > epoch_of(b); });

  const trelline::Vec3<J> r0{J(in.state[0]), J(in.state[1]), J(in.state[2])};
  const trelline::Vec3<J> v0{J(in.state[3]), J(in.state[4]), J(in.state[5])};
  trelline::Vec3<J> r0d = r0, v0d = v0;
  for (int k = 0; k < 3; ++k) {
    r0d[k].c[1] = in.direction[k];
    v0d[k].c[1] = in.direction[3 + k];
  }
  const trelline::Epoch start = trelline::Epoch::from_mjd_tdb(in.t0);

  std::vector<trelline::IntegrationState<J>> states(n);
  if (!at_start.empty()) {
    trelline::PropagationContext context = context_for(in);
    auto first = trelline::evaluate_force_model<J>(start, r0d, v0d, context);
    if (!first.ok()) return std::nullopt;
    for (const std::size_t i : at_start) states[i] = first.value();
  }

  // The integrator's orbit rule for the first and smallest step, always.
  const trelline::DerivedSteps steps =
      trelline::derive_step_sizes({in.state[0], in.state[1], in.state[2]}, {in.state[3], in.state[4], in.state[5]});
  trelline::Gr15Config gr15;
  gr15.dt_initial = steps.dt_initial;
  gr15.dt_min = steps.dt_min;
  gr15.dt_max = trelline::kGr15DtMax;
  gr15.epsilon = in.settings->integration.with_replacements().epsilon;
  gr15.max_steps = 10'000'000;
  // One driver call to the farthest target of each list, keeping every
  // step's polynomial: the targets are read off the steps that cover them,
  // so that a thousand epochs do not cut a thousand steps.
  trelline::DriverOptions options;
  options.keep_segments = true;

  for (const std::vector<std::size_t>* list : {&forward, &backward}) {
    if (list->empty()) continue;
    trelline::PropagationContext context = context_for(in);
    trelline::IntegrationRun<J> run(gr15);
    auto first = trelline::evaluate_force_model<J>(start, r0d, v0d, context);
    if (!first.ok()) return std::nullopt;
    auto step = trelline::integrate_adaptive(run, first.value(), context, options, in.records[list->back()].epoch);
    if (!step.ok() || !step.value().segments) return std::nullopt;
    const std::vector<trelline::DenseSegment<J>>& segments = *step.value().segments;
    std::size_t s = 0;
    for (const std::size_t i : *list) {
      const double t = in.records[i].epoch;
      // The first step, in the direction of integration, whose end reaches t.
      while (s < segments.size() &&
             std::fabs(t - segments[s].t_start()) > std::fabs(segments[s].step()) + trelline::kDenseLookupTolerance) {
        ++s;
      }
      if (s == segments.size()) return std::nullopt;
      const trelline::DenseSegment<J>& g = segments[s];
      if (g.central_body()) return std::nullopt;  // the run never leaves the barycentre
      const double theta = std::clamp((t - g.t_start()) / g.step(), 0.0, 1.0);
      states[i] =
          trelline::IntegrationState<J>{t, g.position_at(theta), g.velocity_at(theta), g.acceleration_at(theta)};
    }
  }

  std::vector<DirectionalObservable> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ObjectAt o{states[i].position, states[i].velocity, states[i].acceleration};
    if (frame == trelline::Frame::EclipticJ2000) {
      ecliptic_to_icrf(o.r);
      ecliptic_to_icrf(o.v);
      ecliptic_to_icrf(o.a);
    }
    const trelline::ObserverStateRecord& rec = in.records[i];
    if (const auto* optical = rec.optical()) {
      out.push_back(optical_observable(o, *optical));
    } else {
      out.push_back(radar_observable(o, *rec.radar()));
    }
  }
  return out;
}

std::optional<std::vector<double>> directional_residual_curvature(const FitProblem<6>& problem,
                                                                  const quennic::Vector<6>& x,
                                                                  const quennic::Vector<6>& v) {
  // 1. Gate.
  if (problem.discarded_exact_count() < 2) return std::nullopt;
  const std::shared_ptr<const trelline::BuiltSystem>& system = problem.built_system();
  if (!system) return std::nullopt;
  const auto& records = problem.committed_observer_states();
  if (!records) return std::nullopt;
  const std::size_t n_opt = problem.optical_count();
  const RadarInputs& radar = problem.radar();
  const std::size_t n_radar = radar.size();
  if (records->size() != n_opt + n_radar) return std::nullopt;
  for (std::size_t i = 0; i < records->size(); ++i) {
    if ((*records)[i].is_radar() != (i >= n_opt)) return std::nullopt;
  }
  if (problem.whitening_factors().size() < n_opt || radar.kinds.size() < n_radar || radar.sigmas.size() < n_radar) {
    return std::nullopt;
  }

  // 3. The trial orbit: the state start + x and the fit's force parameters.
  auto orbit = problem.orbit_at_parameters(x);
  if (!orbit.ok()) return std::nullopt;
  const trelline::Orbits& trial = orbit.value();

  // 4. The system must be the one a propagation with these settings would
  // accept.
  const trelline::EphemerisConfig& settings = problem.propagation_settings();
  if (!system->check_request(settings.frame, settings.force_model, settings.encounter_timescale_divisor()).ok()) {
    return std::nullopt;
  }

  // 6.
  if (trelline::thrust_params_error(trial.thrust_params(0))) return std::nullopt;

  // The start state moved into the integration frame about the barycentre,
  // as every propagation starts; the direction only turns with the frame
  // (the change of origin adds a constant).
  trelline::Coordinates start = trial.coordinates(0);
  start.covariance.reset();
  start.extended_covariance.reset();
  const trelline::DynamicalSystem& dynamics = system->system();
  trelline::TransformCache cache(*dynamics.gm, dynamics.spk.get());
  auto moved = trelline::to_integration_state(start, settings.frame, trelline::Origin::ssb(), cache);
  if (!moved.ok()) return std::nullopt;
  trelline::CartesianCoordinates direction;
  direction.t = start.t;
  direction.frame = start.frame;
  direction.origin = trelline::Origin::ssb();
  direction.x = v[0], direction.y = v[1], direction.z = v[2];
  direction.vx = v[3], direction.vy = v[4], direction.vz = v[5];
  auto turned = trelline::rotate_cartesian_frame(direction, settings.frame);
  if (!turned.ok()) return std::nullopt;

  DirectionalPropagationInputs in;
  in.system = system.get();
  in.settings = &settings;
  in.orbit = &trial;
  for (int k = 0; k < 6; ++k) in.state[k] = moved.value().coordinates.elements[k];
  const trelline::CartesianCoordinates& d = turned.value();
  in.direction = {d.x, d.y, d.z, d.vx, d.vy, d.vz};
  in.t0 = start.t.mjd_tdb();
  in.records = *records;
  const auto observables = evaluate_observables_from_one_propagation_params(in);
  if (!observables) return std::nullopt;

  // 13. Whitened rows, with the signs of the residual rows.
  std::vector<double> out;
  out.reserve(2 * n_opt + n_radar);
  const std::span<const Matrix2> factors = problem.whitening_factors();
  for (std::size_t i = 0; i < n_opt; ++i) {
    const DirectionalObservable& o = (*observables)[i];
    const Matrix2& l = factors[i];
    out.push_back(l[0] * std::cos(o[3]) * o[2] + l[2] * o[5]);
    out.push_back(l[3] * o[5]);
  }
  for (std::size_t j = 0; j < n_radar; ++j) {
    const DirectionalObservable& o = (*observables)[n_opt + j];
    out.push_back((radar.kinds[j] == 0 ? o[2] : o[5]) / radar.sigmas[j]);
  }
  return out;
}

}  // namespace morvek
