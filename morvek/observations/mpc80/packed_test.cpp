#include "morvek/observations/mpc80/packed.hpp"

#include <gtest/gtest.h>

namespace morvek::mpc80 {
namespace { namespace TARSEL_UNITY_ID {

TEST(PackedNumbers, Forms) {
  struct Case {
    const char* field;
    std::optional<std::uint64_t> number;
  };
  const Case cases[] = {
      {"00433", 433},       {"00001", 1},         {"A5896", 105896},  {"a0001", 360001}, {"z9999", 619999},
      {"~0000", 620000},    {"~000z", 620061},    {"~0010", 620062},  {"~zzzz", 620000 + 14776335},
      {"  433", 433},       {"+0433", 433},       {"     ", {}},      {"~00-0", {}},     {"A58 6", {}},
      {"0009P", {}},        {"J001S", {}},        {"-0433", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unpack_number(c.field), c.number) << c.field;
}

TEST(PackedNumbers, BaseSixtyTwoDigits) {
  EXPECT_EQ(base62_digit('0'), 0u);
  EXPECT_EQ(base62_digit('9'), 9u);
  EXPECT_EQ(base62_digit('A'), 10u);
  EXPECT_EQ(base62_digit('Z'), 35u);
  EXPECT_EQ(base62_digit('a'), 36u);
  EXPECT_EQ(base62_digit('z'), 61u);
  EXPECT_FALSE(base62_digit('~'));
  EXPECT_FALSE(base62_digit(' '));
}

TEST(PackedDesignations, Asteroids) {
  struct Case {
    const char* field;
    std::optional<std::string> designation;
  };
  const Case cases[] = {
      {"K04M04N", "2004 MN4"},  {"J98S00F", "1998 SF"},   {"I95X00A", "1895 XA"},   {"K00SI7G", "2000 SG187"},
      {"K01QW2W", "2001 QW322"}, {"K20Q04A", "2020 QA4"}, {"J02U00G", "1902 UG"},   {"K16R34D", "2016 RD34"},
      {"       ", {}},          {"P10kefK", {}},          {"K0AM04N", {}},          {"K04M04 ", {}},
      {"G10J010", {}},
      // Observers' own designations that merely start like a packed one.
      {"K23ab3c", {}},          {"J99 abc", {}},          {"K07xyz1", {}},          {"K+5M04N", {}},
      {"J96N020", {}},          {"K04m04N", {}},          {"K04M-4N", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unpack_provisional(c.field), c.designation) << c.field;
}

TEST(PackedDesignations, Comets) {
  EXPECT_EQ(unpack_comet_number("0009P"), "9P");
  EXPECT_EQ(unpack_comet_number("0141P"), "141P");
  EXPECT_EQ(unpack_comet_number("0001I"), "1I");
  EXPECT_FALSE(unpack_comet_number("0009S"));
  EXPECT_FALSE(unpack_comet_number("    P"));
  EXPECT_FALSE(unpack_comet_number("0000P"));
  struct Case {
    char type;
    const char* field;
    std::optional<std::string> designation;
  };
  const Case cases[] = {
      {'C', "J96X040", "C/1996 X4"},  {'D', "J93F02w", "D/1993 F2-W"}, {'P', "K09Y020", "P/2009 Y2"},
      {'X', "J79O020", "X/1979 O2"},  {'D', "J13S010", "D/1913 S1"},   {'P', "J94P01b", "P/1994 P1-B"},
      {'P', "J85M010", "P/1985 M1"},  {'C', "K01OA8G", "C/2001 OG108"}, {'A', "K17U010", "A/2017 U1"},
      {'C', "I85S010", "C/1885 S1"}, {'C', "H80V010", "C/1780 V1"},  {'P', "K01M07D", "P/2001 MD7"},  {'C', "K96X000", {}},
      {'C', "       ", {}},           {'C', "K96X04-", {}},            {'S', "J96X040", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unpack_comet_provisional(c.type, c.field), c.designation) << c.field;
}

}}  // namespace
}  // namespace morvek::mpc80
