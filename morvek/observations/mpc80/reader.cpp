#include "morvek/observations/mpc80/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "morvek/observations/mpc80/packed.hpp"
#include "morvek/observations/reader.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace morvek::mpc80 {

std::string Mpc80Error::to_string() const { return "MPC 80-col line " + std::to_string(line) + ": " + message; }

namespace {

constexpr double kKmPerAu = 149597870.7;

using Obs = Observation;

// A line padded with blanks to 80 bytes; longer lines are used unchanged.
class Columns {
 public:
  explicit Columns(std::string_view line) {
    if (line.size() >= 80) {
      view_ = line;
    } else {
      std::memcpy(pad_, line.data(), line.size());
      std::memset(pad_ + line.size(), ' ', 80 - line.size());
      view_ = std::string_view(pad_, 80);
    }
  }
  // Columns a..b, counted from 1, both included.
  std::string_view operator()(std::size_t a, std::size_t b) const noexcept { return view_.substr(a - 1, b - a + 1); }
  char at(std::size_t c) const noexcept { return view_[c - 1]; }
  std::string_view all() const noexcept { return view_; }

 private:
  char pad_[80];
  std::string_view view_;
};

bool blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string quoted(std::string_view what, std::string_view field) {
  std::string m(what);
  m += ": '";
  m += field;
  m += '\'';
  return m;
}

template <class Int>
std::optional<Int> integer(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  Int v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> finite_decimal(std::string_view s) noexcept {
  const auto v = trelline::text::parse_decimal(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The byte boundaries (counted from 0) between the fields the reader cuts a
// line into, for a record line, a satellite's second line and a roving
// observer's second line. A byte there that continues a multi-byte character
// means the character straddles two fields.
constexpr std::size_t kRecordCuts[] = {5, 12, 14, 15, 19, 20, 22, 23, 32, 44, 45, 56, 65, 70, 71, 72, 77, 80};
constexpr std::size_t kSatelliteCuts[] = {5, 12, 14, 15, 19, 20, 22, 23, 32, 33, 34, 45, 46, 57, 58, 69, 77, 80};
constexpr std::size_t kRovingCuts[] = {5, 12, 14, 15, 19, 20, 22, 23, 32, 33, 34, 44, 45, 55, 56, 61, 77, 80};

std::optional<std::string> check_bytes(std::string_view line) {
  const std::size_t head = std::min<std::size_t>(line.size(), 81);
  bool ascii = true;
  for (std::size_t i = 0; i < line.size(); ++i)
    if (static_cast<unsigned char>(line[i]) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::nullopt;
  if (const auto e = trelline::text::check_utf8(line)) return "line is not UTF-8: " + e->to_string();
  const char kind = line.size() > 14 ? line[14] : ' ';
  const std::span<const std::size_t> cuts = kind == 's'   ? std::span<const std::size_t>(kSatelliteCuts)
                                            : kind == 'v' ? std::span<const std::size_t>(kRovingCuts)
                                                          : std::span<const std::size_t>(kRecordCuts);
  for (const std::size_t cut : cuts) {
    if (cut >= head) break;
    if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
      return "a multi-byte character spans columns " + std::to_string(cut) + " and " + std::to_string(cut + 1) +
             ", which belong to different fields";
  }
  return std::nullopt;
}

// Observation-header records of MPC submissions: a keyword and a blank.
bool is_header_record(const Columns& c) noexcept {
  if (c.at(4) != ' ') return false;
  static constexpr std::string_view kKeywords[] = {"COD", "CON", "OBS", "MEA", "TEL", "NET",
                                                   "BND", "COM", "NUM", "ACK", "AC2"};
  const std::string_view k = c(1, 3);
  return std::find(std::begin(kKeywords), std::end(kKeywords), k) != std::end(kKeywords);
}

// Up to three blank-separated numbers (hours or degrees, minutes, seconds):
// full-precision lines fill all three, older ones stop at minutes ("21 33.8")
// or even at whole degrees. Only the last number given may have a fraction;
// the missing ones are 0. On failure, `failed` is the index of the part that
// does not read and `bad` its text.
struct Sexagesimal {
  double v[3] = {0.0, 0.0, 0.0};
  int failed = -1;
  std::string_view bad;
};

Sexagesimal read_sexagesimal(std::string_view field) {
  Sexagesimal s;
  std::string_view rest = trim(field);
  std::string_view parts[3];
  int n = 0;
  while (!rest.empty() && n < 3) {
    if (n == 2) {
      parts[n++] = rest;  // whatever remains is the last number, or does not read
      break;
    }
    const std::size_t gap = rest.find_first_of(" \t\n\v\f\r");
    parts[n++] = rest.substr(0, gap);
    rest = gap == std::string_view::npos ? std::string_view() : trim(rest.substr(gap));
  }
  if (n == 0) {
    s.failed = 0;
    s.bad = field;
    return s;
  }
  for (int i = 0; i < n; ++i) {
    if (i + 1 < n) {
      const auto v = all_digits(parts[i]) ? finite_decimal(parts[i]) : std::nullopt;
      if (!v) {
        s.failed = i;
        s.bad = parts[i];
        return s;
      }
      s.v[i] = *v;
    } else {
      // Digits with at most one point: the sign has its own column, and an
      // exponent or a second sign is no sexagesimal number.
      const std::string_view p = parts[i];
      const bool plain = !p.empty() && std::count(p.begin(), p.end(), '.') <= 1 && p != "." &&
                         std::all_of(p.begin(), p.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; });
      const auto v = plain ? finite_decimal(p) : std::nullopt;
      if (!v) {
        s.failed = i;
        s.bad = parts[i];
        return s;
      }
      s.v[i] = *v;
    }
  }
  return s;
}

bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, std::uint64_t m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

void put2(char*& p, std::uint64_t v) {
  if (v < 100) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  } else {
    p = std::to_chars(p, p + 24, v).ptr;
  }
}

}  // namespace

void format_obs_time(std::string& out, std::int64_t year, std::uint64_t month, double day) {
  double whole = std::trunc(day);
  std::uint64_t d = whole >= 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(whole);
  std::int64_t ms = std::llround((day - whole) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    if (month >= 1 && month <= 12 && d >= 1 && d == days_in_month(year, month)) {
      d = 1;
      if (++month == 13) {
        month = 1;
        ++year;
      }
    } else {
      ++d;
    }
  }
  char buf[96];
  char* p = buf;
  if (year >= 0 && year <= 9999) {
    for (int k = 1000; k >= 1; k /= 10) *p++ = static_cast<char>('0' + (year / k) % 10);
  } else {
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(year));
  }
  *p++ = '-';
  put2(p, month);
  *p++ = '-';
  put2(p, d);
  *p++ = 'T';
  put2(p, static_cast<std::uint64_t>(ms / 3600000));
  *p++ = ':';
  put2(p, static_cast<std::uint64_t>(ms / 60000 % 60));
  *p++ = ':';
  put2(p, static_cast<std::uint64_t>(ms / 1000 % 60));
  *p++ = '.';
  const auto milli = static_cast<unsigned>(ms % 1000);
  *p++ = static_cast<char>('0' + milli / 100);
  *p++ = static_cast<char>('0' + milli / 10 % 10);
  *p++ = static_cast<char>('0' + milli % 10);
  *p++ = 'Z';
  out.assign(buf, p);
}

namespace {

std::optional<std::string_view> mode_of(char c) noexcept {
  switch (c) {
    case 'A': return "PHO";
    case 'C': case 'E': case 'H': case 'O': case 'c': return "CCD";
    case 'M': return "MIC";
    case 'N': case 'V': case 'n': return "VID";
    case 'T': return "MER";
    default: return std::nullopt;
  }
}

// One record line (not a second line) into `o`; the error message on failure.
std::optional<std::string> read_line(const Columns& c, Obs& o, std::string& scratch) {
  // Time, station, designations, mode, band and catalogue fit in 64 bytes:
  // one allocation per record.
  o.reserve_texts(64);
  // Designations.
  const std::string_view f1 = c(1, 5), f6 = c(6, 12);
  const char type = c.at(5);
  const std::string_view head4 = c(1, 4);
  const bool comet = is_comet_type(type) && (all_digits(head4) || trim(head4).empty());
  bool found = false;
  if (comet) {
    if (auto n = unpack_comet_number(f1)) {
      // A fragment of a numbered comet: lower-case letters in columns 11-12
      // ("0073P     bc" is 73P-BC), kept so that fragments stay apart.
      const char a = c.at(11), b = c.at(12);
      const auto lower = [](char x) { return x >= 'a' && x <= 'z'; };
      if (trim(c(6, 10)).empty() && lower(b) && (a == ' ' || lower(a))) {
        *n += '-';
        if (a != ' ') *n += static_cast<char>(a - 'a' + 'A');
        *n += static_cast<char>(b - 'a' + 'A');
      }
      o.set(Obs::Text::permID, *n);
      found = true;
    }
    if (const auto p = unpack_comet_provisional(type, f6)) {
      o.set(Obs::Text::provID, *p);
      found = true;
    }
  } else {
    if (const auto n = unpack_number(f1)) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, *n);
      o.set(Obs::Text::permID, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      found = true;
    }
    if (const auto p = unpack_provisional(f6)) {
      o.set(Obs::Text::provID, *p);
      found = true;
    }
  }
  if (!found) {
    const std::string_view t = trim(f6);
    if (t.empty()) return std::string("no designation in columns 1-12");
    o.set(Obs::Text::trkSub, t);
  }

