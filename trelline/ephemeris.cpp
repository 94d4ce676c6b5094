/*
 * Supports ephemeris products that read an integrated trajectory at light-time corrected epochs.
 * It derives a propagation configuration, converts an orbit to Cartesian form, and widens the
 * requested epochs into a window that starts early enough for light travel. Samples of the dense
 * trajectory are then made barycentric and can be rotated from ecliptic to ICRF axes. When no
 * dense trajectory exists, the propagation's events are searched for the reason. Failures are
 * returned as typed errors whose text is built by nesting the inner message in the outer one.
 */
#include "trelline/ephemeris.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trelline/body_states.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// The outer distance (au) an orbit reaches, for the light-time lead: the
// aphelion of a bound Cartesian state, its distance plus 10 au when it is
// unbound, and 50 au when the record is not Cartesian (its state would need
// a conversion that a margin does not justify).
double outer_distance_au(const Coordinates& orbit) {
  if (orbit.representation != Representation::Cartesian) return 50.0;
  const Vector6& s = orbit.elements;
  const double mu = kSunGmAu3PerDay2;
  const double r = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  const double v2 = s[3] * s[3] + s[4] * s[4] + s[5] * s[5];
  // Specific orbital energy; its sign separates bound orbits (negative) from unbound ones.
  const double energy = 0.5 * v2 - mu / r;
  if (energy < 0.0) {
    const double hx = s[1] * s[5] - s[2] * s[4];
    const double hy = s[2] * s[3] - s[0] * s[5];
    const double hz = s[0] * s[4] - s[1] * s[3];
    const double h2 = hx * hx + hy * hy + hz * hz;
    // Eccentricity from energy and angular momentum. For a near-circular orbit rounding can push
    // the sum just below zero, and the clamp keeps the square root from giving NaN.
    const double e = std::sqrt(std::max(0.0, 1.0 + 2.0 * energy * h2 / (mu * mu)));
    // Aphelion a(1 + e) with a = -mu / (2 energy). A circular orbit at 1 au has v2 = mu, energy =
    // -mu/2 and h2 = mu, so e = 0 and the result is 1 au.
    return (1.0 + e) * (-mu / (2.0 * energy));
  }
  // A NaN energy also lands here, because its comparison with zero is false; a NaN position then
  // makes the result NaN, which the caller tests for.
  return r + 10.0;
}

}  // namespace

// --- configuration ------------------------------------------------------------------

PropagationConfig EphemerisConfig::propagation_config() const {
  // Fields not assigned below keep the defaults of PropagationConfig.
  PropagationConfig out;
  out.frame = frame;
  out.force_model = force_model;
  out.integration = integration;
  out.uncertainty_method = uncertainty_method;
  out.excluded_perturbers = excluded_perturbers;
  out.ephemeris_overlap_policy = ephemeris_overlap_policy;
  out.compute_stm = compute_stm;
  out.num_threads = num_threads;
  // A product delivers rows, not an event table or diagnostics.
  out.diagnostics = DiagnosticsConfig{};
  out.sample_retention.reset();
  out.stop_condition.reset();
  // Must come before dense_output is cleared, since assigning the whole struct afterwards would
  // restore its default.
  out.events = EventSettings{};
  // NOTE: encounter dense output would add sampling and output blocks no
  // product reads; the internal trajectory keeps the plain trajectory and
  // the observable handle on its own.
  out.events.dense_output = false;
  out.internal_trajectory = true;
  // A state inside a perturber must be found and explained, not integrated
  // from within the body.
  out.check_ephemeris_overlap = true;
  return out;
}

// --- errors -------------------------------------------------------------------------

LightTimeError LightTimeError::not_converged(std::uint64_t iterations, double last_change_days) {
  // The stored value depends on the kind: here the last change in days, for a divergence the
  // distance ratio. to_string picks the matching wording.
  return LightTimeError(Kind::NotConverged, iterations, last_change_days, {});
}

LightTimeError LightTimeError::diverged(std::uint64_t iterations, double ratio) {
  return LightTimeError(Kind::Diverged, iterations, ratio, {});
}

LightTimeError LightTimeError::propagation(std::string text) {
  return LightTimeError(Kind::Propagation, 0, 0.0, std::move(text));
}

std::string LightTimeError::to_string() const {
  switch (kind_) {
    case Kind::NotConverged:
      return text::format("light-time did not converge in {} iterations (last |dtau| = {:.3e} days)", iterations_,
                          value_);
    case Kind::Diverged:
      return text::format(
          "light-time diverged after {} iterations (propagated distance {:.3e}x the geometric one, guard trips "
          "above 10x)",
          iterations_, value_);
    case Kind::Propagation: return text::format("propagation failed during light-time correction: {}", text_);
  }
  return {};
}

