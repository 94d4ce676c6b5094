#include "morvek/observations/reader.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "morvek/observations/mpc80/reader.hpp"
#include "morvek/observations/psv.hpp"
#include "trelline/text/utf8.hpp"

namespace morvek {


namespace {

// Leading Unicode white space of a line.
std::string_view drop_leading_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        ++i;
        continue;
      }
      break;
    }
    char32_t cp = 0;
    const std::size_t n = trelline::text::decode_utf8_at(s, i, cp);
    if (n == 0 || !trelline::text::is_unicode_white_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

// What a text that is neither ADES pipe-separated nor 80-column records
// looks like, judged from its first character that is not white space and
// from tab-separated lines; nothing when it looks like neither.
std::optional<std::string_view> looks_like(std::string_view text) {
  std::string_view rest = text;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // a byte-order mark
  rest = drop_leading_white_space(rest);
  if (!rest.empty() && rest.front() == '<') return "XML (such as ADES XML)";
  if (!rest.empty() && (rest.front() == '{' || rest.front() == '[')) {
    return "JSON (such as a radar astrometry answer of a web service)";
  }
  bool tabbed = false;
  trelline::text::for_each_line(text, [&](std::string_view line) {
    // Three or more cells split by tabs: a table, not a fixed-column record.
    tabbed = std::count(line.begin(), line.end(), '\t') >= 2;
    return !tabbed;
  });
  if (tabbed) return "a tab-separated table (such as a radar astrometry table)";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> other_format_diagnosis(std::string_view text) {
  const auto what = looks_like(text);
  if (!what) return std::nullopt;
  return "the text looks like " + std::string(*what) +
         ", which is not read here: observations are read as ADES pipe-separated text (PSV) or as MPC 80-column "
         "records";
}

bool looks_like_ades_psv(std::string_view text) {
  static constexpr std::string_view kMarks[] = {"# version=", "# observatory", "permID|", "provID|", "trkSub|"};
  bool ades = false;
  trelline::text::for_each_line(text, [&](std::string_view line) {
    const std::string_view t = drop_leading_white_space(line);
    for (const auto m : kMarks)
      if (t.substr(0, m.size()) == m) {
        ades = true;
        return false;
      }
    return true;
  });
  return ades;
}

trelline::Result<ObservationLists, trelline::EngineError> read_observations(std::string_view text) {
  using trelline::EngineError;
  ObservationLists out;
  if (looks_like_ades_psv(text)) {
    auto psv = read_psv(text);
    if (!psv) return trelline::err(EngineError::invalid_argument("PSV parse error: " + psv.error().to_string()));
    out.optical = std::move(psv->optical);
    out.radar = std::move(psv->radar);
    return out;
  }
  auto rows = mpc80::read_mpc80(text);
  if (!rows) {
    if (auto diagnosis = other_format_diagnosis(text)) {
      return trelline::err(EngineError::invalid_argument(std::move(*diagnosis)));
    }
    return trelline::err(EngineError::invalid_argument("MPC80 parse error: " + rows.error().to_string()));
  }
  out.optical = std::move(rows.value());
  return out;
}

}  // namespace morvek
