#include "trelline/radar_generation.hpp"

namespace trelline {}  // namespace trelline
