// When the integration origin should move to a body and back. With a_S the
// body's point-mass pull on the object and a_P that of the comparison
// centre P (the current origin when it is another body, else the parent,
// whose barycentre is compared as the Sun):
//   enter when a_S > (1 + h) a_P, leave when a_S < max(1 - h, 1e-6) a_P,
// h the hysteresis fraction, so an object near the boundary does not switch
// back and forth. A pull ratio above 1e8 requests nothing: the object is
// then deep inside the body (or the geometry is degenerate).
//
// NOTE: nearly every step end of nearly every run is far outside every
// zone, and asking each body's state and GM and the centre's at each of
// them cost a tenth of a main-belt run with no event asked. So an
// evaluation outside the zone about the barycentre leaves a window (see
// FarWindow), which the registry tests before it calls the detector: until
// the object has moved, or the bodies could have moved, far enough to bring
// the zone's edge within reach, a step end about the barycentre leaves the
// detector out. Entering needs
//   d_S < k d_P,   k = sqrt(GM_S / ((1 + h) GM_P)),
// so while FarWindow::holds, the evaluation would have requested nothing
// and changed nothing: the answers are the same, step for step. When the
// centre is the Sun a second bound needs no epoch at all: the Sun keeps
// within kSunWander of the barycentre, and a body keeps within a shell
// about it given by its osculating perihelion and aphelion, so an object
// well outside or inside that shell is out of reach whenever it is there.
// A body without a GM in a model whose GMs are fixed (a satellite, which
// the model's GM query does not answer for) can never be compared: its
// detector turns idle at its first evaluation and is never called again.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::origin_switch_zone {

inline constexpr double kDominanceCut = 1e8;
inline constexpr double kLeaveFactorFloor = 1e-6;

// The window's speed bounds: twice the speed at the window's start plus
// 1e-3 au/day (1.7 km/s) holds for every body of the force models at any
// time: a body's barycentric speed varies by (1 + e)/(1 - e) along its
// orbit, 1.5 for Mercury and 1.7 for the most eccentric asteroid
// perturber, the Moon's by 7 %, the Sun's by some 10 m/s.
inline constexpr double kFarSpeedFloor = 1e-3;  // au/day
// The Sun's distance from the barycentre stays under 0.0103 au (2.2 solar
// radii). A body's shell about it: from a (1 - e) / kShellSlack - kShellPad
// to a (1 + e) kShellSlack + kShellPad, for osculating elements of an
// ellipse with e below kShellEccentricity. The slack holds the slow changes
// of the planets' and asteroid perturbers' elements many times over, and
// the Moon's: its own osculating orbit about the Sun, its velocity 1 km/s
// off the Earth's, has an a within 7 % of the Earth's and an e within 0.07;
// the pad is the Moon's distance from the Earth.
inline constexpr double kSunWander = 0.02;  // au
inline constexpr double kShellEccentricity = 0.3;
inline constexpr double kShellSlack = 1.15;
inline constexpr double kShellPad = 0.003;  // au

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
  bool keeps_window() const override { return true; }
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
