// How a finished fit hands out its uncertainties: the covariance over the
// solved columns written into the orbit record where the orbit schema keeps
// each part, the conversion of a finished Cartesian result to Keplerian or
// cometary elements, and the epoch at which the fitted orbit is reported.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "morvek/od/covariance.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The considered parameters of a refine fit beside its solved covariance:
// their columns in the layout's order, their cross covariance with the
// solved columns (rows in solved-column order) and their prior covariance.
struct ConsideredParameters {
  std::array<std::optional<trelline::ParamColumn>, kMaxParamColumns> columns{};
  std::array<std::array<double, kMaxParamColumns>, kMaxSolvedWidth> cross{};
  ConsideredMatrix prior{};
};

// Writes `solved` into row 0 of `orbit`: the state covariance, the Marsden
// covariance and DT variance (when the orbit has non-gravitational
// parameters), the correction covariances of solved thrust groups that
// declare one, the AMRAT variance (when the orbit has radiation-pressure
// parameters), the extended covariance and a wide cross covariance built
// anew. Nothing happens without `solved`. A slot or group outside the
// orbit's records is a fault of the layout (trelline::FatalError).
void to_output_representation(trelline::Orbits& orbit, const std::optional<SolvedCovariance>& solved,
                              const ConsideredParameters* considered = nullptr);

// The Cartesian `result` in `representation`: unchanged for Cartesian;
// Keplerian or cometary elements with every covariance mapped through the
// conversion's Jacobian; UnsupportedOutputRepresentation otherwise.
trelline::Result<ODResult, OdError> reconstruct_in_representation(ODResult result,
                                                                  trelline::Representation representation,
                                                                  const trelline::GmTable& gm);

// Sun's GM (au^3/day^2) with which the perihelion epoch is reckoned.
inline constexpr double kPerihelionEpochMu = 0.00029591220828411956;

// The epoch (MJD TDB) at which the fitted orbit is reported. `state` is the
// fitted state; `active_epochs` the TDB epochs of the observations in the
// fit (NaN entries ignored); `spk` is read only to move a barycentric state
// to the Sun for the perihelion choice (null: no ephemeris, and that move
// fails as a coverage error would).
trelline::Result<double, OdError> resolve_output_epoch(const OutputEpoch& choice,
                                                       const trelline::CartesianCoordinates& state,
                                                       std::span<const double> active_epochs,
                                                       const trelline::SPKSet* spk);

}  // namespace morvek
