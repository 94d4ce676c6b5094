/*
 * Table-driven tests of how bodies are parsed, refused, numbered and printed. Accepted and refused
 * spellings are run through parse, then each body in a third table is checked against its id and
 * both text forms and converted back from its id and display name. The last test covers the
 * separate error used for names the engine returns.
 */
#include "tarsel/body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

using K = Body::Kind;

// Covers letter case, surrounding white space, signs and leading zeros. A bare planet name such as
// "Mars" must give the barycenter kind, and 2147483647 is the largest asteroid number that parse
// accepts.
TEST(Body, ParsesNamesAsUsersWriteThem) {
  struct Case {
    std::string text;
    Body expected;
  };
  const std::vector<Case> cases = {
      {"  Mars  ", K::MarsBarycenter},
      {"EARTH", K::Earth},
      {"Asteroid_433", Body::asteroid(433)},
      {"asteroid_+7", Body::asteroid(7)},
      {"asteroid_0007", Body::asteroid(7)},
      {"asteroid_2147483647", Body::asteroid(2147483647)},
      {"ssb", K::SolarSystemBarycenter},
      {"Solar System Barycenter", K::SolarSystemBarycenter},
      {"solar_system_barycenter", K::SolarSystemBarycenter},
      {"sUn", K::Sun},
      {"mercury", K::Mercury},
      {"VENUS", K::Venus},
      {"moon", K::Moon},
      {"mars_barycenter", K::MarsBarycenter},
      {"Jupiter", K::JupiterBarycenter},
      {"saturn barycenter", K::SaturnBarycenter},
      {"URANUS_BARYCENTER", K::UranusBarycenter},
      {"neptune", K::NeptuneBarycenter},
      {"pluto barycenter", K::PlutoBarycenter},
      // The white space of the list, one- to three-byte characters.
      {"\t\n\v\f\r earth \xC2\x85", K::Earth},
      {"\xC2\xA0" "earth" "\xC2\xA0", K::Earth},
      {"\xE3\x80\x80" "Earth" "\xE3\x80\x80", K::Earth},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F" "sun"
       "\xE2\x80\x8A", K::Sun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto body = Body::parse(c.text);
    // Stops the test on a refusal, so value() is not read from a failed result, and prints the
    // reason.
    ASSERT_TRUE(body.ok()) << body.error().fmt();
    EXPECT_EQ(body.value(), c.expected);
  }
}

// Each refused text is paired with the message it must produce, which also pins down the step of
// parse that rejects it.
TEST(Body, RefusesWithTheArgumentQuotedUnchanged) {
  const std::string positive_integer = "asteroid number must be a positive integer: ";
  const std::string positive = "asteroid number must be positive: ";
  const std::string unknown = "unknown origin: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"asteroid_", positive_integer},
      {" Asteroid_x ", positive_integer},
      {"asteroid_+", positive_integer},
      {"asteroid_-", positive_integer},
      {"asteroid_4 33", positive_integer},
      {"asteroid_2147483648", positive_integer},
      {"asteroid_99999999999999999999", positive_integer},
      {"asteroid_\xEF\xBC\x91", positive_integer},  // a full-width digit
      {"asteroid_0", positive},
      {"asteroid_-5", positive},
      {"asteroid_-2147483648", positive},
      {"earth barycenter", unknown},
      {"mars  barycenter", unknown},
      {"mars-barycenter", unknown},
      {"solar system_barycenter", unknown},
      {"", unknown},
      {"   ", unknown},
      // U+001F is not white space here, though some trims treat it so.
      {"\x1F" "earth", unknown},
      {"earth\x1C", unknown},
      // Characters whose lower case is ASCII complete no name: the Kelvin
      // sign lowers to k, the dotted capital I to i and a combining dot.
      {"\xE2\x84\xAA", unknown},
      {"\xC4\xB0o", unknown},
      {"asteroİd_5", unknown},
      {"\xE2\x80\x8B" "earth", unknown},  // zero-width space is not white space
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto body = Body::parse(text);
    ASSERT_FALSE(body.ok());
    // The text is expected exactly as passed: " Asteroid_x " keeps its blanks and capital letter
    // although parse works on a trimmed, lowered copy.
    EXPECT_EQ(body.error().message, message + text);
    EXPECT_EQ(body.error().code, -1);
  }
}

