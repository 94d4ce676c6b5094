// Epochs and time scales.
//
// An Epoch is a Modified Julian Date in UTC or TDB. Every ephemeris lookup,
// force evaluation and comparison of instants works in TDB, reached through
// Epoch::mjd_tdb. TDB - UTC = (TAI - UTC) + 32.184 s + (TDB - TT), with TAI - UTC
// from the IERS table (drift era 1960-1971, whole leap seconds from 1972 on,
// 37 s from 2017-01-01 with no end of validity) and TDB - TT from the
// Fairhead & Bretagnon (1990) series, geocentric (no topocentric terms).
//
// Conversions are memoised per thread in a 4096-slot direct-mapped table keyed
// by the bit pattern of the UTC date, so repeated dates cost one probe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/result.hpp"

namespace trelline {

enum class TimeScale : std::uint8_t { UTC = 0, TDB = 1 };

// "UTC" or "TDB", as printed in messages.
std::string_view time_scale_name(TimeScale scale);

// The error of time conversions and timestamp parsing: a kind and one message,
// printed after the kind's fixed prefix.
class TimeError {
 public:
  enum class Kind : std::uint8_t {
    Parse = 0,
    BeforeUtc = 1,
    InvalidField = 2,
    LeapSecond = 3,
    NonFinite = 4,
  };

  TimeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return message_; }
  // The full text: "cannot parse time: ...", "date ... is before 1960-01-01,
  // where UTC is undefined", and so on.
  std::string to_string() const;

  bool operator==(const TimeError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// The first day of the UTC table, 1960-01-01.
inline constexpr double kFirstUtcMjd = 36934.0;
// 0h of 10000-01-01, where the four-digit years of ISO-8601 text end: the
// last date such text names is 9999-12-31, and the text
// "9999-12-31T23:59:59.999999999Z" reads as this very MJD (the double nearest
// to it).
inline constexpr double kEndOfIsoYearsMjd = 2973484.0;

struct Epoch {
  double mjd = 0.0;  // days, in the epoch's own scale
  TimeScale scale = TimeScale::TDB;

  static constexpr Epoch from_mjd_tdb(double mjd) { return Epoch{mjd, TimeScale::TDB}; }
  // A UTC epoch; refuses non-finite dates and dates before 1960-01-01.
  static Result<Epoch, TimeError> try_from_mjd_utc(double mjd);
  // A UTC epoch from an ISO-8601 timestamp ("2024-03-01T12:00:00Z").
  static Result<Epoch, TimeError> from_iso_utc(std::string_view text);

  // The TDB date (MJD). A TDB epoch returns its mjd unchanged, whatever it is.
  // NOTE: a UTC epoch that is not finite or precedes 1960 is a violated
  // contract (construct UTC epochs through try_from_mjd_utc/from_iso_utc) and
  // throws FatalError; use to_tdb() where the date is not known to be valid.
  double mjd_tdb() const {
    if (scale == TimeScale::TDB) return mjd;
    return utc_to_tdb_or_fatal(mjd);
  }

  // The same instant as a TDB epoch, or the reason there is none.
  Result<Epoch, TimeError> to_tdb() const;

 private:
  static double utc_to_tdb_or_fatal(double mjd_utc);
};

// Epochs compare by their TDB dates; an unordered pair (a NaN date) or an
// invalid UTC epoch is a FatalError.
std::weak_ordering operator<=>(const Epoch& a, const Epoch& b);
bool operator==(const Epoch& a, const Epoch& b);

// TDB - UTC in days at a UTC date; empty when the date is not finite or
// precedes 1960-01-01.
std::optional<double> tdb_minus_utc(double mjd_utc);

// TAI - UTC in seconds at a UTC date (the full date, fraction included);
// empty when the date is not finite or precedes 1960-01-01.
std::optional<double> tai_minus_utc(double mjd_utc);

// The UTC date of a TDB instant. Fails for non-finite dates, dates before
// 1960 and instants inside a positive leap second (which have no UTC MJD).
Result<double, TimeError> utc_from_tdb(double mjd_tdb);

// Whether UTC day `day` (the MJD of its 0h) ends with a 61-second minute.
bool day_ends_with_leap_second(std::int64_t day);

}  // namespace trelline
