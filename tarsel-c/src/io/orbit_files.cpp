// Orbit file exports: CSV files read into library-allocated C batches and C
// batches written to CSV files, and the release of such batches. The file
// layer works on engine batches (angles in radians, epochs on their own
// scale); the record conversions turn them into C records and back.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"
#include "trelline/io/orbits_csv.hpp"

namespace {

using namespace tarsel::capi;
using trelline::Orbits;
using trelline::io::RowExtras;

// Gives each orbit the parameter groups its row carried. A Marsden group
// takes the A1..A3 block of the orbit's 9x9 covariance as its own, so the C
// record reports it as non_grav_cov whether or not the cross block is used.
void attach_row_extras(Orbits& orbits, const std::vector<RowExtras>& extras) {
  for (std::size_t i = 0; i < extras.size() && i < orbits.size(); ++i) {
    const RowExtras& x = extras[i];
    if (x.photometry) orbits.set_photometry(i, x.photometry);
    if (x.srp) orbits.set_srp_params(i, x.srp);
    if (x.non_grav) {
      trelline::NonGravParams p = *x.non_grav;
      const auto& extended = orbits.coordinates(i).extended_covariance;
      p.covariance = extended ? std::optional<trelline::Matrix3>(extended->params) : std::nullopt;
      orbits.set_non_grav_params(i, std::move(p));
    }
  }
}

// The argument checks every file export begins with.
bool paths_and_pointers_ok(const char* path, const void* record) {
  if (path == nullptr || record == nullptr) {
    set_last_error("null pointer argument");
    return false;
  }
  return check_utf8(path, "path");
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_orbits_read_csv(const char* path, TarselOrbitBatch* out) {
  return guarded_status("I/O", [&]() -> int32_t {
    // Emptied before anything can fail, so that every failure leaves it so.
    if (out != nullptr) *out = TarselOrbitBatch{};
    if (!paths_and_pointers_ok(path, out)) return kInvalidArgument;
    auto read = trelline::io::read_orbits_csv(path);
    if (!read.ok()) {
      set_last_error("csv read failed: " + read.error().debug_string());
      return kEngineFailure;
    }
    attach_row_extras(read.value().orbits, read.value().extras);
    auto batch = orbit_batch_to_c(read.value().orbits);
    if (!batch.ok()) {
      set_last_error(batch.error());
      return kEngineFailure;
    }
    *out = batch.value();
    return kOk;
  });
}

TARSEL_API int32_t tarsel_orbits_write_csv(const char* path, const TarselOrbitBatch* batch) {
  return guarded_status("I/O", [&]() -> int32_t {
    if (!paths_and_pointers_ok(path, batch)) return kInvalidArgument;
    auto orbits = orbits_from_c_writer(*batch);
    if (!orbits.ok()) {
      set_last_error(orbits.error());
      return kEngineFailure;
    }
    // No rows is an empty batch, which the writer turns into an empty file.
    std::optional<Orbits>& engine = orbits.value();
    if (!engine) engine = Orbits::from_coordinates({}, {}).value();
    auto written = trelline::io::write_orbits_csv(path, *engine);
    if (!written.ok()) {
      set_last_error("csv write failed: " + written.error().debug_string());
      return kEngineFailure;
    }
    return kOk;
  });
}

TARSEL_API void tarsel_orbits_batch_free(TarselOrbitBatch* batch) {
  if (batch == nullptr) return;
  // A batch of no orbits owns nothing: its pointers are only cleared.
  if (batch->count != 0) release_orbit_batch(*batch);
  *batch = TarselOrbitBatch{};
}

}  // extern "C"
