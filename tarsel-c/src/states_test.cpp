// The body-state export through the shared library: its heap use per epoch
// and the release of its rows when a later epoch fails. The agreement with an
// independent ephemeris reader is tested from Python (tests/).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarsel.h"
#include "testsupport/alloc_counter.hpp"
#include "minimal_context_test.hpp"

namespace { namespace TARSEL_UNITY_ID {

using BodyStates = tarsel::testing::MinimalContextTest;

// Operator-new allocations of one successful call for n epochs.
std::size_t allocations(const TarselContext* context, std::size_t n, int32_t frame) {
  std::vector<double> epochs(n);
  for (std::size_t i = 0; i < n; ++i) epochs[i] = 40000.0 + 60.25 * static_cast<double>(i);
  TarselStateResult out{};
  std::size_t count = 0;
  {
    tarsel::testing::AllocationCounter counter;
    EXPECT_EQ(tarsel_get_states(context, 301, 10, epochs.data(), n, frame, &out), 0) << tarsel_last_error();
    count = counter.count();
  }
  EXPECT_EQ(out.n_rows, n);
  tarsel_state_result_free(&out);
  return count;
}

TEST_F(BodyStates, AllocateNothingPerEpoch) {
  // The rows are one malloc; every epoch's lookup, chain and rotation runs
  // on the stack, so the count of a call does not grow with its epochs.
  for (int32_t frame : {0, 1, 3}) {
    EXPECT_EQ(allocations(context_, 1, frame), allocations(context_, 500, frame)) << "frame " << frame;
  }
}

TEST_F(BodyStates, AFailingEpochReleasesTheRowsFilledBeforeIt) {
  // Under the leak checker this also shows that the rows of the first 999
  // epochs are released.
  std::vector<double> epochs(1000, 51544.5);
  epochs.back() = 80000.0;
  TarselBodyState sentinel{};
  TarselStateResult out{&sentinel, 7};
  EXPECT_EQ(tarsel_get_states(context_, 399, 0, epochs.data(), epochs.size(), 1, &out), -2);
  EXPECT_STREQ(tarsel_last_error(),
               "Data unavailable: No SPK segment covers epoch MJD TDB 80000 for target=399, center=3");
  EXPECT_EQ(out.rows, &sentinel);
  EXPECT_EQ(out.n_rows, 7u);
}

}}  // namespace
