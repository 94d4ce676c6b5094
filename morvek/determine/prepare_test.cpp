/*
 * Runs records through the preparation functions and compares what comes out with values worked
 * out by hand or by a second, simpler method. Small helpers build records with only the required
 * fields, and each test then sets the optional fields it is about. Results of one function often
 * feed the next: built observations go on to the duplicate check, and converted radar records to
 * the radar inputs. Many tests loop over a table of named cases, with an ASSERT on presence before
 * a result is dereferenced, so that a wrong refusal fails cleanly instead of reading an absent
 * value. The tests share only constants and helper functions, so their order does not matter.
 */
#include "morvek/determine/prepare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/time/parse.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using Text = Observation::Text;
using Number = Observation::Number;

// NaN compares unequal to itself, so a check on a returned NaN needs std::isnan or the printed
// text, not EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The position is in degrees, as records carry it; the conversion to radians happens in
// build_fit_observations. All optional fields stay absent, so such a record gets the composite
// identifier until a test sets obsID or obsSubID.
Observation record(std::string_view stn, std::string_view time, double ra_deg, double dec_deg) {
  Observation o;
  o.set_stn(stn);
  o.set_obsTime(time);
  o.ra = ra_deg;
  o.dec = dec_deg;
  return o;
}

// A record identified by its obsID, so that lists can be told apart by id.
Observation with_id(std::string_view id, std::string_view time = "2024-01-05T03:04:05Z") {
  // Every record here has the same station and position. That is harmless because obsID takes
  // precedence over the composite form, so the shared position never reaches the identifier.
  Observation o = record("F51", time, 150.25, -12.5);
  o.set(Text::obsID, id);
  return o;
}

// Keeps the list's order, so one comparison of the result checks both which records are in a list
// and how they are ordered.
std::vector<std::string> ids(const std::vector<FitObservation>& list) {
  std::vector<std::string> out;
  for (const FitObservation& f : list) out.push_back(f.obs_id);
  return out;
}

// The composite identifier written from the bit patterns with printf, apart
// from the library's own formatting.
std::string expected_composite(const char* stn, const char* time, double ra_deg, double dec_deg) {
  // bit_cast reads the IEEE-754 pattern of the double as it is; a numeric conversion would drop
  // the fraction and lose the low bits that tell close positions apart.
  const std::uint64_t ra = std::bit_cast<std::uint64_t>(ra_deg);
  const std::uint64_t dec = std::bit_cast<std::uint64_t>(dec_deg);
  // Each half is masked before the exclusive-or, while the library masks after it. The result is
  // the same because exclusive-or works bit by bit.
  const unsigned h = static_cast<unsigned>(ra & 0xffffu) ^ static_cast<unsigned>((dec >> 32) & 0xffffu);
  char buffer[128];
  // %04x pads with zeros to four digits. The 128 bytes suffice for the stations and times used
  // here; snprintf would cut a longer text short, and the comparison would then fail.
  std::snprintf(buffer, sizeof buffer, "%s_%s_%04x", stn, time, h);
  return buffer;
}

// Ends the message for zero and negative values alike; the non-finite refusals have no such tail.
// It is a std::string and not a literal so that the case tables can append it to literals with +.
const std::string kNegativeTail =
    " (a negative sigma would silently weight as |sigma| because sigma enters the weights squared; a zero sigma "
    "is an infinite weight)";

TEST(ValidateReportedSigmas, ChecksInOrderOnlyWhenBothAreReported) {
  // An absent rms value means the field is never set on the record, which is not the same as
  // setting it to zero: a pair with one absent member is skipped, whatever the other holds.
  struct Case {
    const char* name;
    std::optional<double> rms_ra, rms_dec;
    std::optional<std::string> text;  // absent: accepted
  };
  const Case cases[] = {
      {"zero right ascension", 0.0, 0.2, "observation row 1 (X1): reported rmsRA must be > 0, got 0" + kNegativeTail},
      {"NaN right ascension", kNaN, 0.2, "observation row 1 (X1): reported rmsRA is non-finite (NaN)"},
      {"negative declination", 1.0, -1.0,
       "observation row 1 (X1): reported rmsDec must be > 0, got -1" + kNegativeTail},
      {"infinite declination", 0.5, kInf, "observation row 1 (X1): reported rmsDec is non-finite (inf)"},
      // Right ascension is checked fully before declination, and a
      // non-finite value before a non-positive one.
      {"negative ra before NaN dec", -1.0, kNaN,
       "observation row 1 (X1): reported rmsRA must be > 0, got -1" + kNegativeTail},
      {"-inf is non-finite, not non-positive", -kInf, 0.2,
       "observation row 1 (X1): reported rmsRA is non-finite (-inf)"},
      {"only rmsRA, negative", -1.0, std::nullopt, std::nullopt},
      {"only rmsDec, zero", std::nullopt, 0.0, std::nullopt},
      {"only rmsRA, NaN", kNaN, std::nullopt, std::nullopt},
      {"both fine", 0.1, 0.2, std::nullopt},
  };
  for (const Case& c : cases) {
    // A valid record goes first, so the row in the refusal must be 1. A check that reported 0
    // regardless of position would be caught.
    Observation good = with_id("X0");
    good.set(Number::rmsRA, 0.1);
    good.set(Number::rmsDec, 0.1);
    Observation o = with_id("X1");
    if (c.rms_ra) o.set(Number::rmsRA, *c.rms_ra);
    if (c.rms_dec) o.set(Number::rmsDec, *c.rms_dec);
    const std::vector<Observation> list{good, o};
    const auto error = validate_reported_sigmas(list);
    // Presence must agree before the text is compared: past this line a present error implies a
    // present expected text, which makes the dereference of c.text below valid.
    ASSERT_EQ(error.has_value(), c.text.has_value()) << c.name;
    if (!error) continue;
    EXPECT_EQ(error->to_string(), *c.text) << c.name;
    EXPECT_EQ(error->row(), 1u) << c.name;
  }
}

