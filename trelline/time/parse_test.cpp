// ISO-8601 timestamps: the accepted forms, every refusal with its exact text,
// and the calendar arithmetic checked against ERFA over 1960-2100.
#include "trelline/time/parse.hpp"

#include <erfa.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kDay = 86400.0;
// Julian Date at which the Modified Julian Date is zero; ERFA takes and returns dates split into
// this and the MJD.
constexpr double kMjdZero = 2400000.5;

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Checks nothing, so tests can build impossible stamps on purpose, such as second 60 or the day
// after a month's last. The longest tail used, +00:00, gives 25 characters, well inside the
// buffer.
std::string stamp(int y, int mo, int d, int h, int mi, int s, const char* tail = "Z") {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s", y, mo, d, h, mi, s, tail);
  return buf;
}

// The MJD of 0h of a calendar date by ERFA; empty for a date ERFA refuses.
std::optional<double> erfa_day(int y, int m, int d) {
  double djm0 = 0.0, djm = 0.0;
  // A nonzero status means ERFA rejects the date. Callers use that as their test for whether a day
  // exists, so it must not count as a test failure here.
  if (eraCal2jd(y, m, d, &djm0, &djm) != 0) return std::nullopt;
  EXPECT_EQ(djm0, kMjdZero);
  return djm;
}

double erfa_time_of_day(int h, int mi, double s) {
  double days = 0.0;
  // ERFA reports a nonzero status for an hour, minute or second out of range, so this helper is
  // for ordinary times only, never for second 60.
  EXPECT_EQ(eraTf2d('+', h, mi, s, &days), 0);
  return days;
}

// --- the table of cases -------------------------------------------------------------

enum class Want { Ok, Parse, BeforeUtc, InvalidField, LeapSecond };

// One input with its expected outcome. check reads mjd only for Want::Ok and text only for the
// other outcomes, so the builders below fill the unused one with an empty string or 0.0.
struct Case {
  std::string input;
  Want want;
  double mjd;        // Want::Ok
  std::string text;  // otherwise: TimeError::to_string()
};

Case ok(std::string input, double mjd) { return {std::move(input), Want::Ok, mjd, {}}; }
Case fails(std::string input, Want want, std::string text) { return {std::move(input), want, 0.0, std::move(text)}; }

// "cannot parse time: <phrase> in '<input>'", as refusals of the form read.
Case bad_form(const std::string& input, const std::string& phrase) {
  // The message quotes the input as given, before trimming, so a case with surrounding spaces
  // expects those spaces inside the quotes.
  return fails(input, Want::Parse, "cannot parse time: " + phrase + " in '" + input + "'");
}
Case bad_field(const std::string& input, const std::string& phrase) {
  return fails(input, Want::InvalidField, "invalid calendar field: " + phrase + " in '" + input + "'");
}
Case leap(const std::string& input) {
  // This message puts the quoted input first, so it cannot share the "phrase in input" pattern of
  // the two builders above.
  return fails(input, Want::LeapSecond,
               "leap second not representable: '" + input +
                   "' names a real leap second, which has no distinct f64 MJD (UTC) representation");
}

TimeError::Kind kind_of(Want w) {
  switch (w) {
    case Want::Parse: return TimeError::Kind::Parse;
    case Want::BeforeUtc: return TimeError::Kind::BeforeUtc;
    case Want::InvalidField: return TimeError::Kind::InvalidField;
    case Want::LeapSecond: return TimeError::Kind::LeapSecond;
    // Ok has no matching error kind. check calls this function only for refusals, so the NonFinite
    // below merely gives the function a return value on that path.
    case Want::Ok: break;
  }
  return TimeError::Kind::NonFinite;
}

