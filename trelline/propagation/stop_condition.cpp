#include "trelline/propagation/stop_condition.hpp"

#include <limits>

namespace trelline {

namespace {

EventKind event_kind_of(StopEventKind k) {
  switch (k) {
    case StopEventKind::Impact:
      return EventKind::Impact;
    case StopEventKind::AtmosphericEntry:
      return EventKind::AtmosphericEntry;
    case StopEventKind::Periapsis:
      return EventKind::Periapsis;
    case StopEventKind::CloseApproachStart:
      return EventKind::CloseApproachStart;
    case StopEventKind::CloseApproachEnd:
      return EventKind::CloseApproachEnd;
  }
  return EventKind::Impact;
}

bool ends_encounter_of(const EventRecord& event, const std::optional<Origin>& body) {
  return event.kind() == EventKind::CloseApproachEnd && body && event.body() == body;
}

}  // namespace

StopCondition StopCondition::for_orbit(const StopCondition& configured, double start_epoch_tdb, bool has_covariance) {
  StopCondition c;
  c.not_before = configured.not_before;
  c.body = configured.body;
  c.kind = configured.kind;
  c.start_epoch_tdb = start_epoch_tdb;
  c.through_encounter = has_covariance;
  return c;
}

std::optional<EventRecord> StopCondition::match_event(const EventRecord& event) const {
  if (event.kind() != event_kind_of(kind)) return std::nullopt;
  if (body && event.body() != body) return std::nullopt;
  // NOTE: strictly later, so an event exactly at not_before (a stop armed
  // "from now on") does not fire on the state it starts from.
  if (not_before && !(event.epoch().mjd_tdb() > not_before->mjd_tdb())) return std::nullopt;
  return event.clone();
}

void StopCondition::observe_events(std::span<const EventRecord> events) {
  if (satisfied || events.empty()) return;
  if (armed) {
    if (!trigger_body) return;
    for (const EventRecord& e : events) {
      if (ends_encounter_of(e, trigger_body)) {
        satisfied = true;
        return;
      }
    }
    return;
  }
  for (const EventRecord& e : events) {
    if (armed) {
      // Armed by an earlier event of this batch: the encounter may end in it too.
      if (ends_encounter_of(e, trigger_body)) {
        satisfied = true;
        return;
      }
      continue;
    }
    std::optional<EventRecord> match = match_event(e);
    if (!match) continue;
    // A close_approach_end is itself the end of the encounter.
    if (kind == StopEventKind::CloseApproachEnd || !through_encounter) {
      trigger = std::move(match);
      satisfied = true;
      return;
    }
    armed = true;
    trigger_body = e.body();
    trigger = std::move(match);
  }
}

void StopCondition::observe_close_approaches(std::span<const CloseApproachRecord> records) {
  if (satisfied || kind != StopEventKind::Impact || records.empty()) return;
  for (const CloseApproachRecord& r : records) {
    // A NaN radius or distance never passes.
    if (!r.body_radius_km || !(*r.body_radius_km > r.distance_km)) continue;
    if (body && r.body != *body) continue;
    if (not_before && !(r.t_ca.mjd_tdb() > not_before->mjd_tdb())) continue;
    if (armed) continue;
    EventRecord impact = EventRecord::make<EventKind::Impact>(
        r.orbit_id, r.object_id, r.body_name, r.t_ca, r.body,
        event_payload::Impact{r.relative_position, r.relative_velocity, std::nullopt, std::nullopt});
    if (through_encounter) {
      armed = true;
      trigger_body = r.body;
      trigger = std::move(impact);
      continue;
    }
    trigger = std::move(impact);
    satisfied = true;
    return;
  }
}

bool StopCondition::fires_on_leg(bool backward) const {
  if (!satisfied) return false;
  if (!trigger) return true;
  const double t = trigger->epoch().mjd_tdb();
  return backward ? t < start_epoch_tdb : start_epoch_tdb <= t;
}

std::vector<StructuredWarning> backward_trigger_warnings(const StopCondition& condition, const EventList& events,
                                                         const std::string& orbit_id) {
  std::vector<StructuredWarning> out;
  if (!condition.satisfied) return out;
  double applied = std::numeric_limits<double>::quiet_NaN();
  if (condition.trigger) {
    applied = condition.trigger->epoch().mjd_tdb();
    // A trigger on the backward side was applied there; nothing was missed.
    if (!(condition.start_epoch_tdb <= applied)) return out;
  }
  for (const EventRecord& e : events) {
    const double t = e.epoch().mjd_tdb();
    if (!(t < condition.start_epoch_tdb)) continue;
    if (!condition.match_event(e.reversed())) continue;
    out.push_back(StructuredWarning{
        StructuredWarning::BackwardTriggerNotApplied{orbit_id, condition.kind, t, applied}});
  }
  return out;
}

}  // namespace trelline
