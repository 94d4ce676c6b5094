/*
 * Computes observer states through the C interface. The exported call validates its arguments,
 * copies the codes into strings and allocates one row per code and epoch. The row loop then asks
 * the registry for each state, shifts it to the requested origin, rotates it if the ecliptic frame
 * is wanted and fills the row. The first failure ends the loop and is turned into a status and
 * last-error text, and the caller's result is written only once every row has succeeded.
 */
#include "observers.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boundary.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

using trelline::EngineError;
using trelline::ObserverError;
using trelline::text::format;

// The kinds listed by name count as missing data; the default branch blames the arguments, so a
// new kind of missing data has to be added to the list or it will be reported as -1.
std::int32_t report_observer_error(const ObserverError& e) {
  switch (e.kind()) {
    case ObserverError::Kind::EarthOrientationCoverage: set_last_error(e.to_string()); return kEngineFailure;
    case ObserverError::Kind::BpcNotCovering:
    case ObserverError::Kind::NoBPC:
    case ObserverError::Kind::RegistryNotLoaded:
    case ObserverError::Kind::SpacecraftEphemerisUnavailable:
    case ObserverError::Kind::SpkTranslation:
      return set_last_error_from(EngineError::data_unavailable(e.to_string()));
    default: return set_last_error_from(EngineError::invalid_argument(e.to_string()));
  }
}

// Returns the first error met, leaving the rows already filled in place and the later ones
// unwritten, so on failure the caller must discard the whole array.
std::optional<ObserverError> observer_states_for_codes(const trelline::EphemerisData& data,
                                                       const std::vector<std::string>& codes,
                                                       const double* epochs_mjd_tdb, size_t n_epochs,
                                                       int32_t frame_code, const trelline::Origin& origin,
                                                       TarselObserverState* rows) {
  constexpr double kSecondsPerDay = 86400.0;
  // Dereferenced without a check, so the code must already have been validated, as the export does
  // before calling.
  const trelline::Frame frame = *trelline::frame_from_code(frame_code);
  for (size_t i = 0; i < codes.size(); ++i) {
    for (size_t j = 0; j < n_epochs; ++j) {
      const trelline::Epoch t = trelline::Epoch::from_mjd_tdb(epochs_mjd_tdb[j]);
      auto located = trelline::ObservatoryRegistry::observer_state(codes[i], t, data);
      if (!located.ok()) return located.error();
      const trelline::Observer& o = *located;
      trelline::State6 s{o.coordinates.x,  o.coordinates.y,  o.coordinates.z,
                         o.coordinates.vx, o.coordinates.vy, o.coordinates.vz};
      const trelline::Origin& centre = o.coordinates.origin;
      // When the centres agree the state is left untouched, which keeps it bit for bit equal to
      // the registry's.
      if (!(origin == centre)) {
        const double mjd = t.mjd_tdb();
        auto from = trelline::ssb_state_of_origin(centre, *data.spk, mjd);
        if (!from.ok()) return ObserverError::spk_translation(from.error().to_string());
        auto to = trelline::ssb_state_of_origin(origin, *data.spk, mjd);
        if (!to.ok()) return ObserverError::spk_translation(to.error().to_string());
        const trelline::SpkState& a = *from;
        const trelline::SpkState& b = *to;
        // Adding the old centre's barycentric position and subtracting the new one's re-bases the
        // state. The SPK values are in km, the state in au.
        s[0] += (a.x - b.x) / trelline::kAuKm, s[1] += (a.y - b.y) / trelline::kAuKm;
        s[2] += (a.z - b.z) / trelline::kAuKm;
        // From km/s to au/day: 30 km/s / 149597870.7 * 86400 is about 0.0173 au/day.
        s[3] += (a.vx - b.vx) / trelline::kAuKm * kSecondsPerDay;
        s[4] += (a.vy - b.vy) / trelline::kAuKm * kSecondsPerDay;
        s[5] += (a.vz - b.vz) / trelline::kAuKm * kSecondsPerDay;
      }
      // The rotation follows the shift because the SPK differences are added along ICRF axes. The
      // frame is tested after the lookup, so a bad observatory code is reported ahead of an
      // unsupported frame.
      if (frame == trelline::Frame::EclipticJ2000) {
        trelline::rotate_icrf_to_ecliptic(s);
      } else if (frame != trelline::Frame::ICRF) {
        return ObserverError::unsupported_frame_transition(trelline::Frame::ICRF, frame);
      }
      // With 3 epochs, the second code (i = 1) at the last epoch (j = 2) lands in row 1 * 3 + 2 =
      // 5.
      TarselObserverState& row = rows[i * n_epochs + j];
      // Zeroing first clears any bytes the assignments below do not reach, including those after
      // the three code characters.
      std::memset(&row, 0, sizeof row);
      std::memcpy(row.obs_code, o.code.data(), 3);
      row.epoch_mjd_tdb = epochs_mjd_tdb[j];
      for (int k = 0; k < 6; ++k) row.state[k] = s[k];
      row.observing_night = o.night ? static_cast<int32_t>(*o.night) : -1;
      row.frame = frame_code;
      row.origin_naif_id = origin.naif_id();
    }
  }
  return std::nullopt;
}

}  // namespace tarsel::capi

