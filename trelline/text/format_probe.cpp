// Reads one double per line (any form strtod accepts) and prints its forms
// separated by '|': number, general, 1, 3 and 10 decimals, then 3 and 6
// decimals of the mantissa in exponent form, then the file form. Used by the Python
// tests to compare the message kit with Python's own float formatting.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "trelline/text/format.hpp"

int main() {
  using namespace trelline::text;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const double v = std::strtod(line.c_str(), nullptr);
    std::cout << number(v) << '|' << general_number(v) << '|' << fixed(v, 1) << '|' << fixed(v, 3) << '|'
              << fixed(v, 10) << '|' << format("{:.3e}|{:.6e}", v, v) << '|' << file_number(v) << '\n';
  }
  return 0;
}
