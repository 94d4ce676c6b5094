/*
 * Checks the conversions against two references: the engine's own exports called directly, and
 * ERFA as an independent calculation. The direct calls must match to the last bit, which shows
 * that the wrapper adds no arithmetic of its own, while ERFA has to agree within 2 us. The epochs
 * come from one shared list of chosen dates and seeded random ones. The remaining tests feed
 * codes, paths, identifiers and version texts at and just beyond the accepted limits and compare
 * the exact error messages.
 */
#include "tarsel/conversions.hpp"

#include <erfa.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarsel.h"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// The earliest epoch tested as valid; a later test expects the engine to refuse the day before it.
constexpr double kMjd1960 = 36934.0;  // 1960-01-01
constexpr double kMjd2100 = 88069.0;  // 2100-01-01

// The two exports called directly, as the conversion should call them.
struct Direct {
  std::int32_t status = 0;
  double mjd = 0.0;
  std::string error;
};
// The second export runs only if the first succeeded, so status and error belong to the call that
// failed. The error text is copied at once, before another engine call can replace it.
Direct direct_to_tdb(double mjd_utc) {
  std::array<char, 64> buffer{};
  Direct d;
  d.status = tarsel_mjd_to_iso(0, buffer.data(), buffer.size(), mjd_utc);
  if (d.status == 0) d.status = tarsel_iso_to_mjd(buffer.data(), 1, &d.mjd);
  if (d.status != 0) d.error = tarsel_last_error();
  return d;
}

// UTC to TDB by ERFA: leap seconds (and the drifting UTC before 1972), TT,
// then the geocentric TDB-TT series.
// On a day that ends in a leap second ERFA spreads the MJD fraction over
// 86401 s, while the engine's MJD counts 86400 s per day and reaches the leap
// second only through its text: the fraction is rescaled to name the same
// clock reading.
double erfa_mjd_tdb(double mjd_utc) {
  double tai1 = 0, tai2 = 0, tt1 = 0, tt2 = 0;
  const double day = std::floor(mjd_utc);
  int y = 0, m = 0, d = 0, y2 = 0, m2 = 0, d2 = 0;
  double f = 0, dat = 0, dat_next = 0;
  eraJd2cal(2400000.5, day, &y, &m, &d, &f);
  // The next day's date is needed to see whether TAI-UTC changes at the coming midnight. The
  // fraction f is not used.
  eraJd2cal(2400000.5, day + 1.0, &y2, &m2, &d2, &f);
  eraDat(y, m, d, 0.0, &dat);
  eraDat(y2, m2, d2, 0.0, &dat_next);
  // For 2016-12-31 TAI-UTC goes from 36 to 37 s, so the day has 86401 s. The small drifts before
  // 1972 round to zero.
  const double day_seconds = 86400.0 + std::round(dat_next - dat);
  // On such a day noon changes from 0.5 to 0.5 * 86400 / 86401, about 0.4999942, which ERFA
  // multiplies by 86401 s to get back 43200 s.
  if (day_seconds != 86400.0 && y >= 1972) mjd_utc = day + (mjd_utc - day) * 86400.0 / day_seconds;
  // A status of 1 is ERFA's warning about a doubtful year, as for dates far in the future, and is
  // accepted; negative values are errors.
  EXPECT_EQ(eraUtctai(2400000.5, mjd_utc, &tai1, &tai2) >= 0, true);
  eraTaitt(tai1, tai2, &tt1, &tt2);
  const double day_fraction = mjd_utc - std::floor(mjd_utc);
  // With both distances from the Earth's centre at zero the terms that depend on the place vanish,
  // so the UTC fraction can stand in for UT1.
  const double dtdb = eraDtdb(tt1, tt2, day_fraction, 0.0, 0.0, 0.0);
  // The large offset is taken off first, so that the small parts are not rounded away against a
  // full Julian date.
  return (tt1 - 2400000.5) + tt2 + dtdb / 86400.0;
}

std::vector<double> utc_epochs() {
  // Includes 1972-01-01, when whole leap seconds began, and 2017-01-01 at midnight and 1e-9 days
  // (86.4 us) before it, on either side of a leap second.
  std::vector<double> epochs = {kMjd1960, 41317.0, 41499.0 + 0.999999, 51544.5, 57754.0 - 1e-9, 57754.0,
                                60000.123456789, kMjd2100 - 1e-6};
  // The fixed seed makes each call return the same epochs, so a failure can be repeated and the
  // tests share their inputs.
  std::mt19937_64 rng(52);
  std::uniform_real_distribution<double> span(kMjd1960, kMjd2100);
  for (int i = 0; i < 400; ++i) epochs.push_back(span(rng));
  return epochs;
}