EphemerisGenerationError EphemerisGenerationError::propagation(PropagationError e) {
  // The message is formatted before e is moved from; swapping the two steps would read a
  // moved-from error. The factories below that keep a LightTimeError follow the same order.
  EphemerisGenerationError out(Kind::Propagation, text::format("propagation error: {}", e.message()));
  out.propagation_ = std::move(e);
  return out;
}

EphemerisGenerationError EphemerisGenerationError::aberration(LightTimeError e) {
  EphemerisGenerationError out(Kind::Aberration, text::format("aberration error: {}", e.to_string()));
  out.light_time_ = std::move(e);
  return out;
}

EphemerisGenerationError EphemerisGenerationError::light_time_text(std::string text) {
  // Wraps twice, so the kind is Aberration and the text reads "aberration error: propagation
  // failed during light-time correction: ...".
  return aberration(LightTimeError::propagation(std::move(text)));
}

EphemerisGenerationError EphemerisGenerationError::spk(const SPKError& e) {
  return EphemerisGenerationError(Kind::Spk, text::format("SPK evaluation error: {}", e.to_string()));
}

EphemerisGenerationError EphemerisGenerationError::thread_pool(std::string why) {
  return EphemerisGenerationError(Kind::ThreadPool, text::format("thread pool error: {}", why));
}

EphemerisGenerationError EphemerisGenerationError::observation(bool radar, std::size_t index, std::string station,
                                                               double mjd_tdb, LightTimeError e) {
  // Nine decimals of a day resolve about 0.09 ms, enough to tell closely spaced observations
  // apart.
  const std::string context = text::format("{} observation {} (station {}) at MJD TDB {:.9}",
                                           radar ? "radar" : "optical", index, station, mjd_tdb);
  EphemerisGenerationError out(Kind::Observation, text::format("{}: {}", context, e.to_string()));
  out.light_time_ = std::move(e);
  return out;
}

// --- the Cartesian orbit ------------------------------------------------------------

Result<Coordinates, CoordinateError> to_cartesian_coordinates(const Coordinates& c, Frame frame,
                                                              const Origin& origin, const SPKSet& spk,
                                                              const GmTable& gm) {
  TransformCache cache(gm, &spk);
  auto converted = to_integration_state(c, frame, origin, cache);
  if (!converted.ok()) return err(std::move(converted).error());
  return std::move(converted).value().coordinates;
}

Result<Coordinates, PropagationError> orbit_to_cartesian(const Coordinates& c, const std::string& orbit_id,
                                                         const SPKSet& spk, const GmTable& gm) {
  // Already Cartesian input is returned unchanged, without using the kernels or the GM table.
  // Otherwise the orbit's own frame and origin are passed as the target, so only a change of
  // representation is requested.
  if (c.representation == Representation::Cartesian) return c;
  auto converted = to_cartesian_coordinates(c, c.frame, c.origin, spk, gm);
  if (!converted.ok()) return err(PropagationError::transform(orbit_id, converted.error()));
  return std::move(converted).value();
}

// --- the missing trajectory ---------------------------------------------------------

LightTimeError dense_trajectory_error(std::string_view label, const EventList& events) {
  // Takes the first overlap in list order; later ones are not reported.
  const auto overlap = std::find_if(events.begin(), events.end(), [](const EventRecord& e) {
    return e.kind() == EventKind::EphemerisOverlap;
  });
  if (overlap == events.end()) {
    return LightTimeError::propagation(text::format("{} produced no dense trajectory cache", label));
  }
  // The payload is dereferenced below without a null test, relying on the kind matched by the
  // search above.
  const auto* payload = overlap->get_if<EventKind::EphemerisOverlap>();
  const std::optional<Origin> body = overlap->body();
  std::string identification = "no body";
  if (body) identification = body->is_observatory() ? display(*body) : text::format("NAIF {}", body->naif_id());
  // Speed goes from au/day to m/s through km: 0.01 au/day is about 17,315 m/s.
  return LightTimeError::propagation(text::format(
      "{} produced no dense trajectory: the initial state overlaps perturber {} ({}) at MJD TDB {:.6} — {:.3} km, "
      "{:.6} m/s — so propagation short-circuited to that body's SPK ephemeris instead of integrating, and this "
      "product requires an integrated trajectory. Set `ephemeris_overlap_policy: "
      "EphemerisOverlapPolicy::ExcludeAndIntegrate` to integrate the supplied state with {1} removed from the force "
      "model, or name it in `excluded_perturbers`",
      label, overlap->body_name, identification, overlap->event_epoch.mjd_tdb(), payload->distance_au * kAuKm,
      payload->relative_velocity_au_day * kAuKm * 1000.0 / kSecondsPerDay));
}

