/*
 * Propagates one trial orbit once into a dense trajectory, then reads every observation of a fit
 * off that single curve. Both propagate_shared_trajectory overloads settle which force model to
 * use and meet in propagate_on, which returns the trajectory with the window it covers.
 * observer_states_for_fit then solves the light time of each observer and radar request on such a
 * trajectory, and the resulting records convert themselves into the geometry types. The caller
 * must pass observer_states_for_fit the same integration frame, as a flag, that the propagation
 * used. Expected failures come back as error results and stop the work at the first one, while an
 * empty batch throws.
 */
#include "trelline/fit_trajectory.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "trelline/coordinates/origin.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using Error = EphemerisGenerationError;

constexpr const char* kLabel = "shared ephemeris propagation";

// Reads only the position half of the six-element state; both arguments must share origin, axes
// and units (AU here, since callers divide by a speed in AU per day).
double distance(const std::array<double, 6>& a, const std::array<double, 3>& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Only row 0 of the batch is used. Callers have already refused unsupported frames and made sure
// the system fits the config, so neither is checked again here.
Result<SharedTrajectory, Error> propagate_on(const Orbits& orbits, std::span<const Observer> observers,
                                             std::span<const RadarRequest> radar,
                                             const std::optional<PropagationWindow>& window,
                                             const std::shared_ptr<const DynamicalSystem>& system,
                                             const EphemerisConfig& config) {
  if (orbits.size() == 0) {
    throw FatalError("propagate_shared_trajectory needs a batch holding the trial orbit (got an empty batch)");
  }

  const std::string& id = orbits.orbit_id(0);
  auto converted = orbit_to_cartesian(orbits.coordinates(0), id, *system->spk, *system->gm);
  if (!converted.ok()) return err(Error::propagation(std::move(converted).error()));
  const Coordinates cartesian = std::move(converted).value();

  PropagationWindow span{};
  // A window from the caller is taken as it stands, without checking that it covers the
  // observations; an epoch outside it shows up later as an out-of-coverage error in the light-time
  // solvers.
  if (window) {
    span = *window;
  } else {
    const auto derived = shared_trajectory_window(observers, radar, cartesian);
    if (!derived) {
      return err(Error::light_time_text("propagate_shared_trajectory requires at least one observer or radar request"));
    }
    span = *derived;
  }

  // The one-row batch is built from the id and state alone, so the non-gravitational, thrust and
  // radiation-pressure parameters must be copied over by hand. Without these copies the orbit
  // would be propagated without its own force parameters.
  auto built = Orbits::from_coordinates({id}, {cartesian});
  if (!built.ok()) return err(Error::propagation(PropagationError::orbits(built.error())));
  Orbits one = std::move(built).value();
  one.set_non_grav_params(0, orbits.non_grav_params(0));
  one.set_thrust_params(0, orbits.thrust_params(0));
  one.set_srp_params(0, orbits.srp_params(0));

  // The product settings keep the plain trajectory and the observable handle
  // without asking for encounter sampling.
  const PropagationConfig settings = config.propagation_config();
  auto run = propagate_batch(one, {Epoch::from_mjd_tdb(span.start), Epoch::from_mjd_tdb(span.end)}, system, settings);
  if (!run.ok()) return err(Error::propagation(std::move(run).error()));
  PropagationResult& result = run.value();
  // A run can succeed and still carry no dense trajectory; the events it recorded go into the
  // error to explain why.
  if (!result.trajectory) return err(Error::aberration(dense_trajectory_error(kLabel, result.events)));

  SharedTrajectory out{std::move(*result.trajectory), {}};
  // The window is read back from the trajectory, so it states the real coverage rather than the
  // requested span. It is read from out because result.trajectory has already been moved from.
  out.window = PropagationWindow{out.trajectory.plain.t_first(), out.trajectory.plain.t_last()};
  return out;
}

// The object's barycentric ICRF state on the shared trajectory, or nothing
// outside its coverage.
class ObjectStates {
 public:
  // Keeps references only, so the trajectory and the kernel set must outlive this object.
  ObjectStates(const DenseTrajectory<double>& trajectory, const SPKSet& spk, bool ecliptic)
      : trajectory_(trajectory), spk_(spk), ecliptic_(ecliptic) {}

  // Three outcomes: an error when the state lookup fails, an empty optional when t lies outside
  // the coverage, or the state. The solvers turn the empty case into an error naming the
  // observation, which this class does not know.
  Result<std::optional<std::array<double, 6>>, Error> at(double t) const {
    using Out = std::optional<std::array<double, 6>>;
    auto s = barycentric_state_at(trajectory_, spk_, ecliptic_ ? Frame::EclipticJ2000 : Frame::ICRF, t);
    if (!s.ok()) return err(Error::spk(s.error()));
    if (!s.value()) return Out{};
    return Out{ecliptic_ ? ecliptic_state_to_icrf(*s.value()) : *s.value()};
  }

 private:
  const DenseTrajectory<double>& trajectory_;
  const SPKSet& spk_;
  bool ecliptic_;
};

LightTimeError out_of_coverage(double t) {
  return LightTimeError::propagation(text::format("trajectory out of coverage at MJD TDB {}", t));
}

std::string station_code(const Observer& o) {
  const std::string_view raw(o.code.data(), o.code.size());
  // Codes are built from registry text or checked input, never raw bytes.
  if (text::check_utf8(raw)) throw FatalError("observatory code is valid UTF-8");
  return std::string(raw);
}

// Finds the light time tau for which the object at t - tau is tau light-days from the observer at
// t. The observer stays fixed at r_p while only the object's epoch moves. The index and station
// code go into light-time errors so that the caller can tell which observation failed.
Result<ObserverStateRecord, Error> solve_optical(const ObjectStates& object, const Observer& p, std::size_t index,
                                                 double tolerance, std::uint64_t bound) {
  const double t = p.coordinates.t.mjd_tdb();
  const auto fail = [&](LightTimeError e) { return Error::observation(false, index, station_code(p), t, std::move(e)); };

  auto first = object.at(t);
  if (!first.ok()) return err(std::move(first).error());
  if (!first.value()) return err(fail(out_of_coverage(t)));
  const std::array<double, 3> r_p = p.position();  // refuses a state not barycentric ICRF

  // The distance at the observation epoch gives the first guess: 1 AU at about 173.14 AU per day
  // is tau of about 0.00578 days, or 499 s. It is also the yardstick for the divergence check
  // below.
  const double d0 = distance(*first.value(), r_p);
  double tau = d0 / kSpeedOfLightAuPerDay;
  // With no iterations allowed there is no step to measure, so the error reports an infinite
  // change.
  if (bound == 0) return err(fail(LightTimeError::not_converged(0, std::numeric_limits<double>::infinity())));

  double change = std::numeric_limits<double>::infinity();
  bool converged = false;
  for (std::uint64_t k = 1; k <= bound; ++k) {
    auto s = object.at(t - tau);
    if (!s.ok()) return err(std::move(s).error());
    if (!s.value()) return err(fail(out_of_coverage(t - tau)));
    const std::array<double, 6>& r = *s.value();
    const double d = distance(r, r_p);
    // Gives up once the object is over ten times as far away as at the start: with d0 = 0.5 AU,
    // any iterate beyond 5 AU ends the solve.
    if (d > 10.0 * d0) return err(fail(LightTimeError::diverged(k, d / d0)));
    // Range rate along the line of sight, positive when the object recedes. Only the object's
    // velocity enters because r_p does not depend on tau.
    const double d_dot = ((r[0] - r_p[0]) * r[3] + (r[1] - r_p[1]) * r[4] + (r[2] - r_p[2]) * r[5]) / d;
    // Newton on f(tau) = tau - d(t - tau)/c, whose slope is 1 + d_dot/c.
    const double next = tau - (tau - d / kSpeedOfLightAuPerDay) / (1.0 + d_dot / kSpeedOfLightAuPerDay);
    // The test is on the size of the last step, in days, and tau already includes that step when
    // the loop ends. The comparison is strict, so a tolerance of zero can never be met.
    change = std::abs(next - tau);
    tau = next;
    if (change < tolerance) {
      converged = true;
      break;
    }
  }
  if (!converged) return err(fail(LightTimeError::not_converged(bound, change)));

  return ObserverStateRecord{t - tau, ObserverStateRecord::Optical{tau, p}};
}

// Works backwards from reception: the down leg gives the bounce epoch, then the up leg gives the
// transmit epoch from the bounce. The legs must run in this order because the second starts from
// the result of the first.
Result<ObserverStateRecord, Error> solve_radar(const ObjectStates& object, const RadarRequest& request,
                                               std::size_t index, double tolerance, std::uint64_t bound,
                                               const EphemerisData& data) {
  const double t_rx = request.epoch.mjd_tdb();
  // Failures wrapped here carry the receiver's code and the receive epoch, even when it was the
  // transmitter or the up leg that failed.
  const auto fail = [&](LightTimeError e) {
    return Error::observation(true, index, request.receiver.code_string(), t_rx, std::move(e));
  };
  const auto station_failure = [&](const ObserverError& e) {
    return fail(LightTimeError::propagation(e.to_string()));
  };
  // Where the object is at t, or the failure that ends the request.
  const auto object_at = [&](double t) -> Result<std::array<double, 6>, Error> {
    auto s = object.at(t);
    if (!s.ok()) return err(std::move(s).error());
    if (!s.value()) return err(fail(out_of_coverage(t)));
    return *s.value();
  };

  auto receiver_at_rx = request.receiver.locate(TimeScale::TDB, data, t_rx);
  if (!receiver_at_rx.ok()) return err(station_failure(receiver_at_rx.error()));
  const std::array<double, 3> r_rx = receiver_at_rx.value().position();
  if (bound == 0) return err(fail(LightTimeError::not_converged(0, std::numeric_limits<double>::infinity())));

  // Down leg: each step contracts by about v/c, so plain fixed-point
  // iteration settles in a few steps.
  double t_b = t_rx;
  // The bounce is first placed at reception itself, so the first change equals the whole light
  // time: at 0.1 AU about 0.00058 days. A tolerance below that needs at least a second pass.
  double tau_down = 0.0;
  double change = std::numeric_limits<double>::infinity();
  bool converged = false;
  for (std::uint64_t k = 0; k < bound; ++k) {
    auto s = object_at(t_b);
    if (!s.ok()) return err(std::move(s).error());
    tau_down = distance(s.value(), r_rx) / kSpeedOfLightAuPerDay;
    const double next = t_rx - tau_down;
    change = std::abs(next - t_b);
    // t_b and tau_down are updated together, so t_b equals t_rx - tau_down when the loop ends.
    t_b = next;
    if (change < tolerance) {
      converged = true;
      break;
    }
  }
  if (!converged) return err(fail(LightTimeError::not_converged(bound, change)));

  // The loop last looked up the object at the previous t_b, so its state is fetched again at the
  // final bounce epoch.
  auto bounce = object_at(t_b);
  if (!bounce.ok()) return err(std::move(bounce).error());
  const std::array<double, 6>& r_b = bounce.value();

  // Up leg, the object held at the bounce.
  double t_tx = t_b;
  // Here the roles swap: the object is fixed and the station moves, so the transmitter is located
  // anew at each trial epoch.
  double tau_up = 0.0;
  change = std::numeric_limits<double>::infinity();
  converged = false;
  for (std::uint64_t k = 0; k < bound; ++k) {
    auto transmitter = request.transmitter.locate(TimeScale::TDB, data, t_tx);
    if (!transmitter.ok()) return err(station_failure(transmitter.error()));
    tau_up = distance(r_b, transmitter.value().position()) / kSpeedOfLightAuPerDay;
    const double next = t_b - tau_up;
    change = std::abs(next - t_tx);
    t_tx = next;
    if (change < tolerance) {
      converged = true;
      break;
    }
  }
  if (!converged) return err(fail(LightTimeError::not_converged(bound, change)));

  // Located once more because the loop's last position belongs to the epoch before the final step;
  // the record's transmitter must match its transmit_epoch.
  auto transmitter = request.transmitter.locate(TimeScale::TDB, data, t_tx);
  if (!transmitter.ok()) return err(station_failure(transmitter.error()));
  // The solve above used TDB, but the recorded receiver is located from the request's own time
  // scale and date.
  auto receiver = request.receiver.locate(request.epoch.scale, data, request.epoch.mjd);
  if (!receiver.ok()) return err(station_failure(receiver.error()));

  auto acceleration = ground_station_acceleration(transmitter.value(), data);
  if (!acceleration.ok()) return err(station_failure(acceleration.error()));

  // The Sun (10) relative to the solar system barycenter (0) at the bounce epoch, in kilometres
  // until divided by kAuKm below.
  const auto sun = data.spk->relative_state(10, 0, t_b);
  if (!sun.ok()) return err(Error::spk(sun.error()));

  require_barycentric_icrf("Observer::position", transmitter.value().coordinates);
  require_barycentric_icrf("Observer::position", receiver.value().coordinates);

  return ObserverStateRecord{
      t_b, ObserverStateRecord::Radar{
               .transmitter_acceleration = acceleration.value(),
               .sun_position = {sun.value().x / kAuKm, sun.value().y / kAuKm, sun.value().z / kAuKm},
               .frequency = request.frequency,
               .up_light_time = tau_up,
               .down_light_time = tau_down,
               .transmit_epoch = t_tx,
               .receive_epoch = t_rx,
               .transmitter = std::move(transmitter).value(),
               .receiver = std::move(receiver).value(),
           }};
}

// The light times are solved in ICRF from states rotated out of the
// integration frame; only the ecliptic has a constant rotation to do it, so
// any other frame is refused before a system is built for it.
std::optional<Error> unrotatable(Frame frame) {
  if (auto refused = unrotatable_frame(frame, "the shared fit trajectory")) return Error::propagation(*refused);
  return std::nullopt;
}

}  // namespace

