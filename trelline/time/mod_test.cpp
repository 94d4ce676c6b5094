// Epochs and time scales, checked against ERFA (an independent implementation
// of the same IERS table and of the Fairhead & Bretagnon TDB - TT series):
// TAI - UTC at every table boundary and at random dates, TDB - UTC through
// ERFA's own UTC -> TAI -> TT chain, the inverse conversion, leap-second days,
// the per-thread memo and the ordering of epochs.
#include "trelline/time/mod.hpp"

#include <erfa.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDay = 86400.0;      // seconds
constexpr double kEps = 0x1p-52;      // the round-trip bound is |x| * 2^-52
constexpr double kMjdZero = 2400000.5;  // JD of MJD 0
constexpr double kMjd2100 = 88069.0;    // 2100-01-01

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Runs `f` on a new thread, whose memo starts empty, and returns its result.
template <class F>
auto on_fresh_thread(F f) {
  decltype(f()) out{};
  std::thread t([&] { out = f(); });
  t.join();
  return out;
}

// --- ERFA as the oracle ---------------------------------------------------------

struct Date {
  int y, m, d;
};

Date date_of_day(std::int64_t day) {
  Date c{};
  double fd = 0.0;
  EXPECT_EQ(eraJd2cal(kMjdZero, static_cast<double>(day), &c.y, &c.m, &c.d, &fd), 0);
  return c;
}

// eraDat status 1 only flags a year past the library's release horizon; the
// value (37 s since 2017) is still returned.
double erfa_dat(const Date& c, double fd) {
  double dat = 0.0;
  const int status = eraDat(c.y, c.m, c.d, fd, &dat);
  EXPECT_GE(status, 0) << c.y << "-" << c.m << "-" << c.d;
  return dat;
}

double erfa_tai_minus_utc(double mjd) {
  Date c{};
  double fd = 0.0;
  EXPECT_EQ(eraJd2cal(kMjdZero, mjd, &c.y, &c.m, &c.d, &fd), 0);
  return erfa_dat(c, fd);
}

// The step in TAI - UTC at the end of UTC day `day`: the value at the next 0h
// minus the day's own drift carried to its end. +1 s for a leap second.
double erfa_step_after(std::int64_t day) {
  return erfa_dat(date_of_day(day + 1), 0.0) - erfa_dat(date_of_day(day), 1.0);
}

// TDB - UTC in seconds through ERFA's chain UTC -> TAI -> TT, then TDB - TT.
// The UTC date goes in as (JD of its 0h, fraction of day), so TT - UTC comes
// out as a difference of parts of like size, good to ~1e-11 s; (JD, MJD)
// parts would lose the 0.6 us resolution of an MJD near 60000.
//
// On a day that ends with a step, eraUtctai stretches the day's fraction to
// spread the step over it (its "quasi-JD" UTC); this library instead reads a
// UTC MJD literally. There ERFA exceeds ours by fraction * step, which callers
// either skip or add back.
double erfa_tdb_minus_utc(double mjd) {
  const double day = std::floor(mjd);
  const double u1 = kMjdZero + day;
  const double u2 = mjd - day;
  double tai1 = 0.0, tai2 = 0.0, tt1 = 0.0, tt2 = 0.0;
  EXPECT_GE(eraUtctai(u1, u2, &tai1, &tai2), 0) << mjd;
  EXPECT_EQ(eraTaitt(tai1, tai2, &tt1, &tt2), 0);
  const double tt_minus_utc = ((tt1 - u1) + (tt2 - u2)) * kDay;
  return tt_minus_utc + eraDtdb(tt1, tt2, 0.0, 0.0, 0.0, 0.0);
}

// TAI - UTC gained over UTC day `day` by drift (0 from 1972 on).
double erfa_drift_over(std::int64_t day) {
  const Date c = date_of_day(day);
  return erfa_dat(c, 1.0) - erfa_dat(c, 0.0);
}

