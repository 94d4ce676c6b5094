/*
 * Turns C orbits, observer rows and a config into engine types, runs the optical ephemeris
 * generation and copies its result into zero-initialised heap records for the caller. Both
 * generating exports follow the same path: refuse null pointers, convert orbits, then observers,
 * then config, run the engine and export the result. One builds a system from the context for the
 * call; the other takes a prebuilt handle, checks first that it belongs to the context, and
 * answers failed conversions with a different status. The caller owns a successful result and
 * gives its contents back through tarsel_ephemeris_result_free.
 */
#include "ephemeris.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "boundary.hpp"
#include "built_system.hpp"
#include "config_records.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

namespace {

using trelline::EngineError;
using trelline::text::format;

// Stands for an absent number in the C rows, so that a missing magnitude cannot be mistaken for a
// real zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A C string of an identifier; one holding a NUL byte becomes "" (the
// boundary's own copy would make it "?").
char* identifier_to_c(const std::string& text) {
  // The callers below read a null return as a failed allocation, so an identifier holding a NUL
  // still has to go through the copy as an empty string.
  return to_c_string(text.find('\0') == std::string::npos ? std::string_view(text) : std::string_view());
}

double or_nan(const std::optional<double>& v) { return v ? *v : kNaN; }

// Writes row by row, so element (1, 1) lands at 1 * 6 + 1 = 7, and `out` needs room for 36
// doubles. An absent matrix sets the flag to 0 and fills all 36 with NaN.
void copy_matrix(const std::optional<trelline::Matrix6>& m, double* out, uint8_t& has) {
  has = m ? 1 : 0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) out[i * 6 + j] = m ? (*m)[i][j] : kNaN;
  }
}

// The memory must come zeroed: a half-filled array then holds null pointers in its unused slots,
// which the release function can pass to free. A count of 0 gives null without allocating, so
// callers test for null only when they asked for at least one element.
template <class T>
T* calloc_array(std::size_t n) {
  return n == 0 ? nullptr : static_cast<T*>(std::calloc(n, sizeof(T)));
}

}  // namespace

// Stops at the first refused row and names its index in the message. The checks run in a fixed
// order (known frame, basis, fourth code byte, UTF-8), which decides the message when a row breaks
// several rules.
trelline::Result<std::vector<trelline::Observer>, std::string> observers_from_c(const TarselObserverState* rows,
                                                                               std::size_t count) {
  std::vector<trelline::Observer> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TarselObserverState& r = rows[i];
    // Codes 1 to 3 pass here only to be refused by the basis check below. The split serves the
    // message: frame 7 is reported as unknown, frame 1 as the wrong basis.
    const bool known_frame = r.frame >= 0 && r.frame <= 3;
    if (!known_frame) {
      return trelline::err(format("observer {}: {}", i,
                                  EngineError::invalid_argument(format("unknown frame code: {}", r.frame)).message()));
    }
    if (r.frame != 0 || r.origin_naif_id != 0) {
      return trelline::err(format(
          "observer {}: ephemeris generation requires observers in the construction basis (frame = 0 / ICRF, origin "
          "= 0 / solar-system barycenter); got frame = {}, origin = {}. Re-request the observers from "
          "tarsel_get_observers with that basis — reading a rotated or translated station state as if it were "
          "ICRF/SSB would produce wrong astrometry with no diagnostic.",
          i, r.frame, r.origin_naif_id));
    }
    // The code must leave its last byte as terminator: "F51" passes and "F51X" does not. The
    // message takes exactly four bytes because no NUL ends the text.
    if (r.obs_code[3] != '\0') {
      return trelline::err(format(
          "observer {}: observatory code {} uses all 4 bytes; 4-character MPC codes are not yet supported by the "
          "engine's observatory registry",
          i, decode_utf8_lossy(std::string_view(r.obs_code, 4))));
    }
    trelline::Observer o;
    // A short code is padded with blanks, so the bytes 'X', '5', NUL become "X5 ".
    for (int k = 0; k < 3; ++k) o.code[k] = r.obs_code[k] == '\0' ? ' ' : r.obs_code[k];
    // Generation takes the code as three characters of text; bytes that are
    // not UTF-8 are refused here rather than deep inside it.
    const std::string bad = utf8_error(std::string_view(o.code.data(), 3));
    if (!bad.empty()) return trelline::err(format("observer {}: invalid UTF-8 in observatory code: {}", i, bad));
    // The numbers are taken over unchanged. Labelling them ICRF about the barycenter is correct
    // only because the frame and origin check above has passed.
    o.coordinates.t = trelline::Epoch::from_mjd_tdb(r.epoch_mjd_tdb);
    o.coordinates.frame = trelline::Frame::ICRF;
    o.coordinates.origin = trelline::Origin::ssb();
    o.coordinates.x = r.state[0], o.coordinates.y = r.state[1], o.coordinates.z = r.state[2];
    o.coordinates.vx = r.state[3], o.coordinates.vy = r.state[4], o.coordinates.vz = r.state[5];
    // The sign is tested before the cast, since -1 would otherwise turn into the night 4294967295.
    if (r.observing_night >= 0) o.night = static_cast<std::uint32_t>(r.observing_night);
    out.push_back(o);
  }
  return out;
}

