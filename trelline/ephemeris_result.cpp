#include "trelline/ephemeris_result.hpp"

namespace trelline {}  // namespace trelline