// First days of the TAI - UTC records, found by scanning ERFA between 1960 and
// 2100 for a step or a change of drift rate (1966-01-01 changes only the
// rate); 1960-01-01, where the table opens, included.
const std::vector<std::int64_t>& record_starts() {
  static const std::vector<std::int64_t> starts = [] {
    std::vector<std::int64_t> v{36934};
    for (std::int64_t day = 36934; day < 88069; ++day) {
      // Rates differ by >= 1.7e-4 s/day; rounding of the differences is ~1e-15 s.
      const bool new_rate = std::fabs(erfa_drift_over(day + 1) - erfa_drift_over(day)) > 1e-9;
      if (erfa_step_after(day) != 0.0 || new_rate) v.push_back(day + 1);
    }
    return v;
  }();
  return starts;
}

// UTC days that end with a leap second, by the same scan.
const std::vector<std::int64_t>& leap_second_days() {
  static const std::vector<std::int64_t> days = [] {
    std::vector<std::int64_t> v;
    for (std::int64_t start : record_starts()) {
      if (start > 41317 && erfa_step_after(start - 1) == 1.0) v.push_back(start - 1);
    }
    return v;
  }();
  return days;
}

TEST(ErfaOracle, FindsThePublishedRecords) {
  // 14 drift-era records and 28 whole-second ones, the last 2017-01-01.
  ASSERT_EQ(record_starts().size(), 42u);
  EXPECT_EQ(record_starts()[12], 39126);  // 1966-01-01
  EXPECT_EQ(record_starts()[14], 41317);
  EXPECT_EQ(record_starts().back(), 57754);
  ASSERT_EQ(leap_second_days().size(), 27u);
  EXPECT_EQ(leap_second_days().front(), 41498);  // 1972-06-30
  EXPECT_EQ(leap_second_days().back(), 57753);   // 2016-12-31
}

// --- TAI - UTC and TDB - UTC at chosen dates ----------------------------------------

struct EdgeCase {
  const char* what;
  double mjd;
  std::optional<double> tai_utc;  // seconds; empty where UTC is undefined
  double erfa_stretch;            // seconds ERFA adds on a stretched day (see erfa_tdb_minus_utc)
};