// Checks the refusal's separate fields rather than its text. Component 0 stands for rmsRA and 1
// for rmsDec, the order of the values array in validate_reported_sigmas.
TEST(ValidateReportedSigmas, FieldsOfTheRefusal) {
  Observation o = with_id("X1");
  o.set(Number::rmsRA, 1.0);
  o.set(Number::rmsDec, -1.0);
  const std::vector<Observation> list{o};
  const auto error = validate_reported_sigmas(list);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ReportedSigmaError::Kind::NonPositiveReportedSigma);
  EXPECT_EQ(error->component(), 1u);
  EXPECT_EQ(error->value(), -1.0);
  EXPECT_EQ(error->obs_id(), "X1");
  EXPECT_EQ(error->row(), 0u);

  // The first list holds its own copy of the record, so a second list is needed for the change to
  // be seen. rmsDec is still -1, so the refusal of component 0 also shows that rmsRA is looked at
  // first.
  o.set(Number::rmsRA, kNaN);
  const std::vector<Observation> nan{o};
  const auto non_finite = validate_reported_sigmas(nan);
  ASSERT_TRUE(non_finite);
  EXPECT_EQ(non_finite->kind(), ReportedSigmaError::Kind::NonFiniteReportedSigma);
  EXPECT_EQ(non_finite->component(), 0u);
  EXPECT_TRUE(std::isnan(non_finite->value()));
}

TEST(ValidateReportedSigmas, FirstRefusedRecordEndsTheCheck) {
  std::vector<Observation> list;
  for (const char* id : {"a", "b", "c", "d"}) {
    Observation o = with_id(id);
    o.set(Number::rmsRA, 0.1);
    o.set(Number::rmsDec, 0.1);
    list.push_back(o);
  }
  // Record c has a bad rmsDec and record d a bad rmsRA. The refusal must name row 2: records are
  // the outer loop, so an earlier row wins even though its fault lies in the component checked
  // second.
  list[2].set(Number::rmsDec, 0.0);
  list[3].set(Number::rmsRA, kNaN);
  const auto error = validate_reported_sigmas(list);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "observation row 2 (c): reported rmsDec must be > 0, got 0" + kNegativeTail);
}

