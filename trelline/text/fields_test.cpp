// Splitting lines into white-space-separated fields.
#include "trelline/text/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace trelline::text {
namespace { namespace TARSEL_UNITY_ID {

using Fields = std::vector<std::string_view>;

TEST(SplitFields, CutsAtEveryUnicodeWhiteSpaceCharacter) {
  const struct {
    std::string_view line;
    Fields fields;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"F51 0.2 0.2", {"F51", "0.2", "0.2"}},
      {"  F51\t\t0.2  ", {"F51", "0.2"}},
      // No-break space, ideographic space, two blanks and a line feed.
      {"\u00A0a\u3000b  c\n", {"a", "b", "c"}},
      // Characters that look blank but are not white space stay inside a
      // field: zero-width space U+200B, word joiner U+2060, BOM U+FEFF.
      {"a\u200Bb c\u2060d \uFEFFe", {"a\u200Bb", "c\u2060d", "\uFEFFe"}},
      // A byte that is not UTF-8 is a character of its field.
      {"a\xFF b", {"a\xFF", "b"}},
      {"\xE3\x80", {"\xE3\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(split_fields(c.line), c.fields);
  }
}

TEST(SplitFields, EveryWhiteSpaceCodePointSeparates) {
  // The whole Unicode White_Space set, each between two letters.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t cp : white) {
    std::string sep;
    if (cp < 0x80) {
      sep += static_cast<char>(cp);
    } else if (cp < 0x800) {
      sep += static_cast<char>(0xC0 | (cp >> 6));
      sep += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      sep += static_cast<char>(0xE0 | (cp >> 12));
      sep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      sep += static_cast<char>(0x80 | (cp & 0x3F));
    }
    const std::string line = "x" + sep + "y" + sep;
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_EQ(split_fields(line), (Fields{"x", "y"}));
  }
}

TEST(SplitFields, FieldsAreViewsIntoTheLineAndTheListIsReused) {
  const std::string line = " ab  cd ";
  std::vector<std::string_view> out{"stale"};
  split_fields(line, out);
  ASSERT_EQ(out, (Fields{"ab", "cd"}));
  EXPECT_EQ(out[0].data(), line.data() + 1);
  EXPECT_EQ(out[1].data(), line.data() + 5);
  split_fields("   ", out);
  EXPECT_TRUE(out.empty());
}

}}  // namespace
}  // namespace trelline::text
