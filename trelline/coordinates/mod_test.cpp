// Frames, representations and origins: interface codes, NAIF identifiers and
// the two name forms of every origin, the asteroid-number range, observatory
// codes that are not UTF-8, and the axis scaling of covariances between
// degrees and radians.
#include "trelline/coordinates/mod.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// Relative spacing of doubles at 1; the tolerances below are small multiples of it, scaled by the
// expected entry.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The message of the exception of type E thrown by f; a failure when f
// returns normally.
template <class E, class F>
std::string thrown_message(F f) {
  // An exception of another type is not caught here and goes on to GoogleTest, which reports it as
  // a failure.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure without leaving the function, so an empty text is still
  // returned for the caller to compare.
  ADD_FAILURE() << "expected an exception";
  return {};
}

// Unwraps the factory's result for numbers that must be accepted; a refusal is reported together
// with the number.
Origin asteroid(std::int64_t n) {
  auto r = Origin::asteroid(n);
  EXPECT_TRUE(r.ok()) << n;
  return r.value();
}

// The same for codes that must be accepted, whether or not their bytes are UTF-8.
Origin observatory(std::string_view code) {
  auto r = Origin::observatory(code);
  EXPECT_TRUE(r.ok()) << code;
  return r.value();
}

// --- frames and representations -------------------------------------------------

