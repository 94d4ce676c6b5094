#include "tarsel/od_result.hpp"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(OdResultFromC, ZeroedRecordConverts) {
  TarselOdResult r{};
  r.orbit.origin_naif_id = 10;
  ASSERT_TRUE(OdResult::from_c(r).ok());
}

}  // namespace
}  // namespace tarsel
