#include "trelline/propagation/overlap.hpp"

#include <algorithm>

namespace trelline {

std::optional<OverlapFinding> detect_ephemeris_overlap(const DynamicalSystem& system, const PropagationConfig& config,
                                                       const std::string& orbit_id,
                                                       const std::optional<std::string>& object_id,
                                                       const CartesianCoordinates& state, double t0) {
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
  if (std::find(excluded.begin(), excluded.end(), body) == excluded.end()) excluded.push_back(body);
  PropagationConfig copy = config.clone();
  copy.excluded_perturbers.push_back(body);
  return copy;
}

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
    c.frame = frame;
    c.origin = Origin::ssb();
    record.results.push_back(std::move(row));
    record.sensitivity.push_placeholder(t);
  }
  record.events.push_back(overlap.event);
  record.initial_covariance = initial_covariance;
  return record;
}

}  // namespace trelline
