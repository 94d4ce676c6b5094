// One orbit fit from a starting orbit and prepared observations to an
// ODResult: validation, the first solve, the move to the output epoch, the
// outlier-rejection passes with the outward absorption of opposition
// groups, and the assembly of the fitted orbit with its uncertainties,
// residual rows, statistics and verdict. The run-time solved width is mapped
// here to the fit instance of that width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od/param_layout.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// Lists of observation indices, one per opposition group, first group first.
using OppositionGroups = std::vector<std::vector<std::size_t>>;

// The fit of the one Cartesian orbit of `orbits` (with a 6 x 6 covariance)
// to its optical `observations`, seen by `observers` (one per observation),
// on the context's ephemeris data, with the optional opposition `groups`
// (when present, at least one group) and the prepared `radar` measurements;
// then the photometric fit of the configuration's photometry block.
trelline::Result<ODResult, OdError> differential_correction(const trelline::Orbits& orbits,
                                                            std::span<const FitObservation> observations,
                                                            std::span<const trelline::Observer> observers,
                                                            const trelline::Context& context, const ODConfig& config,
                                                            const std::optional<OppositionGroups>& groups,
                                                            const RadarInputs& radar);

// The indices of `list` whose mask byte is 1, in list order.
std::vector<std::size_t> filter_indices_by_mask(std::span<const std::size_t> list, std::span<const std::uint8_t> mask);

// The x, y, z increments of the solved thrust groups (group-major in
// `thrust`, at most three groups).
std::vector<std::array<double, 3>> thrust_groups_to_vec(const std::array<double, 9>& thrust, std::size_t groups);

// Whether every solved thrust group's burn window meets the propagation path
// [min(orbit epoch, first observation), max(orbit epoch, last observation)]
// (MJD TDB, NaN epochs ignored). A group is named by its declared
// correction `thrust_group_index`. Sets the `unbracketed` flags of a window
// off the path when `allow_unbracketed` is set, else refuses it with
// ManeuverNotBracketed.
trelline::Result<trelline::Unit, OdError> check_maneuver_bracketing(ParamLayout& layout, const trelline::Orbits& orbit,
                                                                   std::span<const double> observation_epochs,
                                                                   bool allow_unbracketed);

// The velocity corrections of `thrust` rotated from the ecliptic of J2000
// into ICRF; the rest unchanged.
trelline::ThrustParams thrust_ecliptic_to_icrf(const trelline::ThrustParams& thrust);

namespace dc_detail {

// What every width's fit receives from the entry.
struct FitEntry {
  const trelline::Orbits& orbits;
  std::span<const FitObservation> observations;
  std::span<const trelline::Observer> observers;
  const trelline::Context& context;
  const ODConfig& config;
  const WeightingConfig& weighting;
  const std::optional<OppositionGroups>& groups;
  const RadarInputs& radar;
  ParamLayout layout;
};

template <int N>
trelline::Result<ODResult, OdError> fit_layout(const FitEntry& entry);

}  // namespace dc_detail

}  // namespace morvek
