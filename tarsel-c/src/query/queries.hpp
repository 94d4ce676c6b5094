// The web-service query exports behind their C entry points: each takes the
// settings that name the service hosts, so that a test can point them at a
// local server while the exports use the public ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvek/observations/observation.hpp"
#include "tarsel.h"
#include "trelline/download.hpp"
#include "trelline/response_cache.hpp"

namespace tarsel::capi {

// What the shared argument rules produce: the names in order and the cache
// (none without a directory).
struct QueryArguments {
  std::vector<std::string> names;
  std::optional<trelline::ResponseCache> cache;
};

// How the list of names is called in messages.
enum class NameKind { ObjectId, Designation };

// A text argument checked for UTF-8 between the names and the cache.
struct TextArgument {
  const char* text;  // not null
  const char* name;
};

// The shared argument rules: each of the `n` names (null, then UTF-8, in
// order), then each text argument, then `cache_dir` (null: no cache). On a
// refusal stores the message and returns nothing; the status is -1.
std::optional<QueryArguments> check_query_arguments(const char* const* names, std::size_t n, NameKind kind,
                                                    std::initializer_list<TextArgument> texts,
                                                    const char* cache_dir);

int32_t query_horizons(const trelline::DownloadSettings& settings, const char* const* object_ids, size_t n,
                       const char* obs_code, const double* times_mjd, size_t n_times, const char* cache_dir,
                       TarselEphemerisResult* out);
int32_t query_horizons_vectors(const trelline::DownloadSettings& settings, const char* command,
                               const char* cache_dir, double* position, double* velocity, double epoch_mjd_tdb);
int32_t query_sbdb(const trelline::DownloadSettings& settings, const char* const* object_ids, size_t n,
                   const char* cache_dir, TarselOrbitBatch* out);
int32_t query_observations(const trelline::DownloadSettings& settings, const char* const* designations, size_t n,
                           const char* cache_dir, TarselObservation** out, size_t* out_count);
int32_t query_radar(const trelline::DownloadSettings& settings, const char* const* designations, size_t n,
                    const char* cache_dir, TarselRadarObservation** out, size_t* out_count);

// One optical record of the observation service (lower-case ADES members)
// as a row; false only when memory ran out (the row then holds nothing).
bool observation_record_to_c(const nlohmann::json& record, TarselObservation& row) noexcept;

// One record of the radar service as an engine record, or nothing when a
// required member is missing or unreadable or a station is not in the table.
std::optional<morvek::RadarRecord> radar_record_from_json(const nlohmann::json& record);

// The observatory code of a radar station number of the service.
std::optional<std::string> radar_station_code(std::int64_t station);

}  // namespace tarsel::capi