TEST(TimeScales, EdgeCases) {
  const double just_before_1960 = std::nextafter(36934.0, 0.0);
  const double just_before_2017 = std::nextafter(57754.0, 0.0);
  const EdgeCase cases[] = {
      {"1959-12-31T23:58:33.6", 36933.999, std::nullopt, 0.0},
      {"last double before 1960", just_before_1960, std::nullopt, 0.0},
      // 1.417818 + (36934 - 37300) * 0.001296
      {"1960-01-01, first day of the table", 36934.0, 0.943482, 0.0},
      {"J2000", 51544.5, 32.0, 0.0},
      {"noon of 2016-12-31", 57753.5, 36.0, 0.5},
      {"last double before 2017", just_before_2017, 36.0, 1.0},
      {"2017-01-01, first day of 37 s", 57754.0, 37.0, 0.0},
      {"2132", 100000.0, 37.0, 0.0},
      {"far future", 1.0e7, 37.0, 0.0},
      {"NaN", kNaN, std::nullopt, 0.0},
      {"+inf", kInf, std::nullopt, 0.0},
      {"-inf", -kInf, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tai = tai_minus_utc(c.mjd);
    const auto tdb = tdb_minus_utc(c.mjd);
    if (!c.tai_utc) {
      EXPECT_FALSE(tai.has_value());
      EXPECT_FALSE(tdb.has_value());
      continue;
    }
    ASSERT_TRUE(tai.has_value());
    ASSERT_TRUE(tdb.has_value());
    // Drift-era values carry the rounding of offset + (MJD - ref) * rate.
    EXPECT_NEAR(*tai, *c.tai_utc, 1e-12);
    // Both sides evaluate the same series; the arguments differ by ~1e-11 day.
    EXPECT_NEAR(*tdb * kDay, erfa_tdb_minus_utc(c.mjd) - c.erfa_stretch, 1e-9);
  }
}

TEST(TimeScales, J2000TdbMinusUtc) {
  const auto d = tdb_minus_utc(51544.5);
  ASSERT_TRUE(d.has_value());
  // The commonly quoted figure, rounded to 10 us.
  EXPECT_NEAR(*d * kDay, 64.18390, 5e-6);
  EXPECT_NEAR(*d * kDay, erfa_tdb_minus_utc(51544.5), 1e-9);  // as in EdgeCases
}

TEST(TaiMinusUtc, AgreesWithErfaAtEveryRecordBoundary) {
  // Both evaluate the same published table; drift-era values differ only by
  // rounding (~1e-15 s), far below the table's 1e-6 s digits.
  constexpr double kTol = 1e-12;
  for (std::int64_t start : record_starts()) {
    const double s = static_cast<double>(start);
    SCOPED_TRACE(start);
    ASSERT_TRUE(tai_minus_utc(s).has_value());
    EXPECT_NEAR(*tai_minus_utc(s), erfa_tai_minus_utc(s), kTol);
    const double before = std::nextafter(s, 0.0);
    if (start == 36934) {
      EXPECT_FALSE(tai_minus_utc(before).has_value());
      continue;
    }
    ASSERT_TRUE(tai_minus_utc(before).has_value());
    EXPECT_NEAR(*tai_minus_utc(before), erfa_tai_minus_utc(before), kTol);
  }
}

TEST(TaiMinusUtc, AgreesWithErfaAtRandomDates) {
  std::mt19937_64 rng(1960);
  std::uniform_real_distribution<double> mjd(36934.0, 58119.0);  // 1960 - 2017
  for (int i = 0; i < 20000; ++i) {
    const double x = mjd(rng);
    const auto tai = tai_minus_utc(x);
    ASSERT_TRUE(tai.has_value()) << x;
    ASSERT_NEAR(*tai, erfa_tai_minus_utc(x), 1e-12) << x;  // as at the boundaries
  }
}

TEST(TdbMinusUtc, AgreesWithErfaChainAtRandomDates) {
  std::mt19937_64 rng(2100);
  std::uniform_real_distribution<double> mjd(36934.0, kMjd2100);
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const double x = mjd(rng);
    // ERFA stretches days that end with a step (see erfa_tdb_minus_utc).
    if (erfa_step_after(static_cast<std::int64_t>(std::floor(x))) != 0.0) continue;
    const auto d = tdb_minus_utc(x);
    ASSERT_TRUE(d.has_value()) << x;
    // ~1e-11 s of rounding on each side; 1 ns still catches the series taken
    // at UTC rather than TT (~20 ns) or any table error.
    ASSERT_NEAR(*d * kDay, erfa_tdb_minus_utc(x), 1e-9) << x;
    ++compared;
  }
  EXPECT_GT(compared, 19900);
}

TEST(TdbMinusUtc, ReadsLeapSecondDaysLiterally) {
  // Through 2016-12-31 TAI - UTC stays 36 s, to the last representable date;
  // ERFA's quasi-JD reading spreads the coming leap second over the day.
  for (double f : {0.0, 0.25, 0.5, 0.999}) {
    const double x = 57753.0 + f;
    SCOPED_TRACE(x);
    EXPECT_EQ(*tai_minus_utc(x), 36.0);
    EXPECT_NEAR(*tdb_minus_utc(x) * kDay, erfa_tdb_minus_utc(x) - f, 1e-9);  // as above
  }
}

// --- Epoch --------------------------------------------------------------------------

TEST(Epoch, TdbPassesThroughUnchanged) {
  const double payload_nan = from_bits(0x7ff8'0000'dead'beefull);
  for (double x : {60000.25, 0.0, -5.0, 1e300, kInf, -kInf, payload_nan}) {
    const Epoch e = Epoch::from_mjd_tdb(x);
    EXPECT_EQ(bits_of(e.mjd_tdb()), bits_of(x));
    const auto t = e.to_tdb();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(bits_of(t->mjd), bits_of(x));
    EXPECT_EQ(t->scale, TimeScale::TDB);
  }
}

TEST(Epoch, UtcConversionsAgree) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mjd(36934.0, kMjd2100);
  for (int i = 0; i < 1000; ++i) {
    const double x = mjd(rng);
    const auto e = Epoch::try_from_mjd_utc(x);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->scale, TimeScale::UTC);
    EXPECT_EQ(bits_of(e->mjd), bits_of(x));
    const auto t = e->to_tdb();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->scale, TimeScale::TDB);
    EXPECT_EQ(bits_of(t->mjd), bits_of(e->mjd_tdb()));
    EXPECT_EQ(bits_of(t->mjd), bits_of(x + *tdb_minus_utc(x)));
  }
}

