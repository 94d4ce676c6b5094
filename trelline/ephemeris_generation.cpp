#include "trelline/ephemeris_generation.hpp"

namespace trelline {}  // namespace trelline