// All epochs are converted to TDB first, so observations given in different time scales can share
// one window. propagate_on treats an empty result as a request without observations.
std::optional<PropagationWindow> shared_trajectory_window(std::span<const Observer> observers,
                                                          std::span<const RadarRequest> radar,
                                                          const Coordinates& cartesian) {
  std::vector<double> epochs;
  epochs.reserve(observers.size() + radar.size());
  for (const Observer& o : observers) epochs.push_back(o.coordinates.t.mjd_tdb());
  for (const RadarRequest& r : radar) epochs.push_back(r.epoch.mjd_tdb());
  return ephemeris_propagation_window(epochs, cartesian);
}

// Builds a force model for this call alone. The divisor is set separately because the build takes
// only the data, tier and frame, and it has to be in place before the propagation starts.
Result<SharedTrajectory, EphemerisGenerationError> propagate_shared_trajectory(
    const Orbits& orbits, std::span<const Observer> observers, std::span<const RadarRequest> radar,
    const std::optional<PropagationWindow>& window, const EphemerisData& data, const EphemerisConfig& config) {
  if (auto refused = unrotatable(config.frame)) return err(std::move(*refused));
  auto built = BuiltSystem::from_ephemeris(data, config.force_model, config.frame);
  if (!built.ok()) return err(Error::propagation(std::move(built).error()));
  BuiltSystem& system = built.value();
  system.set_encounter_timescale_divisor(config.encounter_timescale_divisor());
  return propagate_on(orbits, observers, radar, window, system.system_share(), config);
}

