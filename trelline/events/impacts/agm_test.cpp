// The offsets of the Gaussian-mixture split against their closed forms.
#include "trelline/events/impacts/agm.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace trelline {
namespace {

TEST(SplitOffsets, SmallCountsAreTheListedValues) {
  EXPECT_EQ(split_offsets(1), (std::vector<double>{0.0}));
  EXPECT_EQ(split_offsets(2), (std::vector<double>{-0.5, 0.5}));
  EXPECT_EQ(split_offsets(3), (std::vector<double>{-1.0, 0.0, 1.0}));
  EXPECT_EQ(split_offsets(4), (std::vector<double>{-1.5, -0.5, 0.5, 1.5}));
  EXPECT_EQ(split_offsets(5), (std::vector<double>{-2.0, -1.0, 0.0, 1.0, 2.0}));
  EXPECT_TRUE(split_offsets(0).empty());
}

TEST(SplitOffsets, SumToZeroWithUnitSpacingAndClosedFormSpread) {
  // Half-integers and integers below 2^52 are exact, so every identity holds
  // exactly, also for counts far beyond the usual 2 to 5.
  for (const std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 64u, 1001u}) {
    SCOPED_TRACE(n);
    const std::vector<double> o = split_offsets(n);
    ASSERT_EQ(o.size(), n);
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += o[i];
      squares += o[i] * o[i];
      EXPECT_EQ(o[i], -o[n - 1 - i]) << i;
      if (i > 0) {
        EXPECT_EQ(o[i] - o[i - 1], 1.0) << i;
      }
    }
    EXPECT_EQ(sum, 0.0);
    const double nd = static_cast<double>(n);
    EXPECT_EQ(squares, nd * (nd * nd - 1.0) / 12.0);
  }
}

}  // namespace
}  // namespace trelline
