// The solved-parameter arrays of a C orbit row: the wide cross covariances
// (state x parameter and parameter x parameter) and the thrust arcs with
// their velocity corrections, converted into the engine's WideCrossCovariance
// and ThrustParams and, for the covariances, back into malloc'ed C arrays.
//
// A C column names its parameter with one kind and up to three payload
// fields; a field the kind does not read must be 0, so that a column that
// names one parameter but carries another's payload is refused instead of
// silently resolved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarsel.h"
#include "trelline/integrators/system/thrust.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

// A C column as an engine column. `n_correction_covariances` bounds the
// thrust segment; every message begins with `context` (the entry it came
// from, e.g. "state_param_cross[2]").
trelline::Result<trelline::ParamColumn, std::string> param_column_from_c(const TarselParamColumn& column,
                                                                         std::size_t n_correction_covariances,
                                                                         std::string_view context);

// The engine column as a C column: Marsden with its index, thrust with its
// segment and component, every other field 0.
TarselParamColumn param_column_to_c(const trelline::ParamColumn& column) noexcept;

// The wide carrier of a row, or nothing when both arrays are empty. The
// state components stay in the row's units (degrees for angular elements);
// the row conversion rescales them. A column given twice, or a pair given
// twice in either order, is refused naming the earlier entry.
trelline::Result<std::optional<trelline::WideCrossCovariance>, std::string> wide_cross_from_c(const TarselOrbit& row);

// The thrust model of a row, or nothing when it has no arcs. Arc values are
// copied as they are; ThrustParams::validate checks them where the model is
// used.
trelline::Result<std::optional<trelline::ThrustParams>, std::string> thrust_from_c(const TarselOrbit& row);

// A carrier as C arrays, in the carrier's order, each malloc'ed (null with a
// zero count when its map is empty). The caller owns them.
struct WideArrays {
  TarselStateParamCross* state_param_cross = nullptr;
  std::size_t n_state_param_cross = 0;
  TarselParamPairCross* param_pair_cross = nullptr;
  std::size_t n_param_pair_cross = 0;
};

// Empty when memory runs out; nothing then stays allocated.
std::optional<WideArrays> wide_cross_to_c(const trelline::WideCrossCovariance& carrier) noexcept;

}  // namespace tarsel::capi
