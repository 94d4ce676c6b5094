// The plan-evaluation export's conversions: C texts, planned-observation
// rows and planning settings into the planner's inputs, and the planner's
// result back into library-allocated C records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/planning/plan.hpp"
#include "tarsel.h"
#include "trelline/result.hpp"

namespace tarsel::capi {

// A copy of a caller's NUL-terminated UTF-8 text, or "<label>: null string
// pointer" / "<label>: invalid UTF-8: <description>".
trelline::Result<std::string, std::string> string_argument_from_c(const char* text, std::string_view label);

// A malloc'ed NUL-terminated copy; a text holding a NUL byte becomes "".
// Throws std::bad_alloc when memory is exhausted.
char* to_c_string_or_empty(std::string_view text);

// The engine record of a radar station preset (0 Goldstone, 1 Green Bank,
// 2 Arecibo); false for any other code.
bool radar_station_preset(std::uint8_t code, morvek::RadarStation& out);

// The rows in order; the first refused row's message.
trelline::Result<std::vector<morvek::PlannedObservation>, std::string> planned_observations_from_c(
    const TarselPlannedObservation* rows, std::size_t count);

trelline::Result<morvek::PlanningConfig, std::string> planning_config_from_c(const TarselPlanningConfig& c);

// Fills `out` completely; on an exception nothing is left allocated and
// `out` is untouched.
void plan_result_to_c(const morvek::PlanResult& result, TarselPlanResult& out);

// Releases what a filled record points to and nulls the pointers and counts.
void plan_result_free_inner(TarselPlanResult& r) noexcept;

}  // namespace tarsel::capi
