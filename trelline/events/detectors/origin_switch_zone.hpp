// When the integration origin should move to a body and back. With a_S the
// body's point-mass pull on the object and a_P that of the comparison
// centre P (the current origin when it is another body, else the parent,
// whose barycentre is compared as the Sun):
//   enter when a_S > (1 + h) a_P, leave when a_S < max(1 - h, 1e-6) a_P,
// h the hysteresis fraction, so an object near the boundary does not switch
// back and forth. A pull ratio above 1e8 requests nothing: the object is
// then deep inside the body (or the geometry is degenerate).
#pragma once

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::origin_switch_zone {

inline constexpr double kDominanceCut = 1e8;
inline constexpr double kLeaveFactorFloor = 1e-6;

struct OriginSwitchZoneState : DetectorState {
  OriginSwitchZoneState() : DetectorState(type_id_of()) {}
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  bool inside = false;  // true while this detector has the origin at its body
};

template <class T>
class OriginSwitchZone final : public EventDetector<T> {
 public:
  OriginSwitchZone(BodyDescriptor body, const Origin& parent, double hysteresis)
      : body_(std::move(body)), parent_(parent), hysteresis_(hysteresis) {}

  std::string_view type_name() const override {
    return "trelline::events::detectors::origin_switch_zone::OriginSwitchZone";
  }
  EventTarget target() const override { return EventTarget::of_body(body_.origin); }
  void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<OriginSwitchZoneState>(); }
  StateTypeId state_type_id() const override { return OriginSwitchZoneState::type_id_of(); }

  const BodyDescriptor& body() const { return body_; }
  const Origin& parent() const { return parent_; }
  double hysteresis() const { return hysteresis_; }

 private:
  BodyDescriptor body_;
  Origin parent_;
  double hysteresis_;
};

#define TRELLINE_DECLARE_ORIGIN_SWITCH_ZONE(T) extern template class OriginSwitchZone<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_ORIGIN_SWITCH_ZONE)
#undef TRELLINE_DECLARE_ORIGIN_SWITCH_ZONE

}  // namespace trelline::events::detectors::origin_switch_zone
