/*
 * Asks the JPL Horizons service for observer ephemerides and state vectors and turns its text
 * answers into rows and states. Both queries take the same path: look up a cached document or
 * fetch one, take out its "result" text, cut the block between the data markers and parse it. A
 * fetched document enters the cache only after it has parsed, so an error reply is not kept.
 * Observer dates are converted between TDB and TT on the way out and back, while the vectors query
 * sends its date unconverted. The helpers pass views into the answer's text, which must outlive
 * them.
 */
#include "trelline/io/jpl/horizons.hpp"

#include <erfa.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>

#include "trelline/io/web_document.hpp"
#include "trelline/text/number.hpp"

namespace trelline {

namespace {

using nlohmann::json;

constexpr double kDeg = 0.017453292519943295;
// An arcsecond is about 4.848e-6 rad and a day has 24 hours, which gives 1.1636e-4.
constexpr double kArcsecPerHour = 0.00011635528346628864;  // to radians per day
// 86400 seconds per day divided by 149597870.7 km per au.
constexpr double kKmPerS = 0.0005775483273639938;          // to au per day
constexpr double kMinute = 0.0006944444444444445;          // to days

QueryError missing(std::string field) { return QueryError::missing_field("horizons", std::move(field)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into `text`. A final line feed yields one more, empty line, and empty text
// yields a single empty line, so callers skip blanks themselves.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

struct Header {
  std::optional<std::string> target;
  std::optional<std::string> record;
};

// Takes the first usable target and the first usable record number, which may come from different
// lines, and stops once it has both.
Header scan_header(const std::vector<std::string_view>& lines) {
  Header h;
  for (std::string_view line : lines) {
    if (h.target && h.record) break;
    if (!h.target) {
      if (auto p = line.find("JPL/HORIZONS"); p != std::string_view::npos) {
        std::string_view rest = line.substr(p + 12);
        // The mark may stand at both ends of a banner line; only the text between counts.
        if (auto q = rest.find("JPL/HORIZONS"); q != std::string_view::npos) rest = rest.substr(0, q);
        rest = trim(rest);
        // Two spaces end the name, since single spaces belong to it: "433 Eros (A898 PA)   ..."
        // gives "433 Eros (A898 PA)". Without such a gap the target stays open for a later line.
        if (auto dbl = rest.find("  "); dbl != std::string_view::npos) {
          std::string_view name = trim(rest.substr(0, dbl));
          if (!name.empty()) h.target = std::string(name);
        }
      } else if (auto t = line.find("Target body name:"); t != std::string_view::npos) {
        std::string_view rest = line.substr(t + 17);
        // A brace opens a remark after the name, so it is the preferred cut; the double space
        // serves lines without one.
        if (auto b = rest.find('{'); b != std::string_view::npos) {
          rest = rest.substr(0, b);
        } else if (auto dbl = rest.find("  "); dbl != std::string_view::npos) {
          rest = rest.substr(0, dbl);
        }
        rest = trim(rest);
        if (!rest.empty()) h.target = std::string(rest);
      }
    }
    if (!h.record) {
      if (auto p = line.find("JPL#"); p != std::string_view::npos) {
        std::size_t e = p + 4;
        while (e < line.size() && line[e] >= '0' && line[e] <= '9') ++e;
        // Needs at least one digit: "JPL#659}" gives "659", while a bare "JPL#" leaves the search
        // open.
        if (e > p + 4) h.record = std::string(line.substr(p + 4, e - p - 4));
      }
    }
  }
  return h;
}

// Both parts are needed, as in "433 Eros (A898 PA)#659"; otherwise the name the caller asked for
// is used.
std::string display_name(const Header& h, const std::string& requested) {
  if (h.target && h.record) return *h.target + "#" + *h.record;
  return requested;
}

// The text between "$$SOE" and "$$EOE", or the error of an answer without
// them: the service's own line when it gave one.
Result<std::string_view, QueryError> data_block(std::string_view text, const std::vector<std::string_view>& lines,
                                               const std::string& display) {
  const std::size_t soe = text.find("$$SOE");
  if (soe == std::string_view::npos) {
    // Used when no line carries one of the known complaints; the first line that does replaces it.
    std::string message = "No ephemeris data in response";
    for (std::string_view line : lines) {
      if (line.find("No ephemeris") != std::string_view::npos ||
          line.find("Cannot interpret") != std::string_view::npos ||
          line.find("Multiple matching") != std::string_view::npos) {
        message = std::string(line);
        break;
      }
    }
    return err(QueryError::api(display + ": " + message));
  }
  // Searched only after the start marker. A block without its end is refused rather than parsed in
  // part.
  const std::size_t eoe = text.find("$$EOE", soe + 5);
  if (eoe == std::string_view::npos) return err(missing("$$EOE marker"));
  return text.substr(soe + 5, eoe - soe - 5);
}

// Empty and "n.a." cells count as absent. The caller decides what that means: an error for a
// required column, zero for a rate, an empty optional elsewhere.
std::optional<double> number(std::string_view piece) {
  if (piece.empty() || piece == "n.a" || piece == "n.a.") return std::nullopt;
  return text::parse_decimal(piece);
}

// A Julian-date text as an MJD. A double holds a Julian date only to about
// 4.7e-10 d; the whole days and the fraction are read apart, so the MJD keeps
// the text's precision.
std::optional<double> mjd_of_jd_text(std::string_view piece) {
  // Rejects text that is no number at all, so the splitting below only handles valid ones.
  const auto jd = number(piece);
  if (!jd) return std::nullopt;
  const std::size_t dot = piece.find('.');
  const std::string_view whole = piece.substr(0, dot);
  // Up to nine plain digits are held exactly by a double. A sign, an exponent or a longer number
  // takes the ordinary subtraction.
  const bool plain = !whole.empty() && whole.size() <= 9 &&
                     whole.find_first_not_of("0123456789") == std::string_view::npos &&
                     (dot == std::string_view::npos ||
                      piece.find_first_not_of("0123456789", dot + 1) == std::string_view::npos);
  if (!plain) return *jd - 2400000.5;
  double days = 0.0;
  for (char c : whole) days = days * 10.0 + (c - '0');
  double fraction = 0.0;
  if (dot != std::string_view::npos && dot + 1 < piece.size()) {
    fraction = text::parse_decimal(std::string("0") + std::string(piece.substr(dot))).value_or(0.0);
  }
  // Each part is shifted by itself: 2460000.75 becomes 60000 + 0.25 = 60000.25.
  return (days - 2400000.0) + (fraction - 0.5);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// MJD + 2400000.5 written with `decimals` decimals, the whole days and the
// fraction kept apart so that the text is as precise as the MJD.
std::string jd_text(double mjd, int decimals) {
  // Values that are not finite or are very large gain nothing from the split and are printed
  // directly.
  if (!std::isfinite(mjd) || std::abs(mjd) > 1e9) return fixed(mjd + 2400000.5, decimals);
  double days = std::floor(mjd);
  double fraction = mjd - days + 0.5;  // exact: both parts are below 2^53 ulps apart
  // The half day can carry into the next day: 60000.75 gives 1.25, so the days become 60001, the
  // fraction 0.25 and the text 2460001.25.
  if (fraction >= 1.0) {
    fraction -= 1.0;
    days += 1.0;
  }
  std::string frac = fixed(fraction, decimals);  // "0.xxxx" or "1.0000" after rounding
  // Rounding can carry too: 0.99999999999 at ten decimals prints as 1.0000000000, which has to
  // become a whole day and a zero fraction.
  if (frac[0] == '1') {
    days += 1.0;
    frac[0] = '0';
  }
  // Drops the fraction's leading zero and joins the rest, point included, to the whole days.
  return fixed(days + 2400000.0, 0) + frac.substr(1);
}

// `label` is the field name reported on failure, which lets a caller tell a cached document from a
// fresh answer.
Result<std::string, QueryError> result_text(const json& doc, const char* label) {
  if (doc.is_object()) {
    auto it = doc.find("result");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return err(missing(label));
}

// Keeps failures apart by stage: a failed transfer becomes an http error, a body that does not
// parse a json error. `total` is the caller's own limit, as the two queries use different
// settings.
Result<json, QueryError> fetch(const DownloadSettings& settings, std::vector<std::pair<std::string, std::string>> query,
                               std::chrono::milliseconds total) {
  QueryRequest req;
  req.base = settings.horizons_host;
  req.path = "/api/horizons.api";
  req.query = std::move(query);
  req.total = total;
  auto body = fetch_query_body(req, settings);
  if (!body.ok()) return err(QueryError::http(std::move(body).error()));
  auto parsed = parse_answer(body.value());
  if (!parsed.ok()) return err(QueryError::json(std::move(parsed).error()));
  return std::move(parsed).value();
}

// TDB - TT in seconds at a TT date: the geocentric series of the time module.
double tdb_minus_tt_seconds(double mjd_tt) { return eraDtdb(2451545.0, mjd_tt - 51544.5, 0.0, 0.0, 0.0, 0.0); }

// The series wants a TT date, which is the unknown here. The first pass feeds it the TDB date
// instead, only about two milliseconds off at most.
double tt_from_tdb(double mjd_tdb) {
  // TDB - TT changes by under 1e-8 s per second: one step of the fixed
  // point is exact to far below a microsecond.
  const double first = mjd_tdb - tdb_minus_tt_seconds(mjd_tdb) / 86400.0;
  return mjd_tdb - tdb_minus_tt_seconds(first) / 86400.0;
}

}  // namespace

// Reads columns by index, so it depends on the QUANTITIES list and CSV format that
// query_horizons_observer() requests; changing either means changing the indices here. One bad
// required cell fails the whole answer, while an empty block gives no rows and no error.
Result<std::vector<HorizonsEphemerisRow>, QueryError> parse_horizons_observer(const std::string& result,
                                                                              const std::string& requested,
                                                                              const std::string& observer_code) {
  const auto lines = lines_of(result);
  const Header header = scan_header(lines);
  const std::string display = display_name(header, requested);
  auto block = data_block(result, lines, display);
  if (!block.ok()) return err(std::move(block).error());
  std::vector<HorizonsEphemerisRow> rows;
  for (std::string_view raw : lines_of(block.value())) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    std::vector<std::string_view> p;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      p.push_back(trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Index 16 is the highest one read below; shorter lines are skipped, not reported.
    if (p.size() <= 16) continue;
    HorizonsEphemerisRow r;
    const auto mjd = mjd_of_jd_text(p[0]);
    if (!mjd) return err(missing("JDTT"));
    const double mjd_tt = *mjd;
    // The table's dates are in TT, as requested, while the epoch is kept in TDB.
    r.epoch = Epoch::from_mjd_tdb(mjd_tt + tdb_minus_tt_seconds(mjd_tt) / 86400.0);
    const auto ra = number(p[3]);
    if (!ra) return err(missing("RA"));
    const auto dec = number(p[4]);
    if (!dec) return err(missing("DEC"));
    r.ra = *ra * kDeg;
    r.dec = *dec * kDeg;
    const double ra_cos_rate = number(p[5]).value_or(0.0) * kArcsecPerHour;
    const double c = std::cos(r.dec);
    // The column holds the rate times cos(dec), so it is divided out: at a declination of 60
    // degrees, 10 arcseconds per hour becomes 20. Close to a pole the quotient would blow up, and
    // zero is used instead.
    r.ra_rate = std::abs(c) > 1e-12 ? ra_cos_rate / c : 0.0;
    r.dec_rate = number(p[6]).value_or(0.0) * kArcsecPerHour;
    r.magnitude = number(p[7]);
    r.heliocentric_distance = number(p[9]);
    const auto delta = number(p[11]);
    if (!delta) return err(missing("delta"));
    r.delta = *delta;
    r.delta_rate = number(p[12]).value_or(0.0) * kKmPerS;
    if (auto lt = number(p[13])) r.light_time = *lt * kMinute;
    if (auto el = number(p[14])) r.elongation = *el * kDeg;
    if (auto ph = number(p[16])) r.phase_angle = *ph * kDeg;
    r.object_name = display;
    r.target_name = header.target;
    r.observer_code = observer_code;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Sends one request per name that is not cached, each for the whole list of epochs. Rows come out
// in the order of `names`; the first failure ends the call and drops the rows gathered so far.
Result<std::vector<HorizonsEphemerisRow>, QueryError> query_horizons_observer(
    const std::vector<std::string>& names, const std::string& observer_code, const std::vector<double>& epochs_tdb,
    const std::optional<ResponseCache>& cache, const DownloadSettings& settings) {
  std::string tlist;
  for (std::size_t i = 0; i < epochs_tdb.size(); ++i) {
    if (i > 0) tlist.push_back(',');
    // Ten decimals of a day are about 9 microseconds. The list is also part of the cache key, so
    // epochs that print alike share an entry.
    tlist += jd_text(tt_from_tdb(epochs_tdb[i]), 10);
  }
  std::vector<HorizonsEphemerisRow> out;
  for (const std::string& name : names) {
    const std::string key = name + "|" + observer_code + "|" + tlist;
    std::optional<json> doc;
    if (cache) doc = cache->load(kHorizonsObserverCacheService, key);
    // Noted now because `doc` is filled in either way below, and only a fetched document is to be
    // stored.
    const bool fresh = !doc;
    if (fresh) {
      // These options fix what the parser relies on: the order of the columns, angles in degrees
      // and dates as Julian dates in TT.
      auto got = fetch(settings,
                       {{"format", "json"},
                        {"COMMAND", "'" + name + "'"},
                        {"OBJ_DATA", "NO"},
                        {"MAKE_EPHEM", "YES"},
                        {"EPHEM_TYPE", "OBSERVER"},
                        {"CENTER", "'" + observer_code + "'"},
                        {"TLIST", tlist},
                        {"TLIST_TYPE", "JD"},
                        {"CAL_FORMAT", "JD"},
                        {"TIME_TYPE", "TT"},
                        {"ANG_FORMAT", "DEG"},
                        {"EXTRA_PREC", "YES"},
                        {"CSV_FORMAT", "YES"},
                        {"QUANTITIES", "'1,3,9,19,20,21,23,24'"}},
                       settings.query_total);
      if (!got.ok()) return err(std::move(got).error());
      doc = std::move(got).value();
    }
    auto text = result_text(*doc, "result");
    if (!text.ok()) return err(std::move(text).error());
    auto rows = parse_horizons_observer(text.value(), name, observer_code);
    if (!rows.ok()) return err(std::move(rows).error());
    if (fresh && cache) cache->store(kHorizonsObserverCacheService, key, *doc);
    for (auto& r : rows.value()) out.push_back(std::move(r));
  }
  return out;
}

// Collects each "label = number" pair of the block and then picks the six components. A repeated
// label overwrites the earlier value, so a block with several epochs would yield the last one.
Result<HorizonsState, QueryError> parse_horizons_vectors(const std::string& result, const std::string& requested) {
  const auto lines = lines_of(result);
  const std::string display = display_name(scan_header(lines), requested);
  auto block = data_block(result, lines, display);
  if (!block.ok()) return err(std::move(block).error());
  // The transparent comparison lets find() take the plain labels without building strings.
  std::map<std::string, double, std::less<>> values;
  const auto words = [](std::string_view s) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && is_space(s[i])) ++i;
      std::size_t j = i;
      while (j < s.size() && !is_space(s[j])) ++j;
      if (j > i) w.push_back(s.substr(i, j - i));
      i = j;
    }
    return w;
  };
  for (std::string_view line : lines_of(block.value())) {
    if (trim(line).empty()) continue;
    // Cutting at '=' leaves a value and the next label in one piece: "X = 1.5 Y =-2.0" gives "X ",
    // " 1.5 Y " and "-2.0".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
      const std::size_t eq = line.find('=', start);
      pieces.push_back(line.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start));
      if (eq == std::string_view::npos) break;
      start = eq + 1;
    }
    // The label is the last word before the sign and the value the first word after it, with or
    // without a space between. Pairs whose value is not a number are passed over.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const auto before = words(pieces[i - 1]);
      const auto after = words(pieces[i]);
      if (before.empty() || after.empty()) continue;
      if (auto v = text::parse_decimal(after.front())) values[std::string(before.back())] = *v;
    }
  }
  HorizonsState s;
  static constexpr std::array<const char*, 6> kLabels = {"X", "Y", "Z", "VX", "VY", "VZ"};
  // The first three labels fill the position and the rest the velocity: k = 4 is VY and goes to
  // velocity[1]. A state with a component missing is refused.
  for (std::size_t k = 0; k < 6; ++k) {
    auto it = values.find(kLabels[k]);
    if (it == values.end()) return err(missing("vector component"));
    (k < 3 ? s.position[k] : s.velocity[k - 3]) = it->second;
  }
  return s;
}

Result<HorizonsState, QueryError> query_horizons_vectors(const std::string& command, double epoch_mjd_tdb,
                                                         const std::optional<ResponseCache>& cache,
                                                         const DownloadSettings& settings) {
  // Eight decimals, the same as in the date sent below: about 0.9 milliseconds.
  const std::string key = command + "|" + fixed(epoch_mjd_tdb, 8);
  if (cache) {
    // A cached document settles the call, whether it parses or fails; the service is asked only
    // when there is none.
    if (auto doc = cache->load(kHorizonsVectorsCacheService, key)) {
      auto text = result_text(*doc, "result (cached)");
      if (!text.ok()) return err(std::move(text).error());
      return parse_horizons_vectors(text.value(), command);
    }
  }
  // Center @0 is the solar system barycenter. Output in au and days lets the parser store the
  // numbers unconverted, and the labels must stay on because it finds the components by name.
  auto got = fetch(settings,
                   {{"format", "json"},
                    {"COMMAND", "'" + command + "'"},
                    {"OBJ_DATA", "NO"},
                    {"MAKE_EPHEM", "YES"},
                    {"EPHEM_TYPE", "VECTORS"},
                    {"CENTER", "@0"},
                    {"REF_PLANE", "FRAME"},
                    {"VEC_TABLE", "2"},
                    {"TLIST", jd_text(epoch_mjd_tdb, 8)},
                    {"VEC_LABELS", "YES"},
                    {"CSV_FORMAT", "NO"},
                    {"OUT_UNITS", "AU-D"}},
                   settings.vectors_total);
  if (!got.ok()) return err(std::move(got).error());
  auto text = result_text(got.value(), "result");
  if (!text.ok()) return err(std::move(text).error());
  auto state = parse_horizons_vectors(text.value(), command);
  // Stored only when all six components were found, so a refused answer is asked for again next
  // time.
  if (state.ok() && cache) cache->store(kHorizonsVectorsCacheService, key, got.value());
  return state;
}

}  // namespace trelline
