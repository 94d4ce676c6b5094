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

namespace detail {

// The closest approach that stands for a crossing whose minimum was lost:
// the crossing point itself.
template <class T>
DetectedCloseApproach<T> crossing_minimum(const DetectedEvent<T>& e) {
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
  return ca;
}

// Places a crossing's own minimum in run order: before the first minimum
// that comes after the crossing.
template <class T>
void insert_crossing_minimum(const DetectedEvent<T>& e, std::vector<DetectedCloseApproach<T>>& detections) {
  const double direction = e.t >= e.entry->outside.t ? 1.0 : -1.0;
  const auto later = std::find_if(detections.begin(), detections.end(), [&](const DetectedCloseApproach<T>& d) {
    return (d.t_ca - e.t) * direction > 0.0;
  });
  detections.insert(later, crossing_minimum(e));
}

}  // namespace detail

// Pairs the crossings of one driver call with its minima. `open` carries the
// crossings of the run's earlier calls whose minimum has not come yet: an
// output epoch between the crossing and the minimum inside the body ends
// one call and starts the next, and the passage is still one encounter.
// Those are paired first, then this call's crossings; a crossing left
// without a minimum waits in `open` for the next call, or becomes a minimum
// of its own when `last` says that no call follows.
template <class T>
void attach_surface_entries(const std::vector<DetectedEvent<T>>& events,
                            std::vector<DetectedCloseApproach<T>>& detections, std::vector<DetectedEvent<T>>& open,
                            bool last) {
  std::vector<DetectedEvent<T>> crossings = std::move(open);
  open.clear();
  for (const DetectedEvent<T>& e : events) {
    if (e.kind == EventKind::Impact && e.entry) crossings.push_back(e);
  }
  for (DetectedEvent<T>& e : crossings) {
    const auto inside = std::find_if(detections.begin(), detections.end(), [&](const DetectedCloseApproach<T>& ca) {
      return ca.body == e.body && !ca.entry && ca.body_radius && ca.distance_au < *ca.body_radius &&
             (ca.t_ca - e.t) * (e.t - e.entry->outside.t) >= 0.0;
    });
    if (inside != detections.end()) {
      inside->entry = e.entry;
    } else if (last) {
      detail::insert_crossing_minimum(e, detections);
    } else {
      open.push_back(std::move(e));
    }
  }
}

// The crossings still open at the end of a run, as minima of their own.
template <class T>
std::vector<DetectedCloseApproach<T>> open_crossing_minima(std::vector<DetectedEvent<T>>& open) {
  std::vector<DetectedCloseApproach<T>> out;
  out.reserve(open.size());
  for (const DetectedEvent<T>& e : open) out.push_back(detail::crossing_minimum(e));
  open.clear();
  return out;
}

// The pairing of a run made in one driver call.
template <class T>
void attach_surface_entries(const std::vector<DetectedEvent<T>>& events,
                            std::vector<DetectedCloseApproach<T>>& detections) {
  std::vector<DetectedEvent<T>> open;
  attach_surface_entries(events, detections, open, true);
}

}  // namespace trelline::events
