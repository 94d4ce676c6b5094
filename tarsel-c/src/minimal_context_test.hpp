// A test fixture holding a context of the DE405 1959-2060 kernel and the
// DE440 GMs, the smallest real ephemeris the exports can compute with.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tarsel.h"
#include "testsupport/source_root.hpp"

namespace tarsel::testing {

inline std::string test_kernel(const char* name) {
  return std::string(configured_source_root()) + "/tests/data/kernels/" + name;
}

class MinimalContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = tarsel_context_new_minimal(test_kernel("de405_casacore_1959_2060.bsp").c_str(),
                                          test_kernel("gm_de440.tpc").c_str());
    ASSERT_NE(context_, nullptr) << tarsel_last_error();
  }
  void TearDown() override { tarsel_context_free(context_); }
  TarselContext* context_ = nullptr;
};

}  // namespace tarsel::testing
