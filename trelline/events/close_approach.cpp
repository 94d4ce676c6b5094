/*
 * Filters detected approaches by the request's body list and turns the kept ones into output rows.
 * Each row is built by close_approach_row, which runs the distance check defined here first; a
 * failed check throws, so no partial list is returned.
 */
#include "trelline/events/close_approach.hpp"

#include <algorithm>
#include <cmath>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace detail {

double checked_distance_km(const std::array<double, 3>& relative_position, double distance_au, const Origin& body,
                           double t_ca, std::string_view instance) {
  const double distance_km = distance_au * kAuKilometres;
  const double position_km = events::detail::norm3(relative_position) * kAuKilometres;
  // The negated <= makes NaN fail the check, including the inf - inf of two infinite lengths.
  if (!(std::fabs(position_km - distance_km) <= 1e-10 * std::max(distance_km, 1.0))) {
    throw FatalError(text::format(
        "DetectedCloseApproach<{}> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU = {} "
        "but distance_km = {} (body = {}, t_ca = {})",
        instance, position_km, distance_km, body, t_ca));
  }
  return distance_km;
}

}  // namespace detail

std::vector<CloseApproachRecord> collect_close_approaches(
    const CloseApproachRequest& request, std::vector<events::DetectedCloseApproach<double>>&& records) {
  std::vector<CloseApproachRecord> rows;
  // Taking the records into a local empties the caller's vector even if a later row throws.
  const std::vector<events::DetectedCloseApproach<double>> consumed = std::move(records);
  records.clear();
  for (const events::DetectedCloseApproach<double>& ca : consumed) {
    if (request.keeps(ca.body)) rows.push_back(close_approach_row(request, ca, "f64"));
  }
  return rows;
}

}  // namespace trelline
