// Text forms the test probes print for Python to compare: bytes as hex and
// doubles as their bit patterns, so nothing is lost to a decimal rendering.
#pragma once

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarsel::testing {

inline std::string hex(std::string_view s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Appends "|" and the 16 hex digits of v's bit pattern.
inline void put_bits(std::string& line, double v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "|%016" PRIx64, std::bit_cast<std::uint64_t>(v));
  line += buf;
}

}  // namespace tarsel::testing
