#include "trelline/events/close_approach.hpp"

#include <algorithm>
#include <cmath>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

std::vector<CloseApproachRecord> collect_close_approaches(
    const CloseApproachRequest& request, std::vector<events::DetectedCloseApproach<double>>&& records) {
  std::vector<CloseApproachRecord> rows;
  const std::vector<events::DetectedCloseApproach<double>> consumed = std::move(records);
  records.clear();
  if (request.bodies && request.bodies->empty()) return rows;
  for (const events::DetectedCloseApproach<double>& ca : consumed) {
    if (request.bodies && std::find(request.bodies->begin(), request.bodies->end(), ca.body) == request.bodies->end()) {
      continue;
    }
    const double distance_km = ca.distance_au * kAuKilometres;
    const double position_km = events::detail::norm3(ca.relative_position) * kAuKilometres;
    if (!(std::fabs(position_km - distance_km) <= 1e-10 * std::max(distance_km, 1.0))) {
      throw FatalError(text::format(
          "DetectedCloseApproach<f64> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU = {} "
          "but distance_km = {} (body = {}, t_ca = {})",
          position_km, distance_km, ca.body, ca.t_ca));
    }
    CloseApproachRecord row;
    if (ca.body_radius) row.body_radius_km = *ca.body_radius * kAuKilometres;
    row.orbit_id = request.orbit_id;
    row.body_name = ca.body_name;
    row.object_id = request.object_id;
    row.t_ca = Epoch::from_mjd_tdb(ca.t_ca);
    row.body = ca.body;
    row.distance_au = ca.distance_au;
    row.distance_km = distance_km;
    row.relative_velocity_au_day = ca.relative_speed;
    row.relative_position = ca.relative_position;
    row.relative_velocity = ca.relative_velocity;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace trelline