TEST(Codes, FramesAndRepresentationsByCode) {
  struct Case {
    int code;
    std::optional<Frame> frame;
    const char* frame_name;
    std::optional<Representation> rep;
    const char* rep_name;
  };
  // One row serves both enums, since each uses the codes 0 to 3.
  const Case cases[] = {
      {0, Frame::ICRF, "ICRF", Representation::Cartesian, "Cartesian"},
      {1, Frame::EclipticJ2000, "EclipticJ2000", Representation::Keplerian, "Keplerian"},
      {2, Frame::ITRF93, "ITRF93", Representation::Cometary, "Cometary"},
      {3, Frame::Galactic, "Galactic", Representation::Spherical, "Spherical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(frame_from_code(c.code), c.frame);
    ASSERT_EQ(representation_from_code(c.code), c.rep);
    // Together with the lookup above this pins both directions, so renumbering an enumerator fails
    // here.
    EXPECT_EQ(static_cast<int>(*c.frame), c.code);
    EXPECT_EQ(static_cast<int>(*c.rep), c.code);
    EXPECT_EQ(frame_name(*c.frame), c.frame_name);
    EXPECT_EQ(representation_name(*c.rep), c.rep_name);
    // Messages print both through display().
    EXPECT_EQ(text::format("{} / {}", *c.frame, *c.rep), std::string(c.frame_name) + " / " + c.rep_name);
  }
  // 4 is the first code past the range. 255 and 256 check that nothing is cut to eight bits before
  // the check: 256 would become 0, a valid code for both enums.
  for (int code : {-1, 4, 5, 255, 256, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    EXPECT_EQ(frame_from_code(code), std::nullopt) << code;
    EXPECT_EQ(representation_from_code(code), std::nullopt) << code;
  }
}

// --- origins --------------------------------------------------------------------

struct PlainCase {
  Origin::Tag tag;
  int code;
  std::int32_t naif;
  const char* display;
  const char* diagnostic;
};
// Written out by hand rather than taken from the table under test, so a row moved or swapped there
// shows up. Codes and NAIF ids overlap, which makes a mix-up easy: 4 is the tag value of Earth but
// the NAIF id of the Mars barycenter.
const PlainCase kPlainOrigins[] = {
    {Origin::Tag::SolarSystemBarycenter, 0, 0, "Solar System Barycenter", "SolarSystemBarycenter"},
    {Origin::Tag::Sun, 1, 10, "Sun", "Sun"},
    {Origin::Tag::Mercury, 2, 199, "Mercury", "Mercury"},
    {Origin::Tag::Venus, 3, 299, "Venus", "Venus"},
    {Origin::Tag::Earth, 4, 399, "Earth", "Earth"},
    {Origin::Tag::Moon, 5, 301, "Moon", "Moon"},
    {Origin::Tag::MarsBarycenter, 6, 4, "Mars Barycenter", "MarsBarycenter"},
    {Origin::Tag::JupiterBarycenter, 7, 5, "Jupiter Barycenter", "JupiterBarycenter"},
    {Origin::Tag::SaturnBarycenter, 8, 6, "Saturn Barycenter", "SaturnBarycenter"},
    {Origin::Tag::UranusBarycenter, 9, 7, "Uranus Barycenter", "UranusBarycenter"},
    {Origin::Tag::NeptuneBarycenter, 10, 8, "Neptune Barycenter", "NeptuneBarycenter"},
    {Origin::Tag::PlutoBarycenter, 11, 9, "Pluto Barycenter", "PlutoBarycenter"},
};

// Each plain origin is built from its tag, and its id and names, looked up by tag value, must
// agree with the expected row.
TEST(Origins, PlainOriginsTagsIdsAndNames) {
  for (const auto& c : kPlainOrigins) {
    SCOPED_TRACE(c.diagnostic);
    const Origin o(c.tag);
    EXPECT_EQ(static_cast<int>(o.tag()), c.code);
    EXPECT_EQ(o.naif_id(), c.naif);
    EXPECT_EQ(o.display_name(), c.display);
    EXPECT_EQ(display(o), c.display);
    EXPECT_EQ(o.diagnostic_name(), c.diagnostic);
    EXPECT_FALSE(o.is_asteroid());
    EXPECT_FALSE(o.is_observatory());
    EXPECT_EQ(o.asteroid_number(), 0u);
    // An empty optional never equals an origin, so this also fails when the id is not recognised.
    EXPECT_EQ(Origin::from_naif_id(c.naif), o);
  }
  // The two tags with a payload follow directly after the twelve plain ones, which leaves 0 to 11
  // as indices into the table of plain origins.
  EXPECT_EQ(static_cast<int>(Origin::Tag::Asteroid), 12);
  EXPECT_EQ(static_cast<int>(Origin::Tag::Observatory), 13);
  // The shorthands and the default name the bodies they say.
  EXPECT_EQ(Origin(), Origin(Origin::Tag::SolarSystemBarycenter));
  EXPECT_EQ(Origin::ssb().naif_id(), 0);
  EXPECT_EQ(Origin::sun().naif_id(), 10);
  EXPECT_EQ(Origin::earth().naif_id(), 399);
  EXPECT_EQ(Origin::moon().naif_id(), 301);
}

TEST(Origins, AsteroidIdsAndNames) {
  struct Case {
    std::int64_t number;
    std::int32_t naif;
    const char* display;
  };
  // Covers each asteroid that has a name, some that fall back to "Unknown", and the largest number
  // allowed: 2000000 + 2145483647 is 2147483647, the top of the signed 32-bit range.
  const Case cases[] = {
      {1, 2000001, "Asteroid 1 (Ceres)"},
      {2, 2000002, "Asteroid 2 (Pallas)"},
      {3, 2000003, "Asteroid 3 (Juno)"},
      {4, 2000004, "Asteroid 4 (Vesta)"},
      {5, 2000005, "Asteroid 5 (Unknown)"},
      {6, 2000006, "Asteroid 6 (Unknown)"},
      {7, 2000007, "Asteroid 7 (Iris)"},
      {10, 2000010, "Asteroid 10 (Hygiea)"},
      {15, 2000015, "Asteroid 15 (Eunomia)"},
      {16, 2000016, "Asteroid 16 (Psyche)"},
      {31, 2000031, "Asteroid 31 (Euphrosyne)"},
      {52, 2000052, "Asteroid 52 (Europa)"},
      {65, 2000065, "Asteroid 65 (Cybele)"},
      {87, 2000087, "Asteroid 87 (Sylvia)"},
      {88, 2000088, "Asteroid 88 (Thisbe)"},
      {107, 2000107, "Asteroid 107 (Camilla)"},
      {433, 2000433, "Asteroid 433 (Unknown)"},
      {511, 2000511, "Asteroid 511 (Davida)"},
      {704, 2000704, "Asteroid 704 (Interamnia)"},
      {99942, 2099942, "Asteroid 99942 (Unknown)"},
      {2145483647, 2147483647, "Asteroid 2145483647 (Unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const Origin o = asteroid(c.number);
    EXPECT_EQ(o.tag(), Origin::Tag::Asteroid);
    EXPECT_TRUE(o.is_asteroid());
    EXPECT_FALSE(o.is_observatory());
    EXPECT_EQ(o.asteroid_number(), static_cast<std::uint32_t>(c.number));
    EXPECT_EQ(o.naif_id(), c.naif);
    EXPECT_EQ(o.display_name(), c.display);
    EXPECT_EQ(o.diagnostic_name(), "Asteroid(" + std::to_string(c.number) + ")");
    // The way back subtracts 2000000 and must restore the number as well as the tag.
    EXPECT_EQ(Origin::from_naif_id(c.naif), o);
  }
  // Pinned as a literal because the refusal message checked in the next test spells out this
  // limit.
  EXPECT_EQ(kMaxAsteroidNumber, 2145483647u);
}

TEST(Origins, AsteroidNumbersOutsideTheNaifRangeAreRefused) {
  // Each value breaks the range in its own way. Number 0 lies just below it and 2145483648 just
  // above, while -2000000 would give id 0, that of the solar system barycenter.
  const std::int64_t refused[] = {0,
                                  -1,
                                  -2000000,
                                  2145483648,
                                  4294967296 + 1,  // would wrap to 1 in 32 bits
                                  std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t n : refused) {
    const auto r = Origin::asteroid(n);
    ASSERT_FALSE(r.ok()) << n;
    // The whole message is compared, so the number must be printed as it was passed in, with its
    // sign and all 64 bits.
    EXPECT_EQ(r.error(), "asteroid number " + std::to_string(n) +
                             " is out of range 1-2145483647: its NAIF id 2000000 + number must be a signed "
                             "32-bit integer that names no other body");
  }
}

TEST(Origins, OriginsCompareByTagAndPayload) {
  EXPECT_EQ(asteroid(433), asteroid(433));
  EXPECT_NE(asteroid(433), asteroid(434));
  // The number 1 is also the value of Tag::Sun, yet the two differ because tags are compared with
  // tags and payloads with payloads.
  EXPECT_NE(asteroid(1), Origin::sun());
  EXPECT_EQ(observatory("F51"), observatory("F51"));
  EXPECT_NE(observatory("F51"), observatory("F52"));
  EXPECT_NE(observatory("500"), Origin::ssb());
  EXPECT_NE(Origin::sun(), Origin::earth());
}

TEST(Origins, ObservatoryNamesAndMissingNaifId) {
  struct Case {
    std::string code;
    const char* display;
    const char* diagnostic;
    const char* naif_message;
  };
  const Case cases[] = {
      {"F51", "Observatory(F51)", "Observatory([70, 53, 49])", "Observatory F51 does not have a NAIF ID"},
      {"500", "Observatory(500)", "Observatory([53, 48, 48])", "Observatory 500 does not have a NAIF ID"},
      {"X05", "Observatory(X05)", "Observatory([88, 48, 53])", "Observatory X05 does not have a NAIF ID"},
      // Multi-byte UTF-8 is text like any other.
      {"\xC3\xA9Z", "Observatory(\xC3\xA9Z)", "Observatory([195, 169, 90])",
       "Observatory \xC3\xA9Z does not have a NAIF ID"},
      {"\xE2\x82\xAC", "Observatory(\xE2\x82\xAC)", "Observatory([226, 130, 172])",
       "Observatory \xE2\x82\xAC does not have a NAIF ID"},
      // U+D7FF, the last code point before the surrogates.
      {"\xED\x9F\xBF", "Observatory(\xED\x9F\xBF)", "Observatory([237, 159, 191])",
       "Observatory \xED\x9F\xBF does not have a NAIF ID"},
      // Not UTF-8: a stray high byte, a truncated sequence, overlong two- and
      // three-byte forms, a lone surrogate, a lone continuation byte.
      {"\xFF" "51", "Observatory(\?\?\?)", "Observatory([255, 53, 49])", "Observatory ??? does not have a NAIF ID"},
      {"F5\xC3", "Observatory(\?\?\?)", "Observatory([70, 53, 195])", "Observatory ??? does not have a NAIF ID"},
      {"\xC0\xAF" "1", "Observatory(\?\?\?)", "Observatory([192, 175, 49])",
       "Observatory ??? does not have a NAIF ID"},
      {"\xE0\x9F\xBF", "Observatory(\?\?\?)", "Observatory([224, 159, 191])",
       "Observatory ??? does not have a NAIF ID"},
      {"\xED\xA0\x80", "Observatory(\?\?\?)", "Observatory([237, 160, 128])",
       "Observatory ??? does not have a NAIF ID"},
      {"\x80" "AB", "Observatory(\?\?\?)", "Observatory([128, 65, 66])", "Observatory ??? does not have a NAIF ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    const Origin o = observatory(c.code);
    EXPECT_EQ(o.tag(), Origin::Tag::Observatory);
    EXPECT_TRUE(o.is_observatory());
    EXPECT_FALSE(o.is_asteroid());
    // The length is given explicitly because the array holds just the three bytes, with no
    // terminating zero.
    EXPECT_EQ(std::string(o.observatory_code().data(), 3), c.code);
    EXPECT_EQ(o.display_name(), c.display);
    EXPECT_EQ(o.diagnostic_name(), c.diagnostic);
    // The message takes the code from observatory_code_text(), so the placeholder appears here as
    // well.
    EXPECT_EQ(thrown_message<FatalError>([&] { (void)o.naif_id(); }), c.naif_message);
  }
}

TEST(Origins, ObservatoryCodesMustBeThreeBytes) {
  // Lengths of zero, two and four bytes. The last code is a single character of two bytes, and it
  // is bytes that count.
  for (std::string_view code : {"", "F5", "F512", "\xC3\xA9"}) {
    const auto r = Origin::observatory(code);
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error(), "observatory code " + text::quote(code) + " must be exactly three bytes");
  }
}

TEST(Origins, FromNaifIdRefusesIdsOfNoKnownOrigin) {
  // Every id in a broad band around the planetary ids maps to nothing except
  // the twelve plain ones.
  std::set<std::int32_t> plain;
  // Collected from the expected rows so that the sweep below can skip the ids that do have an
  // origin.
  for (const auto& c : kPlainOrigins) plain.insert(c.naif);
  // The band takes in the gaps between plain ids, such as 1 to 3, and the neighbours of each, such
  // as 198 and 200.
  for (std::int32_t id = -1000; id <= 2000; ++id) {
    if (plain.count(id) != 0) continue;
    EXPECT_EQ(Origin::from_naif_id(id), std::nullopt) << id;
  }
  // Just below the asteroid band, the asteroid base itself (number 0), and
  // far negative ids.
  for (std::int32_t id : {1999999, 2000000, -2000001, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(Origin::from_naif_id(id), std::nullopt) << id;
  }
  // The first and last ids of the asteroid band, the first being one above the base refused just
  // before.
  EXPECT_EQ(Origin::from_naif_id(2000001), asteroid(1));
  EXPECT_EQ(Origin::from_naif_id(std::numeric_limits<std::int32_t>::max()), asteroid(2145483647));
}

TEST(Origins, NaifIdRoundTrip) {
  std::vector<Origin> origins;
  for (const auto& c : kPlainOrigins) origins.emplace_back(c.tag);
  // Small numbers, with and without a name, and the top two of the range, where an overflow in the
  // addition or subtraction would show.
  for (std::int64_t n : {1, 2, 4, 433, 704, 99942, 1000000, 2145483646, 2145483647}) origins.push_back(asteroid(n));
  std::set<std::int32_t> ids;
  for (const Origin& o : origins) {
    SCOPED_TRACE(o.diagnostic_name());
    const auto back = Origin::from_naif_id(o.naif_id());
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, o);
    ids.insert(o.naif_id());
  }
  // No two origins share an identifier.
  EXPECT_EQ(ids.size(), origins.size());
}

// --- covariance axis scaling ------------------------------------------------------

// A symmetric covariance with distinct entries of mixed signs and magnitudes.
Matrix6 sample_covariance() {
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j <= i; ++j) {
      // Diagonal entries shrink by powers of four: entry (1, 1) is 1.37 / 4 = 0.3425. The others
      // stay within 0.001 of zero and take both signs, (2, 0) being positive and (2, 1) negative.
      const double v = (i == j) ? std::ldexp(1.0 + 0.37 * i, -2 * i) : std::sin(1.0 + 7.0 * i + 3.0 * j) * 1e-3;
      c[i][j] = v;
      c[j][i] = v;
    }
  }
  return c;
}

// D C D with D = diag(s), by explicit matrix products.
Matrix6 congruence(const Matrix6& c, const Vector6& s) {
  // Braces start the matrices at zero, which d needs off its diagonal and the two products need
  // because they accumulate with +=.
  Matrix6 d{};
  for (int k = 0; k < 6; ++k) d[k][k] = s[k];
  Matrix6 dc{}, out{};
  // Only the term k == i is nonzero, so dc[i][j] comes to s[i] * c[i][j] with a single rounding.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 6; ++k) dc[i][j] += d[i][k] * c[k][j];
  // Here only k == j contributes, which multiplies by s[j] and adds the second rounding.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 6; ++k) out[i][j] += dc[i][k] * d[k][j];
  return out;
}

TEST(CovarianceScaling, PowerOfTwoFactorScalesEachBlockExactly) {
  // A factor of 2 is exact in binary, so every entry must come out exactly
  // 4x (both axes listed), 2x (one axis listed) or unchanged.
  struct Case {
    std::initializer_list<int> indices;
  };
  // From no axis through single ones at either end to the angular sets of two representations and
  // all six axes.
  const Case cases[] = {
      {{}}, {{0}}, {{5}}, {{2, 3, 4, 5}}, {{1, 2, 4, 5}}, {{0, 1, 2, 3, 4, 5}},
      {{3, 3}},  // a repeated index still scales its axis once
  };
  const Matrix6 c = sample_covariance();
  for (const auto& k : cases) {
    std::string label;
    std::vector<bool> listed(6, false);
    for (int i : k.indices) {
      listed[i] = true;
      label += std::to_string(i) + " ";
    }
    SCOPED_TRACE("indices " + label);
    const Matrix6 out = scale_covariance_axes(c, k.indices, 2.0);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        // Since listed holds one flag per axis, the list {3, 3} expects entry (3, 3) to grow by 4;
        // applying the factor twice would give 16.
        const double want = c[i][j] * (listed[i] ? 2.0 : 1.0) * (listed[j] ? 2.0 : 1.0);
        EXPECT_EQ(out[i][j], want) << "at (" << i << ", " << j << ")";
      }
    }
  }
}

