// Where detected events happen relative to the surface of the body they
// involve: the event's relative state turned into the body-fixed frame of
// the Earth or the Moon with the orientation of the binary PCK kernels, and
// from it the geodetic latitude, longitude and altitude above the body's
// reference ellipsoid, with their rates.
//
// Geodetic coordinates follow Bowring's iteration on the parametric
// latitude (B. R. Bowring, "Transformation from spatial to geographical
// coordinates", Survey Review 23 (1976) 323-327), which converges to
// rounding in two or three steps anywhere outside the Earth's centre. The
// rates are the derivatives of the geodetic coordinates along the
// body-fixed velocity: the velocity projected on the local east, north and
// up directions, divided by the radii of curvature of the prime vertical
// (N + h) cos(lat) and of the meridian a (1 - e2) / V^3 + h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/development_ephemeris/bpc.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/observers/ellipsoid.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// An event's relative state in the body-fixed frame and its geometry.
struct BodyFixedEventState {
  std::array<double, 3> position_km{};
  std::array<double, 3> velocity_km_s{};
  BodyFixedGeometry geometry;
};

// The geodetic coordinates and rates of a body-fixed position (km) moving
// with a body-fixed velocity (km/s) above `ellipsoid`. On the polar axis the
// latitude is +-90 degrees and the longitude rate 0.
BodyFixedGeometry geodetic_geometry(const Ellipsoid& ellipsoid, const std::array<double, 3>& position_km,
                                    const std::array<double, 3>& velocity_km_s);

// The body-fixed state of an event at `mjd_tdb` from its relative position
// (au) and velocity (au/day) in `state_frame` (the propagation frame: an
// EclipticJ2000 state is first turned to the equator, any other is taken as
// equatorial): the kernel orientation of (body_frame, reference_frame),
// then `fixed_rotation` when given. Absent when the kernels hold no such
// pair or do not cover the epoch.
std::optional<BodyFixedEventState> body_fixed_event_state(const BPCSet& bpc, std::int32_t body_frame,
                                                          std::int32_t reference_frame, const Ellipsoid& ellipsoid,
                                                          const std::optional<Rotation3>& fixed_rotation,
                                                          double mjd_tdb,
                                                          const std::array<double, 3>& relative_position_au,
                                                          const std::array<double, 3>& relative_velocity_au_day,
                                                          Frame state_frame);

// Adds, in place and as config.enrichment selects, the body-fixed geometry
// of the result's periapses, atmospheric entries and impacts on bodies with
// a shape model, copies each nominal possible impact's location from its
// impact, and appends to result.diagnostics.warnings what it skipped
// (EnrichmentBPCOutOfRange, EnrichmentBodyNotInCatalog,
// EnrichmentDistanceThresholdSkip, EnrichmentPossibleImpactUnmatched) and,
// enabled or not, one BPCFallbackToIAU for the requested epochs outside the
// Earth-orientation kernels' span. Nothing fails and no event is removed.
void enrich_event_geometry(PropagationResult& result, const BPCSet& bpc, const PropagationConfig& config,
                           const std::vector<Epoch>& epochs);

}  // namespace trelline
