/*
 * Looks up a relative state in the ephemeris set, converts it from kilometres and seconds to au
 * and days, and rotates it to the ecliptic if asked. A failed lookup or an unsupported frame ends
 * in the same thrown error.
 */
#include "trelline/body_states.hpp"

#include "trelline/coordinates/origin.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

void body_state_failure(std::int32_t target, std::int32_t center, double mjd_tdb, const std::string& cause) {
  throw FatalError(
      text::format("body_state: could not place body {} relative to {} at MJD TDB {}: {}", target, center, mjd_tdb,
                   cause));
}

BodyState body_state(const SPKSet& spk, std::int32_t target, std::int32_t center, std::uint8_t frame_code,
                     double mjd_tdb) {
  const auto km = spk.relative_state(target, center, mjd_tdb);
  // Must come before value() is read. The lookup precedes the frame test, so a body that cannot be
  // placed is reported first, even with an unsupported frame.
  if (!km.ok()) body_state_failure(target, center, mjd_tdb, km.error().to_string());
  const SpkState& s = km.value();
  // Velocities are divided first and then scaled, so 1 au/s gives exactly
  // 86400 au/day.
  BodyState out{s.x / kAuKm, s.y / kAuKm, s.z / kAuKm, s.vx / kAuKm * 86400.0, s.vy / kAuKm * 86400.0,
                s.vz / kAuKm * 86400.0};
  if (frame_code == static_cast<std::uint8_t>(Frame::ICRF)) return out;
  if (frame_code == static_cast<std::uint8_t>(Frame::EclipticJ2000)) {
    rotate_icrf_to_ecliptic(out);
    return out;
  }
  // Codes up to 3 are shown by frame name, larger ones as a number.
  const std::string frame = frame_code <= 3 ? std::string(frame_name(static_cast<Frame>(frame_code)))
                                            : text::format("code {}", static_cast<unsigned>(frame_code));
  body_state_failure(target, center, mjd_tdb,
                     text::format("frame {} is not supported for body re-centering — only ICRF and EclipticJ2000 "
                                  "have an implemented rotation; ITRF93/Galactic would need a non-constant transform",
                                  frame));
}

}  // namespace trelline