// Strings and matrices go before the array that points to them. The counts give the allocated
// length and not the filled one; slots never reached hold null, which free ignores.
void release_ephemeris_result(TarselEphemerisResult& r) noexcept {
  for (std::size_t i = 0; r.entries != nullptr && i < r.n_entries; ++i) std::free(r.entries[i].orbit_id);
  std::free(r.entries);
  for (std::size_t i = 0; r.sensitivities != nullptr && i < r.n_sensitivities; ++i) {
    TarselEphemerisSensitivity& s = r.sensitivities[i];
    std::free(s.orbit_id);
    std::free(s.object_id);
    std::free(s.jacobian);
    std::free(s.hessian);
  }
  std::free(r.sensitivities);
  for (std::size_t i = 0; r.warnings != nullptr && i < r.n_warnings; ++i) std::free(r.warnings[i]);
  std::free(r.warnings);
  // With null pointers and zero counts, a second release of the same record does nothing.
  r = TarselEphemerisResult{};
}

std::int32_t ephemeris_result_to_c(const trelline::EphemerisResult& result, const trelline::Orbits& orbits,
                                   TarselEphemerisResult& out) {
  TarselEphemerisResult c{};
  // Everything allocated so far is released on every way out but success.
  struct Owner {
    // A reference to the local record, so the destructor sees every array attached after the guard
    // was made.
    TarselEphemerisResult& r;
    bool keep = false;
    ~Owner() {
      if (!keep) release_ephemeris_result(r);
    }
  } owner{c};

  const std::size_t n_warnings = result.warnings.size();
  if (n_warnings > 0) {
    c.warnings = calloc_array<char*>(n_warnings);
    if (c.warnings == nullptr) {
      set_last_error("allocation failed for warnings array");
      return kIoFailure;
    }
    // Set before the strings are filled in: if one of them fails to allocate, the release loop
    // needs the count to reach those already made. The entries and sensitivities below follow the
    // same order.
    c.n_warnings = n_warnings;
    for (std::size_t i = 0; i < n_warnings; ++i) {
      c.warnings[i] = identifier_to_c(result.warnings[i].to_string());
      if (c.warnings[i] == nullptr) {
        set_last_error("allocation failed for warnings array");
        return kIoFailure;
      }
    }
  }

  const trelline::EphemerisRows& rows = result.rows;
  const std::size_t n = rows.size();
  if (n > 0) {
    c.entries = calloc_array<TarselEphemerisRow>(n);
    if (c.entries == nullptr) {
      set_last_error("allocation failed for ephemeris entries array");
      return kIoFailure;
    }
    c.n_entries = n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    TarselEphemerisRow& e = c.entries[i];
    e.orbit_id = identifier_to_c(rows.orbit_id[i]);
    if (e.orbit_id == nullptr) {
      set_last_error("allocation failed for ephemeris entries array");
      return kIoFailure;
    }
    const trelline::SphericalCoordinates& s = rows.observables[i];
    e.epoch_mjd_tdb = s.t.mjd_tdb();
    // Longitude goes out as right ascension and latitude as declination, with no change of unit.
    e.ra = s.lon, e.dec = s.lat, e.rho = s.rho, e.vrho = s.rho_dot, e.vra = s.lon_dot, e.vdec = s.lat_dot;
    e.light_time = or_nan(rows.light_time[i]);
    e.phase_angle = or_nan(rows.phase_angle[i]);
    e.elongation = or_nan(rows.elongation[i]);
    e.heliocentric_distance = or_nan(rows.heliocentric_distance[i]);
    e.mag = or_nan(rows.mag[i]);
    e.mag_sigma = or_nan(rows.mag_sigma[i]);
    e.zenith_angle = or_nan(rows.zenith_angle[i]);
    e.azimuth = or_nan(rows.azimuth[i]);
    e.hour_angle = or_nan(rows.hour_angle[i]);
    e.lunar_elongation = or_nan(rows.lunar_elongation[i]);
    e.position_angle = or_nan(rows.position_angle[i]);
    e.sky_rate = or_nan(rows.sky_rate[i]);
    // Three bytes are copied and the zeroed byte after them ends the string. A row without an
    // observer keeps an empty code.
    if (rows.observer[i]) std::memcpy(e.obs_code, rows.observer[i]->code.data(), 3);
    copy_matrix(rows.covariance[i], e.covariance, e.has_covariance);
    // An absent state is shown by NaN in all six components.
    if (const auto& a = rows.aberrated_state[i]) {
      const double v[6] = {a->x, a->y, a->z, a->vx, a->vy, a->vz};
      std::memcpy(e.aberrated_state, v, sizeof v);
    } else {
      for (double& v : e.aberrated_state) v = kNaN;
    }
    copy_matrix(rows.aberrated_covariance[i], e.aberrated_covariance, e.has_aberrated_covariance);
  }

  // Each record's initial state is the orbit's own: its frame is the
  // record's basis, its centre the orbit's origin.
  std::map<std::string, trelline::Origin> centre_of;
  // If two orbits share an id, the later one's origin replaces the earlier one's.
  for (std::size_t k = 0; k < orbits.size(); ++k) {
    centre_of.insert_or_assign(orbits.orbit_id(k), orbits.coordinates(k).origin);
  }
  // The C side gets one record for each epoch of each chain: chains with 3 and 2 epochs make 5
  // records.
  std::size_t n_sens = 0;
  for (const trelline::ObservableSensitivity& r : result.sensitivities) n_sens += r.epochs.size();
  if (n_sens > 0) {
    c.sensitivities = calloc_array<TarselEphemerisSensitivity>(n_sens);
    if (c.sensitivities == nullptr) {
      set_last_error("allocation failed for sensitivity array");
      return kIoFailure;
    }
    c.n_sensitivities = n_sens;
  }
  // Runs on across the chains without a reset, so it visits the same number of records as were
  // summed into n_sens.
  std::size_t at = 0;
  for (const trelline::ObservableSensitivity& r : result.sensitivities) {
    // Has to come before the memcpy below, which copies as many bytes as the code is long. With
    // three at most, the zeroed byte behind them still ends the string.
    if (r.obs_code.size() > 3) {
      set_last_error(format(
          "sensitivity chain observatory code \"{}\" is longer than 3 bytes; 4-character MPC codes are not yet "
          "supported",
          r.obs_code));
      return kInvalidArgument;
    }
    const auto centre = centre_of.find(r.orbit_id);
    // An observatory centre has no NAIF id: naif_id() stops the export.
    const int32_t origin = centre == centre_of.end() ? 0 : centre->second.naif_id();
    for (std::size_t k = 0; k < r.epochs.size(); ++k, ++at) {
      TarselEphemerisSensitivity& s = c.sensitivities[at];
      s.orbit_id = identifier_to_c(r.orbit_id);
      // Unlike the orbit id, an object id holding a NUL is left out as null and not replaced by an
      // empty string.
      if (r.object_id && r.object_id->find('\0') == std::string::npos) s.object_id = to_c_string(*r.object_id);
      std::memcpy(s.obs_code, r.obs_code.data(), r.obs_code.size());
      s.epoch_mjd_tdb = r.epochs[k];
      s.frame = static_cast<int32_t>(r.basis);
      s.origin = origin;
      s.n_params = 6;
      // A null object id is legitimate when the orbit has none or when it holds a NUL. In the
      // remaining case it means that the copy failed.
      bool allocated = s.orbit_id != nullptr && (!r.object_id || s.object_id != nullptr ||
                                                 r.object_id->find('\0') != std::string::npos);
      // The wide matrix wins when both exist. Its row stride is its own width: with 9 parameters
      // the array has 54 numbers and element (1, 2) sits at 1 * 9 + 2 = 11. When neither matrix
      // exists, the pointer stays null and the count 0.
      if (const trelline::WideJacobian* w = r.jacobians_wide.get(k)) {
        s.n_params = static_cast<uint8_t>(w->width);
        s.n_jacobian = 6 * static_cast<std::size_t>(w->width);
        s.jacobian = calloc_array<double>(s.n_jacobian);
        allocated = allocated && s.jacobian != nullptr;
        // The flag in the loop condition keeps a failed allocation from being written through; the
        // failure itself is reported once, at the end of the record.
        for (std::size_t row = 0; allocated && row < 6; ++row) {
          for (std::size_t col = 0; col < w->width; ++col) s.jacobian[row * w->width + col] = w->matrix[row][col];
        }
      } else if (const trelline::Matrix6* j = r.jacobians.get(k)) {
        s.n_jacobian = 36;
        s.jacobian = calloc_array<double>(36);
        allocated = allocated && s.jacobian != nullptr;
        for (int row = 0; allocated && row < 6; ++row) {
          for (int col = 0; col < 6; ++col) s.jacobian[row * 6 + col] = (*j)[row][col];
        }
      }
      const trelline::SttWide* hw = r.hessians_wide.get(k);
      const trelline::Stt* h = r.hessians.get(k);
      // Both kinds go out in the nine-variable layout of 6 * 9 * 9 = 486 numbers, so a reader uses
      // the same strides whatever n_params says.
      if (hw != nullptr || h != nullptr) {
        s.n_hessian = 486;
        s.hessian = calloc_array<double>(486);
        allocated = allocated && s.hessian != nullptr;
        if (allocated && hw != nullptr) {
          std::memcpy(s.hessian, hw->data(), 486 * sizeof(double));
        } else if (allocated) {
          // A six-variable run's slices sit in the leading 6 x 6 blocks.
          for (int o = 0; o < 6; ++o) {
            // For o = 1, i = 2, j = 3 the source index is (1 * 6 + 2) * 6 + 3 = 51 and the target
            // (1 * 9 + 2) * 9 + 3 = 102. Target entries with i or j above 5 keep the zeros from
            // the allocation.
            for (int i = 0; i < 6; ++i) {
              for (int j = 0; j < 6; ++j) s.hessian[(o * 9 + i) * 9 + j] = (*h)[(o * 6 + i) * 6 + j];
            }
          }
        }
      }
      if (!allocated) {
        set_last_error("allocation failed for sensitivity array");
        return kIoFailure;
      }
    }
  }
  // Ownership passes to the caller with the copy of the pointers. Whatever `out` pointed to before
  // is overwritten and not freed, so an earlier result has to be released before its record is
  // used again.
  owner.keep = true;
  out = c;
  return kOk;
}

}  // namespace tarsel::capi

