/*
 * Builds event records, answers questions about them by kind, and turns the events of a backward
 * leg into forward time. The kind is the index of the payload variant, so reversal swaps a kind by
 * building a new record around a partner payload. Reversing a single record drops a capture's
 * count, so the leg routine collects the counts first, reverses the records, then writes the
 * counts back by index.
 */
#include "trelline/events/collection.hpp"

#include <map>
#include <string_view>

namespace trelline {

namespace ep = event_payload;

EventRecord EventRecord::periapsis(CloseApproachRecord record) {
  // The identity is copied out first because the record is moved in the same argument list, and
  // C++ does not fix the order in which arguments are evaluated. Reading the fields there could
  // see moved-from strings.
  std::string orbit = record.orbit_id;
  std::optional<std::string> object = record.object_id;
  std::string name = record.body_name;
  const Epoch t = record.t_ca;
  const Origin body = record.body;
  return make<EventKind::Periapsis>(std::move(orbit), std::move(object), std::move(name), t, body, std::move(record));
}

EventRecord EventRecord::possible_impact(ImpactProbabilityRecord record) {
  std::string orbit = record.orbit_id;
  std::optional<std::string> object = record.object_id;
  std::string name = record.body_name;
  const Epoch t = record.epoch;
  const Origin body = record.body;
  return make<EventKind::PossibleImpact>(std::move(orbit), std::move(object), std::move(name), t, body,
                                         ep::PossibleImpact{Boxed<ImpactProbabilityRecord>(std::move(record))});
}

Epoch EventRecord::epoch() const {
  // Reads the boxed record, so a later change to its epoch shows here although event_epoch keeps
  // the old value.
  if (const auto* p = get_if<EventKind::PossibleImpact>()) return p->record->epoch;
  return event_epoch;
}

std::optional<Origin> EventRecord::body() const {
  switch (kind()) {
    case EventKind::SensitivityExceeded:
    case EventKind::LyapunovExceeded:
    case EventKind::NonlinearityExceeded:
    case EventKind::CovarianceRegimeChange:
    case EventKind::CentralPeriapse:
      // Returned even when event_body is set on the record.
      return std::nullopt;
    case EventKind::PossibleImpact:
      return get_if<EventKind::PossibleImpact>()->record->body;
    default:
      return event_body;
  }
}

std::string EventRecord::kind_text() const {
  const EventKind k = kind();
  if (k == EventKind::LagrangeZoneEntry || k == EventKind::LagrangeZoneExit) {
    const std::uint8_t point = k == EventKind::LagrangeZoneEntry ? get_if<EventKind::LagrangeZoneEntry>()->point
                                                                  : get_if<EventKind::LagrangeZoneExit>()->point;
    // The point is zero-based: 0 gives '1' and 4 gives '5', while 5 would produce a label L6.
    if (point >= 5) throw FatalError("a Lagrange-point event names a point outside L1 to L5");
    std::string text = "lagrange_point_L";
    text += static_cast<char>('1' + point);
    text += k == EventKind::LagrangeZoneEntry ? "_entry" : "_exit";
    return text;
  }
  return std::string(events::event_kind_name(k));
}

bool EventRecord::exported() const {
  // Compares enumerator numbers, so the internal kinds must stay one unbroken run. The nearest
  // exported neighbours are 6 and 12.
  const auto k = static_cast<std::uint8_t>(kind());
  return k < static_cast<std::uint8_t>(EventKind::SensitivityExceeded) ||
         k > static_cast<std::uint8_t>(EventKind::Bifurcation);
}

namespace {

// The record with its identity and a payload of kind K.
template <EventKind K>
EventRecord with_payload(const EventRecord& r, ep::PayloadOf<K> payload) {
  // Takes the stored fields and not epoch() and body(), so the identity is carried over exactly as
  // held.
  return EventRecord::make<K>(r.orbit_id, r.object_id, r.body_name, r.event_epoch, r.event_body, std::move(payload));
}

}  // namespace

EventRecord EventRecord::reversed() const {
  switch (kind()) {
    case EventKind::CloseApproachStart:
      return with_payload<EventKind::CloseApproachEnd>(*this, *get_if<EventKind::CloseApproachStart>());
    case EventKind::CloseApproachEnd:
      return with_payload<EventKind::CloseApproachStart>(*this, *get_if<EventKind::CloseApproachEnd>());
    case EventKind::AtmosphericEntry: {
      const ep::AtmosphericEntry& e = *get_if<EventKind::AtmosphericEntry>();
      // The exit type has no place for the two blocks or the body-fixed data, so they end here and
      // a second reversal cannot bring them back.
      return with_payload<EventKind::AtmosphericExit>(
          *this, ep::AtmosphericExit{e.distance_au, e.relative_position, e.relative_velocity, e.flight_path_angle});
    }
    case EventKind::AtmosphericExit: {
      const ep::AtmosphericExit& x = *get_if<EventKind::AtmosphericExit>();
      ep::AtmosphericEntry e;
      e.distance_au = x.distance_au;
      e.relative_position = x.relative_position;
      e.relative_velocity = x.relative_velocity;
      e.flight_path_angle = x.flight_path_angle;
      return with_payload<EventKind::AtmosphericEntry>(*this, e);
    }
    case EventKind::CaptureStart: {
      ep::Capture c = *get_if<EventKind::CaptureStart>();
      c.n_periapses = 0;
      return with_payload<EventKind::CaptureEnd>(*this, c);
    }
    case EventKind::CaptureEnd: {
      ep::Capture c = *get_if<EventKind::CaptureEnd>();
      // In forward time the count belongs to the partner record, which this method cannot see. A
      // caller that needs it must read it before reversing.
      c.n_periapses = 0;
      return with_payload<EventKind::CaptureStart>(*this, c);
    }
    case EventKind::ShadowEntry:
      return with_payload<EventKind::ShadowExit>(*this, *get_if<EventKind::ShadowEntry>());
    case EventKind::ShadowExit:
      return with_payload<EventKind::ShadowEntry>(*this, *get_if<EventKind::ShadowExit>());
    case EventKind::LagrangeZoneEntry:
      return with_payload<EventKind::LagrangeZoneExit>(*this, *get_if<EventKind::LagrangeZoneEntry>());
    case EventKind::LagrangeZoneExit:
      return with_payload<EventKind::LagrangeZoneEntry>(*this, *get_if<EventKind::LagrangeZoneExit>());
    default:
      return *this;
  }
}

void reverse_backward_events(std::span<EventRecord> leg) {
  if (leg.empty()) return;
  // Body names compare as exact byte strings.
  std::map<std::string, std::vector<std::size_t>, std::less<>> starts;
  std::map<std::string, std::vector<std::int32_t>, std::less<>> counts;
  // Must run before the reversal, after which the old ends are starts with a count of 0. The saved
  // indices stay valid because records are replaced in place.
  for (std::size_t i = 0; i < leg.size(); ++i) {
    if (leg[i].kind() == EventKind::CaptureStart) starts[leg[i].body_name].push_back(i);
    if (const auto* end = leg[i].get_if<EventKind::CaptureEnd>()) counts[leg[i].body_name].push_back(end->n_periapses);
  }
  for (EventRecord& r : leg) r = r.reversed();
  // The backward leg met each capture's start before its end and counted
  // the passages on the end; the old start is now the forward-time end.
  for (const auto& [name, indices] : starts) {
    const auto c = counts.find(name);
    if (c == counts.end()) continue;
    // Pairs the i-th start with the i-th end and stops at the shorter list. With starts at 0 and 2
    // and a single count of 4, record 0 gets 4 and record 2 keeps 0.
    for (std::size_t i = 0; i < indices.size() && i < c->second.size(); ++i) {
      // Not null here: each saved index held a CaptureStart, which the loop above made a
      // CaptureEnd.
      leg[indices[i]].get_if<EventKind::CaptureEnd>()->n_periapses = c->second[i];
    }
  }
}

void extend(EventList& destination, EventList&& source) {
  destination.reserve(destination.size() + source.size());
  for (EventRecord& r : source) destination.push_back(std::move(r));
  // Swapping with a temporary releases the capacity, which clear() would keep.
  EventList().swap(source);
}

}  // namespace trelline