// Reuses a system the caller already holds, so repeated fits skip the build. check_request refuses
// one whose frame, tier or divisor differs from the config, or whose ephemeris store has changed
// since it was built.
Result<SharedTrajectory, EphemerisGenerationError> propagate_shared_trajectory(
    const Orbits& orbits, std::span<const Observer> observers, std::span<const RadarRequest> radar,
    const std::optional<PropagationWindow>& window, const BuiltSystem& system, const EphemerisConfig& config) {
  if (auto refused = unrotatable(config.frame)) return err(std::move(*refused));
  auto checked = system.check_request(config.frame, config.force_model, config.encounter_timescale_divisor());
  if (!checked.ok()) return err(Error::propagation(std::move(checked).error()));
  return propagate_on(orbits, observers, radar, window, system.system_share(), config);
}

// Flattens the record: radar stations are reduced to positions and velocities, and the emission or
// bounce epoch is not passed on.
ObservationGeometry ObserverStateRecord::observation_geometry() const {
  if (const Optical* o = optical()) return ObservationGeometry{ObservationGeometry::Optical{o->light_time, o->observer}};
  const Radar& r = std::get<Radar>(detail);
  ObservationGeometry::Radar g;
  g.transmitter_acceleration = r.transmitter_acceleration.acceleration;
  g.transmitter_jerk = r.transmitter_acceleration.jerk;
  g.sun_position = r.sun_position;
  g.frequency = r.frequency;
  g.up_light_time = r.up_light_time;
  g.down_light_time = r.down_light_time;
  g.transmit_epoch = r.transmit_epoch;
  g.receive_epoch = r.receive_epoch;
  g.transmitter_position = r.transmitter.position();
  g.transmitter_velocity = r.transmitter.velocity();
  g.receiver_position = r.receiver.position();
  g.receiver_velocity = r.receiver.velocity();
  return ObservationGeometry{g};
}

