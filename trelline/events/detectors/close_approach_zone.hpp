// Encounters with one body: entering its close-approach zone (a sphere of
// zone_radius about it), leaving it, and every minimum of the distance
// while inside, all judged at step ends.
//
// Entry and exit are reported at the step end that first lies on the other
// side of the zone boundary; an object that starts inside is reported
// entering at its second step end, since the first evaluation only records.
// A "capture_start" of the same body reported earlier in the same step
// stands for the zone event: the inside flag still follows the zone.
//
// A minimum is a step whose radial rate d . w passes from negative to
// non-negative (the mirror for a backward run) while the object is inside
// after the zone test; bisect_periapsis places it inside the step and the
// record keeps the two step-end states, the one nearer in time to t_ca
// first. A step that enters the zone and passes the minimum reports both,
// the zone event first.
#pragma once

#include <optional>

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::close_approach_zone {

template <class T>
struct CloseApproachZoneState : DetectorState {
  CloseApproachZoneState() : DetectorState(type_id_of()) {}
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  // The step-end state of this detector's previous evaluation (about the
  // origin in force then).
  std::optional<IntegrationState<T>> previous_state;
  double previous_rate = 0.0;      // au^2/day
  double previous_distance = 0.0;  // au
  bool initialised = false;
  bool inside = false;
};

template <class T>
class CloseApproachZone final : public EventDetector<T> {
 public:
  explicit CloseApproachZone(BodyDescriptor body) : body_(std::move(body)) {}

  std::string_view type_name() const override {
    return "trelline::events::detectors::close_approach_zone::CloseApproachZone";
  }
  EventTarget target() const override { return EventTarget::of_body(body_.origin); }
  void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) override;
  std::unique_ptr<DetectorState> new_state() const override {
    return std::make_unique<CloseApproachZoneState<T>>();
  }
  StateTypeId state_type_id() const override { return CloseApproachZoneState<T>::type_id_of(); }

  const BodyDescriptor& body() const { return body_; }

 private:
  BodyDescriptor body_;
};

#define TRELLINE_DECLARE_CLOSE_APPROACH_ZONE(T) \
  extern template struct CloseApproachZoneState<T>; \
  extern template class CloseApproachZone<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_CLOSE_APPROACH_ZONE)
#undef TRELLINE_DECLARE_CLOSE_APPROACH_ZONE

}  // namespace trelline::events::detectors::close_approach_zone
