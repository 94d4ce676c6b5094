/*
 * Reads a UTC timestamp from the outside in: trims white space, strips the UTC designator, splits
 * at the T, then at hyphens and colons, and turns the digit runs into a Modified Julian Date. The
 * form is checked completely before any range, so a malformed text is a Parse error even if a
 * field is also out of range. parse_iso_utc runs parse_iso_calendar_mjd first and adds only the
 * 1960 limit and the UTC scale. Failures travel back as Result values that carry a TimeError.
 */
#include "trelline/time/parse.hpp"

#include <cstdint>
#include <string>

#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

// An empty view passes, so callers must check the length themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Exactly `width` ASCII digits.
bool fixed_digits(std::string_view s, std::size_t width, unsigned& value) {
  // The width test also bounds the result: four digits give at most 9999, so the sum cannot
  // overflow. On failure value keeps what it held.
  if (s.size() != width || !all_digits(s)) return false;
  value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return true;
}

bool is_gregorian_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Expects month 1-12; any other number falls into the default and gives 31, so the caller checks
// the month first.
unsigned month_length(unsigned year, unsigned month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return is_gregorian_leap(year) ? 29 : 28;
    default: return 31;
  }
}

// MJD of 0h of a Gregorian date (all divisions truncate; y >= 4799 here).
std::int64_t day_number(unsigned year, unsigned month, unsigned day) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  const std::int64_t a = month <= 2 ? 1 : 0;
  const std::int64_t y = static_cast<std::int64_t>(year) + 4800 - a;
  const std::int64_t m = static_cast<std::int64_t>(month) + 12 * a;
  // For 2024-03-01, y is 6824 and m is 3: 1 + 0 + 2490760 + 1706 - 68 + 17 - 2432046 = 60370. The
  // 153 term gives the days before each month counted from March: 0, 31, 61 and so on.
  return static_cast<std::int64_t>(day) + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 2432046;
}

}  // namespace

Result<double, TimeError> parse_iso_calendar_mjd(std::string_view input) {
  const auto parse_error = [&](std::string_view phrase) {
    return err(TimeError(TimeError::Kind::Parse, text::format("{} in '{}'", phrase, input)));
  };
  const auto field_error = [&](const std::string& phrase) {
    return err(TimeError(TimeError::Kind::InvalidField, text::format("{} in '{}'", phrase, input)));
  };

  const std::string_view trimmed = text::trim_white_space(input);
  std::string_view s = trimmed;

  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    s.remove_suffix(1);
  } else {
    // The size test keeps the subtraction from wrapping below zero; a shorter text gets an empty
    // tail and is refused below.
    const std::string_view tail = s.size() >= 6 ? s.substr(s.size() - 6) : std::string_view();
    if (tail == "-00:00") return parse_error("offset '-00:00' means unknown offset (RFC 3339); use 'Z'");
    if (tail != "+00:00") {
      return parse_error("missing UTC designator (timestamps must end in 'Z', 'z', or '+00:00')");
    }
    s.remove_suffix(6);
  }

  const std::size_t sep = s.find_first_of("Tt");
  if (sep == std::string_view::npos) return parse_error("missing 'T' separator");
  const std::string_view date = s.substr(0, sep);
  const std::string_view time = s.substr(sep + 1);

  const std::size_t d1 = date.find('-');
  // Passes npos on instead of searching from npos + 1, which would wrap to 0.
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : date.find('-', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      date.find('-', d2 + 1) != std::string_view::npos) {
    return parse_error("invalid date format (want YYYY-MM-DD)");
  }
  unsigned year = 0, month = 0, day = 0;
  if (!fixed_digits(date.substr(0, d1), 4, year)) return parse_error("invalid year");
  if (!fixed_digits(date.substr(d1 + 1, d2 - d1 - 1), 2, month)) return parse_error("invalid month");
  if (!fixed_digits(date.substr(d2 + 1), 2, day)) return parse_error("invalid day");

  const std::size_t t1 = time.find(':');
  const std::size_t t2 = t1 == std::string_view::npos ? t1 : time.find(':', t1 + 1);
  if (t1 == std::string_view::npos || t2 == std::string_view::npos ||
      time.find(':', t2 + 1) != std::string_view::npos) {
    return parse_error("invalid time format (want hh:mm:ss[.frac])");
  }
  unsigned hour = 0, minute = 0, second = 0;
  if (!fixed_digits(time.substr(0, t1), 2, hour)) return parse_error("invalid hour");
  if (!fixed_digits(time.substr(t1 + 1, t2 - t1 - 1), 2, minute)) return parse_error("invalid minute");
  const std::string_view sec_piece = time.substr(t2 + 1);
  const std::size_t dot = sec_piece.find('.');
  // Without a dot, substr(0, npos) takes the whole piece.
  if (!fixed_digits(sec_piece.substr(0, dot), 2, second)) return parse_error("invalid second");

  double fraction = 0.0;
  if (dot != std::string_view::npos) {
    const std::string_view digits = sec_piece.substr(dot + 1);
    if (digits.empty() || !all_digits(digits)) return parse_error("invalid fractional seconds");
    // At most 18 digits fit an unsigned 64-bit integer; further digits are
    // below any double's resolution of a day and are dropped.
    const std::size_t used = digits.size() < 18 ? digits.size() : 18;
    std::uint64_t n = 0;
    std::uint64_t scale = 1;
    for (std::size_t k = 0; k < used; ++k) {
      n = n * 10 + static_cast<std::uint64_t>(digits[k] - '0');
      scale *= 10;
    }
    fraction = static_cast<double>(n) / static_cast<double>(scale);
  }

  // The month comes first because the day limit depends on it.
  if (month < 1 || month > 12) return field_error(text::format("month {} out of range 1-12", month));
  const unsigned length = month_length(year, month);
  if (day < 1 || day > length) {
    return field_error(text::format("day {} out of range 1-{} for {}-{:02}", day, length, year, month));
  }
  if (hour > 23) return field_error(text::format("hour {} out of range 0-23", hour));
  if (minute > 59) return field_error(text::format("minute {} out of range 0-59", minute));
  const std::int64_t day_mjd = day_number(year, month, day);
  if (second > 59) {
    // The fraction plays no part here, so 23:59:60.5 on such a day is also a LeapSecond error.
    if (hour == 23 && minute == 59 && second == 60 && day_ends_with_leap_second(day_mjd)) {
      return err(TimeError(
          TimeError::Kind::LeapSecond,
          text::format("'{}' names a real leap second, which has no distinct f64 MJD (UTC) representation", input)));
    }
    return field_error(text::format("second {} out of range 0-59 (no leap second at this time)", second));
  }

  // Whole seconds stay exact in a double. 12:00:00 gives 43200 / 86400 = 0.5, and adding day 60370
  // makes 60370.5.
  const double seconds = static_cast<double>(3600 * hour + 60 * minute + second) + fraction;
  return seconds / 86400.0 + static_cast<double>(day_mjd);
}

Result<Epoch, TimeError> parse_iso_utc(std::string_view input) {
  auto mjd = parse_iso_calendar_mjd(input);
  if (!mjd) return err(std::move(mjd).error());
  // Compares the full value, time of day included, so 1959-12-31T23:59:59Z is still refused.
  if (mjd.value() < kFirstUtcMjd) {
    return err(TimeError(TimeError::Kind::BeforeUtc, std::string(text::trim_white_space(input))));
  }
  return Epoch{mjd.value(), TimeScale::UTC};
}

}  // namespace trelline
