// The decimal parser: one sign at most, and the non-finite forms it reads.
#include "trelline/text/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace trelline::text {
namespace { namespace TARSEL_UNITY_ID {

TEST(ParseDecimal, OneSignAtMost) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"7", 7.0},
      {"+7", 7.0},
      {"-7", -7.0},
      {"+.5", 0.5},
      {"-.5e1", -5.0},
      {"+-7", std::nullopt},
      {"++7", std::nullopt},
      {"-+7", std::nullopt},
      {"--7", std::nullopt},
      {"+-inf", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.value);
  }
  // The non-finite forms are numbers here; readers check finiteness.
  EXPECT_EQ(parse_decimal("+inf"), HUGE_VAL);
  EXPECT_EQ(parse_decimal("-1e999"), -HUGE_VAL);
  ASSERT_TRUE(parse_decimal("NaN").has_value());
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
}

}}  // namespace
}  // namespace trelline::text
