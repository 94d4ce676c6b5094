// Reads lines "lon lat depth" (radians, radians, integer) from standard input
// and prints, one line each, the nested HEALPix index of the direction at that
// depth, or "none" when it has no pixel; the Python tests compare the indices
// with an independent HEALPix library. A line that does not hold three numbers
// prints its number to standard error and exits 1.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "morvek/healpix.hpp"
#include "trelline/text/number.hpp"

int main() {
  std::string line;
  std::size_t line_no = 0;
  std::string out;
  while (std::getline(std::cin, line)) {
    ++line_no;
    double v[3] = {};
    std::size_t count = 0, pos = 0;
    bool ok = true;
    while (ok && pos < line.size()) {
      const std::size_t start = line.find_first_not_of(" \t", pos);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
      const auto x = trelline::text::parse_decimal(std::string_view(line).substr(start, end - start));
      if (!x || count == 3) ok = false;
      else v[count++] = *x;
      pos = end;
    }
    if (!ok || count != 3 || v[2] != static_cast<int>(v[2])) {
      std::fprintf(stderr, "line %zu: expected \"lon lat depth\"\n", line_no);
      return 1;
    }
    const auto p = morvek::ang2pix_nest(static_cast<int>(v[2]), v[0], v[1]);
    out += p ? std::to_string(*p) : "none";
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
