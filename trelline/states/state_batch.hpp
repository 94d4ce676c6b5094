// Output states of many orbits as parallel columns, one entry per row.
// The columns are always appended together; a length mismatch is a defect
// of the caller and stops the request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "trelline/boxed.hpp"
#include "trelline/orbits.hpp"

namespace trelline {

// One output state of one orbit at one requested epoch. Propagation only
// ever produces Cartesian states.
struct StateRow {
  std::string orbit_id;
  CartesianCoordinates coordinates;
  std::optional<Matrix6> covariance;
  std::optional<ExtendedCovariance> extended_covariance;

  // A row from a coordinates record, which must be Cartesian; any other
  // representation is a defect of the pipeline (FatalError).
  static StateRow from_coordinates(std::string orbit_id, const Coordinates& c);
  // The row's epoch as MJD TDB, for ordering and cutting.
  double mjd_tdb() const { return coordinates.t.mjd_tdb(); }

  bool operator==(const StateRow&) const = default;
};

class StateBatch {
 public:
  StateBatch() = default;

  // Takes the three columns; object ids, extended and wide cross
  // covariances are absent for every row. Mismatched lengths stop the
  // request (FatalError naming the columns and the two lengths).
  static StateBatch make(std::vector<std::string> orbit_ids, std::vector<CartesianCoordinates> coordinates,
                         std::vector<std::optional<Matrix6>> covariances);
  // As make, with the extended covariances checked first.
  static StateBatch with_extended(std::vector<std::string> orbit_ids, std::vector<CartesianCoordinates> coordinates,
                                  std::vector<std::optional<Matrix6>> covariances,
                                  std::vector<std::optional<ExtendedCovariance>> extended);

  // Replaces the carrier of row i (an absent one clears it). i must be below
  // the row count (FatalError otherwise).
  void set_wide_cross_at(std::size_t i, std::optional<WideCrossCovariance> carrier);
  // Replace the 6x6 covariance and the extended covariance of row i, the
  // uncertainty a later pass over the rows computes (an absent one clears
  // it). i must be below the row count (FatalError otherwise).
  void set_covariance_at(std::size_t i, std::optional<Matrix6> covariance);
  void set_extended_covariance_at(std::size_t i, std::optional<ExtendedCovariance> extended);

  std::size_t size() const { return orbit_ids_.size(); }
  bool empty() const { return orbit_ids_.empty(); }

  const std::vector<std::string>& orbit_ids() const { return orbit_ids_; }
  const std::vector<std::optional<std::string>>& object_ids() const { return object_ids_; }
  std::vector<std::optional<std::string>>& object_ids() { return object_ids_; }
  const std::vector<CartesianCoordinates>& coordinates() const { return coordinates_; }
  std::vector<CartesianCoordinates>& coordinates() { return coordinates_; }
  const std::vector<std::optional<Matrix6>>& covariances() const { return covariances_; }
  const std::vector<std::optional<ExtendedCovariance>>& extended_covariances() const { return extended_; }
  const std::optional<Boxed<WideCrossCovariance>>& wide_cross(std::size_t i) const { return wide_.at(i); }

  bool operator==(const StateBatch&) const = default;

 private:
  std::vector<std::string> orbit_ids_;
  std::vector<std::optional<std::string>> object_ids_;
  std::vector<CartesianCoordinates> coordinates_;
  std::vector<std::optional<Matrix6>> covariances_;
  std::vector<std::optional<ExtendedCovariance>> extended_;
  std::vector<std::optional<Boxed<WideCrossCovariance>>> wide_;
};

}  // namespace trelline
