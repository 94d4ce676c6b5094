// Small conversions every wrapper repeats: epochs to MJD TDB through the
// engine's two time exports, the wire codes of representations and frames,
// and texts that become C strings for the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/call_error.hpp"

namespace tarsel {

// Time scale codes of the engine's time exports.
enum class TimeScale : std::int32_t { Utc = 0, Tdb = 1 };

struct Epoch {
  double mjd;
  TimeScale scale;
};

// The engine's ISO text (one-nanosecond resolution) of an MJD in a scale.
CallResult<std::string> mjd_to_iso(std::int32_t scale, double mjd);
// The engine's MJD in a scale of an ISO UTC timestamp.
CallResult<double> iso_to_mjd(std::string_view iso, std::int32_t scale);
// A TDB epoch unchanged; a UTC epoch as the instant of its nanosecond UTC
// text in TDB, through the two time exports.
CallResult<double> to_mjd_tdb(TimeScale scale, double mjd);

// Converts epochs in order; the first failure ends the conversion.
class EpochsToTdb {
 public:
  explicit EpochsToTdb(std::span<const Epoch> epochs) : epochs_(epochs) {}
  std::optional<CallResult<double>> next();
  // All of them, or the first failure.
  static CallResult<std::vector<double>> collect(std::span<const Epoch> epochs);

 private:
  std::span<const Epoch> epochs_;
  std::size_t at_ = 0;
};

struct Representation {
  enum Value : std::int32_t { Cartesian = 0, Keplerian = 1, Cometary = 2, Spherical = 3 };
  Value value;
  static CallResult<Representation> from_code(std::int32_t code);
};

// The module has no Galactic frame: code 3 is refused like any unknown code.
struct Frame {
  enum Value : std::int32_t { Icrf = 0, EclipticJ2000 = 1, Itrf93 = 2 };
  Value value;
  static CallResult<Frame> from_code(std::int32_t code);
};

// A path's bytes as a NUL-terminated string for the engine.
CallResult<std::string> path_to_c_string(std::string_view path);
CallResult<std::optional<std::string>> cache_dir_to_c_string(const std::optional<std::string>& path);

// Converts identifiers in order; an element with a NUL byte ends the
// conversion, naming it.
class ObjectIdCStrings {
 public:
  explicit ObjectIdCStrings(std::span<const std::string> ids) : ids_(ids) {}
  std::optional<CallResult<std::string>> next();
  static CallResult<std::vector<std::string>> collect(std::span<const std::string> ids);

 private:
  std::span<const std::string> ids_;
  std::size_t at_ = 0;
};

class DesignationCStrings {
 public:
  explicit DesignationCStrings(std::span<const std::string> designations) : designations_(designations) {}
  std::optional<CallResult<std::string>> next();
  static CallResult<std::vector<std::string>> collect(std::span<const std::string> designations);

 private:
  std::span<const std::string> designations_;
  std::size_t at_ = 0;
};

// The shortest decimal that reads back exactly, never with an exponent
// ("19", "0.5", "-0"), and "NaN", "inf", "-inf": how the module's messages
// show a number.
std::string plain_decimal(double v);
// The text in double quotes with quotes, backslashes and control characters
// (U+0000 to U+001F, U+007F to U+009F) escaped, as messages show a user's text.
std::string quoted_text(std::string_view text);

// A text field of the engine's version record, which must be UTF-8 as it is.
CallResult<std::string> version_field_to_string(const char* field);

}  // namespace tarsel
