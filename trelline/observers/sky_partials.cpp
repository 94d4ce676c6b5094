#include "trelline/observers/sky_partials.hpp"

namespace trelline {}  // namespace trelline