  if (const auto m = mode_of(c.at(15))) o.set(Obs::Text::mode, *m);

  // Date and time.
  const auto year = integer<std::int32_t>(trim(c(16, 19)));
  if (!year) return quoted("bad year", c(16, 19));
  const auto month = integer<std::uint32_t>(trim(c(21, 22)));
  if (!month) return quoted("bad month", c(21, 22));
  const auto day = finite_decimal(trim(c(24, 32)));
  if (!day || *day < 0.0) return quoted("bad day", c(24, 32));
  format_obs_time(scratch, *year, *month, *day);
  o.set_obsTime(scratch);

  // Sky position.
  static constexpr const char* kRa[] = {"bad RA hours", "bad RA minutes", "bad RA seconds"};
  static constexpr const char* kDec[] = {"bad Dec degrees", "bad Dec minutes", "bad Dec seconds"};
  const Sexagesimal ra = read_sexagesimal(c(33, 44));
  if (ra.failed >= 0) return quoted(kRa[ra.failed], ra.failed == 0 && trim(ra.bad).empty() ? c(33, 34) : ra.bad);
  const Sexagesimal dec = read_sexagesimal(c(46, 56));
  if (dec.failed >= 0)
    return quoted(kDec[dec.failed], dec.failed == 0 && trim(dec.bad).empty() ? c(46, 47) : dec.bad);
  o.ra = (ra.v[0] + ra.v[1] / 60.0 + ra.v[2] / 3600.0) * 15.0;
  const double d = dec.v[0] + dec.v[1] / 60.0 + dec.v[2] / 3600.0;
  o.dec = c.at(45) == '-' ? -d : d;

