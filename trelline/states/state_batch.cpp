#include "trelline/states/state_batch.hpp"

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

void check_lengths(std::size_t left, std::size_t right, const char* what) {
  if (left == right) return;
  throw FatalError(text::format("assertion failed: {} (left: {}, right: {})", what, static_cast<std::uint64_t>(left),
                                static_cast<std::uint64_t>(right)));
}

}  // namespace

StateRow StateRow::from_coordinates(std::string orbit_id, const Coordinates& c) {
  if (c.representation != Representation::Cartesian) {
    throw FatalError("internal error: entered unreachable code: propagation always produces Cartesian output");
  }
  StateRow row;
  row.orbit_id = std::move(orbit_id);
  row.coordinates = CartesianCoordinates{c.t, c.elements[0], c.elements[1], c.elements[2], c.elements[3],
                                         c.elements[4], c.elements[5], c.frame, c.origin};
  row.covariance = c.covariance;
  row.extended_covariance = c.extended_covariance;
  return row;
}

StateBatch StateBatch::make(std::vector<std::string> orbit_ids, std::vector<CartesianCoordinates> coordinates,
                            std::vector<std::optional<Matrix6>> covariances) {
  check_lengths(orbit_ids.size(), coordinates.size(), "orbit_ids and coordinates must have the same length");
  check_lengths(orbit_ids.size(), covariances.size(), "orbit_ids and covariances must have the same length");
  StateBatch b;
  const std::size_t n = orbit_ids.size();
  b.orbit_ids_ = std::move(orbit_ids);
  b.object_ids_.assign(n, std::nullopt);
  b.coordinates_ = std::move(coordinates);
  b.covariances_ = std::move(covariances);
  b.extended_.assign(n, std::nullopt);
  b.wide_.resize(n);
  return b;
}

StateBatch StateBatch::with_extended(std::vector<std::string> orbit_ids, std::vector<CartesianCoordinates> coordinates,
                                     std::vector<std::optional<Matrix6>> covariances,
                                     std::vector<std::optional<ExtendedCovariance>> extended) {
  check_lengths(orbit_ids.size(), extended.size(), "orbit_ids and extended covariances must have the same length");
  StateBatch b = make(std::move(orbit_ids), std::move(coordinates), std::move(covariances));
  b.extended_ = std::move(extended);
  return b;
}

void StateBatch::set_wide_cross_at(std::size_t i, std::optional<WideCrossCovariance> carrier) {
  if (i >= wide_.size()) {
    throw FatalError(text::format("set_wide_cross_at: row {} of a batch of {} rows", static_cast<std::uint64_t>(i),
                                  static_cast<std::uint64_t>(wide_.size())));
  }
  if (carrier) {
    wide_[i].emplace(std::move(*carrier));
  } else {
    wide_[i].reset();
  }
}

void StateBatch::set_covariance_at(std::size_t i, std::optional<Matrix6> covariance) {
  if (i >= covariances_.size()) {
    throw FatalError(text::format("set_covariance_at: row {} of a batch of {} rows", static_cast<std::uint64_t>(i),
                                  static_cast<std::uint64_t>(covariances_.size())));
  }
  covariances_[i] = covariance;
}

void StateBatch::set_extended_covariance_at(std::size_t i, std::optional<ExtendedCovariance> extended) {
  if (i >= extended_.size()) {
    throw FatalError(text::format("set_extended_covariance_at: row {} of a batch of {} rows",
                                  static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(extended_.size())));
  }
  extended_[i] = extended;
}

}  // namespace trelline
