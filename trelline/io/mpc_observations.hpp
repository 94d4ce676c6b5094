// Published optical observations from the Minor Planet Center observation
// service, in the ADES data-frame form, with the numeric fields the service
// sends as text turned into numbers.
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

inline constexpr const char* kMpcObservationsCacheService = "mpc_obs";

// {"desigs":[designation],"output_format":["ADES_DF"]}, or the reason the
// designation cannot be written as JSON (invalid UTF-8).
Result<std::string, std::string> mpc_request_body(const std::string& designation);

// The rows of one answer, or the error that refuses it.
Result<std::vector<nlohmann::json>, MpcQueryError> mpc_observation_rows(const std::string& designation,
                                                                       const nlohmann::json& doc);

// One request per designation, in order; the first failure ends the call.
// Only an answer that gave rows is cached.
Result<std::vector<nlohmann::json>, MpcQueryError> query_mpc_observations(
    const std::vector<std::string>& designations, const std::optional<ResponseCache>& cache,
    const DownloadSettings& settings);

}  // namespace trelline
