// Published radar astrometry (delay and Doppler) from the JPL small-body
// radar service, as records keyed by the service's field names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trelline/download.hpp"
#include "trelline/messages.hpp"
#include "trelline/response_cache.hpp"
#include "trelline/result.hpp"

namespace trelline {

inline constexpr const char* kSbRadarCacheService = "sb_radar";

// The records of one answer: each "data" row paired with "fields" by
// position (surplus names or values dropped, a repeated name keeps the later
// value). An answer without a "data" array has none; one with "data" but no
// "fields" array is MissingField("sb_radar", "fields").
Result<std::vector<nlohmann::json>, QueryError> sb_radar_records(const nlohmann::json& doc);

// One request per designation, in order; the first failure ends the call.
// An answer is cached only once its records were read.
Result<std::vector<nlohmann::json>, QueryError> query_sb_radar(const std::vector<std::string>& designations,
                                                              const std::optional<ResponseCache>& cache,
                                                              const DownloadSettings& settings);

}  // namespace trelline
