// The events of one orbit's propagation as the result holds them: one
// record per detection, of 21 kinds in a fixed order, each with its own
// payload, and the step that turns what a backward integration leg found
// into forward-time events.
//
// A record's payload alternative is its kind: the variant index equals the
// EventKind number, so the kind can never disagree with what the record
// carries. Kinds 7 to 11 are internal diagnostics that exporters skip.
//
// Units: distances au (au and km where both are named), velocities au/day,
// epochs TDB.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "trelline/boxed.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/system.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

using events::EventKind;

namespace event_payload {

// "close_approach_start", "close_approach_end".
struct ZoneCrossing {
  double distance_au = 0.0;
  double distance_km = 0.0;
  bool operator==(const ZoneCrossing&) const = default;
};

// "atmospheric_entry". The two optional blocks are carried for the exports'
// producers and never written out.
struct AtmosphericEntry {
  std::optional<std::array<double, 3>> block_1;
  std::optional<std::array<double, 3>> block_2;
  double distance_au = 0.0;
  std::array<double, 3> relative_position{};  // object - body, au
  std::array<double, 3> relative_velocity{};  // au/day; exported as its norm
  std::optional<double> flight_path_angle;    // radians, negative descending
  // Added by event enrichment: the relative state in the body-fixed frame
  // (km, km/s) and its geodetic geometry.
  std::optional<std::array<double, 3>> body_fixed_position_km;
  std::optional<std::array<double, 3>> body_fixed_velocity_km_s;
  std::optional<BodyFixedGeometry> geometry;
  bool operator==(const AtmosphericEntry&) const = default;
};

// "atmospheric_exit". Exports show the distance only; the relative state
// of the crossing is kept so that the exit of a backward leg becomes a
// complete entry when the leg is turned into forward time.
struct AtmosphericExit {
  double distance_au = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<double> flight_path_angle;
  bool operator==(const AtmosphericExit&) const = default;
};

// "impact".
struct Impact {
  std::array<double, 3> relative_position{};  // exported distance is its norm
  std::array<double, 3> relative_velocity{};  // exported speed is its norm
  std::optional<double> flight_path_angle;
  std::optional<BodyFixedGeometry> geometry;  // added by event enrichment
  bool operator==(const Impact&) const = default;
};

// "possible_impact": the epoch and body are those of the record.
struct PossibleImpact {
  Boxed<ImpactProbabilityRecord> record;
  bool operator==(const PossibleImpact&) const = default;
};

// A trajectory diagnostic above its threshold (sensitivity, Lyapunov,
// nonlinearity).
struct ThresholdExceeded {
  double value = 0.0;
  double threshold = 0.0;
  bool operator==(const ThresholdExceeded&) const = default;
};

// A strongly stretched encounter of the keyhole diagnostic.
struct Keyhole {
  double keyhole_kappa = 0.0;
  double radius_squared_over_distance_km = 0.0;
  bool operator==(const Keyhole&) const = default;
};

// Fold or cusp geometry of the second-order map at an encounter.
struct Bifurcation {
  std::string label;
  double determinant = 0.0;
  double eigenvalue_ratio = 0.0;
  bool operator==(const Bifurcation&) const = default;
};

// "covariance_regime_change".
struct CovarianceRegimeChange {
  ResolvedKind previous_kind{};
  ResolvedKind resolved_kind{};
  double kappa = 0.0;
  double threshold_below = 0.0;
  double threshold_above = 0.0;
  bool operator==(const CovarianceRegimeChange&) const = default;
};

// "capture_start", "capture_end"; n_periapses counts the periapse passages
// of the capture and is meaningful on the end only.
struct Capture {
  std::optional<double> jacobi_constant;
  std::optional<double> jacobi_constant_sigma;
  std::optional<double> jacobi_constant_l1;
  std::optional<double> jacobi_constant_l2;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double two_body_energy = 0.0;           // au^2/day^2
  double relative_velocity_au_day = 0.0;  // relative speed
  std::int32_t n_periapses = 0;
  bool operator==(const Capture&) const = default;
};

// "shadow_entry", "shadow_exit". illumination is 2 while the solar disk is
// fully covered, else 1.
struct Shadow {
  double shadow_fraction = 0.0;
  double illuminated_fraction = 1.0;
  std::uint8_t illumination = 1;
  bool operator==(const Shadow&) const = default;
};

// Lagrange-point zone entry or exit; point 0 to 4 is L1 to L5.
struct LagrangeZone {
  std::uint8_t point = 0;
  bool operator==(const LagrangeZone&) const = default;
};

// "ephemeris_overlap": the initial state coincides with a perturber.
struct EphemerisOverlap {
  double distance_au = 0.0;
  double relative_velocity_au_day = 0.0;
  bool operator==(const EphemerisOverlap&) const = default;
};

// "central_periapse": a periapsis about the integration centre of the time.
struct CentralPeriapse {
  Origin origin;
  double distance_au = 0.0;
  double distance_km = 0.0;
  bool operator==(const CentralPeriapse&) const = default;
};

// Alternative k is the payload of EventKind k.
using Payload =
    std::variant<ZoneCrossing, ZoneCrossing, CloseApproachRecord, AtmosphericEntry, AtmosphericExit, Impact,
                 PossibleImpact, ThresholdExceeded, ThresholdExceeded, ThresholdExceeded, Keyhole, Bifurcation,
                 CovarianceRegimeChange, Capture, Capture, Shadow, Shadow, LagrangeZone, LagrangeZone,
                 EphemerisOverlap, CentralPeriapse>;
static_assert(std::variant_size_v<Payload> == events::kEventKindCount);

template <EventKind K>
using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), Payload>;

}  // namespace event_payload

