#include "tarsel/propagation.hpp"

#include <gtest/gtest.h>
