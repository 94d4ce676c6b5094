// The epoch at which a determined orbit is reported when the configuration
// asks for a gated output epoch: the observed arc is cut at every close
// approach and nonlinearity crossing of the seed's trajectory, the piece
// holding the most observations is kept, and the midpoint between its first
// and last observation is the epoch.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvek/od_config.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"
#include "trelline/states/state_batch.hpp"

namespace morvek {

// Whether an event of this kind cuts the observed arc: the close-approach
// start, end and minimum, and the nonlinearity-threshold crossing.
bool is_gating_kind(trelline::EventKind kind);

// Walks `events` from `*cursor` and returns the MJD TDB epoch of the next one
// that belongs to `orbit_id` (same bytes), is of a gating kind and lies
// strictly between t_min and t_max; `*cursor` is left just past it. Absent,
// with the cursor at the end, when no such event remains.
std::optional<double> next_gating_event_epoch(std::span<const trelline::EventRecord> events, std::size_t* cursor,
                                              std::string_view orbit_id, double t_min, double t_max);

// The gated epoch (MJD TDB) for observations at `epochs` (MJD TDB, NaN
// skipped) given the `events` of a propagation of orbit `orbit_id` across
// them; absent when there is no usable epoch. Never fails.
std::optional<double> covariance_gate_epoch(std::span<const trelline::EventRecord> events, std::string_view orbit_id,
                                            std::span<const double> epochs);

// The force model for a propagation of the configuration's settings: the
// configuration's pre-built system when it was built from `data`, is not
// stale and has the settings' frame, tier and encounter-timescale divisor;
// otherwise a new one. A failed build gives the propagation error's text.
trelline::Result<std::shared_ptr<const trelline::BuiltSystem>, std::string> shared_system_for(
    const ODConfig& config, const trelline::EphemerisData& data);

// What a propagation of the seed across the observed span leaves for the
// gate and the verdict: its events (all orbits, in the propagation's order)
// and the state rows at the first and the last epoch, orbit by orbit.
struct GatePropagation {
  trelline::EventList events;
  trelline::StateBatch states;
};

// Propagates `seed` on `system` to `t_first` and `t_last` (MJD TDB) with the
// configuration's propagation settings, close-approach detection and the
// nonlinearity diagnostics on. A refused or failed propagation gives the
// propagation error's text.
trelline::Result<GatePropagation, std::string> propagate_for_gate(const trelline::Orbits& seed,
                                                                  const trelline::BuiltSystem& system,
                                                                  const ODConfig& config, double t_first,
                                                                  double t_last);

}  // namespace morvek
