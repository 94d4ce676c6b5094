// The texts that name frames, origins and time scales in orbit CSV files, and
// the covariance-dimension codes of a row. Names are compared and written
// byte for byte: letter case counts and nothing is trimmed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/coordinates/mod.hpp"
#include "trelline/io/orbit_text_error.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline::io {

// The element columns of each representation (Cartesian, Keplerian,
// cometary, spherical, in Representation order) and the 45 lower-triangle
// covariance columns of a 9x9 joint, row-major ("cov_00", "cov_10",
// "cov_11", ...), as every orbit file names them.
inline constexpr std::array<std::array<std::string_view, 6>, 4> kElementWireNames = {{
    {"x", "y", "z", "vx", "vy", "vz"},
    {"a", "e", "i", "raan", "ap", "ma"},
    {"q", "e", "i", "raan", "ap", "tp"},
    {"r", "lon", "lat", "vr", "vlon", "vlat"},
}};
inline constexpr std::array<std::string_view, 45> kCovarianceWireNames = {
    "cov_00", "cov_10", "cov_11", "cov_20", "cov_21", "cov_22", "cov_30", "cov_31", "cov_32", "cov_33",
    "cov_40", "cov_41", "cov_42", "cov_43", "cov_44", "cov_50", "cov_51", "cov_52", "cov_53", "cov_54",
    "cov_55", "cov_60", "cov_61", "cov_62", "cov_63", "cov_64", "cov_65", "cov_66", "cov_70", "cov_71",
    "cov_72", "cov_73", "cov_74", "cov_75", "cov_76", "cov_77", "cov_80", "cov_81", "cov_82", "cov_83",
    "cov_84", "cov_85", "cov_86", "cov_87", "cov_88"};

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

// The unit a file writes its angles in.
enum class AngleUnit : std::uint8_t { Radians, Degrees };

// An element of a row outside its domain: the element's column and why.
struct ElementDomainFault {
  std::string_view column;
  std::string reason;
};
// The first element of a row outside its domain, in column order: an
// inclination outside [0, 180°], a latitude outside [-90°, 90°], a negative
// eccentricity, a perihelion distance not above zero, and a semi-major axis
// not above zero on a closed orbit (e < 1). The reason quotes the value and,
// for an angle, the file's unit and what the value would be in the other
// unit, since a file written in the wrong unit is the usual cause. NaN is no
// fault here. Cartesian rows have no such domain.
std::optional<ElementDomainFault> element_domain_fault(Representation r, const std::array<double, 6>& elements,
                                                       AngleUnit unit);

}  // namespace trelline::io
