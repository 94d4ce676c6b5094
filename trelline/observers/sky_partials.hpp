// The state of an object as an observer sees it: the aberrated (light-time
// corrected) barycentric state minus the observer's, over any number type,
// so that the observables and their partials of the ephemeris generators
// and of the fit start from one definition.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "trelline/fatal.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

// The topocentric state, labelled with the observer's epoch, its
// observatory as origin and ICRF. The aberrated state must be barycentric
// ICRF, the observer too, and the observer's code three characters of
// UTF-8: anything else is a violated contract (FatalError).
template <class T>
CartesianCoordinatesT<T> topocentric_from_aberrated(const CartesianCoordinatesT<T>& s, const Observer& o) {
  if (s.frame != Frame::ICRF) {
    throw FatalError(text::format("topocentric_from_aberrated requires an ICRF aberrated state (got {})", s.frame));
  }
  if (!(s.origin == Origin::ssb())) {
    throw FatalError(
        text::format("topocentric_from_aberrated requires an SSB-relative aberrated state (got {})", s.origin));
  }
  require_barycentric_icrf("Observer::position", o.coordinates);
  const std::string_view code(o.code.data(), o.code.size());
  if (text::check_utf8(code)) throw FatalError("observatory code is valid UTF-8");
  std::size_t characters = 0;
  for (char c : code) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (characters != 3) {
    throw FatalError(text::format("MPC observatory code must be exactly 3 characters, got {}", characters));
  }
  const CartesianCoordinates& c = o.coordinates;
  CartesianCoordinatesT<T> out;
  out.t = c.t;
  out.frame = Frame::ICRF;
  out.origin = Origin::observatory(code).value();
  out.x = s.x - c.x;
  out.y = s.y - c.y;
  out.z = s.z - c.z;
  out.vx = s.vx - c.vx;
  out.vy = s.vy - c.vy;
  out.vz = s.vz - c.vz;
  return out;
}

// The two block rotations between an orbit's input frame, the integration
// frame and ICRF: `to_integration` takes an initial state in the input
// frame to the integration frame, `to_icrf` a state in the integration
// frame to ICRF. An ecliptic frame on either side rotates by the obliquity;
// any other frame is taken as it stands.
struct FrameBlocks {
  Matrix6 to_integration;
  Matrix6 to_icrf;
};
FrameBlocks frame_blocks(Frame orbit, Frame integration);

// d(rho, ra, dec, rho', ra', dec') / d(topocentric x, y, z, vx, vy, vz).
Matrix6 observable_state_jacobian(const CartesianCoordinates& topocentric);

// Which covariance the sky covariance is mapped from: the orbit's initial
// covariance through the transition matrix, a covariance already mapped
// to the epoch (integration frame), or none.
enum class SkyCovarianceKind : std::uint8_t { Initial = 0, Mapped = 1, None = 2 };

struct SkyPartials {
  Matrix6 jacobian{};  // by the initial state in the orbit's input frame
  std::optional<Matrix6> covariance;
};
// C = J * to_icrf * stm * to_integration, and the covariance C P C^T
// (Initial), (J to_icrf) P (J to_icrf)^T (Mapped) or none.
SkyPartials sky_covariance_and_partials(Frame orbit, Frame integration, const CartesianCoordinates& topocentric,
                                        const Matrix6& stm, SkyCovarianceKind kind, const Matrix6& covariance);

// The six observables' second partials by the topocentric state, one
// symmetric 6x6 per observable: h[(observable * 6 + i) * 6 + j].
Stt observable_hessians(const CartesianCoordinates& topocentric);

}  // namespace trelline
