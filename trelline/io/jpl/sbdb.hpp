// Orbits from the JPL small-body database service: heliocentric cometary
// elements in the ecliptic J2000 frame on TDB, with the element covariance,
// the Marsden non-gravitational parameters, the radiation-pressure
// area-to-mass ratio and the photometric parameters the answer carries.
//
// The service orders its covariance e, q, tp, node, peri, i (angles in
// degrees, tp a Julian date) and puts each model parameter at row n + 5; the
// engine orders q, e, i, node, peri, tp in radians and MJD. Reading an index
// past the end of a row is refused ("covariance.data shape") rather than
// guessed.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "trelline/download.hpp"
#include "trelline/messages.hpp"
#include "trelline/orbits.hpp"
#include "trelline/response_cache.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The cache's key space of this service.
inline constexpr const char* kSbdbCacheService = "sbdb";

using SbdbParamMap = std::unordered_map<std::string, std::string>;
using SbdbCovarianceRows = std::vector<std::vector<double>>;

// name -> value text of a parameter list; numbers become their shortest text,
// entries without a text or numeric value are skipped, the last of a name wins.
SbdbParamMap sbdb_param_map(const nlohmann::json& list);

// The parsed value of `name`, or MissingField("sbdb", label).
Result<double, QueryError> sbdb_param_value(const SbdbParamMap& map, const std::string& name,
                                            const std::string& label);

// "orbit" -> "covariance" -> "data" as rows of doubles; none when absent.
Result<std::optional<SbdbCovarianceRows>, QueryError> sbdb_covariance_rows(const nlohmann::json& doc);

// The 6x6 in engine order and units; the rows must be at least 6 x 6
// (checked by sbdb_covariance_shape).
Matrix6 sbdb_cometary_covariance(const SbdbCovarianceRows& rows);

// Refuses a covariance with fewer than six rows or a row shorter than the
// largest index `needed` read from it (6 for the elements alone).
Result<Unit, QueryError> sbdb_covariance_shape(const SbdbCovarianceRows& rows, std::size_t needed);

// The row of A1, A2, A3 in the covariance (n + 5), each when given.
std::array<std::optional<std::size_t>, 3> sbdb_marsden_indices(const nlohmann::json& model_pars);

double sbdb_covariance_diagonal(const SbdbCovarianceRows& rows, std::size_t i);

std::optional<NonGravParams> sbdb_non_grav_params(const nlohmann::json& doc,
                                                  const std::optional<SbdbCovarianceRows>& rows);

Result<std::optional<SRPForceParams>, QueryError> sbdb_srp_params(const nlohmann::json& doc,
                                                                  const std::optional<SbdbCovarianceRows>& rows);

std::optional<std::array<std::array<double, 3>, 6>> sbdb_marsden_cross(
    const nlohmann::json& doc, const std::optional<SbdbCovarianceRows>& rows);

std::optional<PhotometricParams> sbdb_photometry(const nlohmann::json& doc);

std::optional<double> sbdb_g_sigma(const nlohmann::json& phys_par);

// One orbit from one accepted answer of the service (`designation` only
// names it in messages).
Result<Orbits, QueryError> sbdb_orbit_from_document(const nlohmann::json& doc);

// One request per designation, in order; the first failure ends the call.
// A cached answer is used in place of the network; an answer is stored only
// once it has given its orbit.
Result<Orbits, QueryError> query_sbdb(const std::vector<std::string>& designations,
                                      const std::optional<ResponseCache>& cache, const DownloadSettings& settings);

}  // namespace trelline
