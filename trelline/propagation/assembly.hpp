// The last steps of one orbit's propagation, after its pipeline has filled
// the record's lists: the stop-condition warnings go first in the warning
// list, everything is cut at a fired stop condition, and every remaining
// row gets the kind its covariance was resolved with (for the Auto method,
// from the encounter windows, with a covariance_regime_change event at each
// end of an escalated window).
//
// Epochs are MJD TDB. Rows, sensitivity rows and wide borders are kept in
// lockstep by every pipeline; a violation found here is a defect and ends
// the request with a FatalError, never an input error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/propagation/stop_condition.hpp"
#include "trelline/states/state_batch.hpp"

namespace trelline {

using WideBorders = std::vector<std::optional<Boxed<WideCrossCovariance>>>;

// One flag per row (0 drops it): a forward stop (t_stop >= t0) keeps rows
// at most 1e-9 day after it, a backward stop rows at least 1e-9 day before
// it. The tolerance absorbs the rounding of an output epoch that coincides
// with the stop.
std::vector<std::uint8_t> stop_keep_mask(const std::vector<StateRow>& rows, double t_stop, double t0);

// Keeps, in order and in place, the entries whose flag is non-zero; the
// mask is at least as long as the list.
void retain_by_mask(std::vector<StateRow>& list, const std::vector<std::uint8_t>& mask);
void retain_by_mask(WideBorders& list, const std::vector<std::uint8_t>& mask);

// Cuts the rows, the wide borders (when there are any) and the sensitivity
// rows at the epoch of the stop event; nothing else is touched. Without a
// stop event nothing is cut.
void truncate_at_stop_event(std::vector<StateRow>& results, WideBorders& wide_borders, SensitivityRows& sensitivity,
                            const std::optional<EventRecord>& stop_event, double t0);

// n copies of the kind.
std::vector<ResolvedKind> fill_resolved_kinds(ResolvedKind kind, std::size_t n);

// The kind every row of a non-Auto method resolves to (FirstOrder, SigmaPoint
// and MonteCarlo: Linear). Not for Auto.
ResolvedKind resolved_kind_of(const UncertaintyMethod& method);

// Stable ascending order by each event's MJD TDB; a NaN epoch is never less
// than anything, so it stays where the other events leave it.
void sort_events_by_epoch(EventList& events);

// The span of one encounter with one body, between a close_approach_start
// and the next close_approach_end of that body.
struct CloseApproachWindow {
  Origin body;
  double start = 0.0;  // MJD TDB
  double end = 0.0;    // MJD TDB
  bool operator==(const CloseApproachWindow&) const = default;
};

// The windows of events in epoch order, in the order of their end events.
// A later start of a body replaces its unmatched earlier start; an end
// without a start and a start without an end make no window.
std::vector<CloseApproachWindow> close_approach_windows(const EventList& events);

// The Auto method's kinds, one per row: Linear, raised inside every
// encounter window to SecondOrder (window estimate at least threshold_first)
// or Mixture (at least threshold_mixture). Sorts the events and appends two
// covariance_regime_change events per escalated window (at its start and its
// end), then sorts again.
std::vector<ResolvedKind> escalate_auto_kinds(const std::vector<StateRow>& rows, EventList& events,
                                              const std::vector<ImpactProbabilityRecord>& possible_impacts,
                                              const UncertaintyMethod::Auto& thresholds, const std::string& orbit_id,
                                              const std::optional<std::string>& object_id);

// Finishes a record whose lists the pipeline filled (its warnings are the
// ones the run gathered, in order): puts the stop-condition warnings in
// front, records the stop event of a fired condition and cuts the record at
// it, and sets the resolved kinds by method. The condition is the run's own
// (its start epoch is t0); absent when none was configured.
void finish_orbit_record(OrbitPropagation& record, const std::optional<StopCondition>& stop,
                         const UncertaintyMethod& method, const std::string& orbit_id,
                         const std::optional<std::string>& object_id);

}  // namespace trelline
