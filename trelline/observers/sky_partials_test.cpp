#include <gtest/gtest.h>

#include "trelline/observers/sky_partials.hpp"
