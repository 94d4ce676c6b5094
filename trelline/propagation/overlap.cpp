/*
 * Deals with an orbit whose initial state coincides with a body of the ephemeris or lies within
 * one. A coincidence becomes a finding that holds the body's origin and a finished event. From
 * that finding the output can be read straight from the ephemeris, or the origin can be used to
 * drop the body from the perturbers and integrate as usual. The exclusion list in the propagation
 * context ties the steps together: the inside-a-body test skips bodies listed there, so an
 * exclusion must be recorded before that test runs.
 */
#include "trelline/propagation/overlap.hpp"

#include <algorithm>
#include <cmath>

#include "trelline/events/system.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

std::optional<OverlapFinding> detect_ephemeris_overlap(const DynamicalSystem& system, const PropagationConfig& config,
                                                       const std::string& orbit_id,
                                                       const std::optional<std::string>& object_id,
                                                       const CartesianCoordinates& state, double t0) {
  // One excluded perturber of any kind turns detection off, even if it is not the coincident body.
  // A config returned by exclude_overlapping_body therefore cannot raise a second finding.
  if (!config.check_ephemeris_overlap || !config.excluded_perturbers.empty()) return std::nullopt;
  const auto hit = find_coincident_body(system, {state.x, state.y, state.z}, {state.vx, state.vy, state.vz}, t0);
  if (!hit) return std::nullopt;
  const PerturberNode& body = *hit->body;
  return OverlapFinding{body.origin, EventRecord::make<EventKind::EphemerisOverlap>(
                                         orbit_id, object_id, body.name, Epoch::from_mjd_tdb(t0), body.origin,
                                         event_payload::EphemerisOverlap{hit->distance, hit->speed_difference})};
}

PropagationConfig exclude_overlapping_body(const Origin& body, PropagationContext& context,
                                           const PropagationConfig& config) {
  std::vector<Origin>& excluded = context.excluded_bodies;
  // The context list is kept free of duplicates; the caller's config stays unchanged, as the
  // exclusion goes into a clone.
  if (std::find(excluded.begin(), excluded.end(), body) == excluded.end()) excluded.push_back(body);
  PropagationConfig copy = config.clone();
  copy.excluded_perturbers.push_back(body);
  return copy;
}

std::optional<PropagationError> start_inside_body(PropagationContext& context, const std::string& orbit_id,
                                                  const CartesianCoordinates& state, double t0, Frame frame) {
  const DynamicalSystem& system = context.system();
  for (const BodyDescriptor& body : context.body_descriptors()) {
    // A body needs either has_radius or both the equatorial and polar values; with just one of
    // those two it is not tested.
    if (!body.has_radius && !(body.equatorial_radius && body.polar_radius)) continue;
    const auto& excluded = context.excluded_bodies;
    if (std::find(excluded.begin(), excluded.end(), body.origin) != excluded.end()) continue;
    const auto b = body_state_in_integration_frame(system, body.origin, t0);
    if (!b) continue;
    const std::array<double, 3> d{state.x - (*b)[0], state.y - (*b)[1], state.z - (*b)[2]};
    const double distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double radius = events::effective_radius(body, d, frame);
    // Strict comparison: a state exactly on the surface passes, and so does a NaN distance,
    // because the negated test is then true.
    if (!(distance < radius)) continue;
    return PropagationError::integration(
        orbit_id, text::format("the initial state at MJD TDB {:.6} lies {:.3} km from the centre of {}, inside its "
                               "{:.3} km radius: an orbit cannot start inside a body (check the state's units, "
                               "frame and origin)",
                               t0, distance * kAuKm, body.name, radius * kAuKm));
  }
  return std::nullopt;
}

// Builds one row per target, in target order. A single failed lookup discards the rows already
// built, while an empty target list succeeds with the event alone.
Result<OrbitPropagation, PropagationError> substitute_from_ephemeris(const DynamicalSystem& system,
                                                                     const OverlapFinding& overlap,
                                                                     const std::string& orbit_id,
                                                                     const std::vector<double>& targets, Frame frame,
                                                                     const std::optional<Matrix6>& initial_covariance) {
  OrbitPropagation record;
  record.results.reserve(targets.size());
  record.sensitivity = SensitivityRows::with_capacity(targets.size());
  for (double t : targets) {
    const auto s = body_state_in_integration_frame(system, overlap.body, t);
    if (!s) {
      return err(PropagationError::output_assembly(orbit_id,
                                                   "Ephemeris overlap detected but SPK lookup failed at target time"));
    }
    StateRow row;
    row.orbit_id = orbit_id;
    CartesianCoordinates& c = row.coordinates;
    c.t = Epoch::from_mjd_tdb(t);
    c.x = (*s)[0], c.y = (*s)[1], c.z = (*s)[2];
    c.vx = (*s)[3], c.vy = (*s)[4], c.vz = (*s)[5];
    // The frame is only a label here; no rotation is applied, so it must match the frame the
    // lookup returns.
    c.frame = frame;
    c.origin = Origin::ssb();
    record.results.push_back(std::move(row));
    // One placeholder per row keeps sensitivity entries aligned with the results.
    record.sensitivity.push_placeholder(t);
  }
  record.events.push_back(overlap.event);
  record.initial_covariance = initial_covariance;
  return record;
}

}  // namespace trelline