  // A magnitude, band or catalogue letter that does not read is left out:
  // they never make an observation unusable.
  if (const auto m = finite_decimal(trim(c(66, 70)))) o.set(Obs::Number::mag, *m);
  if (c.at(71) != ' ') o.set(Obs::Text::band, c(71, 71));
  if (c.at(72) != ' ')
    if (const auto cat = catalogue_name_from_code(c.at(72))) o.set(Obs::Text::astCat, *cat);

  const std::string_view stn = trim(c(78, 80));
  if (stn.empty()) return std::string("missing observatory code in columns 78-80");
  o.set_stn(stn);
  return std::nullopt;
}

// A coordinate of a satellite's second line: the sign may stand apart from
// its digits ("+ 4353.0030").
std::optional<double> signed_field(std::string_view f) {
  f = trim(f);
  if (f.empty()) return std::nullopt;
  if (f.front() == '+' || f.front() == '-') {
    const std::string_view digits = trim(f.substr(1));
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    const auto v = finite_decimal(digits);
    if (!v) return std::nullopt;
    return f.front() == '-' ? -*v : *v;
  }
  return finite_decimal(f);
}

// The observer's position from the second line of a two-line record.
std::optional<std::string> read_second_line(const Columns& c, char kind, Obs& o) {
  if (kind == 's') {
    const char unit = c.at(33);
    if (unit != '1' && unit != '2') return quoted("bad unit of the satellite position in column 33", c(33, 33));
    const double scale = unit == '2' ? kKmPerAu : 1.0;  // stored in km, as the system name says
    static constexpr std::size_t kFrom[] = {35, 47, 59};
    static constexpr const char* kWhat[] = {"bad satellite X", "bad satellite Y", "bad satellite Z"};
    double pos[3];
    for (int i = 0; i < 3; ++i) {
      const std::string_view f = c(kFrom[i], kFrom[i] + 10);
      const auto v = signed_field(f);
      if (!v) return quoted(kWhat[i], f);
      pos[i] = *v * scale;
    }
    o.set(Obs::Text::sys, "ICRF_KM");
    o.set(Obs::Number::ctr, 399.0);
    o.set(Obs::Number::pos1, pos[0]);
    o.set(Obs::Number::pos2, pos[1]);
    o.set(Obs::Number::pos3, pos[2]);
    return std::nullopt;
  }
  const auto lon = finite_decimal(trim(c(35, 44)));
  if (!lon) return quoted("bad roving observer longitude", c(35, 44));
  const auto lat = signed_field(c(46, 55));
  if (!lat) return quoted("bad roving observer latitude", c(46, 55));
  const auto alt = signed_field(c(57, 61));
  if (!alt) return quoted("bad roving observer altitude", c(57, 61));
  o.set(Obs::Text::sys, "WGS84");
  o.set(Obs::Number::ctr, 399.0);
  o.set(Obs::Number::pos1, *lon);
  o.set(Obs::Number::pos2, *lat);
  o.set(Obs::Number::pos3, *alt);
  return std::nullopt;
}

std::string_view two_line_kind(char first) noexcept {
  return first == 'S' ? "satellite observation" : "roving-observer observation";
}

}  // namespace