// Each case drops the most specific identifier of the case before it, so the expected answer moves
// down the list one field at a time until none is left.
TEST(ValidateReportedSigmas, IdentifierIsTheFirstPresentOfFiveFields) {
  struct Case {
    std::vector<std::pair<Text, const char*>> texts;
    std::optional<std::string> obs_id;
  };
  const Case cases[] = {
      {{{Text::trkSub, "t"}, {Text::provID, "2004 MN4"}, {Text::permID, "99942"}, {Text::obsSubID, "s"},
        {Text::obsID, "o"}},
       "o"},
      {{{Text::trkSub, "t"}, {Text::provID, "2004 MN4"}, {Text::permID, "99942"}, {Text::obsSubID, "s"}}, "s"},
      {{{Text::trkSub, "t"}, {Text::provID, "2004 MN4"}, {Text::permID, "99942"}}, "99942"},
      {{{Text::trkSub, "t"}, {Text::provID, "2004 MN4"}}, "2004 MN4"},
      {{{Text::trkSub, "t"}}, "t"},
      // Texts that are no identifier are not used.
      {{{Text::trkID, "k"}, {Text::remarks, "r"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    Observation o = record("F51", "2024-01-05T03:04:05Z", 10.0, 20.0);
    for (const auto& [t, s] : c.texts) o.set(t, s);
    // A zero rmsRA forces a refusal, the only way to see which identifier was picked. The valid
    // rmsDec is needed as well, since a record with just one of the two is not checked.
    o.set(Number::rmsRA, 0.0);
    o.set(Number::rmsDec, 0.1);
    const std::vector<Observation> list{o};
    const auto error = validate_reported_sigmas(list);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->obs_id(), c.obs_id);
    // Without an identifier the message leaves out the parentheses altogether and the row number
    // alone points to the record.
    const std::string id_part = c.obs_id ? " (" + *c.obs_id + ")" : "";
    EXPECT_EQ(error->to_string(), "observation row 0" + id_part + ": reported rmsRA must be > 0, got 0" + kNegativeTail);
  }
}

// Fills every optional part at once, with a different value in each field so that two swapped
// fields would show up.
TEST(BuildFitObservations, OpticalFieldsFromTheRecord) {
  Observation o = record("C51", "2011-03-04T05:06:07.5Z", 90.0, -45.0);
  o.set(Text::obsID, "id1");
  o.set(Number::rmsRA, 0.2);
  o.set(Number::rmsDec, 0.3);
  o.set(Number::rmsCorr, -0.25);
  o.set(Number::mag, 17.5);
  o.set(Number::rmsMag, 0.08);
  o.set(Text::band, "G");
  o.set(Text::photCat, "Gaia3");
  o.set(Text::astCat, "Gaia2");
  o.set(Text::sys, "ICRF_KM");
  o.set(Text::mode, "CCD");
  o.set(Number::ctr, 399.0);
  o.set(Number::pos1, -6490.4555);
  o.set(Number::pos2, 2183.2275);
  o.set(Number::pos3, 914.7962);
  const std::vector<Observation> list{o};
  const auto built = build_fit_observations(list);
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
  // called on a successful result.
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_EQ(built->fit.size(), 1u);
  EXPECT_TRUE(built->radar_mode.empty());
  EXPECT_TRUE(built->occultation.empty());
  const FitObservation& f = built->fit[0];

  EXPECT_EQ(f.obs_id, "id1");
  // The braces follow the member order of FitPhotometry: magnitude error, band, catalogue,
  // magnitude. The record sets them in another order.
  EXPECT_EQ(f.photometry, (FitPhotometry{0.08, "G", std::string("Gaia3"), 17.5}));
  // Building an observation never sets the catalogue bias, so it has to be absent here although
  // the record names an astrometric catalogue.
  EXPECT_FALSE(f.catalogue_bias);
  const auto epoch = trelline::parse_iso_utc("2011-03-04T05:06:07.5Z");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(f.epoch.scale, trelline::TimeScale::UTC);
  // Exact equality is right here: both dates come from the same parser given the same text, with
  // no arithmetic in between.
  EXPECT_EQ(f.epoch.mjd, epoch->mjd);

  ASSERT_TRUE(f.is_optical());
  const OpticalPayload& p = f.optical();
  // The degree factor is pi/180 rounded once; the products may differ from
  // the rounded pi/2 and -pi/4 by an ulp or two.
  EXPECT_DOUBLE_EQ(p.ra, std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ(p.dec, -std::numbers::pi / 4);
  EXPECT_EQ(p.reported_sigmas, (std::pair{0.2, 0.3}));
  EXPECT_EQ(p.rms_corr, -0.25);
  // The components are copied without any scaling, so they compare exactly, unlike the angles
  // above.
  EXPECT_EQ(p.site, (std::array{-6490.4555, 2183.2275, 914.7962}));
  EXPECT_EQ(p.sys, "ICRF_KM");
  // The record holds the code as the double 399.0; the payload holds it as a 32-bit integer.
  EXPECT_EQ(p.ctr, 399);
  EXPECT_EQ(p.station, "C51");
  EXPECT_EQ(p.ast_cat, "Gaia2");
  EXPECT_EQ(f.station(), "C51");
}

TEST(BuildFitObservations, OptionalPartsNeedAllTheirFields) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything. Each one
    // adds its fields to a record that has only an identifier, time, station and position.
    void (*fill)(Observation&);
    bool photometry, sigmas, site;
  };
  // The three flags say whether photometry, the sigma pair and the site must be present.
  // Photometry hangs on the magnitude alone, the sigmas need both values, and the site needs its
  // system and three components.
  const Case cases[] = {
      {"nothing optional", [](Observation&) {}, false, false, false},
      {"band without mag", [](Observation& o) { o.set(Text::band, "V"); }, false, false, false},
      {"mag alone", [](Observation& o) { o.set(Number::mag, 20.0); }, true, false, false},
      {"rmsRA alone", [](Observation& o) { o.set(Number::rmsRA, 0.2); }, false, false, false},
      {"rmsDec alone", [](Observation& o) { o.set(Number::rmsDec, 0.2); }, false, false, false},
      {"site without sys",
       [](Observation& o) {
         o.set(Number::pos1, 1.0);
         o.set(Number::pos2, 2.0);
         o.set(Number::pos3, 3.0);
         // The centre body is set although the site is incomplete. It must be dropped with the
         // site, because ctr is read only once sys and all three positions are present.
         o.set(Number::ctr, 399.0);
       },
       false, false, false},
      {"sys without pos3",
       [](Observation& o) {
         o.set(Text::sys, "WGS84");
         o.set(Number::pos1, 1.0);
         o.set(Number::pos2, 2.0);
         o.set(Number::ctr, 399.0);
       },
       false, false, false},
      {"site without ctr",
       [](Observation& o) {
         o.set(Text::sys, "WGS84");
         o.set(Number::pos1, 1.0);
         o.set(Number::pos2, 2.0);
         o.set(Number::pos3, 3.0);
       },
       false, false, true},
  };
  for (const Case& c : cases) {
    Observation o = with_id("x");
    c.fill(o);
    const std::vector<Observation> list{o};
    const auto built = build_fit_observations(list);
    ASSERT_TRUE(built) << c.name;
    ASSERT_EQ(built->fit.size(), 1u) << c.name;
    const FitObservation& f = built->fit[0];
    EXPECT_EQ(f.photometry.has_value(), c.photometry) << c.name;
    if (f.photometry) {
      // A magnitude without band, error or catalogue.
      EXPECT_EQ(*f.photometry, (FitPhotometry{std::nullopt, "", std::nullopt, 20.0})) << c.name;
    }
    const OpticalPayload& p = f.optical();
    EXPECT_EQ(p.reported_sigmas.has_value(), c.sigmas) << c.name;
    EXPECT_EQ(p.site.has_value(), c.site) << c.name;
    // The system is stored together with the site, so the same flag decides both; in the case
    // without pos3 the record's sys must not appear on its own.
    EXPECT_EQ(p.sys.has_value(), c.site) << c.name;
    EXPECT_FALSE(p.ctr) << c.name;  // no case has both a site and a ctr
    EXPECT_FALSE(p.rms_corr) << c.name;
    EXPECT_FALSE(p.ast_cat) << c.name;
  }
}

TEST(BuildFitObservations, CentreBodyTruncatesAndSaturates) {
  struct Case {
    double ctr;
    std::int32_t expected;
  };
  // The limits sit at the edges of the table. 2147483646.9 lies inside the range and truncates to
  // 2147483646, while 2147483647.5 is at or above the maximum and saturates. At the other end
  // -2147483647.9 truncates to -2147483647 and -2147483648.9 saturates to the minimum.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  for (const Case c : {Case{399.0, 399}, Case{399.9, 399}, Case{-2.7, -2}, Case{-0.5, 0}, Case{kNaN, 0},
                       Case{3e9, kMax}, Case{-3e9, kMin}, Case{kInf, kMax}, Case{-kInf, kMin},
                       Case{2147483646.9, 2147483646}, Case{2147483647.5, kMax}, Case{-2147483648.9, kMin},
                       Case{-2147483647.9, -2147483647}}) {
    Observation o = with_id("x");
    // The system and three positions are only there to complete the site; without them ctr would
    // be ignored and no conversion would be tested.
    o.set(Text::sys, "ICRF_KM");
    o.set(Number::pos1, 1.0);
    o.set(Number::pos2, 2.0);
    o.set(Number::pos3, 3.0);
    o.set(Number::ctr, c.ctr);
    const std::vector<Observation> list{o};
    const auto built = build_fit_observations(list);
    ASSERT_TRUE(built);
    // ctr is an optional compared with a plain value, so an absent one is unequal to every number
    // and this line checks presence as well. For NaN the expected result is a present 0, not an
    // absent code.
    EXPECT_EQ(built->fit[0].optical().ctr, c.expected) << c.ctr;
  }
}

