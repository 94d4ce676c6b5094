// The state of an object as an observer sees it: the aberrated (light-time
// corrected) barycentric state minus the observer's, over any number type,
// so that the observables and their partials of the ephemeris generators
// and of the fit start from one definition.
#pragma once

#include <string_view>

#include "trelline/fatal.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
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

}  // namespace trelline