struct InvalidUtcCase {
  double mjd;
  TimeError::Kind kind;
  const char* text;  // TimeError::to_string()
};

TEST(Epoch, InvalidUtcDates) {
  const InvalidUtcCase cases[] = {
      {30000.0, TimeError::Kind::BeforeUtc, "date MJD 30000 (UTC) is before 1960-01-01, where UTC is undefined"},
      {36933.5, TimeError::Kind::BeforeUtc, "date MJD 36933.5 (UTC) is before 1960-01-01, where UTC is undefined"},
      {36933.999, TimeError::Kind::BeforeUtc,
       "date MJD 36933.999 (UTC) is before 1960-01-01, where UTC is undefined"},
      {-0.0, TimeError::Kind::BeforeUtc, "date MJD -0 (UTC) is before 1960-01-01, where UTC is undefined"},
      {-kInf, TimeError::Kind::NonFinite, "non-finite time value: MJD -inf (UTC)"},
      {kInf, TimeError::Kind::NonFinite, "non-finite time value: MJD inf (UTC)"},
      {kNaN, TimeError::Kind::NonFinite, "non-finite time value: MJD NaN (UTC)"},
      {from_bits(~std::uint64_t{0}), TimeError::Kind::NonFinite, "non-finite time value: MJD NaN (UTC)"},
  };
  const std::string fatal_tail =
      "); construct UTC epochs with try_from_mjd_utc()/from_iso_utc(), or use to_tdb()";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto made = Epoch::try_from_mjd_utc(c.mjd);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), c.kind);
    EXPECT_EQ(made.error().to_string(), c.text);

    const Epoch e{c.mjd, TimeScale::UTC};
    const auto t = e.to_tdb();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), made.error());

    // Twice: a refused date must not be remembered by the memo.
    for (int k = 0; k < 2; ++k) {
      try {
        (void)e.mjd_tdb();
        ADD_FAILURE() << "mjd_tdb() returned for an invalid UTC epoch";
      } catch (const FatalError& f) {
        EXPECT_EQ(std::string(f.what()), "mjd_tdb() on an invalid UTC epoch (" + std::string(c.text) + fatal_tail);
      }
    }
  }
}

TEST(Epoch, AllOnesNaNIsRefusedOnAFreshThread) {
  // The all-ones bit pattern is a NaN; a fresh memo must not mistake it for a
  // stored key.
  const double nan = from_bits(~std::uint64_t{0});
  ASSERT_TRUE(std::isnan(nan));
  const bool refused = on_fresh_thread([nan] {
    if (tdb_minus_utc(nan).has_value()) return false;
    try {
      (void)Epoch{nan, TimeScale::UTC}.mjd_tdb();
      return false;
    } catch (const FatalError&) {
      return true;
    }
  });
  EXPECT_TRUE(refused);
}

TEST(Epoch, TimeErrorTexts) {
  using K = TimeError::Kind;
  const struct {
    K kind;
    const char* text;
  } cases[] = {
      {K::Parse, "cannot parse time: x"},
      {K::BeforeUtc, "date x is before 1960-01-01, where UTC is undefined"},
      {K::InvalidField, "invalid calendar field: x"},
      {K::LeapSecond, "leap second not representable: x"},
      {K::NonFinite, "non-finite time value: x"},
  };
  for (const auto& c : cases) {
    const TimeError e(c.kind, "x");
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.detail(), "x");
  }
  EXPECT_EQ(time_scale_name(TimeScale::UTC), "UTC");
  EXPECT_EQ(time_scale_name(TimeScale::TDB), "TDB");
  EXPECT_EQ(static_cast<int>(TimeScale::UTC), 0);
  EXPECT_EQ(static_cast<int>(TimeScale::TDB), 1);
}

// --- ordering ---------------------------------------------------------------------