TEST(BuildFitObservations, IdentifierPrecedenceAndCompositeForm) {
  // Bit patterns chosen by hand: ra's low 16 bits 0xabcd, dec's bits 32-47
  // 0x1234, so h = 0xabcd ^ 0x1234 = 0xb9f9.
  const double ra_hand = std::bit_cast<double>(std::uint64_t{0x405900000000abcd});
  // Both patterns are ordinary finite angles, about 100 degrees for ra and 8 for dec, so the
  // record differs from a real one only in its chosen low bits.
  const double dec_hand = std::bit_cast<double>(std::uint64_t{0x4020123400000000});
  // Leading zeros: only ra's lowest byte set.
  const double ra_small = std::bit_cast<double>(std::uint64_t{0x4059000000000012});
  // Exactly 8.0, whose bits 32 to 47 are all zero. The exclusive-or therefore leaves ra's bits
  // alone, and h = 0x0012 must be printed as 0012, not 12.
  const double dec_small = std::bit_cast<double>(std::uint64_t{0x4020000000000000});
  struct Case {
    const char* name;
    std::vector<std::pair<Text, const char*>> texts;
    const char* stn;
    const char* time;
    double ra, dec;
    std::string expected;
  };
  // The texts are listed apart from the order of precedence, so permID and the like are present in
  // cases where they must not be used. The last case keeps its leading blank, and its zero angles
  // have all-zero patterns, hence 0000.
  const Case cases[] = {
      {"obsID first", {{Text::obsSubID, "sub"}, {Text::obsID, "oid"}, {Text::permID, "433"}}, "F51",
       "2024-01-05T03:04:05Z", 10.0, 20.0, "oid"},
      {"then obsSubID", {{Text::obsSubID, "sub"}, {Text::permID, "433"}}, "F51", "2024-01-05T03:04:05Z", 10.0, 20.0,
       "sub"},
      {"designations are not identifiers",
       {{Text::permID, "433"}, {Text::provID, "1898 DQ"}, {Text::trkSub, "t"}}, "F51", "2024-01-05T03:04:05Z",
       ra_hand, dec_hand, "F51_2024-01-05T03:04:05Z_b9f9"},
      {"four digits with leading zeros", {}, "691", "2004-03-15T02:35:21.696Z", ra_small, dec_small,
       "691_2004-03-15T02:35:21.696Z_0012"},
      {"texts as they are", {}, " 5x", "2004-03-15T02:35:21Z", 0.0, 0.0, " 5x_2004-03-15T02:35:21Z_0000"},
  };
  for (const Case& c : cases) {
    Observation o = record(c.stn, c.time, c.ra, c.dec);
    for (const auto& [t, s] : c.texts) o.set(t, s);
    const std::vector<Observation> list{o};
    const auto built = build_fit_observations(list);
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(built->fit[0].obs_id, c.expected) << c.name;
  }

  // Realistic positions against the printf form of the same rule.
  for (const auto& [ra, dec] : {std::pair{61.53367, 16.91794}, std::pair{359.9999999, -89.123456},
                                std::pair{0.000123, 0.0}, std::pair{123.456789012, -0.000001}}) {
    // These values are not built from bit patterns, so the expected identifier is computed from
    // the same doubles. They include angles near 0 and 360 degrees and negative declinations.
    const std::vector<Observation> list{record("G96", "2021-07-08T09:10:11.123Z", ra, dec)};
    const auto built = build_fit_observations(list);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->fit[0].obs_id, expected_composite("G96", "2021-07-08T09:10:11.123Z", ra, dec));
  }
}

TEST(BuildFitObservations, CompositeIdentifiersCollideWhenHashedBitsAgree) {
  // Two positions differing only in ra's bit 20, outside the hashed bits.
  const double ra1 = 150.25;
  // For 150.25 the flipped bit is worth 2^-25 degrees, about 3e-8, so the two positions really
  // differ while the low 16 bits that enter the hash stay equal.
  const double ra2 = std::bit_cast<double>(std::bit_cast<std::uint64_t>(ra1) ^ (std::uint64_t{1} << 20));
  ASSERT_NE(ra1, ra2);
  std::vector<Observation> list{record("F51", "2024-01-05T03:04:05Z", ra1, -12.5),
                                record("F51", "2024-01-05T03:04:05Z", ra2, -12.5)};
  // Not const, since the result is replaced below when the second position has been changed.
  auto built = build_fit_observations(list);
  ASSERT_TRUE(built);
  const std::string id = expected_composite("F51", "2024-01-05T03:04:05Z", ra1, -12.5);
  // The conversion itself succeeds and returns both records with the same identifier. Refusing the
  // pair is left to check_unique_obs_ids, which therefore has to run afterwards.
  EXPECT_EQ(ids(built->fit), (std::vector<std::string>{id, id}));
  const auto duplicate = check_unique_obs_ids(built->fit);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->kind(), DetermineError::Kind::DuplicateObsIds);
  EXPECT_EQ(duplicate->to_string(), "duplicate obs_ids: " + id);

  // A flip of ra's lowest bit is hashed and tells them apart.
  list[1].ra = std::bit_cast<double>(std::bit_cast<std::uint64_t>(ra1) ^ 1u);
  built = build_fit_observations(list);
  ASSERT_TRUE(built);
  EXPECT_NE(built->fit[0].obs_id, built->fit[1].obs_id);
  EXPECT_FALSE(check_unique_obs_ids(built->fit));
}

