// Reading decimal numbers from text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelline::text {

// The whole text as a decimal double: optional sign, digits with an optional
// fraction, optional exponent, or inf, infinity and nan in any letter case.
// No surrounding white space; a value beyond the double range is +-inf.
std::optional<double> parse_decimal(std::string_view text);

// `s` with every 'D' made 'E' and every 'd' made 'e': the exponent letters of
// Fortran-written files.
std::string fortran_exponent(std::string_view s);

}  // namespace trelline::text
