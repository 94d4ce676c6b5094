#include "trelline/ephemeris.hpp"

namespace trelline {}  // namespace trelline