TEST(BuildFitObservations, ModeRoutingByExactCaseFreeMatch) {
  struct Case {
    std::optional<const char*> mode;
    char list;  // 'f' fit, 'r' radar mode, 'o' occultation
  };
  // The near misses matter most: longer words, a shorter one and padded ones must all go to the
  // fit, because the match compares lengths first and trims nothing.
  const Case cases[] = {
      {std::nullopt, 'f'}, {"CCD", 'f'}, {"RAD", 'r'},  {"rad", 'r'},   {"Rad", 'r'},  {"rAd", 'r'},
      {"OCC", 'o'},        {"occ", 'o'}, {"Occ", 'o'},  {"RADAR", 'f'}, {"OCCULT", 'f'}, {"RA", 'f'},
      {"", 'f'},           {" RAD", 'f'}, {"RAD ", 'f'}, {"VID", 'f'},
  };
  std::vector<Observation> list;
  std::vector<std::string> fit, radar, occultation;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "m" + std::to_string(i);
    Observation o = with_id(id);
    // An absent mode is left unset instead of being set to an empty text. Both forms are in the
    // table and both lead to the fit.
    if (cases[i].mode) o.set(Text::mode, *cases[i].mode);
    list.push_back(o);
    (cases[i].list == 'f' ? fit : cases[i].list == 'r' ? radar : occultation).push_back(id);
  }
  const auto built = build_fit_observations(list);
  ASSERT_TRUE(built);
  // The expected lists were filled in input order, so these comparisons also require each output
  // list to keep the order of the input.
  EXPECT_EQ(ids(built->fit), fit);
  EXPECT_EQ(ids(built->radar_mode), radar);
  EXPECT_EQ(ids(built->occultation), occultation);
  // The set-aside records are built in full like the others.
  EXPECT_EQ(built->radar_mode[0].optical().station, "F51");
}

// Dates before 1960, where UTC is undefined, are set aside, not refused: the
// epoch keeps the written time (on the TDB scale) to place the row.
TEST(BuildFitObservations, DatesBefore1960AreSetAsideWithTheirWrittenTime) {
  // Old and usable dates alternate, so an old row must not stop the rows behind it. The last two
  // records lie one second apart on either side of the limit: 1960-01-01T00:00:00Z itself already
  // belongs to the fit.
  const std::vector<Observation> list{with_id("a", "1893-10-29T09:55:00.480Z"), with_id("b"),
                                      with_id("c", "1959-12-31T23:59:59Z"), with_id("d", "1960-01-01T00:00:00Z")};
  const auto built = build_fit_observations(list);
  ASSERT_TRUE(built);
  EXPECT_EQ(ids(built->fit), (std::vector<std::string>{"b", "d"}));
  ASSERT_EQ(ids(built->before_utc), (std::vector<std::string>{"a", "c"}));
  // MJD 12765 is 1893-10-29 and 36933 is 1959-12-31 (erfa.cal2jd); 1e-9 d
  // (86 us) is the rounding of a day fraction summed onto a five-digit MJD.
  EXPECT_EQ(built->before_utc[0].epoch.scale, trelline::TimeScale::TDB);
  // The expected date is the day number plus 9 h 55 min 0.48 s as a fraction of a day. No scale
  // offset is added, since the written time is taken as a TDB date unchanged.
  EXPECT_NEAR(built->before_utc[0].epoch.mjd, 12765.0 + (9 * 3600 + 55 * 60 + 0.48) / 86400.0, 1e-9);
  EXPECT_NEAR(built->before_utc[1].epoch.mjd, 36933.0 + 86399.0 / 86400.0, 1e-9);
  EXPECT_EQ(built->before_utc[0].optical().station, "F51");
  EXPECT_EQ(before_utc_warning(built->before_utc),
            "2 observations (1893-10-29 to 1959-12-31) before 1960-01-01, where UTC is undefined, left out of the "
            "fit; their rows carry the status observer_construction_failed");
  // One row switches the wording to the singular in two places and prints a single date instead of
  // a span.
  EXPECT_EQ(before_utc_warning(std::span(built->before_utc).first(1)),
            "1 observation (1893-10-29) before 1960-01-01, where UTC is undefined, left out of the fit; its row "
            "carries the status observer_construction_failed");
  EXPECT_FALSE(before_utc_warning({}));
  // A malformed old date is still malformed.
  const auto bad = build_fit_observations(std::vector<Observation>{with_id("e", "1893-02-30T00:00:00Z")});
  // A record is set aside only if its text can also be read as a calendar date. There is no 30
  // February, so the call takes the error path and returns none of the records.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "1893-02-30T00:00:00Z");
}

TEST(BuildFitObservations, RefusedTimeEndsTheCallWithTheText) {
  for (const char* bad : {"2024-13-05T03:04:05Z", "", "yesterday"}) {
    // Two rows have bad times. The error must carry the text of the first one, since the call
    // returns at once and never reaches the third row.
    const std::vector<Observation> list{with_id("a"), with_id("b", bad), with_id("c", "also bad")};
    const auto built = build_fit_observations(list);
    ASSERT_FALSE(built) << bad;
    EXPECT_EQ(built.error().text, bad);
    // The expected reason is taken from the parser itself, so this loop checks only the wrapping
    // around it; the literal message further down fixes one complete text.
    const auto parser = trelline::parse_iso_utc(bad);
    ASSERT_FALSE(parser) << bad;
    EXPECT_EQ(built.error().to_string(), std::string("time conversion failed for '") + bad + "': " +
                                             parser.error().to_string());
  }
  // Exact text of one refusal, as the determination reports it.
  const std::vector<Observation> list{with_id("a", "2024-02-30T00:00:00Z")};
  const auto built = build_fit_observations(list);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(),
            "time conversion failed for '2024-02-30T00:00:00Z': invalid calendar field: day 30 out of range 1-29 for "
            "2024-02 in '2024-02-30T00:00:00Z'");
}