// Checks both directions of each conversion, so a table entry placed under the wrong kind shows up
// as a wrong id or name.
TEST(Body, NaifIdentifiersNamesAndDebugForms) {
  struct Case {
    Body body;
    std::int32_t naif;
    const char* name;
    const char* debug;
  };
  // The asteroids stay within 1 to 999999 because the loop also converts each id back, and 2999999
  // is the last asteroid id from_naif_id accepts.
  const std::vector<Case> cases = {
      {K::SolarSystemBarycenter, 0, "SSB", "SolarSystemBarycenter"},
      {K::Sun, 10, "Sun", "Sun"},
      {K::Mercury, 199, "Mercury", "Mercury"},
      {K::Venus, 299, "Venus", "Venus"},
      {K::Earth, 399, "Earth", "Earth"},
      {K::Moon, 301, "Moon", "Moon"},
      {K::MarsBarycenter, 4, "Mars Barycenter", "MarsBarycenter"},
      {K::JupiterBarycenter, 5, "Jupiter Barycenter", "JupiterBarycenter"},
      {K::SaturnBarycenter, 6, "Saturn Barycenter", "SaturnBarycenter"},
      {K::UranusBarycenter, 7, "Uranus Barycenter", "UranusBarycenter"},
      {K::NeptuneBarycenter, 8, "Neptune Barycenter", "NeptuneBarycenter"},
      {K::PlutoBarycenter, 9, "Pluto Barycenter", "PlutoBarycenter"},
      {Body::asteroid(1), 2000001, "asteroid_1", "Asteroid(1)"},
      {Body::asteroid(433), 2000433, "asteroid_433", "Asteroid(433)"},
      {Body::asteroid(999999), 2999999, "asteroid_999999", "Asteroid(999999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body.naif_id(), c.naif);
    EXPECT_EQ(c.body.name(), c.name);
    EXPECT_EQ(c.body.fmt_debug(), c.debug);
    // Comparing with an optional makes an unrecognized id a plain mismatch, with no value to
    // unwrap first.
    EXPECT_EQ(Body::from_naif_id(c.naif), std::optional<Body>(c.body));
    // Every display name parses back to its own body.
    const auto parsed = Body::parse(c.body.name());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value(), c.body);
  }
  // Ids that must name no body: 2000000 and 3000000 sit just outside the asteroid range, while 1,
  // 3, 11 and 300 fall next to or between table ids.
  for (std::int32_t id : {2000000, 3000000, -1, -2000433, 1, 3, 11, 300, 399999, 2147483647}) {
    EXPECT_FALSE(Body::from_naif_id(id).has_value()) << id;
  }
  // A parsed asteroid may exceed the NAIF range; its identifier does not wrap.
  EXPECT_EQ(Body::asteroid(2147483647).naif_id(), 2000000LL + 2147483647LL);
}

// A name refused by parse is passed on as if the engine had returned it. The expected text holds
// the name but not "unknown origin", showing that parse's message is not carried over.
TEST(Body, UnrecognizedEngineNamesAreInterfaceFaults) {
  const auto parse = Body::parse("Vulcan");
  ASSERT_FALSE(parse.ok());
  const CallError e = unrecognized_body_name("Vulcan", parse.error());
  // fmt adds the code after the message, whereas the refusal test above compares the bare message
  // and the code separately.
  EXPECT_EQ(e.fmt(), "C ABI returned unrecognized body name: Vulcan (code -1)");
}

}}  // namespace
}  // namespace tarsel
