#include "trelline/fit_trajectory.hpp"

#include <gtest/gtest.h>