// Expects the delay sigma to go from microseconds to seconds and the frequency from MHz to Hz,
// while the measured values and the Doppler sigma pass through unchanged.
TEST(ConvertRadarRecords, UnitsOrderAndRefusal) {
  RadarRecord delay;
  delay.kind = RadarRecord::Kind::Delay;
  delay.value = 0.0123;
  delay.sigma = 2.0;  // microseconds
  delay.trx = "-14";
  delay.rcv = "-25";
  delay.obsTime = "2013-01-10T06:10:00Z";
  delay.permID = "99942";
  delay.frq = 2380.0;
  // Copied from the delay record, so the target, stations and time are the same. The two
  // identifiers then differ only in their ending, _doppler or _delay, which is what keeps such a
  // pair distinct.
  RadarRecord doppler = delay;
  doppler.kind = RadarRecord::Kind::Doppler;
  doppler.value = -12345.6;
  doppler.sigma = 0.5;  // hertz
  doppler.frq = 8560.0;
  doppler.com = false;

  // Doppler comes first on purpose: an implementation that grouped the records by kind would give
  // another order.
  const std::vector<RadarRecord> records{doppler, delay};
  const auto converted = convert_radar_records(records);
  ASSERT_TRUE(converted) << converted.error().to_string();
  ASSERT_EQ(converted->size(), 2u);
  // std::get throws if the variant holds another type, so these two lines also check that each
  // record became the payload of its own kind.
  const auto& d = std::get<RadarDopplerPayload>((*converted)[0].kind);
  const auto& t = std::get<RadarDelayPayload>((*converted)[1].kind);
  EXPECT_EQ((*converted)[0].obs_id, "99942_-14_-25_2013-01-10T06:10:00Z_doppler");
  EXPECT_EQ((*converted)[1].obs_id, "99942_-14_-25_2013-01-10T06:10:00Z_delay");
  // Scaling by 1e-6 and 1e6 of these values is exact in binary: the products
  // are the doubles nearest 2e-6, 2.38e9 and 8.56e9.
  EXPECT_EQ(t.sigma, 2e-6);
  EXPECT_EQ(t.frequency_hz, 2.38e9);
  EXPECT_EQ(t.value, 0.0123);
  EXPECT_TRUE(t.center_of_mass);
  EXPECT_EQ(d.sigma, 0.5);
  EXPECT_EQ(d.frequency_hz, 8.56e9);
  EXPECT_EQ(d.value, -12345.6);
  EXPECT_FALSE(d.center_of_mass);

  RadarRecord bad = delay;
  bad.obsTime = "2013-01-10T25:10:00Z";
  // The bad record stands between two good ones. The delay before it converts without trouble, yet
  // the caller gets only the error and no partial list.
  const std::vector<RadarRecord> with_bad{delay, bad, doppler};
  const auto refused = convert_radar_records(with_bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "2013-01-10T25:10:00Z");
  EXPECT_EQ(refused.error().to_string(), "time conversion failed for '2013-01-10T25:10:00Z': " +
                                             trelline::parse_iso_utc(bad.obsTime).error().to_string());
}

// The four sequences are parallel: index i in each describes the same measurement. The two records
// differ in every field that is compared, so a shift or a swap of transmitter and receiver cannot
// go unnoticed.
TEST(RadarInputs, AlignedSequencesOfTheRadarObservations) {
  RadarRecord delay;
  delay.kind = RadarRecord::Kind::Delay;
  delay.value = 0.0123;
  delay.sigma = 2.0;
  delay.trx = "-14";
  delay.rcv = "-25";
  delay.obsTime = "2013-01-10T06:10:00Z";
  delay.frq = 2380.0;
  RadarRecord doppler;
  doppler.kind = RadarRecord::Kind::Doppler;
  doppler.value = -12345.6;
  doppler.sigma = 0.5;
  doppler.trx = "-1";
  doppler.rcv = "-9";
  doppler.obsTime = "2013-01-09T01:02:03Z";
  doppler.frq = 8560.0;
  const std::vector<RadarRecord> records{delay, doppler};
  const auto converted = convert_radar_records(records);
  ASSERT_TRUE(converted);

  const auto inputs = RadarInputs::from_radar_observations(*converted);
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  ASSERT_EQ(inputs->requests.size(), 2u);
  EXPECT_EQ(inputs->observed, (std::vector<double>{0.0123, -12345.6}));
  // 0 marks a delay and 1 a Doppler measurement.
  EXPECT_EQ(inputs->kinds, (std::vector<std::uint8_t>{0, 1}));
  // The sigmas are those of the converted observations, so the 2 microseconds of the delay appear
  // as 2e-6 seconds, while the 0.5 Hz stays as it is.
  EXPECT_EQ(inputs->sigmas, (std::vector<double>{2e-6, 0.5}));
  struct Expected {
    const char* trx;
    const char* rcv;
    const char* time;
    double hz;
  };
  const Expected expected[] = {{"-14", "-25", "2013-01-10T06:10:00Z", 2.38e9}, {"-1", "-9", "2013-01-09T01:02:03Z", 8.56e9}};
  for (std::size_t i = 0; i < 2; ++i) {
    const RadarRequest& r = inputs->requests[i];
    // The site is a variant, and get_if returns null when it holds something other than a station
    // code; the assertion below stops the test before such a null is dereferenced.
    const auto* trx = std::get_if<trelline::ObserverSite::Code>(&r.transmitter.site);
    const auto* rcv = std::get_if<trelline::ObserverSite::Code>(&r.receiver.site);
    ASSERT_TRUE(trx && rcv) << i;
    EXPECT_EQ(trx->code, expected[i].trx);
    EXPECT_EQ(rcv->code, expected[i].rcv);
    EXPECT_EQ(r.epoch.mjd, trelline::parse_iso_utc(expected[i].time)->mjd);
    EXPECT_EQ(r.epoch.scale, trelline::TimeScale::UTC);
    EXPECT_EQ(r.frequency, expected[i].hz);
  }

  // An optical observation anywhere refuses the whole call.
  const std::vector<Observation> optical{with_id("o")};
  auto mixed = *converted;
  // The optical observation is inserted after a valid radar one, so the sequences are already
  // partly filled when it is met; even so only the error is returned.
  mixed.insert(mixed.begin() + 1, build_fit_observations(optical)->fit[0]);
  const auto refused = RadarInputs::from_radar_observations(mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), OdError::Kind::EphemerisGeneration);
  EXPECT_EQ(refused.error().to_string(),
            "ephemeris generation failed: RadarInputs::from_radar_observations received an optical observation");
}