// For radar only the down leg is kept; the receive epoch minus the down light time gives back the
// bounce epoch.
FitGeometryRecord ObserverStateRecord::fit_geometry() const {
  if (const Optical* o = optical()) return FitGeometryRecord::optical(o->observer.coordinates.t, o->light_time);
  const Radar& r = std::get<Radar>(detail);
  return FitGeometryRecord::radar(r.receive_epoch, r.down_light_time);
}

// Records come out with observers first, then radar, each in input order: with 3 observers, radar
// request 1 is at index 4. Errors instead count radar requests from 0. integration_ecliptic must
// state the frame the trajectory was integrated in, since it decides whether states are rotated to
// ICRF. One failure discards the records solved before it.
Result<std::vector<ObserverStateRecord>, EphemerisGenerationError> observer_states_for_fit(
    const DenseTrajectory<double>& trajectory, std::span<const Observer> observers,
    std::span<const RadarRequest> radar, double tolerance, bool integration_ecliptic, const EphemerisData& data,
    std::uint64_t max_iterations) {
  const ObjectStates object(trajectory, *data.spk, integration_ecliptic);
  std::vector<ObserverStateRecord> out;
  out.reserve(observers.size() + radar.size());
  for (std::size_t i = 0; i < observers.size(); ++i) {
    auto r = solve_optical(object, observers[i], i, tolerance, max_iterations);
    if (!r.ok()) return err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  for (std::size_t j = 0; j < radar.size(); ++j) {
    auto r = solve_radar(object, radar[j], j, tolerance, max_iterations, data);
    if (!r.ok()) return err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace trelline
