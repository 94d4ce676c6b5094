// 80-column MPC observation records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/observations/observation.hpp"
#include "trelline/result.hpp"

namespace morvek::mpc80 {

// A line that cannot be read: its number (every line of the text counts,
// from 1) and what is wrong with it.
struct Mpc80Error {
  std::size_t line = 0;
  std::string message;
  // "MPC 80-col line {line}: {message}".
  std::string to_string() const;
  bool operator==(const Mpc80Error&) const = default;
};

// Every observation of an 80-column text, in line order. Blank lines,
// comments ("!" or "#" in column 1) and observation-header records ("COD ",
// "OBS ", ...) are skipped; a satellite or roving observer's record is read
// from its two lines into one observation with the observer's position.
trelline::Result<std::vector<Observation>, Mpc80Error> read_mpc80(std::string_view text);

// "YYYY-MM-DDThh:mm:ss.sssZ" of a date with a fractional day. The fraction is
// rounded once to whole milliseconds and carried through seconds, minutes,
// hours and, at 24:00, into the next calendar day: no field ever reads 60 or
// 24, which the time parser would refuse. Dates are not range-checked; an
// impossible one is written as read, its day carried alone. `day` must be
// finite and not negative (the reader refuses other days).
void format_obs_time(std::string& out, std::int64_t year, std::uint64_t month, double day);

}  // namespace morvek::mpc80
