// An orbit that is itself one of the force model's bodies: its initial
// state lies within 6.685e-6 au (about 1000 km) and 5.775e-5 au/day (about
// 100 m/s) of a perturber's ephemeris state. Integrating it would put the
// object inside the body's own point mass, so the entry either answers
// every epoch from the body's ephemeris (SubstituteSpk, the default) or
// drops the body from this orbit's force model and integrates
// (ExcludeAndIntegrate). Either way the record gets an "ephemeris_overlap"
// event at the start epoch naming the body and the two differences.
//
// The check runs only when the configuration asks for it and names no
// excluded perturber: a caller who excludes bodies has decided the force
// model already.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"

namespace trelline {

struct OverlapFinding {
  Origin body;
  EventRecord event;  // "ephemeris_overlap" at the start epoch
};

// The body the barycentric state (au, au/day, integration frame) at t0 (MJD
// TDB) coincides with, with its event; nothing when the check is off or no
// body coincides.
std::optional<OverlapFinding> detect_ephemeris_overlap(const DynamicalSystem& system, const PropagationConfig& config,
                                                       const std::string& orbit_id,
                                                       const std::optional<std::string>& object_id,
                                                       const CartesianCoordinates& state, double t0);

// ExcludeAndIntegrate: the body joins the context's excluded bodies (once)
// and the configuration copy the rest of the orbit's propagation uses lists
// it among the excluded perturbers.
PropagationConfig exclude_overlapping_body(const Origin& body, PropagationContext& context,
                                           const PropagationConfig& config);

// An initial state (barycentric, au, integration frame, at t0 MJD TDB)
// inside a body that pulls the object: within its radius (the Earth's and
// Mars' ellipsoids, the mean radius of the others) of its centre, with the
// body named in the error. Integrating it would send the object off from the
// body's point mass at thousands of km/s; no impact can be seen either, as
// the object never crosses the surface. The context's excluded bodies exert
// no force, so a state inside one of them may start.
std::optional<PropagationError> start_inside_body(PropagationContext& context, const std::string& orbit_id,
                                                  const CartesianCoordinates& state, double t0, Frame frame);

// SubstituteSpk: the whole record of the orbit, one row per target in the
// caller's order (no split, no sort) with the body's barycentric state from
// its ephemeris, no covariance, a placeholder sensitivity row each, and the
// overlap event as its only event. A target the body's ephemeris does not
// cover fails the orbit ("Output assembly failed for orbit {}: Ephemeris
// overlap detected but SPK lookup failed at target time"): a record with a
// row missing would misalign the caller's epochs.
Result<OrbitPropagation, PropagationError> substitute_from_ephemeris(const DynamicalSystem& system,
                                                                     const OverlapFinding& overlap,
                                                                     const std::string& orbit_id,
                                                                     const std::vector<double>& targets, Frame frame,
                                                                     const std::optional<Matrix6>& initial_covariance);

}  // namespace trelline