namespace {

using namespace tarsel::capi;

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_get_observers(const TarselContext* context, const char* const* obs_codes, size_t n_codes,
                                        const double* epochs, size_t n_epochs, int32_t frame, int32_t origin,
                                        TarselObserverResult* out) {
  return guarded_status("tarsel_get_observers", [&]() -> int32_t {
    if (context == nullptr) {
      set_last_error("null context pointer");
      return kInvalidArgument;
    }
    if (obs_codes == nullptr) {
      set_last_error("null obs_codes pointer");
      return kInvalidArgument;
    }
    if (epochs == nullptr) {
      set_last_error("null epochs pointer");
      return kInvalidArgument;
    }
    if (out == nullptr) {
      set_last_error("null result_out pointer");
      return kInvalidArgument;
    }
    std::vector<std::string> codes;
    codes.reserve(n_codes);
    for (size_t i = 0; i < n_codes; ++i) {
      if (obs_codes[i] == nullptr) {
        set_last_error("null observatory code string");
        return kInvalidArgument;
      }
      if (!check_utf8(obs_codes[i], "observatory code")) return kInvalidArgument;
      codes.emplace_back(obs_codes[i]);
    }
    // Checked before the size is looked at, so an unknown code is refused even when there are no
    // rows to compute.
    if (!trelline::frame_from_code(frame)) {
      set_last_error(EngineError::invalid_argument(format("unknown frame code: {}", frame)).message());
      return kInvalidArgument;
    }
    const std::optional<trelline::Origin> centre = origin_from_naif(origin);
    if (!centre) {
      set_last_error(format("unknown NAIF id for observer origin: {}", origin));
      return kInvalidArgument;
    }
    const size_t n = n_codes * n_epochs;
    // Owns the rows until release, so an early return frees them. They come from malloc because
    // the free export hands them to free.
    std::unique_ptr<TarselObserverState, FreeDeleter> rows;
    if (n > 0) {
      // A non-zero n means n_codes is not zero, so the division is defined.
      if (n_epochs <= SIZE_MAX / n_codes && n <= SIZE_MAX / sizeof(TarselObserverState)) {
        rows.reset(static_cast<TarselObserverState*>(std::malloc(n * sizeof(TarselObserverState))));
      }
      if (rows == nullptr) {
        set_last_error("allocation failed for observers array");
        return kIoFailure;
      }
    }
    if (auto failure = observer_states_for_codes(context->engine.ephemeris(), codes, epochs, n_epochs, frame,
                                                 *centre, rows.get())) {
      return report_observer_error(*failure);
    }
    out->rows = rows.release();
    out->n_rows = n;
    return kOk;
  });
}

// Clears the record after freeing, so a second call on it finds nothing to free.
TARSEL_API void tarsel_observer_result_free(TarselObserverResult* result) {
  if (result == nullptr) return;
  if (result->rows != nullptr && result->n_rows != 0) std::free(result->rows);
  result->rows = nullptr;
  result->n_rows = 0;
}

}  // extern "C"