TEST(EpochOrder, ComparesTdbInstants) {
  // TDB of UTC 60000.0 (2023-02-25) by ERFA: 60000 + ~69.18 s.
  const double tdb = 60000.0 + erfa_tdb_minus_utc(60000.0) / kDay;
  const Epoch utc{60000.0, TimeScale::UTC};
  const struct {
    Epoch a, b;
    std::weak_ordering want;
  } cases[] = {
      // The raw MJDs order the other way: the instants differ by ~26 s.
      {utc, Epoch::from_mjd_tdb(60000.0005), std::weak_ordering::greater},
      {utc, Epoch::from_mjd_tdb(tdb + 1e-6), std::weak_ordering::less},
      {utc, Epoch::from_mjd_tdb(tdb - 1e-6), std::weak_ordering::greater},
      {Epoch::from_mjd_tdb(tdb + 1e-6), utc, std::weak_ordering::greater},
      {utc, Epoch::from_mjd_tdb(utc.mjd_tdb()), std::weak_ordering::equivalent},
      {utc, Epoch{60000.0 + 1e-9, TimeScale::UTC}, std::weak_ordering::less},
      // Across the leap second: 23:59:59.5 on 2016-12-31 precedes 2017-01-01.
      {Epoch{57754.0 - 0.5 / kDay, TimeScale::UTC}, Epoch{57754.0, TimeScale::UTC}, std::weak_ordering::less},
      {Epoch::from_mjd_tdb(-kInf), Epoch::from_mjd_tdb(1.0), std::weak_ordering::less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.mjd << " vs " << c.b.mjd);
    EXPECT_TRUE((c.a <=> c.b) == c.want);
    EXPECT_EQ(c.a < c.b, c.want == std::weak_ordering::less);
    EXPECT_EQ(c.a > c.b, c.want == std::weak_ordering::greater);
    EXPECT_EQ(c.a == c.b, c.want == std::weak_ordering::equivalent);
  }
}

TEST(EpochOrder, UnorderedOrInvalidPairsAreFatal) {
  const Epoch nan_tdb = Epoch::from_mjd_tdb(kNaN);
  const Epoch fine = Epoch::from_mjd_tdb(60000.0);
  const Epoch fine_utc{60000.0, TimeScale::UTC};
  const Epoch old_utc{30000.0, TimeScale::UTC};
  EXPECT_THROW((void)(nan_tdb <=> fine), FatalError);
  EXPECT_THROW((void)(fine < nan_tdb), FatalError);
  EXPECT_THROW((void)(nan_tdb <= nan_tdb), FatalError);
  EXPECT_THROW((void)(fine_utc > nan_tdb), FatalError);
  EXPECT_THROW((void)(old_utc < fine), FatalError);
  EXPECT_THROW((void)(fine >= old_utc), FatalError);
  EXPECT_THROW((void)(old_utc == fine), FatalError);
  try {
    (void)(fine_utc < nan_tdb);
    ADD_FAILURE() << "an unordered pair compared";
  } catch (const FatalError& f) {
    EXPECT_EQ(std::string(f.what()), "epochs are unordered: MJD 60000 (UTC) and MJD NaN (TDB)");
  }
}

// --- utc_from_tdb -----------------------------------------------------------------

TEST(UtcFromTdb, InvertsMjdTdbAtRandomDates) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mjd(36934.0, kMjd2100);
  for (int i = 0; i < 50000; ++i) {
    const double x = mjd(rng);
    const auto u = utc_from_tdb(Epoch{x, TimeScale::UTC}.mjd_tdb());
    ASSERT_TRUE(u.ok()) << x << ": " << u.error().to_string();
    ASSERT_LE(std::fabs(*u - x), std::fabs(x) * kEps) << x;
  }
}

TEST(UtcFromTdb, InvertsMjdTdbAtTableEdges) {
  // The first UTC date, and both sides of every whole-second step. (Before
  // 1972 some steps were negative: a few hundredths of a second of UTC map
  // onto TDB instants that a later UTC date also reaches, so the inverse
  // there may name either date; the consistency test below covers them.)
  std::vector<double> dates{36934.0, 36934.0 + 1e-9, kMjd2100, 1.0e6};
  for (std::int64_t start : record_starts()) {
    if (start < 41317) continue;
    dates.push_back(static_cast<double>(start));
    dates.push_back(std::nextafter(static_cast<double>(start), 0.0));
    dates.push_back(static_cast<double>(start) - 0.5 / kDay);
  }
  for (double x : dates) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << x);
    const auto u = utc_from_tdb(Epoch{x, TimeScale::UTC}.mjd_tdb());
    ASSERT_TRUE(u.ok()) << u.error().to_string();
    EXPECT_LE(std::fabs(*u - x), std::fabs(x) * kEps);
  }
}

