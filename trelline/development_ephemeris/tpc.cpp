#include "trelline/development_ephemeris/tpc.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "trelline/text/format.hpp"
#include "trelline/text/lines.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The variable name that opens a data line: its characters up to the first
// white space, "=", "+", "(" or ")".
std::string_view leading_name(std::string_view line) {
  std::size_t p = 0;
  while (p < line.size() && !ascii_space(line[p]) && line[p] != '=' && line[p] != '+' && line[p] != '(' &&
         line[p] != ')') {
    ++p;
  }
  return line.substr(0, p);
}

// The digits of a name that is exactly BODY<digits>_GM, or nothing: names
// that only contain such a name (NOTBODY10_GM, BODY399_GMX, BODY399_GM_SIGMA,
// BODY000_GMLIST) are other variables.
std::optional<std::string_view> gm_id_digits(std::string_view name) {
  if (name.size() <= 7 || !name.starts_with("BODY") || !name.ends_with("_GM")) return std::nullopt;
  const std::string_view digits = name.substr(4, name.size() - 7);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits;
}

// A GM assignment whose value is still being read: the value may follow on
// the next line after "=", and a parenthesised value may spread over lines.
struct PendingGm {
  std::int32_t id = 0;
  std::string name;
  std::size_t line = 0;   // where the assignment starts; its errors point there
  std::string line_text;  // that line, trimmed
  std::string value;      // the value text read so far
  bool awaiting_value = false;  // nothing after "=" yet; else inside "(", waiting for ")"
};

}  // namespace

Result<std::unordered_map<std::int32_t, double>, TpcError> TextPck::load(const std::string& path) {
  auto opened = text::LineReader::open(path, kTextPckMaxBytes);
  if (!opened.ok()) return err(TpcError::io(std::move(opened).error()));
  text::LineReader& lines = opened.value();

  std::unordered_map<std::int32_t, double> values;
  std::optional<PendingGm> pending;
  const auto refuse = [](std::size_t line_no, std::string message, std::string_view line) {
    return TpcError::parse(LineError{line_no, std::move(message), std::string(line)});
  };
  const auto refuse_pending = [&](std::string message) {
    return refuse(pending->line, std::move(message), pending->line_text);
  };
  // The value of `pending` is complete: one decimal number, finite and not
  // negative (a GM is a mass times G; NaN, inf or a negative value would
  // turn every force that uses it into nonsense).
  const auto finish = [&]() -> std::optional<TpcError> {
    const std::string_view value_text = text::trim_white_space(pending->value);
    const auto value = text::parse_decimal(text::fortran_exponent(value_text));
    if (!value) return refuse_pending(text::format("cannot parse GM value: {}", text::quoted(value_text)));
    if (!std::isfinite(*value) || *value < 0.0) {
      return refuse_pending(
          text::format("GM value of {} must be finite and not negative: {}", pending->name, text::quoted(value_text)));
    }
    values[pending->id] = *value;
    pending.reset();
    return std::nullopt;
  };
  // Reads `rest` into the parenthesised value of `pending`; the value ends at
  // the last ")" of the line that holds one.
  const auto collect = [&](std::string_view rest) -> std::optional<TpcError> {
    const std::size_t close = rest.rfind(')');
    if (!pending->value.empty()) pending->value += ' ';
    pending->value.append(rest.substr(0, close));
    if (close == std::string_view::npos) return std::nullopt;
    return finish();
  };
  // The value text after "=" (trimmed): empty, parenthesised or a scalar.
  const auto start_value = [&](std::string_view rest) -> std::optional<TpcError> {
    pending->awaiting_value = rest.empty();
    if (rest.empty()) return std::nullopt;
    if (rest.front() == '(') return collect(rest.substr(1));
    pending->value = std::string(rest);
    return finish();
  };
  // A data section ends (or the file does) with an assignment unfinished.
  const auto unfinished = [&]() {
    if (pending->awaiting_value) return refuse_pending(text::format("no value follows \"=\" for {}", pending->name));
    return refuse_pending(text::format("GM value of {} has no closing parenthesis", pending->name));
  };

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
    const bool begins_data = line.size() >= 10 && line.compare(0, 10, "\\begindata") == 0;
    const bool begins_text = line.rfind("\\begintext", 0) == 0;
    if (begins_data || begins_text) {
      if (pending) return err(unfinished());
      data_mode = begins_data;
      continue;
    }
    if (!data_mode) continue;

    if (pending) {
      auto failed = pending->awaiting_value ? start_value(line) : collect(line);
      if (failed) return err(std::move(*failed));
      continue;
    }

    const std::string_view name = leading_name(line);
    const auto digits = gm_id_digits(name);
    if (!digits) continue;
    std::int32_t id = 0;
    const auto r = std::from_chars(digits->data(), digits->data() + digits->size(), id);
    if (r.ec != std::errc() || r.ptr != digits->data() + digits->size()) {
      return err(refuse(line_no, text::format("cannot parse NAIF ID: {}", text::quoted(*digits)), line));
    }
    std::size_t p = name.size();
    while (p < line.size() && ascii_space(line[p])) ++p;
    // NOTE: "+=" appends to a variable, which makes a GM already assigned a
    // list of two values; a GM is one value, so the form is refused rather
    // than read as either value.
    if (line.compare(p, 2, "+=") == 0) {
      return err(refuse(line_no,
                        text::format("cannot append to {} with \"+=\": a GM is one value, assigned with \"=\"", name),
                        line));
    }
    if (p >= line.size() || line[p] != '=') {
      return err(refuse(line_no, text::format("expected \"=\" after {}", name), line));
    }
    pending = PendingGm{id, std::string(name), line_no, std::string(line), {}, false};
    if (auto failed = start_value(text::trim_white_space(line.substr(p + 1)))) return err(std::move(*failed));
  }
  if (pending) return err(unfinished());
  return values;
}

}  // namespace trelline
