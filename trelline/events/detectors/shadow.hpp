// Entering and leaving a body's shadow on the Sun, judged at step ends.
//
// The covered part of the solar disk seen from the object, with the two
// disks treated as flat circles of angular radii alpha_s (Sun) and alpha_b
// (body) at angular separation theta:
//   apart (theta >= alpha_s + alpha_b): 0;
//   one inside the other (theta <= |alpha_b - alpha_s|): 1 when the body's
//     disk covers the Sun's, else the annular (alpha_b / alpha_s)^2;
//   otherwise the area of the lens where the disks overlap,
//     alpha_s^2 A + alpha_b^2 B - 2 sqrt(H),
//   A and B the half-angles the chord subtends at each centre and sqrt(H)
//   the area (Heron) of the triangle of the two centres and a chord end,
//   over pi alpha_s^2.
// An entry is a step end with a non-zero fraction after one with exactly 0,
// an exit the reverse; changes between two non-zero fractions report
// nothing. Only inside the body's close-approach zone.
#pragma once

#include <array>

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::shadow {

inline constexpr double kSolarRadiusAu = 0.004650467260962158;  // 695700 km
inline constexpr double kDegenerateLength = 1e-30;              // au

// The covered fraction of the solar disk in [0, 1]: s from the object to
// the Sun, b from the object to the body (au), radius the body's (au).
double shadow_fraction(const std::array<double, 3>& s, const std::array<double, 3>& b, double radius);

struct ShadowState : DetectorState {
  // Quiet from the start: beyond the zone an evaluation changes nothing.
  ShadowState() : DetectorState(type_id_of()) { quiet = true; }
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  double previous_fraction = 0.0;
  bool initialised = false;
};

template <class T>
class Shadow final : public EventDetector<T> {
 public:
  explicit Shadow(BodyDescriptor body) : body_(std::move(body)) {}

  std::string_view type_name() const override { return "trelline::events::detectors::shadow::Shadow"; }
  EventTarget target() const override { return EventTarget::shadow_body(body_.origin); }
  void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<ShadowState>(); }
  // The Sun and a body without a radius cast no shadow at any distance.
  std::optional<QuietZone> quiet_zone() const override {
    const bool none = body_.origin == Origin::sun() || !body_.has_radius;
    return QuietZone{body_.origin, none ? 0.0 : body_.zone_radius};
  }
  StateTypeId state_type_id() const override { return ShadowState::type_id_of(); }

  const BodyDescriptor& body() const { return body_; }

 private:
  BodyDescriptor body_;
};

#define TRELLINE_DECLARE_SHADOW(T) extern template class Shadow<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_SHADOW)
#undef TRELLINE_DECLARE_SHADOW

}  // namespace trelline::events::detectors::shadow