// One event of one orbit. The identity fields are filled for every kind;
// body_name is empty and event_body absent for the kinds without a body.
// Copies are deep (the record owns everything it holds).
struct EventRecord {
  std::string orbit_id;
  std::optional<std::string> object_id;
  std::string body_name;
  Epoch event_epoch;
  std::optional<Origin> event_body;
  event_payload::Payload payload;

  // A record of kind K with its payload and identity.
  template <EventKind K>
  static EventRecord make(std::string orbit_id, std::optional<std::string> object_id, std::string body_name,
                          const Epoch& epoch, std::optional<Origin> body, event_payload::PayloadOf<K> payload) {
    return EventRecord{std::move(orbit_id),
                       std::move(object_id),
                       std::move(body_name),
                       epoch,
                       std::move(body),
                       event_payload::Payload(std::in_place_index<static_cast<std::size_t>(K)>, std::move(payload))};
  }
  // "periapsis" and "possible_impact" take their identity from their record.
  static EventRecord periapsis(CloseApproachRecord record);
  static EventRecord possible_impact(ImpactProbabilityRecord record);

  EventKind kind() const { return static_cast<EventKind>(payload.index()); }

  template <EventKind K>
  const event_payload::PayloadOf<K>* get_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload);
  }
  template <EventKind K>
  event_payload::PayloadOf<K>* get_if() {
    return std::get_if<static_cast<std::size_t>(K)>(&payload);
  }

  // The epoch and body of the event; for "possible_impact" those of its
  // record. No body for the threshold kinds, "covariance_regime_change" and
  // "central_periapse".
  Epoch epoch() const;
  std::optional<Origin> body() const;

  // The text under which the kind is exported ("lagrange_point_L2_exit" for
  // the Lagrange-point kinds); the internal kinds have internal names.
  std::string kind_text() const;
  // False for the internal diagnostic kinds 7 to 11.
  bool exported() const;

  EventRecord clone() const { return *this; }

  // The same event with time running the other way: entries and exits,
  // starts and ends swap; a capture end loses its count (a new end counts
  // 0); every other kind is an unchanged copy.
  EventRecord reversed() const;

  bool operator==(const EventRecord&) const = default;
};

using EventList = std::vector<EventRecord>;

// Turns, in place, the events one backward integration leg appended into
// forward-time events: every record is reversed, then each capture's
// periapse count moves to the record that is now its end (pairs matched per
// body name, by position). The order of the records is kept.
void reverse_backward_events(std::span<EventRecord> leg);

// Appends the records of `source` in order and frees its storage.
void extend(EventList& destination, EventList&& source);

}  // namespace trelline
