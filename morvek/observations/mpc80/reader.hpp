// 80-column MPC observation records.
#pragma once

#include <cstddef>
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

}  // namespace morvek::mpc80
