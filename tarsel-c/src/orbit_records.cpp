#include "orbit_records.hpp"

#include <cstring>

#include "trelline/text/format.hpp"

namespace tarsel::capi {

using trelline::EngineError;
using trelline::text::format;

std::optional<trelline::Origin> origin_from_naif(std::int32_t id) {
  // The engine knows asteroid ids up to the int32 limit; the C records
  // promise 2000001..2999999, and an id past that is a caller's mistake
  // rather than a large asteroid number.
  if (id > 2999999) return std::nullopt;
  return trelline::Origin::from_naif_id(id);
}

trelline::Result<trelline::Coordinates, EngineError> state_from_c(const TarselState& state) {
  trelline::Coordinates c;
  if (auto e = state_from_c(state, c)) return trelline::err(std::move(*e));
  return c;
}

std::optional<EngineError> state_from_c(const TarselState& state, trelline::Coordinates& c) {
  const auto frame = trelline::frame_from_code(state.frame);
  if (!frame) return EngineError::invalid_argument(format("unknown frame code: {}", state.frame));
  const auto origin = origin_from_naif(state.origin);
  if (!origin) return EngineError::invalid_argument(format("unknown NAIF ID: {}", state.origin));
  const auto rep = trelline::representation_from_code(state.representation);
  if (!rep) {
    return EngineError::invalid_argument(format("unknown representation code: {}", state.representation));
  }
  c.representation = *rep;
  c.t = trelline::Epoch::from_mjd_tdb(state.epoch_mjd_tdb);
  c.origin = *origin;
  for (int i = 0; i < 6; ++i) c.elements[i] = state.elements[i];
  c.frame = *frame;
  if (state.has_covariance != 0) {
    trelline::Matrix6 p{};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) p[i][j] = state.covariance[6 * i + j];
    c.covariance = p;
  } else {
    c.covariance.reset();
  }
  c.extended_covariance.reset();
  return std::nullopt;
}

trelline::Result<TarselState, EngineError> state_to_c(const trelline::Coordinates& coords) {
  TarselState out;
  if (auto e = state_to_c(coords, out)) return trelline::err(std::move(*e));
  return out;
}

std::optional<EngineError> state_to_c(const trelline::Coordinates& coords, TarselState& out) {
  if (coords.origin.is_observatory()) {
    return EngineError::invalid_argument(
        format("origin {} has no NAIF ID and cannot be marshaled into a CoordinateState; MPC site codes are "
               "resolved through Observer, not through the SPK chain",
               "MPC observatory " + coords.origin.observatory_code_text()));
  }
  std::memset(&out, 0, sizeof out);
  out.epoch_mjd_tdb = coords.t.mjd_tdb();
  for (int i = 0; i < 6; ++i) out.elements[i] = coords.elements[i];
  if (coords.covariance) {
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) out.covariance[6 * i + j] = (*coords.covariance)[i][j];
    out.has_covariance = 1;
  }
  out.representation = static_cast<std::int32_t>(coords.representation);
  out.frame = static_cast<std::int32_t>(coords.frame);
  out.origin = coords.origin.naif_id();
  return std::nullopt;
}

}  // namespace tarsel::capi