// Checks the entry-by-entry scaling against the matrix form for the index list of each
// representation. Cartesian has no angular index, so its covariance must come through unchanged.
TEST(CovarianceScaling, DegreesToRadiansMatchesCongruenceWithDiagonal) {
  const Matrix6 c = sample_covariance();
  for (Representation r : {Representation::Cartesian, Representation::Keplerian, Representation::Cometary,
                           Representation::Spherical}) {
    SCOPED_TRACE(representation_name(r));
    Vector6 s;
    s.fill(1.0);
    for (int k : angular_indices(r)) s[k] = kDegToRad;
    const Matrix6 got = scale_covariance_axes(c, angular_indices(r), kDegToRad);
    const Matrix6 want = congruence(c, s);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        // Two roundings on each side (products in a different order).
        EXPECT_NEAR(got[i][j], want[i][j], 4 * kEps * std::abs(want[i][j])) << i << ", " << j;
      }
    }
  }
}

TEST(CovarianceScaling, UnitFactorAndRoundTrip) {
  const Matrix6 c = sample_covariance();
  // Factor 1 leaves every entry bit for bit.
  EXPECT_EQ(scale_covariance_axes(c, {0, 1, 2, 3, 4, 5}, 1.0), c);
  // With no index listed the factor is never applied, whatever its value.
  EXPECT_EQ(scale_covariance_axes(c, {}, 12.5), c);
  // Cartesian is left out because its index list is empty, and the check at the end of the loop
  // reads the first index.
  for (Representation r : {Representation::Keplerian, Representation::Cometary, Representation::Spherical}) {
    SCOPED_TRACE(representation_name(r));
    const Matrix6 rad = scale_covariance_axes(c, angular_indices(r), std::numbers::pi / 180.0);
    const Matrix6 back = scale_covariance_axes(rad, angular_indices(r), 180.0 / std::numbers::pi);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        // Four roundings of products plus (pi/180)(180/pi) = 1 within an ulp.
        EXPECT_NEAR(back[i][j], c[i][j], 6 * kEps * std::abs(c[i][j])) << i << ", " << j;
      }
    }
    // The forward step did change the angular block.
    const int a = *angular_indices(r).begin();
    // Without this check a function that returned its input would pass the round trip. The entry
    // is scaled on both axes, by (pi/180) squared, about 0.0003.
    EXPECT_NE(rad[a][a], c[a][a]);
  }
}