TEST(UtcFromTdb, EveryTdbInstantMapsBackOrIsInALeapSecond) {
  // Any TDB instant from 1960 on either has a UTC date that converts back to
  // it, or lies in the gap a positive step leaves in TDB.
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> mjd(36935.0, kMjd2100);
  for (int i = 0; i < 20000; ++i) {
    const double t = mjd(rng);
    const auto u = utc_from_tdb(t);
    ASSERT_TRUE(u.ok()) << t;  // a random instant essentially never lands in a gap
    ASSERT_LE(std::fabs(Epoch{*u, TimeScale::UTC}.mjd_tdb() - t), std::fabs(t) * kEps) << t;
  }
}

TEST(UtcFromTdb, InstantsInsideLeapSecondsHaveNoUtcDate) {
  const std::string prefix = "leap second not representable: MJD ";
  const std::string suffix =
      " (TDB) falls within a positive leap second; no f64 MJD (UTC) representation exists";
  for (std::int64_t day : leap_second_days()) {
    SCOPED_TRACE(day);
    const double next = static_cast<double>(day + 1);
    // The gap in TDB runs from the TDB of the last date of `day` to the TDB
    // of the next 0h, one second later.
    const double gap_end = Epoch{next, TimeScale::UTC}.mjd_tdb();
    const double gap_start = Epoch{std::nextafter(next, 0.0), TimeScale::UTC}.mjd_tdb();
    EXPECT_NEAR((gap_end - gap_start) * kDay, 1.0, 1e-5);  // an MJD near 50000 resolves ~1e-6 s
    for (double s : {0.001, 0.25, 0.5, 0.999}) {
      const double t = gap_end - s / kDay;
      const auto u = utc_from_tdb(t);
      ASSERT_FALSE(u.ok()) << s << " s before the gap ends gave MJD " << *u;
      EXPECT_EQ(u.error().kind(), TimeError::Kind::LeapSecond);
      const std::string text = u.error().to_string();
      ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
      ASSERT_GT(text.size(), prefix.size() + suffix.size()) << text;
      EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
      const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
      EXPECT_EQ(number.find('e'), std::string::npos) << number;
      EXPECT_EQ(std::strtod(number.c_str(), nullptr), t) << number;  // shortest form reads back exactly
    }
    const auto after = utc_from_tdb(gap_end);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, next);
  }
}

