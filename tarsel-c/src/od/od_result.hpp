// The engine's orbit-determination result as the C result record, and the
// per-observation residual rows shared by the determine, refine and evaluate
// exports. Every array and string of a record is malloc'ed and released only
// by od_result_free_inner (the body of tarsel_od_result_free).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvek/od/od_result.hpp"
#include "morvek/results/residual.hpp"
#include "tarsel.h"
#include "trelline/coordinates/mod.hpp"
#include "trelline/orbits.hpp"

namespace tarsel::capi {

// Writes the `orbit` row of `out` from the first fitted orbit and the 6x6
// covariance: epoch as MJD TDB, the Cartesian state (a fit reported in
// another representation is turned back with the orbit's epoch, origin and
// frame and this GM table), origin and frame codes, the covariance unchanged
// (in the result's representation) and an empty joint. On failure (an empty
// batch, an origin without a NAIF id, a state that cannot be turned back)
// returns the message and writes nothing.
std::optional<std::string> od_orbit_to_c(const trelline::Orbits& fitted, const trelline::Matrix6& covariance,
                                         const trelline::GmTable& gm, TarselOdResult& out);

// Fills every other field of `out` from `result`, after od_orbit_to_c has
// run on it. On failure (an array or string that cannot be allocated)
// returns the message with `out` partly filled: the caller releases it with
// od_result_free_inner.
std::optional<std::string> od_result_to_c(TarselOdResult& out, const morvek::ODResult& result,
                                          std::string_view object_id);

// The residual rows of `residuals`, malloc'ed; object_id (empty: none) is the
// same in every row. nullopt when an allocation failed (nothing then stays
// allocated); an empty list gives a null array.
struct ResidualRows {
  TarselResidualRow* rows = nullptr;
  std::size_t count = 0;
};
std::optional<ResidualRows> residual_rows_to_c(std::span<const morvek::ObservationResidual> residuals,
                                               std::string_view object_id);

// Frees the three strings of every row and the array; nothing for a null
// array or a count of 0.
void free_residual_rows(TarselResidualRow* rows, std::size_t count) noexcept;

// Frees every array and string of `out` and nulls their pointers and counts;
// leaves every other field and never frees the record itself.
void od_result_free_inner(TarselOdResult& out) noexcept;

#ifdef TARSEL_OD_FAULT_INJECTION
// Test builds only: makes the next allocation of the named result array
// ("residuals", "station biases", "bands", "gates", "dropped bands",
// "warnings") on this thread fail once. An empty name clears it.
void fail_next_od_allocation(std::string_view array_name) noexcept;
#endif

}  // namespace tarsel::capi