TEST(TimeConversion, UtcToTdbIsTheTwoExportsBitForBit) {
  for (double mjd : utc_epochs()) {
    const auto via = to_mjd_tdb(TimeScale::Utc, mjd);
    ASSERT_TRUE(via.ok()) << mjd << ": " << via.error().fmt();
    const Direct d = direct_to_tdb(mjd);
    ASSERT_EQ(d.status, 0) << mjd;
    // Comparing bytes is stricter than ==, which would take 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(&via.value(), &d.mjd, sizeof(double)), 0) << mjd;
  }
}

TEST(TimeConversion, UtcToTdbAgreesWithErfa) {
  for (double mjd : utc_epochs()) {
    const auto via = to_mjd_tdb(TimeScale::Utc, mjd);
    ASSERT_TRUE(via.ok());
    // The UTC text is quantised to 1 ns; an MJD near 5e4 has a 0.6 us ulp;
    // 2 us covers both and the two TDB-TT series' difference.
    EXPECT_NEAR((via.value() - erfa_mjd_tdb(mjd)) * 86400.0, 0.0, 2e-6) << mjd;
  }
}

TEST(TimeConversion, TdbPassesThroughUnchanged) {
  // Values the engine would refuse pass too: no engine call is made.
  for (double mjd : {51544.5, 1000.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    const auto via = to_mjd_tdb(TimeScale::Tdb, mjd);
    ASSERT_TRUE(via.ok());
    // Compared as bytes because NaN is not equal to itself.
    EXPECT_EQ(std::memcmp(&via.value(), &mjd, sizeof(double)), 0);
  }
}

TEST(TimeConversion, EpochsTheEngineRefusesFailWithItsStatusAndText) {
  // Two epochs before 1960 and two values that are not finite.
  for (double mjd : {30000.0, kMjd1960 - 1.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(mjd);
    const Direct d = direct_to_tdb(mjd);
    ASSERT_NE(d.status, 0);
    const auto via = to_mjd_tdb(TimeScale::Utc, mjd);
    ASSERT_FALSE(via.ok());
    EXPECT_EQ(via.error().code, d.status);
    EXPECT_EQ(via.error().message, d.error);
    // Without this check two empty texts would also count as equal.
    EXPECT_FALSE(via.error().message.empty());
  }
}

TEST(TimeConversion, ListsConvertWhollyOrStopAtTheFirstFailure) {
  // The same number appears as UTC and as TDB, so a converter that ignored the scale would fail on
  // one of them.
  const std::vector<Epoch> good = {{51544.5, TimeScale::Utc}, {51544.5, TimeScale::Tdb}, {60000.25, TimeScale::Utc}};
  const auto all = EpochsToTdb::collect(good);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().size(), 3u);
  EXPECT_EQ(all.value()[0], direct_to_tdb(51544.5).mjd);
  EXPECT_EQ(all.value()[1], 51544.5);
  EXPECT_EQ(all.value()[2], direct_to_tdb(60000.25).mjd);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The third epoch is refused as well, so the checks below tie the reported error to the second
  // one.
  const std::vector<Epoch> bad = {{51544.5, TimeScale::Utc}, {nan, TimeScale::Utc}, {30000.0, TimeScale::Utc}};
  EpochsToTdb iter(bad);
  ASSERT_TRUE(iter.next()->ok());
  const auto second = iter.next();
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().message, direct_to_tdb(nan).error);
  const auto collected = EpochsToTdb::collect(bad);
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error().message, direct_to_tdb(nan).error);
}

TEST(TimeConversion, IsoTextsRoundTripAndRefuseNul) {
  const auto iso = mjd_to_iso(0, 51544.5);
  ASSERT_TRUE(iso.ok()) << iso.error().fmt();
  const auto back = iso_to_mjd(iso.value(), 0);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), 51544.5);  // noon is exact in both forms

  // The explicit length of 21 keeps the NUL after the 19 characters of the timestamp and the Z
  // behind it; without it the string would end at the NUL and be accepted as valid input.
  const auto nul = iso_to_mjd(std::string("2000-01-01T00:00:00\0Z", 21), 0);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().fmt(), "ISO string contains an interior NUL byte (code -1)");

  const auto unparsable = iso_to_mjd("yesterday", 0);
  ASSERT_FALSE(unparsable.ok());
  // Unreadable text gives -2, while the unknown scale below gives -1, the same code the wrapper
  // uses for its own refusals. The message there is the engine's.
  EXPECT_EQ(unparsable.error().code, -2);
  const auto bad_scale = iso_to_mjd("2000-01-01T00:00:00Z", 7);
  ASSERT_FALSE(bad_scale.ok());
  EXPECT_EQ(bad_scale.error().fmt(), "unknown time scale: 7 (expected 0=UTC, 1=TDB) (code -1)");
}

