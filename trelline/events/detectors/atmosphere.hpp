// Entering and leaving the top of a body's atmosphere. For a body with an
// equatorial and a polar radius the top lies 100 km above the ellipsoid in
// the direction of the relative position p, top(p) = effective_radius(p) +
// 100 km, and only a body with an atmosphere (the Earth) reports; any other
// body is watched at one height H: its atmosphere top when it has one,
// else its mean radius (so the Moon reports "atmospheric_entry" at its
// surface). With g(p) = |p| - top(p), each step end compared with the top
// in its own direction:
//   entry: g > 0 at the previous step end, g <= 0 at this one;
//   exit:  g <= 0 at the previous step end, g > 0 at this one;
// located by find_crossing. An object that enters and leaves within one
// step is not reported. Only inside the body's close-approach zone;
// leaving it resets the state, and the first step end back inside only
// records.
//
// Flight-path angle of a relative state (r, v): asin(r . v / (|r| |v|)),
// negative while descending; none when |r| or |v| is below 1e-30.
#pragma once

#include <array>
#include <limits>
#include <optional>

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::atmosphere {

inline constexpr double kAtmosphereHeightAu = 6.684587122268446e-7;  // 100 km
inline constexpr double kDegenerateLength = 1e-30;

// Radians; see the file comment.
std::optional<double> flight_path_angle(const std::array<double, 3>& r, const std::array<double, 3>& v);

struct AtmosphereState : DetectorState {
  AtmosphereState() : DetectorState(type_id_of()) {}
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  double previous_distance = std::numeric_limits<double>::quiet_NaN();  // au
  std::array<double, 3> previous_position{};                            // object - body, au
  bool initialised = false;
};

template <class T>
class Atmosphere final : public EventDetector<T> {
 public:
  Atmosphere(BodyDescriptor body, Frame frame) : body_(std::move(body)), frame_(frame) {}

  std::string_view type_name() const override { return "trelline::events::detectors::atmosphere::Atmosphere"; }
  EventTarget target() const override { return EventTarget::of_body(body_.origin); }
  void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<AtmosphereState>(); }
  std::optional<QuietZone> quiet_zone() const override { return QuietZone{body_.origin, body_.zone_radius}; }
  StateTypeId state_type_id() const override { return AtmosphereState::type_id_of(); }

  const BodyDescriptor& body() const { return body_; }
  // The top (au) in the direction of a relative position; none for a body
  // that reports no atmosphere crossings.
  std::optional<double> top_at(const std::array<double, 3>& relative_position) const;

 private:
  BodyDescriptor body_;
  Frame frame_;
};

#define TRELLINE_DECLARE_ATMOSPHERE(T) extern template class Atmosphere<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_ATMOSPHERE)
#undef TRELLINE_DECLARE_ATMOSPHERE

}  // namespace trelline::events::detectors::atmosphere
