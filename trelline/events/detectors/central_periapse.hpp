// Periapsis about the current integration origin: where the radial rate
// r . v of the object's own state turns from negative to non-negative in
// the direction of integration. The first evaluation only records the rate.
// There is no distance condition, and the rate stored before an origin
// switch is compared with the first one after it.
#pragma once

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::central_periapse {

struct CentralPeriapseState : DetectorState {
  CentralPeriapseState() : DetectorState(type_id_of()) {}
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  double previous_rate = 0.0;  // au^2/day
  bool initialised = false;
};

template <class T>
class CentralPeriapse final : public EventDetector<T> {
 public:
  std::string_view type_name() const override {
    return "trelline::events::detectors::central_periapse::CentralPeriapse";
  }
  EventTarget target() const override { return EventTarget::central_body(); }
  void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<CentralPeriapseState>(); }
  StateTypeId state_type_id() const override { return CentralPeriapseState::type_id_of(); }
};

#define TRELLINE_DECLARE_CENTRAL_PERIAPSE(T) extern template class CentralPeriapse<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_CENTRAL_PERIAPSE)
#undef TRELLINE_DECLARE_CENTRAL_PERIAPSE

}  // namespace trelline::events::detectors::central_periapse
