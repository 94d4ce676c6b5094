// The output records of encounters: one row per closest approach, the
// impact-probability record that every probability method fills (linear,
// second order, mixture, Monte Carlo), the keyhole-diagnostic row and the
// mixture components kept when an encounter was split.
//
// Distances are au unless a name ends in _km (km = au * kAuKilometres),
// velocities au/day, epochs MJD on the TDB scale. Optional fields are absent
// unless the method that owns them fills them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/events/system.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// 1 au in km, for distances reported in km.
inline constexpr double kAuKilometres = 149597870.7;

// Where an event happens above a body's reference ellipsoid: geodetic
// latitude and longitude (degrees, longitude in (-180, 180]), altitude (km)
// and their rates (degrees per second, km/s), added to events by event
// enrichment. `ellipsoid` names the figure ("WGS84", "IAU2015").
struct BodyFixedGeometry {
  std::string ellipsoid;
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;
  double altitude_km = 0.0;
  double latitude_rate_deg_s = 0.0;
  double longitude_rate_deg_s = 0.0;
  double altitude_rate_km_s = 0.0;
  bool operator==(const BodyFixedGeometry&) const = default;
};

// One closest approach to a body, as the propagation result reports it.
struct CloseApproachRecord {
  std::optional<double> body_radius_km;
  // Two values no producer fills yet; they travel with the row unchanged.
  std::optional<double> reserved_1;
  std::optional<double> reserved_2;
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  Epoch t_ca;  // TDB
  Origin body;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double relative_velocity_au_day = 0.0;  // relative speed
  std::array<double, 3> relative_position{};  // object - body, au
  std::array<double, 3> relative_velocity{};  // object - body, au/day
  // Added by event enrichment: the relative state in the body-fixed frame
  // of the body (km, km/s) and its geodetic geometry.
  std::optional<std::array<double, 3>> body_fixed_position_km;
  std::optional<std::array<double, 3>> body_fixed_velocity_km_s;
  std::optional<BodyFixedGeometry> geometry;

  bool operator==(const CloseApproachRecord&) const = default;
};

// What collect_close_approaches keeps and how it labels the rows: the bodies
// to keep (absent keeps every body, present and empty none) and the run's
// labels.
struct CloseApproachRequest {
  std::optional<std::vector<Origin>> bodies;
  std::string orbit_id;
  std::optional<std::string> object_id;

  // Whether detections of `body` are kept. Origins compare by tag, asteroid
  // number and observatory code.
  bool keeps(const Origin& body) const {
    return !bodies || std::find(bodies->begin(), bodies->end(), body) != bodies->end();
  }
};

namespace detail {
// distance_au in km, after checking that the length of the relative position
// agrees with it to 1e-10 relative (1e-10 km below 1 km). Only non-finite
// values disagree; they end the call with a FatalError whose text names the
// detection's number type `instance` ("f64", "Jet1<7>").
double checked_distance_km(const std::array<double, 3>& relative_position, double distance_au, const Origin& body,
                           double t_ca, std::string_view instance);
}  // namespace detail

// The output row of one kept detection of any number type, labelled from the
// request: every field it copies is a plain double in every instantiation.
template <class T>
CloseApproachRecord close_approach_row(const CloseApproachRequest& request,
                                       const events::DetectedCloseApproach<T>& ca, std::string_view instance) {
  CloseApproachRecord row;
  row.distance_km = detail::checked_distance_km(ca.relative_position, ca.distance_au, ca.body, ca.t_ca, instance);
  if (ca.body_radius) row.body_radius_km = *ca.body_radius * kAuKilometres;
  row.orbit_id = request.orbit_id;
  row.body_name = ca.body_name;
  row.object_id = request.object_id;
  row.t_ca = Epoch::from_mjd_tdb(ca.t_ca);
  row.body = ca.body;
  row.distance_au = ca.distance_au;
  row.relative_velocity_au_day = ca.relative_speed;
  row.relative_position = ca.relative_position;
  row.relative_velocity = ca.relative_velocity;
  return row;
}

// One row per detected closest approach of a kept body, in detection order,
// with distances and the body radius also in km. The records are consumed.
// A record whose relative position and distance disagree (possible only
// with non-finite values) is an internal error.
std::vector<CloseApproachRecord> collect_close_approaches(
    const CloseApproachRequest& request, std::vector<events::DetectedCloseApproach<double>>&& records);

// One impact-probability evaluation of a close approach. The field names
// are the keys under which the impact exports write them.
struct ImpactProbabilityRecord {
  std::string orbit_id;
  std::optional<std::string> object_id;
  std::string body_name;
  Origin body;
  Epoch epoch;  // t_ca, TDB
  double miss_distance_au = 0.0;
  double miss_distance_km = 0.0;
  double effective_radius_au = 0.0;
  double effective_radius_km = 0.0;
  double sigma_distance_au = 0.0;
  double sigma_distance_km = 0.0;
  double ip_linear = 0.0;  // in [0, 1]; Monte Carlo stores its probability here too
  double relative_velocity_au_day = 0.0;
  std::optional<double> ip_second_order;
  std::optional<double> nonlinearity;
  std::optional<double> ip_agm;
  std::optional<double> ip_mc;
  std::optional<std::uint64_t> mc_n_samples;
  std::optional<std::uint64_t> mc_n_impacts;
  // The impact location of a nominal impact, copied by event enrichment
  // from the matching impact event.
  std::optional<BodyFixedGeometry> geometry;
  std::optional<double> mc_confidence_interval;
  std::optional<double> mean_distance_second_order_au;
  std::optional<double> sigma_distance_second_order_au;
  std::optional<double> skewness;
  std::array<double, 6> gradient{};  // d(miss distance)/d(initial state)
  std::optional<std::array<double, 36>> distance_hessian;  // row-major
  std::optional<std::uint32_t> agm_components;

  bool operator==(const ImpactProbabilityRecord&) const = default;
};

// One row of the keyhole diagnostic.
struct KeyholeSample {
  std::string orbit_id;
  Origin body;
  double t_ca = 0.0;  // MJD TDB
  double distance_au = 0.0;
  std::array<double, 6> gradient{};
  double keyhole_kappa = 0.0;
  double radius_squared_over_distance_au = 0.0;
  double radius_squared_over_distance_km = 0.0;
  bool keyhole_flag = false;  // keyhole_kappa > 1

  bool operator==(const KeyholeSample&) const = default;
};

// One component of a Gaussian mixture at an encounter: its weight and the
// mean state and covariance it reached, about `origin` in `frame`.
struct MixtureComponent {
  Origin origin;
  double weight = 0.0;
  std::array<double, 6> mean{};
  std::array<double, 36> covariance{};  // row-major
  Frame frame = Frame::ICRF;

  bool operator==(const MixtureComponent&) const = default;
};

// The components of one encounter at which an orbit was split.
struct CloseApproachMixture {
  std::vector<MixtureComponent> components;
  Epoch epoch;  // TDB

  bool operator==(const CloseApproachMixture&) const = default;
};

}  // namespace trelline
