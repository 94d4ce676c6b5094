#include "trelline/events/impacts/agm.hpp"

namespace trelline {

std::vector<double> split_offsets(std::size_t n) {
  std::vector<double> offsets(n);
  const double centre = (static_cast<double>(n) - 1.0) / 2.0;
  for (std::size_t i = 0; i < n; ++i) offsets[i] = static_cast<double>(i) - centre;
  return offsets;
}

}  // namespace trelline