TEST(Codes, RepresentationAndFrameCodes) {
  for (std::int32_t code = 0; code <= 3; ++code) {
    const auto r = Representation::from_code(code);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(static_cast<std::int32_t>(r.value().value), code);
  }
  for (std::int32_t code = 0; code <= 2; ++code) {
    const auto f = Frame::from_code(code);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(static_cast<std::int32_t>(f.value().value), code);
  }
  // Takes the first code above the range, the first below it and the lowest 32-bit value, which
  // must print in full.
  const std::vector<std::pair<std::int32_t, std::string>> bad_repr = {
      {4, "unknown representation code: 4"}, {-1, "unknown representation code: -1"},
      {-2147483647 - 1, "unknown representation code: -2147483648"}};
  for (const auto& [code, text] : bad_repr) {
    const auto r = Representation::from_code(code);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, text);
    EXPECT_EQ(r.error().code, -1);
  }
  for (const auto& [code, text] : std::vector<std::pair<std::int32_t, std::string>>{
           {3, "unknown frame code: 3"}, {-1, "unknown frame code: -1"}, {99, "unknown frame code: 99"}}) {
    const auto f = Frame::from_code(code);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, text);
  }
}

TEST(CStrings, PathsAndCacheDirectories) {
  struct Case {
    std::string path;
    std::string path_error;  // empty: accepted
    std::string cache_error;
  };
  // Both functions get the same paths, and their messages differ just in the name at the front.
  // The empty path counts as valid for both.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"/data/de440.bsp", "", ""},
      {"/caf\xC3\xA9", "", ""},
      {std::string("a\0b", 3), "path contains a NUL byte", "cache_dir contains a NUL byte"},
      // Not UTF-8 is found before the NUL byte.
      {std::string("\xFF\0", 2), "path is not valid UTF-8", "cache_dir is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto p = path_to_c_string(c.path);
    const auto d = cache_dir_to_c_string(c.path);
    if (c.path_error.empty()) {
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p.value(), c.path);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d.value(), c.path);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().fmt(), c.path_error + " (code -1)");
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().fmt(), c.cache_error + " (code -1)");
    }
  }
  // No directory must stay distinct from the empty path accepted above.
  const auto none = cache_dir_to_c_string(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST(CStrings, IdentifierListsStopAtTheFirstNul) {
  // The literal is split after \0 because the digits that follow would otherwise be read as part
  // of one octal escape, \024.
  const std::string second = std::string("20\0" "24 AA", 7);
  // The third entry holds a NUL too, so an error that names the second one proves that the list
  // stopped there.
  const std::vector<std::string> ids = {"433", second, std::string("x\0", 2)};
  ObjectIdCStrings iter(ids);
  ASSERT_TRUE(iter.next()->ok());
  const auto failed = iter.next();
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().message, "object_id contains a NUL byte: " + second);
  const auto all = ObjectIdCStrings::collect(ids);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message, "object_id contains a NUL byte: " + second);
  const auto designations = DesignationCStrings::collect(ids);
  ASSERT_FALSE(designations.ok());
  EXPECT_EQ(designations.error().message, "designation contains a NUL byte: " + second);
  // An empty identifier is passed on unchanged and not treated as an error.
  const std::vector<std::string> clean = {"433", "2024 AA", ""};
  const auto ok = ObjectIdCStrings::collect(clean);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), clean);
}

TEST(CStrings, VersionFields) {
  EXPECT_EQ(version_field_to_string(nullptr).error().message, "version field is null");
  // The byte 0xC3 opens a two-byte sequence, and "(" cannot continue it.
  EXPECT_EQ(version_field_to_string("\xC3(").error().message, "version field is not valid UTF-8");
  EXPECT_EQ(version_field_to_string("0.10.2").value(), "0.10.2");
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  EngineRecord<TarselVersions> versions(api.tarsel_versions_free);
  ASSERT_EQ(api.tarsel_versions(versions.get()), 0);
  // The result is a copy of the engine's text, so it does not depend on the record that versions
  // frees at the end.
  const auto core = version_field_to_string(versions->tarsel_core);
  ASSERT_TRUE(core.ok());
  EXPECT_FALSE(core.value().empty());
}

}}  // namespace
}  // namespace tarsel