// Runs one case through both entry points. A failed ASSERT leaves only this function, so the loop
// that called it goes on to the next case.
void check(const Case& c) {
  // Failures are reported at lines in this function, so the trace is what tells which case of a
  // table was running.
  SCOPED_TRACE("input: '" + c.input + "'");
  const auto r = parse_iso_utc(c.input);
  if (c.want == Want::Ok) {
    // Has to stop here on a refusal, because the lines below read the value.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->scale, TimeScale::UTC);
    // Exact bits mean that an expected value has to be formed with the parser's own arithmetic:
    // the seconds divided by 86400, then added to the day, as in 57753.0 + 86399.0 / kDay.
    EXPECT_EQ(bits_of(r->mjd), bits_of(c.mjd)) << r->mjd << " vs " << c.mjd;
  } else {
    ASSERT_FALSE(r.ok()) << "parsed as MJD " << r->mjd;
    EXPECT_EQ(r.error().kind(), kind_of(c.want));
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // The Epoch entry point is the same parser.
  const auto e = Epoch::from_iso_utc(c.input);
  // Both results must agree on success before the branches below may read a value or an error from
  // each.
  ASSERT_EQ(e.ok(), r.ok());
  if (r.ok()) {
    EXPECT_EQ(bits_of(e->mjd), bits_of(r->mjd));
  } else {
    EXPECT_EQ(e.error(), r.error());
  }
}

// Most cases write the same instant, noon of 2024-03-01, so only the spelling varies; noon is half
// a day, hence 60370.5. The others probe the calendar: the first accepted day, leap days in 2024
// and 2000, and year ends up to 9999.
TEST(ParseIso, AcceptedForms) {
  const Case cases[] = {
      ok("2024-03-01T12:00:00Z", 60370.5),
      ok("2024-03-01t12:00:00z", 60370.5),
      ok("2024-03-01T12:00:00+00:00", 60370.5),
      ok(" 2024-03-01T12:00:00+00:00 ", 60370.5),
      ok("\t\n2024-03-01T12:00:00Z\r\v\f", 60370.5),
      // Unicode white space: U+00A0, U+3000, U+2028, U+1680, U+205F, U+0085.
      ok("\u00A02024-03-01T12:00:00Z\u3000", 60370.5),
      ok("\u2028\u16802024-03-01T12:00:00Z\u205F\u0085", 60370.5),
      ok("1960-01-01T00:00:00Z", 36934.0),
      ok("2024-02-29T00:00:00Z", 60369.0),
      ok("2000-02-29T00:00:00Z", 51603.0),
      ok("2016-12-31T23:59:59Z", 57753.0 + 86399.0 / kDay),
      ok("2017-01-01T00:00:00Z", 57754.0),
      ok("2100-12-31T23:59:59+00:00", 88433.0 + 86399.0 / kDay),
      ok("9999-12-31T00:00:00Z", 2973483.0),
      ok("2024-03-01T12:00:00.000Z", 60370.5),
  };
  for (const auto& c : cases) check(c);
}

// Each expected text is complete, so changing the wording of a message in the parser means
// changing it here too. The 23:59:60 cases around 2016-12-31 alter the day, hour, minute or second
// one at a time, so each condition of the leap second test is exercised alone. 1900-02-29 expects
// a field error rather than BeforeUtc, since the calendar is checked before the 1960 limit.
TEST(ParseIso, Refusals) {
  // A \x escape swallows every hex digit after it, so the cases with a raw byte before the year
  // split the literal in two; joined, the digits of 2024 would become part of the escape.
  const Case cases[] = {
      bad_form("2024-03-01T12:00:00", "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')"),
      bad_form("2024-03-01T12:00:00+01:00", "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')"),
      bad_form("", "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')"),
      bad_form(" \u3000 ", "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')"),
      // A lone 0xA0 byte or a cut-off sequence is not white space.
      bad_form("2024-03-01T12:00:00Z\xA0", "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')"),
      bad_form("2024-03-01T12:00:00Z\xC2", "missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')"),
      bad_form("\xA0" "2024-03-01T12:00:00Z", "invalid year"),
      bad_form("\xE3\x80" "2024-03-01T12:00:00Z", "invalid year"),
      bad_form("2024-03-01T12:00:00-00:00", "offset '-00:00' means unknown offset (RFC 3339); use 'Z'"),
      bad_form("2024-03-01 12:00:00Z", "missing 'T' separator"),
      bad_form("2024-3-01T12:00:00Z", "invalid month"),
      bad_form(" 2024-1-01T00:00:00Z ", "invalid month"),
      bad_form("24-03-01T12:00:00Z", "invalid year"),
      bad_form("+2024-03-01T12:00:00Z", "invalid year"),
      // U+200B ZERO WIDTH SPACE is not white space.
      bad_form("\u200B2024-03-01T12:00:00Z", "invalid year"),
      bad_form("2024-03-1T12:00:00Z", "invalid day"),
      bad_form("2024-03-0xT12:00:00Z", "invalid day"),
      bad_form("2024/03/01T12:00:00Z", "invalid date format (want YYYY-MM-DD)"),
      bad_form("2024-03-01-05T12:00:00Z", "invalid date format (want YYYY-MM-DD)"),
      bad_form("2024-03-01T12:00Z", "invalid time format (want hh:mm:ss[.frac])"),
      bad_form("2024-03-01T12:00:00:00Z", "invalid time format (want hh:mm:ss[.frac])"),
      bad_form("2024-03-01T1:00:00Z", "invalid hour"),
      bad_form("2024-03-01T12:0a:00Z", "invalid minute"),
      bad_form("2024-03-01T12:00:0Z", "invalid second"),
      bad_form("2024-03-01T12:00:-1Z", "invalid second"),
      bad_form("2024-03-01T12:00:00.Z", "invalid fractional seconds"),
      bad_form("2024-03-01T12:00:00.5e3Z", "invalid fractional seconds"),
      bad_form("2024-03-01T12:00:00. 5Z", "invalid fractional seconds"),
      bad_field("2023-02-29T00:00:00Z", "day 29 out of range 1-28 for 2023-02"),
      bad_field("2100-02-29T00:00:00Z", "day 29 out of range 1-28 for 2100-02"),
      bad_field("1900-02-29T00:00:00Z", "day 29 out of range 1-28 for 1900-02"),
      bad_field("2024-04-31T00:00:00Z", "day 31 out of range 1-30 for 2024-04"),
      bad_field("2024-01-00T00:00:00Z", "day 0 out of range 1-31 for 2024-01"),
      bad_field("2024-13-01T00:00:00Z", "month 13 out of range 1-12"),
      bad_field("2024-00-01T00:00:00Z", "month 0 out of range 1-12"),
      bad_field("2024-03-01T24:00:00Z", "hour 24 out of range 0-23"),
      bad_field("2024-03-01T12:60:00Z", "minute 60 out of range 0-59"),
      bad_field("2024-03-01T12:00:60Z", "second 60 out of range 0-59 (no leap second at this time)"),
      bad_field("2016-12-30T23:59:60Z", "second 60 out of range 0-59 (no leap second at this time)"),
      bad_field("2016-12-31T23:58:60Z", "second 60 out of range 0-59 (no leap second at this time)"),
      bad_field("2016-12-31T22:59:60Z", "second 60 out of range 0-59 (no leap second at this time)"),
      bad_field("2016-12-31T23:59:61Z", "second 61 out of range 0-59 (no leap second at this time)"),
      // 1971-12-31 ends with the 0.107758 s step into whole seconds, not a leap second.
      bad_field("1971-12-31T23:59:60Z", "second 60 out of range 0-59 (no leap second at this time)"),
      leap("2016-12-31T23:59:60Z"),
      leap("2016-12-31T23:59:60.5Z"),
      leap("1972-06-30t23:59:60.999z"),
      leap(" 2016-12-31T23:59:60+00:00 "),
      fails("1959-12-31T23:59:59Z", Want::BeforeUtc,
            "date 1959-12-31T23:59:59Z is before 1960-01-01, where UTC is undefined"),
      fails("1959-12-31T23:59:59.999999Z", Want::BeforeUtc,
            "date 1959-12-31T23:59:59.999999Z is before 1960-01-01, where UTC is undefined"),
      fails("0000-01-01T00:00:00Z", Want::BeforeUtc,
            "date 0000-01-01T00:00:00Z is before 1960-01-01, where UTC is undefined"),
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseIso, FractionalSeconds) {
  const double noon = 60370.5;
  const struct {
    const char* input;
    double seconds;  // after 12:00:00 on 2024-03-01
  } cases[] = {
      {"2024-03-01T12:00:00.5Z", 0.5},
      {"2024-03-01T12:00:00.000001Z", 1e-6},
      {"2024-03-01T12:00:59.999Z", 59.999},
      {"2024-03-01T12:00:00.25+00:00", 0.25},
  };
  for (const auto& c : cases) {
    const auto r = parse_iso_utc(c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    // One rounding more or less in forming the day fraction: 1 ulp at 60370.
    const double want = noon + erfa_time_of_day(0, 0, c.seconds);
    // The two sides round differently: the parser divides noon plus the fraction in one go, while
    // the expected value adds a separately divided fraction to noon. The distance to the next
    // double is about 7.3e-12 days, or 0.6 microseconds, so even the 0.000001 case is larger than
    // the tolerance.
    EXPECT_LE(std::fabs(r->mjd - want), std::nextafter(noon, 1e9) - noon) << c.input;
  }
}

TEST(ParseIso, LongFractionsUseTheirFirst18Digits) {
  // 25 digits overflow any 64-bit accumulator; the digits past the 18th are
  // dropped, not rounded or folded in.
  const auto long_nines = parse_iso_utc("2024-03-01T12:00:00.9999999999999999999999999Z");
  const auto short_nines = parse_iso_utc("2024-03-01T12:00:00.999999999999999999Z");
  const auto long_mixed = parse_iso_utc("2024-03-01T12:00:00.1234567890123456789876543Z");
  const auto short_mixed = parse_iso_utc("2024-03-01T12:00:00.123456789012345678Z");
  // All four are checked at once, before any of them is dereferenced below.
  ASSERT_TRUE(long_nines.ok() && short_nines.ok() && long_mixed.ok() && short_mixed.ok());
  // Equal bits show that the extra digits change nothing at all, which a tolerance could not
  // prove.
  EXPECT_EQ(bits_of(long_nines->mjd), bits_of(short_nines->mjd));
  EXPECT_EQ(bits_of(long_mixed->mjd), bits_of(short_mixed->mjd));
  // And the value is the fraction's: just under 12:00:01.
  EXPECT_NEAR((long_nines->mjd - 60370.5) * kDay, 1.0, 1e-6);  // an MJD near 60000 resolves ~0.6 us
  EXPECT_NEAR((long_mixed->mjd - 60370.5) * kDay, 0.123456789, 1e-6);
  // One microsecond is about 1.6 steps between doubles at this size, enough for the later stamp to
  // come out as a larger number.
  EXPECT_LT(long_nines->mjd, parse_iso_utc("2024-03-01T12:00:01.000001Z")->mjd);
}

// --- the calendar against ERFA ---------------------------------------------------------

TEST(ParseIso, RandomTimestampsMatchErfa) {
  // The fixed seed repeats the same dates on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<int> year(1960, 2100), month(1, 12), day(1, 31), hour(0, 23), minute(0, 59),
      second(0, 59);
  // Counts only dates that exist, so rejected draws do not reduce the 20000 comparisons. Its
  // parity also alternates the two designators.
  int compared = 0;
  while (compared < 20000) {
    const int y = year(rng), mo = month(rng), d = day(rng);
    const auto mjd0 = erfa_day(y, mo, d);
    // Days are drawn from 1-31 for every month, so draws like 30 February turn up and are thrown
    // away.
    if (!mjd0) continue;  // day past the month's end
    const int h = hour(rng), mi = minute(rng), s = second(rng);
    const std::string text = stamp(y, mo, d, h, mi, s, compared % 2 ? "Z" : "+00:00");
    const auto r = parse_iso_utc(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    // Whole seconds: both form the exact second count and divide once.
    ASSERT_EQ(bits_of(r->mjd), bits_of(*mjd0 + erfa_time_of_day(h, mi, s))) << text;
    ++compared;
  }
}

TEST(ParseIso, EveryMonthLengthMatchesErfa) {
  for (int y = 1960; y <= 2100; ++y) {
    for (int mo = 1; mo <= 12; ++mo) {
      // No Gregorian month is shorter than 28 days, so the search starts there and steps up while
      // ERFA accepts the next day. For April it accepts 29 and 30, refuses 31, and stops at 30.
      int length = 28;
      while (erfa_day(y, mo, length + 1)) ++length;
      const auto last = parse_iso_utc(stamp(y, mo, length, 0, 0, 0));
      ASSERT_TRUE(last.ok()) << y << "-" << mo;
      // At midnight the day fraction is zero, so the MJD is a whole number and plain equality is
      // exact.
      EXPECT_EQ(last->mjd, *erfa_day(y, mo, length));
      // The first day past the end must be refused, and the message must name the true last day.
      // This tests month_length from both sides.
      const std::string beyond = stamp(y, mo, length + 1, 0, 0, 0);
      const auto r = parse_iso_utc(beyond);
      ASSERT_FALSE(r.ok()) << beyond;
      char phrase[64];
      // The day is unpadded and the month has two digits, as in the parser's own message: "day 30
      // out of range 1-29 for 2024-02".
      std::snprintf(phrase, sizeof phrase, "day %d out of range 1-%d for %04d-%02d", length + 1, length, y, mo);
      EXPECT_EQ(r.error().to_string(),
                std::string("invalid calendar field: ") + phrase + " in '" + beyond + "'");
    }
  }
}

TEST(ParseIso, LeapSecondsAtEveryErfaLeapSecond) {
  // Leap seconds are the whole-second steps of ERFA's TAI - UTC.
  int found = 0;
  // Runs day by day from 1972-01-01, when UTC began to move in whole seconds, through 2099-12-31.
  for (std::int64_t mjd = 41317; mjd < 88069; ++mjd) {
    int y, mo, d, yn, mon, dn;
    double fd, dat_end, dat_next;
    ASSERT_EQ(eraJd2cal(kMjdZero, static_cast<double>(mjd), &y, &mo, &d, &fd), 0);
    // Letting ERFA convert the next MJD handles month and year ends without any calendar code
    // here. The day fraction fd is required by the call but not used.
    ASSERT_EQ(eraJd2cal(kMjdZero, static_cast<double>(mjd + 1), &yn, &mon, &dn, &fd), 0);
    // Takes the offset at the end of this day and, below, at the start of the next, so a
    // difference is a step at midnight. ERFA returns a positive status as a warning for years far
    // beyond its table, which this range reaches, so only negative values fail.
    ASSERT_GE(eraDat(y, mo, d, 1.0, &dat_end), 0);
    ASSERT_GE(eraDat(yn, mon, dn, 0.0, &dat_next), 0);
    const std::string last = stamp(y, mo, d, 23, 59, 60);
    const auto r = parse_iso_utc(last);
    // Both offsets are whole seconds from 1972 on, so their difference is exact and can be
    // compared with ==.
    if (dat_next - dat_end == 1.0) {
      ++found;
      check(leap(last));
      // The second before the leap second stays an ordinary time, and its day is still divided by
      // 86400.
      const auto before = parse_iso_utc(stamp(y, mo, d, 23, 59, 59));
      ASSERT_TRUE(before.ok());
      EXPECT_EQ(before->mjd, static_cast<double>(mjd) + 86399.0 / kDay);
    } else {
      ASSERT_FALSE(r.ok()) << last;
      // The kind matters as well: a LeapSecond error on an ordinary day would mean that the parser
      // knows a leap second ERFA does not.
      ASSERT_EQ(r.error().kind(), TimeError::Kind::InvalidField) << last;
    }
  }
  // Shows that the leap second branch really ran. An ERFA release that adds another leap second in
  // this range changes the number.
  EXPECT_EQ(found, 27);
}

}}  // namespace
}  // namespace trelline
