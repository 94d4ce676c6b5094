#include <gtest/gtest.h>

#include "trelline/radar_generation.hpp"
