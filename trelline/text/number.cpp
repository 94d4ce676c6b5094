#include "trelline/text/number.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace trelline::text {

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') {
    ++first;
    // One sign at most: "++7" and "+-7" are not numbers.
    if (first == last || *first == '+' || *first == '-') return std::nullopt;
  }
  const auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc() && r.ptr == last) return v;
  // from_chars refuses a value that overflows; the usual rules give inf.
  if (r.ec == std::errc::result_out_of_range && r.ptr == last) return std::strtod(std::string(text).c_str(), nullptr);
  return std::nullopt;
}

std::string fortran_exponent(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == 'D') c = 'E';
    else if (c == 'd') c = 'e';
  }
  return out;
}

}  // namespace trelline::text
