// The time exports through the shared library: ISO text to MJD on both
// scales, MJD back to text, and every refusal with its status and message.
// The coordinate transforms: their heap use per row and the release of a
// batch that fails part-way (their numbers are tested from Python, against
// closed forms and an independent ephemeris reader).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarsel.h"
#include "testsupport/alloc_counter.hpp"
#include "minimal_context_test.hpp"

namespace { namespace TARSEL_UNITY_ID {

std::string last_error() {
  const char* e = tarsel_last_error();
  return e ? e : "(none)";
}

TEST(IsoToMjd, ParsesOnBothScales) {
  double out = 0.0;
  ASSERT_EQ(tarsel_iso_to_mjd("2000-01-01T12:00:00Z", 0, &out), 0);
  EXPECT_EQ(out, 51544.5);
  ASSERT_EQ(tarsel_iso_to_mjd("2000-01-01T12:00:00Z", 1, &out), 0);
  // 32 s of leap seconds + 32.184 s TT-TAI + a periodic TDB-TT term below 2 ms.
  EXPECT_NEAR((out - 51544.5) * 86400.0, 64.184, 2e-3);
  EXPECT_NEAR((out - 51544.5) * 86400.0, 64.1839007, 1e-6);  // 1 us: the periodic term at J2000
}

struct IsoFailure {
  const char* iso;
  int32_t scale;
  int32_t status;
  const char* message;
};

TEST(IsoToMjd, RefusalsCarryStatusAndMessage) {
  const IsoFailure cases[] = {
      {"2024-03-01T12:00:00Z", 2, -1, "unknown time scale: 2 (expected 0=UTC, 1=TDB)"},
      {"2024-03-01T12:00:00Z", -1, -1, "unknown time scale: -1 (expected 0=UTC, 1=TDB)"},
      {"2024-13-01T12:00:00Z", 0, -2,
       "ISO parse failed: invalid calendar field: month 13 out of range 1-12 in '2024-13-01T12:00:00Z'"},
      {"2024-03-01T12:00:00", 0, -2,
       "ISO parse failed: cannot parse time: missing UTC designator (timestamps must end in 'Z', 'z', or "
       "'+00:00') in '2024-03-01T12:00:00'"},
      {"1959-12-31T23:59:59Z", 1, -2,
       "ISO parse failed: date 1959-12-31T23:59:59Z is before 1960-01-01, where UTC is undefined"},
      {"2024-03-01T12:00:0\xff" "Z", 0, -1, "invalid UTF-8 in iso: invalid utf-8 sequence of 1 bytes from index 18"},
      {"2024-03-01T12:00:00\xe2\x82", 0, -1, "invalid UTF-8 in iso: incomplete utf-8 byte sequence from index 19"},
      {"2024\xed\xa0\x80", 0, -1, "invalid UTF-8 in iso: invalid utf-8 sequence of 1 bytes from index 4"},
      {"ab\xf0\x90\x41", 0, -1, "invalid UTF-8 in iso: invalid utf-8 sequence of 2 bytes from index 2"},
  };
  for (const auto& c : cases) {
    double out = 123.0;
    EXPECT_EQ(tarsel_iso_to_mjd(c.iso, c.scale, &out), c.status) << c.iso;
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(out, 123.0) << "output written on failure";
  }
  double out = 0.0;
  EXPECT_EQ(tarsel_iso_to_mjd(nullptr, 0, &out), -1);
  EXPECT_EQ(last_error(), "null pointer argument");
  EXPECT_EQ(tarsel_iso_to_mjd("2024-03-01T12:00:00Z", 0, nullptr), -1);
  EXPECT_EQ(last_error(), "null pointer argument");
}

struct IsoText {
  int32_t scale;
  double mjd;
  const char* text;
};

TEST(MjdToIso, FormatsToTheNanosecond) {
  const IsoText cases[] = {
      {0, 51544.5, "2000-01-01T12:00:00Z"},
      {0, 60370.5 + 0.5 / 86400.0, "2024-03-01T12:00:00.5Z"},
      {0, 36934.0, "1960-01-01T00:00:00Z"},
      {0, 57753.0 + 86399.0 / 86400.0, "2016-12-31T23:59:59Z"},
      {0, 60370.0 + 0.999999999999, "2024-03-02T00:00:00Z"},  // rounds up to the next midnight
      {0, 60370.0 + 1.0 / 86400e3, "2024-03-01T00:00:00.001Z"},
      {0, 59999.0, "2023-02-24T00:00:00Z"},
      {0, 51603.0, "2000-02-29T00:00:00Z"},
      {0, 88069.0, "2100-01-01T00:00:00Z"},
      {0, 88128.0, "2100-03-01T00:00:00Z"},
      // 2^-30 d = 80.4663 us is exact; the shortest text naming that double.
      {0, 60370.0 + 1.0 / 1073741824.0, "2024-03-01T00:00:00.0000805Z"},
  };
  for (const auto& c : cases) {
    char buf[64];
    ASSERT_EQ(tarsel_mjd_to_iso(c.scale, buf, sizeof buf, c.mjd), 0) << last_error();
    EXPECT_STREQ(buf, c.text) << c.mjd;
  }
}

TEST(MjdToIso, RoundTripsThroughTheParserOnBothScales) {
  for (const char* iso : {"1960-01-01T00:00:00Z", "1972-07-01T00:00:00Z", "2016-12-31T23:59:59Z",
                          "2017-01-01T00:00:00Z", "2029-04-13T21:46:00Z", "2099-12-31T23:59:59.25Z"}) {
    for (int32_t scale : {0, 1}) {
      double mjd = 0.0;
      ASSERT_EQ(tarsel_iso_to_mjd(iso, scale, &mjd), 0) << last_error();
      char buf[64];
      ASSERT_EQ(tarsel_mjd_to_iso(scale, buf, sizeof buf, mjd), 0) << last_error();
      EXPECT_STREQ(buf, iso) << "scale " << scale;
    }
  }
}

// 9999-12-31T23:59:59.999999999999Z parses to MJD 2973484.0, the instant
// that ends year 9999 (tests/data/malformed/iso_rounds_into_year_10000.txt):
// it used to print as 10000-01-01T00:00:00Z, which no parser reads back.
TEST(MjdToIso, TheEndOfYear9999PrintsInYear9999AndReadsBack) {
  for (const char* iso : {"9999-12-31T23:59:59.999999999999Z", "9999-12-31T23:59:59.99999Z",
                          "9999-12-31T23:59:59.9999Z", "9999-12-31T23:59:59Z", "9999-12-31T00:00:00Z"}) {
    for (int32_t scale : {0, 1}) {
      SCOPED_TRACE(std::string(iso) + " scale " + std::to_string(scale));
      double mjd = 0.0;
      ASSERT_EQ(tarsel_iso_to_mjd(iso, scale, &mjd), 0) << last_error();
      char buf[64];
      ASSERT_EQ(tarsel_mjd_to_iso(scale, buf, sizeof buf, mjd), 0) << last_error();
      EXPECT_EQ(std::string(buf).rfind("9999-12-31T", 0), 0u) << buf;
      double back = 0.0;
      ASSERT_EQ(tarsel_iso_to_mjd(buf, scale, &back), 0) << buf << ": " << last_error();
      EXPECT_EQ(back, mjd) << buf;
    }
  }
  char buf[64];
  ASSERT_EQ(tarsel_mjd_to_iso(0, buf, sizeof buf, 2973484.0), 0) << last_error();
  EXPECT_STREQ(buf, "9999-12-31T23:59:59.99999Z");
  // Every double of the last second rounds to a text of that second which
  // reads back to it; the ones nearest midnight used to round into 10000.
  double mjd = 2973484.0;
  for (int k = 0; k < 200; ++k, mjd = std::nextafter(mjd, 0.0)) {
    ASSERT_EQ(tarsel_mjd_to_iso(0, buf, sizeof buf, mjd), 0) << last_error();
    EXPECT_EQ(std::string(buf).rfind("9999-12-31T23:59:59.99", 0), 0u) << buf;
    double back = 0.0;
    ASSERT_EQ(tarsel_iso_to_mjd(buf, 0, &back), 0) << buf << ": " << last_error();
    EXPECT_EQ(back, mjd) << buf;
  }
}

TEST(MjdToIso, RefusalsCarryStatusAndMessage) {
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(tarsel_mjd_to_iso(0, buf, 20, 51544.5), -2);
  EXPECT_EQ(last_error(), "buffer too small: need 21 bytes (incl. NUL), got 20");
  EXPECT_EQ(buf[0], 'x') << "buffer written on failure";
  EXPECT_EQ(tarsel_mjd_to_iso(0, buf, 21, 51544.5), 0);
  EXPECT_STREQ(buf, "2000-01-01T12:00:00Z");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The date of a refusal before 1960 prints in full, never in exponent form.
  const std::string minus_1e300 = "-1" + std::string(300, '0');
  const struct {
    int32_t scale;
    double mjd;
    std::string message;
  } cases[] = {
      {0, 36933.9, "date MJD 36933.9 (UTC) is before 1960-01-01, where UTC is undefined"},
      {0, nan, "non-finite time value: MJD NaN (UTC)"},
      {1, nan, "non-finite time value: MJD NaN (TDB)"},
      {0, -INFINITY, "non-finite time value: MJD -inf (UTC)"},
      {1, 30000.0, "date MJD 30000 (UTC) is before 1960-01-01, where UTC is undefined"},
      {3, 51544.5, "unknown time scale: 3 (expected 0=UTC, 1=TDB)"},
      // Dates past the four-digit years; 1e300 used to overflow the day's
      // integer conversion and print a nonsense date.
      {0, 1e300, "date MJD 1e300 (UTC) is after 9999-12-31, the last date ISO-8601 text names"},
      {1, 1e300, "date MJD 1e300 (TDB) is after 9999-12-31, the last date ISO-8601 text names"},
      // TDB runs 69.2 s ahead of UTC here: the TDB date of UTC midnight
      // ending 9999 is refused one second later.
      {1, 2973484.0 + 70.2 / 86400.0,
       "date MJD 2973484.0008125 (TDB) is after 9999-12-31, the last date ISO-8601 text names"},
      {0, std::nextafter(2973484.0, INFINITY),
       "date MJD 2973484.0000000005 (UTC) is after 9999-12-31, the last date ISO-8601 text names"},
      {0, 1e7, "date MJD 10000000.0 (UTC) is after 9999-12-31, the last date ISO-8601 text names"},
      {0, -1e300, "date MJD " + minus_1e300 + " (UTC) is before 1960-01-01, where UTC is undefined"},
      {1, -1e300, "date MJD " + minus_1e300 + " (UTC) is before 1960-01-01, where UTC is undefined"},
      {0, INFINITY, "non-finite time value: MJD inf (UTC)"},
      {1, INFINITY, "non-finite time value: MJD inf (TDB)"},
      {1, -INFINITY, "non-finite time value: MJD -inf (TDB)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarsel_mjd_to_iso(c.scale, buf, sizeof buf, c.mjd), -1) << c.message;
    EXPECT_EQ(last_error(), c.message);
  }
  // Inside the leap second that ended 2016: TDB of 2017-01-01T00:00:00Z less
  // half a second.
  double tdb = 0.0;
  ASSERT_EQ(tarsel_iso_to_mjd("2017-01-01T00:00:00Z", 1, &tdb), 0);
  tdb -= 0.5 / 86400.0;
  EXPECT_EQ(tarsel_mjd_to_iso(1, buf, sizeof buf, tdb), -1);
  EXPECT_EQ(last_error().rfind("leap second not representable: MJD ", 0), 0u) << last_error();

  EXPECT_EQ(tarsel_mjd_to_iso(0, nullptr, 10, 51544.5), -1);
  EXPECT_EQ(last_error(), "null or zero-length output buffer");
  EXPECT_EQ(tarsel_mjd_to_iso(0, buf, 0, 51544.5), -1);
  EXPECT_EQ(last_error(), "null or zero-length output buffer");
}

// --- coordinate transforms ------------------------------------------------------

using CoordinateTransforms = tarsel::testing::MinimalContextTest;

// n Keplerian states about the Sun (degrees) with a covariance and a cross
// block, at distinct epochs so that every row looks up the Sun afresh.
std::vector<TarselState> keplerian_rows(std::size_t n) {
  std::vector<TarselState> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    TarselState& s = rows[i];
    std::memset(&s, 0, sizeof s);
    s.epoch_mjd_tdb = 50000.0 + 3.5 * static_cast<double>(i);
    const double el[6] = {2.7, 0.08, 10.6, 80.3, 73.1, static_cast<double>(i % 360)};
    for (int k = 0; k < 6; ++k) {
      s.elements[k] = el[k];
      s.covariance[7 * k] = 1e-10;
      s.non_grav_cross[3 * k] = 1e-12;
    }
    s.has_covariance = 1;
    s.has_non_grav_cross = 1;
    s.representation = 1;
    s.origin = 10;
  }
  return rows;
}

std::size_t transform_allocations(const TarselContext* context, std::size_t n) {
  const std::vector<TarselState> in = keplerian_rows(n);
  std::vector<TarselState> out(n);
  tarsel::testing::AllocationCounter counter;
  EXPECT_EQ(tarsel_transform_coordinates(context, in.data(), n, 0, 1, 0, out.data()), 0) << tarsel_last_error();
  return counter.count();
}

TEST_F(CoordinateTransforms, AllocateNothingPerRow) {
  // The working rows are one allocation per call; the conversions, the
  // Jacobian, the Sun's offset and the covariance products of each row run
  // on the stack.
  EXPECT_EQ(transform_allocations(context_, 1), transform_allocations(context_, 1000));
}

TEST_F(CoordinateTransforms, ABatchFailingAtItsLastRowWritesNothing) {
  // Under the leak checker this also shows that the transformed rows before
  // the failure are released.
  std::vector<TarselState> in = keplerian_rows(1000);
  in.back().epoch_mjd_tdb = 80000.0;
  std::vector<TarselState> out(in.size());
  std::memset(out.data(), 0x5a, out.size() * sizeof(TarselState));
  const std::vector<TarselState> before = out;
  EXPECT_EQ(tarsel_transform_coordinates(context_, in.data(), in.size(), 0, 1, 0, out.data()), -2);
  EXPECT_EQ(last_error(),
            "batch element 999 failed to transform: Translation error: SPK evaluation error: No SPK segment covers "
            "epoch MJD TDB 80000 for target=10, center=0");
  EXPECT_EQ(std::memcmp(out.data(), before.data(), out.size() * sizeof(TarselState)), 0);
}

}}  // namespace
