// Time exports: ISO-8601 UTC text to MJD on either scale, and MJD back to text.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "boundary.hpp"
#include "tarsel.h"
#include "trelline/text/format.hpp"
#include "trelline/time/mod.hpp"

namespace {

using namespace tarsel::capi;
using trelline::text::format;

bool valid_scale(int32_t scale) {
  if (scale == 0 || scale == 1) return true;
  set_last_error(format("unknown time scale: {} (expected 0=UTC, 1=TDB)", scale));
  return false;
}

// The ISO text of a UTC MJD in [kFirstUtcMjd, kEndOfIsoYearsMjd] with
// `digits` decimals of the second (0 to 9), rounded half away from zero:
// YYYY-MM-DDThh:mm:ss[.fff]Z, trailing zeros of the fraction removed.
std::string iso_text(double mjd, int digits) {
  constexpr std::int64_t kNsPerDay = 86400000000000;
  constexpr auto kLastIsoDay = static_cast<std::int64_t>(trelline::kEndOfIsoYearsMjd) - 1;
  std::int64_t step = 1;
  for (int k = digits; k < 9; ++k) step *= 10;
  std::int64_t day = static_cast<std::int64_t>(std::floor(mjd));
  const double ns_exact = (mjd - std::floor(mjd)) * 86400000000000.0;
  // std::round rounds halves away from zero.
  std::int64_t ns = static_cast<std::int64_t>(std::round(ns_exact / static_cast<double>(step))) * step;
  if (ns >= kNsPerDay) {
    day += 1;
    ns = 0;
  }
  // NOTE: the instant that ends 9999-12-31 (kEndOfIsoYearsMjd, the date the
  // text "9999-12-31T23:59:59.999999999Z" reads as), and any date rounding up
  // to it, prints as the last text of that day at this precision: a year
  // 10000 has no ISO-8601 text that reads back.
  if (day > kLastIsoDay) {
    day = kLastIsoDay;
    ns = kNsPerDay - step;
  }
  // Fliegel & Van Flandern, Gregorian calendar, from JDN + 32044.
  const std::int64_t a = day + 2432045;
  const std::int64_t b = (4 * a + 3) / 146097;
  const std::int64_t c = a - 146097 * b / 4;
  const std::int64_t d = (4 * c + 3) / 1461;
  const std::int64_t e = c - 1461 * d / 4;
  const std::int64_t m = (5 * e + 2) / 153;
  const std::int64_t dom = e - (153 * m + 2) / 5 + 1;
  const std::int64_t month = m + 3 - 12 * (m / 10);
  const std::int64_t year = 100 * b + d - 4800 + m / 10;

  const std::int64_t hours = ns / 3600000000000;
  const std::int64_t minutes = (ns / 60000000000) % 60;
  const std::int64_t seconds = (ns / 1000000000) % 60;
  const std::int64_t sub = ns % 1000000000;
  std::string text = format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, dom, hours, minutes, seconds);
  if (sub != 0) {
    std::string frac = format("{:09}", sub);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += '.';
    text += frac;
  }
  text += 'Z';
  return text;
}

// The ISO text of a UTC MJD: the shortest fraction of a second (at most
// nanoseconds) whose text reads back to the same double, else to its
// neighbour, else all nine digits.
// NOTE: an MJD near the present resolves about 0.6 us, so printing every
// date to the nanosecond would show that representation error
// ("23:59:58.999999766" for a date parsed from "23:59:59"); the shortest
// text that identifies the double is as exact and round-trips.
std::string iso_from_utc_mjd(double mjd) {
  // A TDB date converted to UTC may sit one unit in the last place from the
  // double the same text parses to; the neighbour pass keeps such dates
  // readable, after the exact pass has had its chance.
  const double spacing = std::nextafter(mjd, INFINITY) - mjd;
  for (const double tolerance : {0.0, spacing}) {
    for (int digits = 0; digits < 9; ++digits) {
      std::string text = iso_text(mjd, digits);
      const auto back = trelline::Epoch::from_iso_utc(text);
      if (back.ok() && std::fabs(back->mjd - mjd) <= tolerance) return text;
    }
  }
  return iso_text(mjd, 9);
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_iso_to_mjd(const char* iso, int32_t scale, double* out) {
  return guarded_status("tarsel_iso_to_mjd", [&]() -> int32_t {
    if (iso == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    if (!check_utf8(iso, "iso")) return kInvalidArgument;
    if (!valid_scale(scale)) return kInvalidArgument;
    const auto parsed = trelline::Epoch::from_iso_utc(iso);
    if (!parsed.ok()) {
      set_last_error("ISO parse failed: " + parsed.error().to_string());
      return kEngineFailure;
    }
    const double mjd = parsed->mjd;
    if (scale == 0) {
      *out = mjd;
      return kOk;
    }
    if (!std::isfinite(mjd)) {
      set_last_error(format("UTC→TDB conversion failed: non-finite time value: MJD {} (UTC)", mjd));
      return kConversionFailure;
    }
    const auto delta = trelline::tdb_minus_utc(mjd);
    if (!delta) {
      set_last_error(
          format("UTC→TDB conversion failed: date MJD {} (UTC) is before 1960-01-01, where UTC is undefined", mjd));
      return kConversionFailure;
    }
    *out = mjd + *delta;
    return kOk;
  });
}

TARSEL_API int32_t tarsel_mjd_to_iso(int32_t scale, char* buf, size_t buf_len, double mjd) {
  return guarded_status("tarsel_mjd_to_iso", [&]() -> int32_t {
    if (buf == nullptr || buf_len == 0) {
      set_last_error("null or zero-length output buffer");
      return kInvalidArgument;
    }
    if (!valid_scale(scale)) return kInvalidArgument;
    const auto after_iso_years = [&]() {
      const auto name = trelline::time_scale_name(static_cast<trelline::TimeScale>(scale));
      set_last_error(format("date MJD {} ({}) is after 9999-12-31, the last date ISO-8601 text names",
                            trelline::text::general(mjd), name));
      return kInvalidArgument;
    };
    // NOTE: TDB - UTC is about a minute (69.2 s from 2017 on), so a date more
    // than a day past the end of the ISO years is refused on either scale
    // before any conversion: near the largest doubles the TDB - TT series
    // would overflow.
    if (std::isfinite(mjd) && mjd > trelline::kEndOfIsoYearsMjd + 1.0) return after_iso_years();
    double utc = mjd;
    if (scale == 1) {
      const auto r = trelline::utc_from_tdb(mjd);
      if (!r.ok()) {
        set_last_error(r.error().to_string());
        return kInvalidArgument;
      }
      utc = r.value();
    } else if (!std::isfinite(mjd)) {
      set_last_error(format("non-finite time value: MJD {} (UTC)", mjd));
      return kInvalidArgument;
    } else if (mjd < trelline::kFirstUtcMjd) {
      set_last_error(format("date MJD {} (UTC) is before 1960-01-01, where UTC is undefined", mjd));
      return kInvalidArgument;
    }
    if (utc > trelline::kEndOfIsoYearsMjd) return after_iso_years();
    const std::string text = iso_from_utc_mjd(utc);
    if (buf_len < text.size() + 1) {
      set_last_error(
          format("buffer too small: need {} bytes (incl. NUL), got {}", text.size() + 1, buf_len));
      return kEngineFailure;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return kOk;
  });
}

}  // extern "C"
