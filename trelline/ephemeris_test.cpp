#include <gtest/gtest.h>

#include "trelline/ephemeris.hpp"
