/*
 * Runs one table of byte strings through both the validity check and the lossy decoder, so each
 * row pins the two results together.
 */
#include "tarsel_sys/utf8.hpp"

#include <gtest/gtest.h>

namespace tarsel_sys {
namespace { namespace TARSEL_UNITY_ID {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The number of r in a row counts its ill-formed prefixes. ED A0 80 yields three: A0 exceeds the
  // 9F allowed after ED, then A0 and 80 each fail as lead bytes.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                   // overlong slash
      {"\xED\xA0\x80", false, r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},   // above U+10FFFF
      {"\xE2\x82", false, r},                       // truncated: one maximal prefix
      {"\xE2\x82x", false, r + "x"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

}}  // namespace
}  // namespace tarsel_sys
