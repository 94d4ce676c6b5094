// Observer tables and state vectors from the JPL Horizons ephemeris service.
//
// Epochs cross the interface as TDB. Observer tables are asked on the TT
// scale: the requested TDB dates go out as TT Julian dates and the TT dates
// of the answer come back as TDB, both through the TDB - TT series.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "trelline/download.hpp"
#include "trelline/messages.hpp"
#include "trelline/response_cache.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

inline constexpr const char* kHorizonsObserverCacheService = "horizons";
inline constexpr const char* kHorizonsVectorsCacheService = "horizons_vectors";

struct HorizonsEphemerisRow {
  std::string object_name;                // target name "#" record number, or the name asked for
  std::optional<std::string> target_name;
  std::string observer_code;
  Epoch epoch;                            // TDB
  double ra = 0.0, dec = 0.0;             // radians
  double ra_rate = 0.0, dec_rate = 0.0;   // radians per day; ra_rate without the cos(dec) factor
  double delta = 0.0;                     // au
  double delta_rate = 0.0;                // au per day
  std::optional<double> light_time;       // days
  std::optional<double> phase_angle;      // radians
  std::optional<double> elongation;       // radians
  std::optional<double> heliocentric_distance;  // au
  std::optional<double> magnitude;
};

// The rows of one answer's "result" text (`requested` names the object when
// the header does not).
Result<std::vector<HorizonsEphemerisRow>, QueryError> parse_horizons_observer(const std::string& result,
                                                                              const std::string& requested,
                                                                              const std::string& observer_code);

Result<std::vector<HorizonsEphemerisRow>, QueryError> query_horizons_observer(
    const std::vector<std::string>& names, const std::string& observer_code, const std::vector<double>& epochs_tdb,
    const std::optional<ResponseCache>& cache, const DownloadSettings& settings);

struct HorizonsState {
  std::array<double, 3> position{};  // au
  std::array<double, 3> velocity{};  // au per day
};

// X..VZ of the data block; the last value of a label wins.
Result<HorizonsState, QueryError> parse_horizons_vectors(const std::string& result, const std::string& requested = "");

// The barycentric state of `command` at a TDB epoch (MJD).
Result<HorizonsState, QueryError> query_horizons_vectors(const std::string& command, double epoch_mjd_tdb,
                                                         const std::optional<ResponseCache>& cache,
                                                         const DownloadSettings& settings);

}  // namespace trelline