TEST(CovarianceScaling, IndexOutsideTheSixElementsThrows) {
  const Matrix6 c = sample_covariance();
  // The bad index follows a valid one, so the whole list has to be checked, not just its start.
  EXPECT_EQ(thrown_message<std::out_of_range>([&] { (void)scale_covariance_axes(c, {2, 6}, 2.0); }),
            "index out of range: the len is 6 but the index is 6");
  EXPECT_EQ(thrown_message<std::out_of_range>([&] { (void)scale_covariance_axes(c, {-1}, 2.0); }),
            "index out of range: the len is 6 but the index is -1");
  // A factor of 1 would change no entry, yet the index is still checked.
  EXPECT_THROW((void)scale_covariance_axes(c, {100}, 1.0), std::out_of_range);
}

TEST(CovarianceScaling, AngularIndicesAndConversionConstants) {
  // initializer_list has no equality operator, so the lists are compared as vectors.
  const auto as_vector = [](std::initializer_list<int> l) { return std::vector<int>(l); };
  EXPECT_EQ(as_vector(angular_indices(Representation::Cartesian)), (std::vector<int>{}));
  EXPECT_EQ(as_vector(angular_indices(Representation::Keplerian)), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(as_vector(angular_indices(Representation::Cometary)), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(as_vector(angular_indices(Representation::Spherical)), (std::vector<int>{1, 2, 4, 5}));
  // Compared exactly: the decimal literals in the header must be the same doubles as these
  // quotients, which the round trip above uses as its factors.
  EXPECT_EQ(kDegToRad, std::numbers::pi / 180.0);
  EXPECT_EQ(kRadToDeg, 180.0 / std::numbers::pi);
}

}}  // namespace
}  // namespace trelline
