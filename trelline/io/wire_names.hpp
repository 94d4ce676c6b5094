// The texts that name frames, origins and time scales in orbit CSV files, and
// the covariance-dimension codes of a row. Names are compared and written
// byte for byte: letter case counts and nothing is trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/coordinates/mod.hpp"
#include "trelline/io/orbit_text_error.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline::io {

// "ICRF", "EclipticJ2000", "ITRF93", "Galactic".
std::string_view frame_wire_name(Frame f);
std::optional<Frame> frame_from_wire_name(std::string_view text);

// The twelve body names ("SolarSystemBarycenter" ... "PlutoBarycenter"),
// "Asteroid(n)" for any signed 32-bit n (one optional sign, leading zeros
// allowed), or any other three ASCII bytes as an observatory code.
std::optional<Origin> origin_from_wire_name(std::string_view text);
// Writes the name back: asteroid numbers without plus sign or leading zeros.
std::string origin_wire_name(const Origin& o);
// Appends the name to out without a string of its own.
void append_origin_wire_name(std::string& out, const Origin& o);

// "UTC" or "TDB".
std::string_view time_scale_wire_name(TimeScale s);

// The epoch of a row: "TDB" or "UTC" exactly, the MJD unchanged.
// UnsupportedObserverFrame { frame: "time_scale=<text>", origin: "" } else.
Result<Epoch, OrbitTextError> epoch_from_wire(double mjd, std::string_view time_scale);
// UnsupportedObserverFrame { frame: <text>, origin: "" } for an unknown frame.
Result<Frame, OrbitTextError> parse_frame_field(std::string_view text);
// UnsupportedObserverFrame { frame: "", origin: <text> } for an unknown origin.
Result<Origin, OrbitTextError> parse_origin_field(std::string_view text);

// What a row's cov_dim says: the dimension of its covariance block (6 or 9)
// and whether it claims a wide cross-covariance carrier (16 and 19).
struct CovDim {
  std::uint8_t dimension = 6;
  bool carrier = false;
  bool operator==(const CovDim&) const = default;
};
// Absent gives none; 6, 9, 16, 19 their meaning; any other code fails with
// UnknownCovDim naming the row's orbit.
Result<std::optional<CovDim>, OrbitTextError> parse_cov_dim(std::string_view orbit_id,
                                                            std::optional<std::uint8_t> code);

}  // namespace trelline::io
