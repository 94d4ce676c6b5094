#include "trelline/development_ephemeris/tpc.hpp"

#include <charconv>

#include "trelline/text/format.hpp"
#include "trelline/text/lines.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<std::unordered_map<std::int32_t, double>, TpcError> TextPck::load(const std::string& path) {
  auto opened = text::LineReader::open(path, kTextPckMaxBytes);
  if (!opened.ok()) return err(TpcError::io(std::move(opened).error()));
  text::LineReader& lines = opened.value();

  std::unordered_map<std::int32_t, double> values;
  bool have_header = false;
  bool data_mode = false;
  std::string raw;
  for (;;) {
    const auto more = lines.next(raw);
    if (!more.ok()) return err(TpcError::io(more.error()));
    if (!more.value()) break;
    const std::size_t line_no = lines.line_number();
    const std::string_view line = text::trim_white_space(raw);
    if (line.empty()) continue;
    if (!have_header) {
      have_header = true;
      if (line.size() < 7 || line.compare(0, 7, "KPL/PCK") != 0) return err(TpcError::invalid_header(std::string(line)));
      continue;
    }
    if (line.size() >= 10 && line.compare(0, 10, "\\begindata") == 0) {
      data_mode = true;
      continue;
    }
    if (line.rfind("\\begintext", 0) == 0) {
      data_mode = false;
      continue;
    }
    if (!data_mode) continue;

    const std::size_t body = line.find("BODY");
    if (body == std::string_view::npos) continue;
    std::size_t p = body + 4;
    const std::size_t digits_start = p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
    if (p == digits_start) continue;
    const std::string_view digits = line.substr(digits_start, p - digits_start);
    if (line.compare(p, 3, "_GM") != 0) continue;
    p += 3;
    while (p < line.size() && ascii_space(line[p])) ++p;
    if (p < line.size() && (line[p] == 'L' || line[p] == '_')) continue;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || !(open < close)) continue;

    std::int32_t id = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
      return err(TpcError::parse(LineError{line_no, text::format("cannot parse NAIF ID: {}", text::quoted(digits)),
                                           std::string(line)}));
    }
    const std::string_view value_text = text::trim_white_space(line.substr(open + 1, close - open - 1));
    const auto value = text::parse_decimal(text::fortran_exponent(value_text));
    if (!value) {
      return err(TpcError::parse(LineError{
          line_no, text::format("cannot parse GM value: {}", text::quoted(value_text)), std::string(line)}));
    }
    values[id] = *value;
  }
  return values;
}

}  // namespace trelline
