// Reading decimal numbers from text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelline::text {

// The whole text as a decimal double: one optional sign, digits with an
// optional fraction, optional exponent, or inf, infinity and nan in any letter
// case. No surrounding white space; a value beyond the double range is +-inf.
// The non-finite values are numbers here; a reader that needs a finite value
// checks it and says so in its own words.
std::optional<double> parse_decimal(std::string_view text);

// `s` with every 'D' made 'E' and every 'd' made 'e': the exponent letters of
// Fortran-written files.
std::string fortran_exponent(std::string_view s);

}  // namespace trelline::text