TEST(Preparation, EmptyInputsGiveEmptyOutputs) {
  EXPECT_FALSE(validate_reported_sigmas({}));
  const auto radar = convert_radar_records({});
  ASSERT_TRUE(radar);
  EXPECT_TRUE(radar->empty());
  const auto inputs = RadarInputs::from_radar_observations({});
  ASSERT_TRUE(inputs);
  EXPECT_TRUE(inputs->requests.empty() && inputs->observed.empty() && inputs->kinds.empty() &&
              inputs->sigmas.empty());
  const auto built = build_fit_observations({});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->fit.empty() && built->radar_mode.empty() && built->occultation.empty());
  EXPECT_TRUE(clone_fit_observations({}).empty());
  std::vector<FitObservation> none;
  std::vector<trelline::Observer> no_observers;
  // With no elements the lengths agree and the order counts as unchanged, so the call returns
  // without touching either vector.
  order_by_epoch(none, no_observers);
  EXPECT_TRUE(none.empty() && no_observers.empty());
  EXPECT_FALSE(check_unique_obs_ids({}));
}

TEST(CloneFitObservations, DeepCopyInOrder) {
  const std::vector<Observation> list{with_id("a"), with_id("b", "2024-01-06T00:00:00Z")};
  auto built = build_fit_observations(list);
  ASSERT_TRUE(built);
  // The conversion leaves the bias empty and these records have no magnitude, so both are filled
  // in by hand. Otherwise the equality below would compare these optional parts only in their
  // absent state.
  built->fit[1].catalogue_bias = CatalogueBias{"Gaia2", 0.01, -0.02};
  built->fit[1].photometry = FitPhotometry{0.1, "V", std::nullopt, 18.0};
  const std::vector<FitObservation> copy = clone_fit_observations(built->fit);
  EXPECT_EQ(copy, built->fit);
  // The copy owns its texts: changing the original leaves it alone.
  built->fit[0].obs_id = "changed";
  // Changes a text inside the variant payload as well as the plain member above, so a copy that
  // shared either one would fail.
  std::get<OpticalPayload>(built->fit[1].kind).station = "XXX";
  EXPECT_EQ(copy[0].obs_id, "a");
  EXPECT_EQ(copy[1].station(), "F51");
}

// Observers told apart by their code's first letter.
trelline::Observer observer(char name) {
  trelline::Observer o;
  // The code has three characters; the blanks fill it up, and the tests read only the first.
  o.code = {name, ' ', ' '};
  return o;
}

TEST(OrderByEpoch, ObservationsAndObserversMoveTogether) {
  using trelline::Epoch;
  // value() is valid because every date used in the table is a usable UTC date.
  const auto utc = [](double mjd) { return Epoch::try_from_mjd_utc(mjd).value(); };
  struct Case {
    const char* name;
    std::vector<Epoch> epochs;  // observation i has id and observer letter 'A' + i
    const char* expected;       // letters in the resulting order
  };
  // The whole-day cases are settled by the estimates alone. Equal dates fall into one run and are
  // sorted again by TDB date with the input index as tie-break: B and D share the earlier date and
  // A, C and E the later one, which gives BDACE.
  const Case cases[] = {
      {"3, 1, 2", {utc(60003.0), utc(60001.0), utc(60002.0)}, "BCA"},
      {"already ascending", {utc(60001.0), utc(60002.0), utc(60003.0)}, "ABC"},
      {"descending", {utc(60004.0), utc(60003.0), utc(60002.0), utc(60001.0)}, "DCBA"},
      {"equal epochs keep input order", {utc(60002.0), utc(60001.0), utc(60002.0), utc(60001.0), utc(60002.0)},
       "BDACE"},
      {"all equal", {utc(60001.5), utc(60001.5), utc(60001.5)}, "ABC"},
      // The key is the TDB date: a UTC date is about 69 s later on the TDB
      // scale, so the TDB epoch 43 s after the same MJD number comes first.
      {"TDB key, not the raw MJD", {utc(60001.0), Epoch::from_mjd_tdb(60001.0005)}, "BA"},
      {"one", {utc(60001.0)}, "A"},
  };
  for (const Case& c : cases) {
    std::vector<FitObservation> observations;
    std::vector<trelline::Observer> observers;
    for (std::size_t i = 0; i < c.epochs.size(); ++i) {
      FitObservation f;
      f.obs_id = std::string(1, static_cast<char>('A' + i));
      f.epoch = c.epochs[i];
      observations.push_back(f);
      observers.push_back(observer(static_cast<char>('A' + i)));
    }
    order_by_epoch(observations, observers);
    std::string ids_order, observer_order;
    for (const auto& f : observations) ids_order += f.obs_id;
    for (const auto& o : observers) observer_order += o.code[0];
    EXPECT_EQ(ids_order, c.expected) << c.name;
    // Observers carry the same letters as the observations, so equal strings prove that each
    // observer stayed with its observation and was not merely sorted too.
    EXPECT_EQ(observer_order, c.expected) << c.name;
    // The expected letter minus 'A' is the input index: for BCA, position 0 holds B and must have
    // epochs[1]. This shows that the epoch moved along with the identifier.
    for (std::size_t i = 0; i < observations.size(); ++i) EXPECT_EQ(observations[i].epoch, c.epochs[c.expected[i] - 'A']);
  }
}

