#include <gtest/gtest.h>

#include "trelline/ephemeris_generation.hpp"