namespace {

using namespace tarsel::capi;

// The engine orbits of a C batch; none is the empty batch.
trelline::Orbits batch_or_empty(std::optional<trelline::Orbits>&& orbits) {
  if (orbits) return std::move(*orbits);
  return trelline::Orbits::from_coordinates({}, {}).value();
}

}  // namespace

extern "C" {

// Bad input answers kInvalidArgument before a system is built; a failure to build the system or to
// run it answers kPropagationFailure.
TARSEL_API int32_t tarsel_generate_ephemeris(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                             const TarselObserverState* observers, size_t n_observers,
                                             const TarselEphemerisConfig* config, TarselEphemerisResult* out) {
  return guarded_status("tarsel_generate_ephemeris", [&]() -> int32_t {
    // Null arrays are refused even when their count is 0, so a caller with nothing to compute
    // still passes valid pointers.
    if (context == nullptr || orbits == nullptr || observers == nullptr || config == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    auto batch = orbits_from_c_ephemeris(orbits, n_orbits);
    if (!batch.ok()) {
      set_last_error(batch.error());
      return kInvalidArgument;
    }
    auto located = observers_from_c(observers, n_observers);
    if (!located.ok()) {
      set_last_error(located.error());
      return kInvalidArgument;
    }
    auto cfg = ephemeris_config_from_c(*config);
    if (!cfg.ok()) {
      set_last_error(cfg.error());
      return kInvalidArgument;
    }
    const trelline::Orbits engine_orbits = batch_or_empty(std::move(batch).value());
    auto system = trelline::BuiltSystem::from_ephemeris(context->engine.ephemeris(), cfg->force_model, cfg->frame);
    if (!system.ok()) {
      set_last_error(trelline::EngineError::propagation(system.error().message()).message());
      return kPropagationFailure;
    }
    // Belongs between building and running. The prebuilt route makes no such call and runs with
    // what its handle holds.
    system->set_encounter_timescale_divisor(cfg->encounter_timescale_divisor());
    // The prebuilt route's checks pass by construction here; running the
    // same entry keeps the two exports' answers identical.
    auto r = trelline::generate_optical_checked(*system, engine_orbits, *located, *cfg);
    if (!r.ok()) {
      set_last_error(r.error().message());
      return kPropagationFailure;
    }
    return ephemeris_result_to_c(*r, engine_orbits, *out);
  });
}

// Null pointers answer kInvalidArgument as in the other export, but a failed conversion answers
// kEngineFailure with the same message text.
TARSEL_API int32_t tarsel_builtsystem_generate_ephemeris(const TarselBuiltSystem* system, TarselContext* context,
                                                         const TarselOrbit* orbits, size_t n_orbits,
                                                         const TarselObserverState* observers, size_t n_observers,
                                                         const TarselEphemerisConfig* config,
                                                         TarselEphemerisResult* out) {
  return guarded_status("tarsel_builtsystem_generate_ephemeris", [&]() -> int32_t {
    if (system == nullptr || context == nullptr || orbits == nullptr || observers == nullptr ||
        config == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    // Comes before the conversions, so a handle that does not match the context is reported even
    // if the other inputs are bad too.
    if (const int32_t guard = check_built_system_identity(system, context); guard != kOk) return guard;
    auto batch = orbits_from_c_ephemeris(orbits, n_orbits);
    if (!batch.ok()) {
      set_last_error(batch.error());
      return kEngineFailure;
    }
    auto located = observers_from_c(observers, n_observers);
    if (!located.ok()) {
      set_last_error(located.error());
      return kEngineFailure;
    }
    auto cfg = ephemeris_config_from_c(*config);
    if (!cfg.ok()) {
      set_last_error(cfg.error());
      return kEngineFailure;
    }
    const trelline::Orbits engine_orbits = batch_or_empty(std::move(batch).value());
    auto r = trelline::generate_optical_checked(*system->system, engine_orbits, *located, *cfg);
    if (!r.ok()) {
      // Points into the error held by `r` and is valid only as long as `r` is. It is null when the
      // error is of another kind.
      const trelline::PropagationError* pe = r.error().propagation_error();
      using Case = trelline::PropagationError::Case;
      // These two concern the handle and not the computation, for example an ICRF handle given an
      // ecliptic config, so they get statuses of their own. Other errors share kConversionFailure.
      if (pe != nullptr && (pe->which() == Case::KeyMismatch || pe->which() == Case::StaleEphemeris)) {
        return status_of_built_system_run_error(*pe, kBuiltSystemEphemerisFailed);
      }
      set_last_error(std::string(kBuiltSystemEphemerisFailed) + r.error().message());
      return kConversionFailure;
    }
    return ephemeris_result_to_c(*r, engine_orbits, *out);
  });
}

// Frees what the record points to and not the record itself, which is the caller's.
TARSEL_API void tarsel_ephemeris_result_free(TarselEphemerisResult* result) {
  guarded_silent([&] {
    if (result != nullptr) release_ephemeris_result(*result);
  });
}

}  // extern "C"