namespace detail {

LineReader::Step LineReader::next(std::string_view line) {
  ++line_no_;
  line_ = line;
  if (auto bad = check_bytes(line)) return fail(line_no_, std::move(*bad));
  const Columns c(line);
  if (trim(c.all()).empty() || c.at(1) == '!' || c.at(1) == '#' || is_header_record(c)) return Step::Skip;
  const char col15 = c.at(15);

  if (pending_kind_ != 0) {
    if (col15 != pending_kind_ + ('a' - 'A')) return unpaired();
    const Columns first(pending_first_);
    // The discovery asterisk (column 13) is often given on the first line
    // only, as the Minor Planet Center distributes such pairs; any other
    // difference there still means the two lines do not belong together.
    const char star = c.at(13), first_star = first.at(13);
    const bool same_13 = star == first_star || (star == ' ' && first_star == '*') || (star == '*' && first_star == ' ');
    if (c(1, 12) != first(1, 12) || !same_13 || c(14, 14) != first(14, 14) || c(16, 32) != first(16, 32) ||
        c(78, 80) != first(78, 80))
      return fail(line_no_, std::string("second line ('") + col15 + "' in column 15) differs from its first line " +
                                std::to_string(pending_line_) + " in columns 1-14, 16-32 or 78-80");
    return Step::SecondLine;
  }
  if (col15 == 's' || col15 == 'v')
    return fail(line_no_, std::string("second line of a ") + std::string(two_line_kind(col15 == 's' ? 'S' : 'V')) +
                              " ('" + col15 + "' in column 15) without its first line");
  if (col15 == 'R' || col15 == 'r')
    return fail(line_no_, std::string("radar observation ('") + col15 +
                              "' in column 15): the 80-column radar form is not read; give radar astrometry in ADES");
  return Step::Record;
}

bool LineReader::fill(Observation& o) {
  const Columns c(line_);
  if (auto bad = read_line(c, o, scratch_)) {
    fail(line_no_, std::move(*bad));
    return false;
  }
  const char col15 = c.at(15);
  if (col15 == 'S' || col15 == 'V') {
    pending_first_ = line_;
    pending_line_ = line_no_;
    pending_kind_ = col15;
  }
  return true;
}

bool LineReader::fill_second(Observation& o) {
  const Columns c(line_);
  pending_kind_ = 0;
  if (auto bad = read_second_line(c, c.at(15), o)) {
    fail(line_no_, std::move(*bad));
    return false;
  }
  return true;
}

bool LineReader::finish() {
  if (pending_kind_ == 0) return true;
  unpaired();
  return false;
}

LineReader::Step LineReader::fail(std::size_t line, std::string message) {
  error_ = Mpc80Error{line, std::move(message)};
  return Step::Failed;
}

LineReader::Step LineReader::unpaired() {
  const char kind = pending_kind_;
  return fail(pending_line_, std::string("first line of a ") + std::string(two_line_kind(kind)) + " ('" + kind +
                                 "' in column 15) is not followed by its second line ('" +
                                 static_cast<char>(kind + ('a' - 'A')) + "' in column 15)");
}

}  // namespace detail

trelline::Result<std::vector<Observation>, Mpc80Error> read_mpc80(std::string_view text) {
  std::vector<Observation> out;
  out.reserve(trelline::text::count_lines(text));
  std::vector<RadarRecord> none;
  ObservationListSink sink{out, none};
  if (auto e = read_mpc80_rows(text, sink)) return trelline::err(std::move(*e));
  return out;
}

}  // namespace morvek::mpc80