TEST(UtcFromTdb, Refusals) {
  const double tdb_of_1960 = Epoch{36934.0, TimeScale::UTC}.mjd_tdb();
  const struct {
    double t;
    TimeError::Kind kind;
    const char* text;  // nullptr: the kind alone is checked
  } cases[] = {
      {kNaN, TimeError::Kind::NonFinite, "non-finite time value: MJD NaN (TDB)"},
      {kInf, TimeError::Kind::NonFinite, "non-finite time value: MJD inf (TDB)"},
      {-kInf, TimeError::Kind::NonFinite, "non-finite time value: MJD -inf (TDB)"},
      {30000.0, TimeError::Kind::BeforeUtc, "date MJD 30000 (UTC) is before 1960-01-01, where UTC is undefined"},
      {tdb_of_1960 - 1e-6, TimeError::Kind::BeforeUtc, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const auto u = utc_from_tdb(c.t);
    ASSERT_FALSE(u.ok()) << *u;
    EXPECT_EQ(u.error().kind(), c.kind);
    if (c.text != nullptr) {
      EXPECT_EQ(u.error().to_string(), c.text);
    }
  }
}

// --- leap-second days ---------------------------------------------------------------

TEST(LeapSecondDays, MatchErfaEveryDay) {
  for (std::int64_t day = 36000; day < 88069; ++day) {
    const bool want = day >= 36934 && erfa_step_after(day) == 1.0;
    ASSERT_EQ(day_ends_with_leap_second(day), want) << day;
  }
}

TEST(LeapSecondDays, Extremes) {
  const struct {
    std::int64_t day;
    bool want;
  } cases[] = {
      {41316, false},  // 1971-12-31: the step into whole seconds is 0.107758 s
      {41498, true},   // 1972-06-30, the first leap second
      {57753, true},   // 2016-12-31, the last
      {57754, false},
      {std::numeric_limits<std::int64_t>::min(), false},
      {-1, false},
      {0, false},
      {1'000'000'000'000, false},
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(day_ends_with_leap_second(c.day), c.want) << c.day;
}

// --- the memo -----------------------------------------------------------------------

std::uint64_t slot_of(double x) { return (bits_of(x) * 0x9e3779b97f4a7c15ull) >> 52; }

TEST(TdbMemo, CollidingDatesEachKeepTheirOwnValue) {
  // Two dates decades apart (TDB - UTC differs by ~30 s) that share a slot.
  const double a = 37000.25;
  double b = 60000.0;
  while (slot_of(b) != slot_of(a)) b += 1.0 / 1024.0;
  ASSERT_NE(a, b);
  const auto fresh_a = on_fresh_thread([a] { return tdb_minus_utc(a); });
  const auto fresh_b = on_fresh_thread([b] { return tdb_minus_utc(b); });
  ASSERT_TRUE(fresh_a && fresh_b);
  for (int k = 0; k < 4; ++k) {
    const auto va = tdb_minus_utc(a);
    const auto vb = tdb_minus_utc(b);
    ASSERT_TRUE(va && vb);
    EXPECT_EQ(bits_of(*va), bits_of(*fresh_a)) << k;
    EXPECT_EQ(bits_of(*vb), bits_of(*fresh_b)) << k;
    // Repeats right after a store are hits, and must not differ either.
    EXPECT_EQ(bits_of(*tdb_minus_utc(b)), bits_of(*fresh_b)) << k;
  }
}

TEST(TdbMemo, RefusedDatesSharingASlotAreNotStored) {
  // A pre-1960 date in the slot of a valid one: neither disturbs the other.
  const double valid = 58000.5;
  double early = 30000.0;
  while (slot_of(early) != slot_of(valid)) early += 1.0 / 1024.0;
  const auto fresh = on_fresh_thread([valid] { return tdb_minus_utc(valid); });
  for (int k = 0; k < 3; ++k) {
    EXPECT_FALSE(tdb_minus_utc(early).has_value());
    EXPECT_EQ(bits_of(*tdb_minus_utc(valid)), bits_of(*fresh));
    EXPECT_FALSE(tdb_minus_utc(early).has_value());
  }
}

TEST(TdbMemo, ThreadsSharingASlotIndexDoNotInterfere) {
  // Eight dates with one slot index, each converted over and over by its own
  // thread. With one memo per thread every thread keeps hitting its own
  // entry; were the table shared, the threads would overwrite one another's
  // entry and a reader could pair one date's key with another's value.
  std::vector<double> dates;
  for (double x = 45000.0; dates.size() < 8; x += 1.0 / 1024.0) {
    if (dates.empty() || slot_of(x) == slot_of(dates.front())) dates.push_back(x);
  }
  std::vector<std::uint64_t> want;
  for (double x : dates) want.push_back(bits_of(*on_fresh_thread([x] { return tdb_minus_utc(x); })));

  std::atomic<int> mismatches{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < dates.size(); ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(dates.size())) std::this_thread::yield();
      for (int k = 0; k < 200000; ++k) {
        const auto v = tdb_minus_utc(dates[t]);
        if (!v || bits_of(*v) != want[t]) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TdbMemo, EachThreadComputesTheSameBits) {
  // Many dates (enough that many share a memo slot and evict each other),
  // converted on several threads at once in different orders; every answer
  // matches this thread's bit for bit.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mjd(36934.0, kMjd2100);
  std::vector<double> dates(20000);
  for (auto& x : dates) x = mjd(rng);
  std::vector<std::uint64_t> want(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) want[i] = bits_of(*tdb_minus_utc(dates[i]));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t n = dates.size();
      for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t i = (k * (2 * t + 1) + t * 977) % n;
          const auto v = tdb_minus_utc(dates[i]);
          if (!v || bits_of(*v) != want[i]) mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}}  // namespace
}  // namespace trelline
