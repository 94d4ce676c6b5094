#include <gtest/gtest.h>

#include "trelline/ephemeris_result.hpp"