// Against a plain stable sort by Epoch::mjd_tdb: dates from the drift era of
// the 1960s to the 2030s, with near and exact ties among UTC and TDB epochs
// (the same UTC date twice, dates a few microseconds apart, TDB epochs at
// and around a UTC epoch's TDB date, both sides of a leap second).
TEST(OrderByEpoch, SameOrderAsAStableSortByTdbDate) {
  using trelline::Epoch;
  // The fixed seed makes a failure repeatable with the same standard library. The engine's
  // sequence is set by the C++ standard, but the distributions and std::shuffle may differ between
  // libraries.
  std::mt19937_64 random(20240105);
  std::uniform_real_distribution<double> date(37300.0, 62500.0);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<Epoch> epochs;
  const auto utc = [](double mjd) { return Epoch::try_from_mjd_utc(mjd).value(); };
  for (const double leap : {41316.0, 57754.0}) {  // 1972-01-01 and 2017-01-01
    epochs.push_back(utc(leap));
    // The closest double below the date of the step, less than a microsecond earlier in day count,
    // though the TAI - UTC offset changes between the two.
    epochs.push_back(utc(std::nextafter(leap, 0.0)));
    // An exact tie across scales: the TDB dates are equal, but the UTC epoch's estimate may be off
    // by up to 2 ms. Only the second sort, by TDB date and then input index, can put the two in
    // the right order.
    epochs.push_back(Epoch::from_mjd_tdb(utc(leap).mjd_tdb()));
  }
  // A pass adds one or two epochs, so the final count may exceed 3000 by one. That is why later
  // code uses epochs.size() and not the number.
  while (epochs.size() < 3000) {
    const Epoch base = utc(date(random));
    epochs.push_back(base);
    // Draws 0 to 6 of ten give the base date a close companion; the other three leave it alone.
    // All the companions lie within 1e-7 days of the base on the TDB scale, so they exercise the
    // second sort.
    switch (pick(random)) {
      case 0: epochs.push_back(base); break;
      case 1: epochs.push_back(utc(base.mjd + 3e-11)); break;
      case 2: epochs.push_back(Epoch::from_mjd_tdb(base.mjd_tdb())); break;
      // 2e-9 days is about 0.17 ms, less than the possible 2 ms between an estimate and its TDB
      // date. Here the estimates can be in the wrong order, which the second sort has to put
      // right.
      case 3: epochs.push_back(Epoch::from_mjd_tdb(base.mjd_tdb() + 2e-9)); break;
      case 4: epochs.push_back(Epoch::from_mjd_tdb(base.mjd_tdb() - 2e-9)); break;
      // 4e-8 days is about 3.5 ms: beyond the error of an estimate but still below kSeparatedDays,
      // so the pair is sorted again although its order was already right.
      case 5: epochs.push_back(Epoch::from_mjd_tdb(base.mjd_tdb() + 4e-8)); break;
      case 6: epochs.push_back(utc(base.mjd - 5e-8)); break;
      default: break;
    }
  }
  // Companions were added directly after their base epochs. Shuffling makes the input order
  // independent of the dates, so exact ties are tested with either member first.
  std::shuffle(epochs.begin(), epochs.end(), random);

  std::vector<std::size_t> reference(epochs.size());
  std::iota(reference.begin(), reference.end(), std::size_t{0});
  std::vector<double> tdb(epochs.size());
  // The reference computes the TDB date of every epoch, the costly way that order_by_epoch avoids,
  // and so does not depend on the estimates or on the splitting into runs.
  for (std::size_t i = 0; i < epochs.size(); ++i) tdb[i] = epochs[i].mjd_tdb();
  std::stable_sort(reference.begin(), reference.end(), [&](std::size_t a, std::size_t b) { return tdb[a] < tdb[b]; });

  std::vector<FitObservation> observations(epochs.size());
  std::vector<trelline::Observer> observers(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    observations[i].obs_id = std::to_string(i);
    observations[i].epoch = epochs[i];
    // The observer's night serves only as a label here: it holds the input index, as does the
    // observation's obs_id, so both can be compared with the reference permutation.
    observers[i].night = static_cast<std::uint32_t>(i);
  }
  order_by_epoch(observations, observers);
  for (std::size_t k = 0; k < reference.size(); ++k) {
    // ASSERT stops at the first difference; one misplaced epoch can shift many later positions,
    // and reporting them all would hide where it started.
    ASSERT_EQ(observations[k].obs_id, std::to_string(reference[k])) << "position " << k;
    ASSERT_EQ(observers[k].night, reference[k]) << "position " << k;
  }
}

TEST(OrderByEpoch, UnequalLengthsAreAViolatedContract) {
  std::vector<FitObservation> observations(3);
  std::vector<trelline::Observer> observers(2);
  // Caught by hand and not with EXPECT_THROW because the message, with both lengths, is checked
  // too. An exception of another type would escape the handler and fail the test.
  try {
    order_by_epoch(observations, observers);
    // Reached only if the call returns normally; without it, a missing exception would let the
    // test pass.
    ADD_FAILURE() << "unequal lengths were accepted";
  } catch (const trelline::FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "order_by_epoch: 3 fit observations but 2 observers");
  }
}

TEST(CheckUniqueObsIds, EachDuplicateOnceInTheOrderFound) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::vector<std::string>> duplicates;
  };
  // In a, b, a, c, b, a, a the second a is found at index 2 and the second b at index 4, so the
  // result is a, b; the later a's are already known as repeated and add nothing.
  const Case cases[] = {
      {{"a", "b", "c"}, std::nullopt},
      {{"a", "b", "a"}, std::vector<std::string>{"a"}},
      {{"a", "b", "a", "c", "b", "a", "a"}, std::vector<std::string>{"a", "b"}},
      // Found duplicated first decides the order, not first seen.
      {{"b", "a", "a", "b"}, std::vector<std::string>{"a", "b"}},
      {{"z9", "a1", "m5", "m5", "a1", "z9"}, std::vector<std::string>{"m5", "a1", "z9"}},
      // Letter case matters.
      {{"abc", "ABC"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<FitObservation> observations;
    for (const std::string& id : c.ids) {
      FitObservation f;
      f.obs_id = id;
      observations.push_back(f);
    }
    const auto error = check_unique_obs_ids(observations);
    // Prints the identifiers of the failing case, since these cases have no name of their own.
    ASSERT_EQ(error.has_value(), c.duplicates.has_value()) << ::testing::PrintToString(c.ids);
    if (!error) continue;
    EXPECT_EQ(error->kind(), DetermineError::Kind::DuplicateObsIds);
    EXPECT_EQ(error->ids(), *c.duplicates);
    std::string joined;
    // The message joins the identifiers with a comma and a blank, in the same order as the list,
    // with no separator before the first.
    for (const std::string& id : *c.duplicates) joined += (joined.empty() ? "" : ", ") + id;
    EXPECT_EQ(error->to_string(), "duplicate obs_ids: " + joined);
  }
}

}}  // namespace
}  // namespace morvek
