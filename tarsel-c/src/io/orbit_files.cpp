// Orbit file exports: CSV, JSON and Parquet files read into library-allocated C
// batches and C batches written to such files, and the release of those
// batches. The CSV layer works on engine batches (angles in radians, epochs
// on their own scale), which the record conversions turn into C records and
// back. A JSON row holds the numbers of a C record as they are (angles in
// degrees, epochs in TDB), so JSON rows and records are copied into each
// other without any conversion.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"
#include "trelline/io/orbits_csv.hpp"
#include "trelline/io/orbits_json.hpp"
#include "trelline/io/orbits_parquet.hpp"
#include "trelline/text/format.hpp"

namespace {

using namespace tarsel::capi;
using trelline::Orbits;
using trelline::io::RowExtras;
using trelline::text::format;
namespace json = trelline::io::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// The diagnostic form of a reader's or writer's error, behind the file's
// path when the file itself failed (it could not be opened or created): the
// system's text alone does not say which file it is about.
template <class Error>
std::string naming_the_file(const char* path, const Error& e) {
  if (e.kind() == Error::Kind::Io) return format("{}: {}", path, e.debug_string());
  return e.debug_string();
}

// The argument checks every file export begins with.
bool paths_and_pointers_ok(const char* path, const void* record) {
  if (path == nullptr || record == nullptr) {
    set_last_error("null pointer argument");
    return false;
  }
  return check_utf8(path, "path");
}

// A malloc'ed copy of an identifier; one holding a NUL byte, which a C
// string cannot carry, becomes "". Null only when memory runs out.
char* identifier_to_c(const std::string& id) noexcept {
  return to_c_string(id.find('\0') == std::string::npos ? std::string_view(id) : std::string_view(""));
}

// The record of a JSON row: the state and the Marsden coefficients the
// format carries, every other group absent. Names were checked on parsing.
void orbit_from_json_row(const json::OrbitRow& row, TarselOrbit& o) {
  o = TarselOrbit{};
  TarselState& s = o.state;
  s.epoch_mjd_tdb = row.epoch_mjd_tdb;
  for (std::size_t k = 0; k < 6; ++k) s.elements[k] = row.elements[k];
  s.representation = static_cast<std::int32_t>(
      json::representation_from_json_name(row.representation).value_or(trelline::Representation::Cartesian));
  s.frame = static_cast<std::int32_t>(json::frame_from_json_name(row.frame).value_or(trelline::Frame::ICRF));
  s.origin = row.origin;
  if (row.covariance) {
    s.has_covariance = 1;
    for (std::size_t a = 0; a < 6; ++a)
      for (std::size_t b = 0; b < 6; ++b) s.covariance[6 * a + b] = (*row.covariance)[a][b];
  }
  o.a1 = row.a1;
  o.a2 = row.a2;
  o.a3 = row.a3;
  o.ng_alpha = row.ng_alpha;
  o.ng_r0 = row.ng_r0;
  o.ng_m = row.ng_m;
  o.ng_n = row.ng_n;
  o.ng_k = row.ng_k;
  o.non_grav_dt = kNaN;
  o.non_grav_dt_variance = kNaN;
  o.phot_system = -1;
  o.phot_h = kNaN;
  o.srp_amrat_variance = kNaN;
}

// The JSON row of orbit i of a caller's batch, or why the format cannot hold
// it; checked in the order the messages are documented in.
std::optional<std::string> json_row_of(const TarselOrbitBatch& batch, std::size_t i, json::OrbitRow& row) {
  const TarselOrbit& o = batch.orbits[i];
  if (o.state.has_non_grav_cross != 0) return json::cross_covariance_refusal(i);
  if (o.n_state_param_cross != 0 || o.n_param_pair_cross != 0) {
    return json::wide_carrier_refusal(i, o.n_state_param_cross, o.n_param_pair_cross);
  }
  const char* id = batch.orbit_ids[i];
  if (id == nullptr) return format("null orbit_id at index {}", i);
  if (std::string why = utf8_error(id); !why.empty()) return format("invalid UTF-8 in orbit_id[{}]: {}", i, why);
  const char* object = batch.object_ids != nullptr ? batch.object_ids[i] : nullptr;
  if (object != nullptr) {
    if (std::string why = utf8_error(object); !why.empty()) {
      return format("invalid UTF-8 in object_id[{}]: {}", i, why);
    }
  }
  // A code without a name would have to be written as some other
  // representation or frame and read back as that one.
  const auto representation = trelline::representation_from_code(o.state.representation);
  if (!representation) return format("orbit {}: unknown representation code: {}", i, o.state.representation);
  const auto frame = trelline::frame_from_code(o.state.frame);
  if (!frame) return format("orbit {}: unknown frame code: {}", i, o.state.frame);

  row.orbit_id = id;
  row.object_id = object != nullptr ? std::optional<std::string>(object) : std::nullopt;
  row.epoch_mjd_tdb = o.state.epoch_mjd_tdb;
  for (std::size_t k = 0; k < 6; ++k) row.elements[k] = o.state.elements[k];
  row.representation = std::string(json::json_representation_name(*representation));
  row.frame = std::string(json::json_frame_name(*frame));
  row.origin = o.state.origin;
  row.covariance.reset();
  if (o.state.has_covariance != 0) {
    trelline::Matrix6 m;
    for (std::size_t a = 0; a < 6; ++a)
      for (std::size_t b = 0; b < 6; ++b) m[a][b] = o.state.covariance[6 * a + b];
    row.covariance = m;
  }
  row.a1 = o.a1;
  row.a2 = o.a2;
  row.a3 = o.a3;
  row.ng_alpha = o.ng_alpha;
  row.ng_r0 = o.ng_r0;
  row.ng_m = o.ng_m;
  row.ng_n = o.ng_n;
  row.ng_k = o.ng_k;
  // Frames without a name in the format and numbers that are not finite
  // (JSON has no literal for them) are refused here, before any file exists.
  return json::row_refusal(row, i);
}

// The CSV and Parquet writers take the same engine batch: its checks, an
// empty batch for no rows, and the writer's error behind "<format> write
// failed: ".
template <class Write>
int32_t write_orbit_file(const char* path, const TarselOrbitBatch* batch, const char* format, Write write) {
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
    auto written = write(path, *engine);
    if (!written.ok()) {
      set_last_error(std::string(format) + " write failed: " + naming_the_file(path, written.error()));
      return kEngineFailure;
    }
    return kOk;
  });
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
      set_last_error("csv read failed: " + naming_the_file(path, read.error()));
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
  return write_orbit_file(path, batch, "csv", [](const char* p, const Orbits& o) {
    return trelline::io::write_orbits_csv(p, o);
  });
}

