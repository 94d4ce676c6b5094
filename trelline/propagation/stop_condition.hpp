// A propagation's optional stop condition: end the integration at the first
// event of one kind (optionally of one body, after one epoch, or once the
// encounter is over). This is the condition's state and the operations the
// pipelines drive it with: at each output epoch of a leg they hand it the
// events and close approaches found since the previous one and ask whether
// the leg must end; after the run, the backward-leg events that would also
// have matched but were not used become warnings.
//
// Epochs are compared as MJD TDB (Epoch::mjd_tdb).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/messages.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

struct StopCondition {
  // The event that armed or satisfied the condition.
  std::optional<EventRecord> trigger;
  // Only events strictly later than this (compared in TDB) count.
  std::optional<Epoch> not_before;
  // Only events of this body count.
  std::optional<Origin> body;
  StopEventKind kind = StopEventKind::Impact;
  // The body of the arming event; absent while not armed, and for an arming
  // event without a body (such a condition then never completes).
  std::optional<Origin> trigger_body;
  // MJD TDB of the orbit's initial epoch: earlier events belong to the
  // backward leg.
  double start_epoch_tdb = 0.0;
  // Wait for the end of the encounter before stopping.
  bool through_encounter = false;
  // A trigger was seen; the condition waits for the close_approach_end of
  // trigger_body.
  bool armed = false;
  // The condition has fired; it never clears, so the first side that fires
  // keeps its trigger.
  bool satisfied = false;

  // The condition one orbit's run starts with: the configured kind, body and
  // not_before, the run's start (MJD TDB), and no trigger yet. An orbit with
  // a covariance waits for the end of the encounter (its uncertainty is
  // carried through it); one without stops at the matching event itself.
  static StopCondition for_orbit(const StopCondition& configured, double start_epoch_tdb, bool has_covariance);

  // A copy of the event when it is of the condition's kind, of its body (when
  // one is set) and strictly after not_before (when set); else nothing.
  std::optional<EventRecord> match_event(const EventRecord& event) const;

  // Takes the events the detectors appended since the previous call, in
  // order. Does nothing once satisfied.
  void observe_events(std::span<const EventRecord> events);

  // Takes the close approaches recorded since the previous call. Only for
  // kind Impact: an approach closer than the body's radius counts as an
  // impact (the trigger is then an impact event built from it).
  void observe_close_approaches(std::span<const CloseApproachRecord> records);

  // Whether the current leg must end now: only once satisfied, and only on
  // the side of the start epoch where the trigger lies (both sides when
  // there is no trigger).
  bool fires_on_leg(bool backward) const;
  bool fires_backward() const { return fires_on_leg(true); }

  bool operator==(const StopCondition&) const = default;
};

// After a run that fired on the forward side (or without a trigger): one
// BackwardTriggerNotApplied per event of the final list that lies before
// the start epoch and that the condition would have matched as the
// backward leg saw it (the list holds backward events in forward-time form,
// so each is reversed before matching), in list order. The applied epoch is
// the trigger's MJD TDB, NaN without one. Empty when the condition did not
// fire or fired on the backward side.
std::vector<StructuredWarning> backward_trigger_warnings(const StopCondition& condition, const EventList& events,
                                                         const std::string& orbit_id);

}  // namespace trelline
