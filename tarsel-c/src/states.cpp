// Body-state export: the state of one solar-system body relative to another
// at a list of epochs, read from the context's SPK data (au, au/day) and
// rotated into EclipticJ2000 or Galactic on request.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "boundary.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"
#include "trelline/coordinates/origin.hpp"
#include "trelline/text/format.hpp"

namespace {

using namespace tarsel::capi;
using trelline::EngineError;
using trelline::text::format;

// Fills rows[0..n) with the state of `target` relative to `center` at each
// epoch (MJD TDB). An ITRF93 request is an invalid argument (the SPK path
// applies no Earth orientation); a lookup failure is missing data. The
// first failure ends the call.
std::optional<EngineError> body_states_for_epochs(const trelline::EphemerisData& data, const trelline::Origin& target,
                                                  const trelline::Origin& center, const double* epochs, std::size_t n,
                                                  trelline::Frame frame, std::int32_t frame_code,
                                                  std::int32_t center_id, TarselBodyState* rows) {
  if (auto refused = trelline::check_state_query_origins(target, center, frame)) {
    return EngineError::invalid_argument(refused->to_string());
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto epoch = trelline::Epoch::from_mjd_tdb(epochs[i]);
    const auto s = trelline::relative_origin_state(*data.spk, target, center, epoch, frame);
    if (!s.ok()) {
      if (s.error().kind() == trelline::StateQueryError::Kind::Spk) {
        return EngineError::data_unavailable(s.error().to_string());
      }
      return EngineError::invalid_argument(s.error().to_string());
    }
    const auto& c = s.value();
    TarselBodyState& row = rows[i];
    row.epoch_mjd_tdb = epochs[i];
    row.state[0] = c.x, row.state[1] = c.y, row.state[2] = c.z;
    row.state[3] = c.vx, row.state[4] = c.vy, row.state[5] = c.vz;
    row.frame = frame_code;
    row.origin_naif_id = center_id;
  }
  return std::nullopt;
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_get_states(const TarselContext* context, int32_t target, int32_t center,
                                     const double* epochs, size_t n_epochs, int32_t frame, TarselStateResult* out) {
  return guarded_status("tarsel_get_states", [&]() -> int32_t {
    if (context == nullptr) {
      set_last_error("null context pointer");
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
    const auto target_origin = origin_from_naif(target);
    if (!target_origin) {
      set_last_error(format("unknown target NAIF id: {}", target));
      return kInvalidArgument;
    }
    const auto center_origin = origin_from_naif(center);
    if (!center_origin) {
      set_last_error(format("unknown center NAIF id: {}", center));
      return kInvalidArgument;
    }
    const auto engine_frame = trelline::frame_from_code(frame);
    if (!engine_frame) {
      set_last_error(EngineError::invalid_argument(format("unknown frame code: {}", frame)).message());
      return kInvalidArgument;
    }
    // NOTE: the rows are allocated before the lookups and filled in place,
    // so a long epoch list is never held twice; a failed lookup releases
    // them again.
    std::unique_ptr<TarselBodyState, FreeDeleter> rows;
    if (n_epochs > 0) {
      if (n_epochs <= SIZE_MAX / sizeof(TarselBodyState)) {
        rows.reset(static_cast<TarselBodyState*>(std::malloc(n_epochs * sizeof(TarselBodyState))));
      }
      if (rows == nullptr) {
        set_last_error("allocation failed for states array");
        return kIoFailure;
      }
    }
    // Every failure of the lookups is reported as -2, the refused frame as
    // much as missing data: both come from the ephemeris query itself.
    if (auto failure = body_states_for_epochs(context->engine.ephemeris(), *target_origin, *center_origin, epochs,
                                              n_epochs, *engine_frame, frame, center, rows.get())) {
      set_last_error(failure->message());
      return kEngineFailure;
    }
    out->rows = rows.release();
    out->n_rows = n_epochs;
    return kOk;
  });
}

TARSEL_API void tarsel_state_result_free(TarselStateResult* result) {
  if (result == nullptr) return;
  if (result->rows != nullptr && result->n_rows != 0) std::free(result->rows);
  result->rows = nullptr;
  result->n_rows = 0;
}

}  // extern "C"
