// ISO-8601 timestamps in the RFC 3339 profile, explicit UTC only:
// YYYY-MM-DDThh:mm:ss[.frac] followed by Z, z or +00:00.
#pragma once

#include <string_view>

#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// A UTC epoch from one timestamp; every refusal quotes the input.
Result<Epoch, TimeError> parse_iso_utc(std::string_view text);

// The MJD the timestamp writes, read like parse_iso_utc but with no clock
// attached, so a date before 1960, where UTC is undefined, is kept too; every
// other refusal is parse_iso_utc's.
Result<double, TimeError> parse_iso_calendar_mjd(std::string_view text);

}  // namespace trelline
