// Pairs a run's surface crossings with its closest approaches.
//
// A passage that crosses a body's surface goes on, for the point mass, to a
// minimum inside the body, which may lie arbitrarily close to the centre;
// there a step can meet the singularity, and the minimum can be lost or come
// out far from where the trajectory was. Each "impact" of a body is paired,
// in order, with the next minimum of that body that lies inside its radius
// and gets the crossing's entry; a crossing that finds no such minimum
// becomes a minimum of its own at the crossing point, so that every entered
// passage has one closest approach to report.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "trelline/events/system.hpp"

namespace trelline::events {

template <class T>
void attach_surface_entries(const std::vector<DetectedEvent<T>>& events,
                            std::vector<DetectedCloseApproach<T>>& detections) {
  for (const DetectedEvent<T>& e : events) {
    if (e.kind != EventKind::Impact || !e.entry) continue;
    const auto inside = std::find_if(detections.begin(), detections.end(), [&](const DetectedCloseApproach<T>& ca) {
      return ca.body == e.body && !ca.entry && ca.body_radius && ca.distance_au < *ca.body_radius &&
             (ca.t_ca - e.t) * (e.t - e.entry->outside.t) >= 0.0;
    });
    if (inside != detections.end()) {
      inside->entry = e.entry;
      continue;
    }
    DetectedCloseApproach<T> ca;
    ca.body_radius = e.entry->body_radius;
    ca.body_name = e.body_name;
    ca.body = e.body;
    ca.body_gm = e.entry->body_gm;
    ca.t_ca = e.t;
    ca.distance_au = e.distance_au;
    ca.relative_position = e.relative_position;
    ca.relative_velocity = e.relative_velocity;
    ca.relative_speed = std::hypot(e.relative_velocity[0], e.relative_velocity[1], e.relative_velocity[2]);
    ca.nearest_state = e.entry->outside;
    ca.other_state = e.entry->outside;
    ca.entry = e.entry;
    // In run order: before the first minimum that comes after the crossing.
    const double direction = e.t >= e.entry->outside.t ? 1.0 : -1.0;
    const auto later = std::find_if(detections.begin(), detections.end(), [&](const DetectedCloseApproach<T>& d) {
      return (d.t_ca - e.t) * direction > 0.0;
    });
    detections.insert(later, std::move(ca));
  }
}

}  // namespace trelline::events
