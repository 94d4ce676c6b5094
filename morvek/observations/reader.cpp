#include "morvek/observations/reader.hpp"

#include <algorithm>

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

}  // namespace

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
  if (!rows) return trelline::err(EngineError::invalid_argument("MPC80 parse error: " + rows.error().to_string()));
  out.optical = std::move(rows.value());
  return out;
}

}  // namespace morvek