TARSEL_API int32_t tarsel_orbits_read_json(const char* path, TarselOrbitBatch* out) {
  return guarded_status("I/O", [&]() -> int32_t {
    if (out != nullptr) *out = TarselOrbitBatch{};
    if (!paths_and_pointers_ok(path, out)) return kInvalidArgument;
    auto read = json::read_orbit_rows(path);
    if (!read.ok()) {
      set_last_error(read.error().message());
      return kEngineFailure;
    }
    const std::vector<json::OrbitRow>& rows = read.value();
    const std::size_t n = rows.size();
    if (n == 0) return kOk;
    // Zeroed arrays: a batch given up half-filled releases cleanly.
    TarselOrbitBatch batch{};
    batch.orbits = static_cast<TarselOrbit*>(std::calloc(n, sizeof(TarselOrbit)));
    batch.orbit_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
    batch.object_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
    batch.count = n;
    bool allocated = batch.orbits != nullptr && batch.orbit_ids != nullptr && batch.object_ids != nullptr;
    for (std::size_t i = 0; allocated && i < n; ++i) {
      orbit_from_json_row(rows[i], batch.orbits[i]);
      batch.orbit_ids[i] = identifier_to_c(rows[i].orbit_id);
      allocated = batch.orbit_ids[i] != nullptr;
      if (allocated && rows[i].object_id) {
        batch.object_ids[i] = identifier_to_c(*rows[i].object_id);
        allocated = batch.object_ids[i] != nullptr;
      }
    }
    if (!allocated) {
      release_orbit_batch(batch);
      set_last_error("allocation failed for orbit batch");
      return kEngineFailure;
    }
    *out = batch;
    return kOk;
  });
}

TARSEL_API int32_t tarsel_orbits_write_json(const char* path, const TarselOrbitBatch* batch) {
  return guarded_status("I/O", [&]() -> int32_t {
    if (!paths_and_pointers_ok(path, batch)) return kInvalidArgument;
    if (batch->count != 0 && (batch->orbits == nullptr || batch->orbit_ids == nullptr)) {
      set_last_error("null pointer in orbit batch");
      return kEngineFailure;
    }
    // Every row is made and checked before the file is created, so a
    // refused orbit leaves no file behind.
    std::vector<json::OrbitRow> rows(batch->count);
    for (std::size_t i = 0; i < batch->count; ++i) {
      if (auto refused = json_row_of(*batch, i, rows[i])) {
        set_last_error(*refused);
        return kEngineFailure;
      }
    }
    auto written = json::write_orbit_rows(path, rows);
    if (!written.ok()) {
      set_last_error(written.error().message());
      return kEngineFailure;
    }
    return kOk;
  });
}

TARSEL_API int32_t tarsel_orbits_read_parquet(const char* path, TarselOrbitBatch* out) {
  // A file whose layout does not fit throws, and the boundary reports it as
  // "panic in I/O".
  return guarded_status("I/O", [&]() -> int32_t {
    if (out != nullptr) *out = TarselOrbitBatch{};
    if (!paths_and_pointers_ok(path, out)) return kInvalidArgument;
    auto read = trelline::io::read_orbits_parquet(path);
    if (!read.ok()) {
      set_last_error("parquet read failed: " + naming_the_file(path, read.error()));
      return kEngineFailure;
    }
    auto batch = orbit_batch_to_c(read.value());
    if (!batch.ok()) {
      set_last_error(batch.error());
      return kEngineFailure;
    }
    *out = batch.value();
    return kOk;
  });
}

TARSEL_API int32_t tarsel_orbits_write_parquet(const char* path, const TarselOrbitBatch* batch) {
  return write_orbit_file(path, batch, "parquet", [](const char* p, const Orbits& o) {
    return trelline::io::write_orbits_parquet(p, o);
  });
}

TARSEL_API void tarsel_orbits_batch_free(TarselOrbitBatch* batch) {
  if (batch == nullptr) return;
  // A batch of no orbits owns nothing: its pointers are only cleared.
  if (batch->count != 0) release_orbit_batch(*batch);
  *batch = TarselOrbitBatch{};
}

}  // extern "C"
