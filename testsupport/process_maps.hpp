// Which shared libraries this process has mapped, read from /proc/self/maps:
// the tests that check a library is opened only when first needed.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace tarsel::testing {

// Whether a library whose file name starts with `name` is mapped into this
// process.
inline bool library_mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.rfind('/');
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1).rfind(name, 0) == 0) return true;
  }
  return false;
}

}  // namespace tarsel::testing
