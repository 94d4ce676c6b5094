// The web-service query exports, asking the public services.
#include "boundary.hpp"
#include "query/queries.hpp"
#include "tarsel.h"

namespace {

using namespace tarsel::capi;

// Binds the exported query functions to the public service hosts. Each export passes its arguments
// unchanged to the query body of the same purpose, adds the shared settings, and runs the body
// through guarded_status under its own name, whose result is the status the caller gets. The
// settings are built once, on the first query, and then shared read-only by all calls; C++ makes
// that first construction safe when several threads arrive together.
const trelline::DownloadSettings& public_servers() {
  static const trelline::DownloadSettings settings = trelline::DownloadSettings::public_servers();
  return settings;
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_query_horizons(const char* const* object_ids, size_t n, const char* obs_code,
                                         const double* times_mjd, size_t n_times, const char* cache_dir,
                                         TarselEphemerisResult* out) {
  // The settings are fetched inside the guarded body, so their first construction also happens
  // there. If it throws, the static stays unset and the next query tries again.
  return guarded_status("tarsel_query_horizons", [&] {
    return query_horizons(public_servers(), object_ids, n, obs_code, times_mjd, n_times, cache_dir, out);
  });
}

TARSEL_API int32_t tarsel_query_horizons_vectors(const char* command, const char* cache_dir, double* position,
                                                 double* velocity, double epoch_mjd_tdb) {
  return guarded_status("tarsel_query_horizons_vectors", [&] {
    return query_horizons_vectors(public_servers(), command, cache_dir, position, velocity, epoch_mjd_tdb);
  });
}

TARSEL_API int32_t tarsel_query_sbdb(const char* const* object_ids, size_t n, const char* cache_dir,
                                     TarselOrbitBatch* out) {
  return guarded_status("tarsel_query_sbdb",
                        [&] { return query_sbdb(public_servers(), object_ids, n, cache_dir, out); });
}

TARSEL_API int32_t tarsel_query_observations(const char* const* designations, size_t n, const char* cache_dir,
                                             TarselObservation** out, size_t* out_count) {
  return guarded_status("tarsel_query_observations", [&] {
    return query_observations(public_servers(), designations, n, cache_dir, out, out_count);
  });
}

TARSEL_API int32_t tarsel_query_radar(const char* const* designations, size_t n, const char* cache_dir,
                                      TarselRadarObservation** out, size_t* out_count) {
  return guarded_status("tarsel_query_radar",
                        [&] { return query_radar(public_servers(), designations, n, cache_dir, out, out_count); });
}

}  // extern "C"
