// Reaching a body's surface: a sphere of the body's mean radius, or for a
// body with an equatorial radius a and a polar radius c the ellipsoid of
// revolution whose radius in the direction of a relative position p is
// effective_radius(p). With R(p) that radius, g(p) = |p| - R(p).
//
// Every distance is compared with the radius in its own direction: the
// previous step end's with R at the previous relative position (kept in the
// state), the current one's with R at the current. Measuring the previous
// distance against a alone would miss an object that starts a step between
// c and a over a pole and crosses the surface in it.
//
// Two cases report an "impact", located by find_crossing on g:
//   crossing: g > 0 at the previous step end and g <= 0 at this one;
//   grazing: g > 0 at both ends, the radial rate passes a minimum inside the
//     step (by the run's direction), and at that minimum the object lies
//     below the surface; the search then runs from the step start to the
//     minimum, so the first crossing is reported.
// Only inside the body's close-approach zone; leaving it resets the state,
// and the first step end back inside only records.
#pragma once

#include <array>
#include <limits>

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::surface_impact {

inline constexpr double kDegenerateLength = 1e-30;  // days, of a step

struct SurfaceImpactState : DetectorState {
  SurfaceImpactState() : DetectorState(type_id_of()) {}
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  double previous_distance = std::numeric_limits<double>::quiet_NaN();  // au
  double previous_rate = 0.0;                                           // au^2/day
  std::array<double, 3> previous_position{};                            // object - body, au
  bool initialised = false;
};

template <class T>
class SurfaceImpact final : public EventDetector<T> {
 public:
  SurfaceImpact(BodyDescriptor body, Frame frame) : body_(std::move(body)), frame_(frame) {}

  std::string_view type_name() const override {
    return "trelline::events::detectors::surface_impact::SurfaceImpact";
  }
  EventTarget target() const override { return EventTarget::of_body(body_.origin); }
  void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<SurfaceImpactState>(); }
  std::optional<QuietZone> quiet_zone() const override { return QuietZone{body_.origin, body_.zone_radius}; }
  StateTypeId state_type_id() const override { return SurfaceImpactState::type_id_of(); }

  const BodyDescriptor& body() const { return body_; }

 private:
  std::optional<TrialPoint> locate(const EventContext<T>& context, const SurfaceImpactState& s,
                                   const detail::RelativeState& now) const;

  BodyDescriptor body_;
  Frame frame_;
};

#define TRELLINE_DECLARE_SURFACE_IMPACT(T) extern template class SurfaceImpact<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_SURFACE_IMPACT)
#undef TRELLINE_DECLARE_SURFACE_IMPACT

}  // namespace trelline::events::detectors::surface_impact
