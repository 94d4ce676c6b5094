// What the detector tests share: a step of uniform motion with the context a
// detector sees of it, and body queries answered from a fixed table.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "trelline/events/system.hpp"

namespace trelline::events::testing {

// Body queries over a table of fixed states (relative to the integration
// origin) and GMs, by origin tag; records how often it was asked.
struct TableBodies {
  std::map<Origin::Tag, std::array<double, 6>> states;
  std::map<Origin::Tag, double> gms;
  std::size_t state_queries = 0;

  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& o, double) {
    ++state_queries;
    auto it = states.find(o.tag());
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  std::optional<double> body_gm(const Origin& o) const {
    auto it = gms.find(o.tag());
    if (it == gms.end()) return std::nullopt;
    return it->second;
  }
};

// One step of uniform motion from x0 at velocity v (au, au/day) over h days
// (signed) from t0, and the contexts of its start and its end. The contexts
// point into the object, so it stays where it was made.
struct UniformStep {
  DenseSegment<double> segment;
  IntegrationState<double> start;
  IntegrationState<double> end;
  std::vector<DetectorOutcome<double>> outcomes;

  UniformStep(double t0, double h, const Vec3<double>& x0, const Vec3<double>& v)
      : segment(make_segment(t0, h, x0, v)),
        start{t0, x0, v, {}},
        end{t0 + h, {x0[0] + v[0] * h, x0[1] + v[1] * h, x0[2] + v[2] * h}, v, {}} {}
  UniformStep(const UniformStep&) = delete;
  UniformStep& operator=(const UniformStep&) = delete;

  // The context of the step ending at its end; the first evaluation of a
  // detector uses at_start to record the state the step starts from.
  EventContext<double> at_end(const BodyQueries& bodies) const { return context(bodies, start, end); }
  EventContext<double> at_start(const BodyQueries& bodies) const { return context(bodies, start, start); }

 private:
  static DenseSegment<double> make_segment(double t0, double h, const Vec3<double>& x0, const Vec3<double>& v) {
    Gr15Segment<double> s;
    s.t_start = t0;
    s.step = h;
    s.start_position = x0;
    s.start_velocity = v;
    return DenseSegment<double>(s);
  }
  EventContext<double> context(const BodyQueries& bodies, const IntegrationState<double>& before,
                               const IntegrationState<double>& after) const {
    EventContext<double> c;
    c.origin = Origin::ssb();
    c.previous_state = &before;
    c.current_state = &after;
    c.segment = &segment;
    c.bodies = bodies;
    c.step_outcomes = &outcomes;
    c.t_previous = before.t;
    c.t = after.t;
    c.direction = segment.step() >= 0.0 ? 1.0 : -1.0;
    return c;
  }
};

// The Earth's descriptor as the force model builds it (km / 149597870.7).
inline BodyDescriptor earth_descriptor() {
  BodyDescriptor d;
  d.has_radius = true;
  d.radius = 6378.137 / 149597870.7;
  d.is_earth = true;
  d.equatorial_radius = 6378.137 / 149597870.7;
  d.polar_radius = 6356.752 / 149597870.7;
  d.name = "Earth";
  d.origin = Origin::earth();
  d.gm = 398600.435436 * 86400.0 * 86400.0 / (149597870.7 * 149597870.7 * 149597870.7);
  d.zone_radius = 0.01;
  return d;
}

}  // namespace trelline::events::testing
