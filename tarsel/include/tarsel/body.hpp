// The module's bodies: the Sun, planets, Moon, barycentres and numbered
// asteroids, with their NAIF identifiers, display names and parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarsel/call_error.hpp"

namespace tarsel {

class Body {
 public:
  enum class Kind : std::uint8_t {
    SolarSystemBarycenter,
    Sun,
    Mercury,
    Venus,
    Earth,
    Moon,
    MarsBarycenter,
    JupiterBarycenter,
    SaturnBarycenter,
    UranusBarycenter,
    NeptuneBarycenter,
    PlutoBarycenter,
    Asteroid,
  };

  constexpr Body(Kind kind) : kind_(kind) {}
  static constexpr Body asteroid(std::int32_t number) {
    Body body(Kind::Asteroid);
    body.number_ = number;
    return body;
  }

  constexpr Kind kind() const { return kind_; }
  // The asteroid's number; 0 for every other body.
  constexpr std::int32_t number() const { return number_; }
  std::int64_t naif_id() const;

  // The body of a NAIF identifier; none for identifiers the module has no
  // body for (asteroids are 2000001 to 2999999).
  static std::optional<Body> from_naif_id(std::int32_t id);
  // "Sun", "Mars Barycenter", "asteroid_433", ...
  std::string name() const;
  // "Sun", "MarsBarycenter", "Asteroid(433)", ...
  std::string fmt_debug() const;
  // A body name as users write it: surrounding white space and case are
  // ignored, barycentre words may be joined by one space or underscore.
  static CallResult<Body> parse(std::string_view text);

  friend constexpr bool operator==(Body, Body) = default;

 private:
  Kind kind_;
  std::int32_t number_ = 0;
};

// A body name the engine returned that does not parse: a fault of the
// interface, not of the caller's input.
CallError unrecognized_body_name(std::string_view name, const CallError& parse_error);

}  // namespace tarsel