// --- the window ---------------------------------------------------------------------

double ephemeris_lead_days(const Coordinates& orbit) {
  // A state that is not a number has no outer distance: take the largest
  // lead rather than a window that starts at NaN.
  const double outer = outer_distance_au(orbit);
  // The explicit NaN test is needed because std::min(NaN, 1000.0) returns its first argument, NaN.
  // The cap limits the lead to about 17.4 days for very distant or near-parabolic orbits; 50 au
  // gives about 0.89 days, and 1 au gives 0.043, raised to the 0.05 floor.
  const double q = std::isnan(outer) ? 1000.0 : std::min(outer, 1000.0);
  // Three light crossings of the orbit's outer distance plus 1.5 au of
  // margin for the observer.
  return std::max(3.0 * (q + 1.5) / kSpeedOfLightAuPerDay, 0.05);
}

std::optional<PropagationWindow> ephemeris_propagation_window(std::span<const double> epochs_tdb,
                                                              const Coordinates& orbit) {
  // Reversed infinities let the first usable epoch set both bounds, so the epochs need not be
  // sorted.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (double t : epochs_tdb) {
    if (std::isnan(t)) continue;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  // Catches an empty list, a list of only NaN, and any infinite epoch.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  // Only the start is moved, because light seen at an epoch left the object earlier. With a 50 au
  // outer distance, epochs 60000 to 60010 give a window from about 59999.11 to 60010.
  return PropagationWindow{lo - ephemeris_lead_days(orbit), hi};
}

// --- states on the trajectory -------------------------------------------------------

Result<std::optional<std::array<double, 6>>, SPKError> barycentric_state_at(const DenseTrajectory<double>& t,
                                                                            const SPKSet& spk, Frame frame,
                                                                            double mjd_tdb) {
  using Out = std::optional<std::array<double, 6>>;
  const std::optional<DenseSample> s = t.interpolate(mjd_tdb);
  // No sample at this epoch is a success holding an empty optional, distinct from the SPKError
  // returned when the kernels fail.
  if (!s) return Out{};
  std::array<double, 6> out{s->position[0], s->position[1], s->position[2],
                            s->velocity[0], s->velocity[1], s->velocity[2]};
  // With a central body the sample is relative to it, so that body's barycentric state is added.
  // Without one it is returned as it stands, in whatever frame, which is why the frame is checked
  // only inside this branch.
  if (s->central_body) {
    // The generators refuse other integration frames before they propagate;
    // no constant rotation takes an ICRF body state into them.
    if (frame != Frame::ICRF && frame != Frame::EclipticJ2000) {
      body_state_failure(s->central_body->naif_id(), 0, mjd_tdb,
                         text::format("no constant rotation from ICRF to the {} frame", frame));
    }
    // NAIF code 0 is the solar system barycentre.
    const auto km = spk.relative_state(s->central_body->naif_id(), 0, mjd_tdb);
    if (!km.ok()) return err(km.error());
    const SpkState& c = km.value();
    // Velocities are divided first and then scaled, as every body state is.
    State6 body{c.x / kAuKm, c.y / kAuKm, c.z / kAuKm, c.vx / kAuKm * kSecondsPerDay, c.vy / kAuKm * kSecondsPerDay,
                c.vz / kAuKm * kSecondsPerDay};
    // The body state must be on the same axes as the sample before the two are added.
    if (frame == Frame::EclipticJ2000) rotate_icrf_to_ecliptic(body);
    for (std::size_t k = 0; k < 6; ++k) out[k] += body[k];
  }
  return Out{out};
}

std::array<double, 6> ecliptic_state_to_icrf(const std::array<double, 6>& s) {
  std::array<double, 6> out = s;
  // A rotation about the x axis, applied to position (offset 0) and velocity (offset 3), leaving
  // both x components alone. Position (0, 1, 0) becomes about (0, 0.917, 0.398).
  for (std::size_t k : {std::size_t{0}, std::size_t{3}}) {
    const double y = s[k + 1], z = s[k + 2];
    out[k + 1] = kCosObliquity * y - kSinObliquity * z;
    out[k + 2] = kSinObliquity * y + kCosObliquity * z;
  }
  return out;
}

// An empty result means the frame is usable. The accepted frames must match those
// barycentric_state_at can handle.
std::optional<PropagationError> unrotatable_frame(Frame system_frame, std::string_view product) {
  if (system_frame == Frame::ICRF || system_frame == Frame::EclipticJ2000) return std::nullopt;
  return PropagationError::not_implemented(text::format(
      "{} in the {} frame: only ICRF and EclipticJ2000 integrations can be rotated to the sky", product, system_frame));
}

}  // namespace trelline
