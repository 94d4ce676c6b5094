#include "trelline/dynamics/forces/gravity/icgem.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "trelline/text/fields.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/lines.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using text::fortran_exponent;
using gravity_text::parse_unsigned;

// The trimmed line cut at its first white-space character; nothing when the
// line has none.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t cp = 0;
    std::size_t len = text::decode_utf8_at(line, i, cp);
    if (len == 0) len = 1;
    if (text::is_unicode_white_space(cp)) {
      return std::make_pair(text::trim_white_space(line.substr(0, i)), text::trim_white_space(line.substr(i + len)));
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

Result<GravityField, IcgemError> IcgemFile::read(const std::string& path) {
  auto opened = text::LineReader::open(path, kIcgemMaxBytes);
  if (!opened.ok()) return err(IcgemError::io(std::move(opened.error())));
  text::LineReader& lines = opened.value();
  const auto parse_error = [&](std::string message, const std::string& raw) {
    return IcgemError::parse(LineError{lines.line_number(), std::move(message), raw});
  };

  std::string raw;
  std::string name = "unknown";
  std::optional<double> radius_m, gm_m3_s2;
  std::optional<std::size_t> max_degree;
  std::optional<std::string> norm;
  for (bool found_end = false; !found_end;) {
    auto got = lines.next(raw);
    if (!got.ok()) return err(IcgemError::io(std::move(got.error())));
    if (!got.value()) return err(IcgemError::invalid_header("end_of_head marker not found"));
    const std::string_view line = text::trim_white_space(raw);
    if (line.starts_with("end_of_head")) {
      found_end = true;
      continue;
    }
    if (line.empty() || line == "begin_of_head") continue;
    const auto kv = key_value(line);
    if (!kv) continue;
    const auto [key, value] = *kv;
    if (key == "modelname") {
      name = std::string(value);
    } else if (key == "radius") {
      radius_m = text::parse_decimal(value);
      if (!radius_m) return err(parse_error("cannot parse radius", raw));
      // NOTE: a zero, negative or non-finite radius would turn every harmonic
      // term into inf or NaN (the acceleration divides by R^2); refuse it here.
      if (!(std::isfinite(*radius_m) && *radius_m > 0.0)) {
        return err(parse_error("radius must be positive and finite", raw));
      }
    } else if (key == "gravity_constant" || key == "earth_gravity_constant") {
      gm_m3_s2 = text::parse_decimal(value);
      if (!gm_m3_s2) return err(parse_error("cannot parse gravity constant", raw));
      if (!(std::isfinite(*gm_m3_s2) && *gm_m3_s2 > 0.0)) {
        return err(parse_error("gravity constant must be positive and finite", raw));
      }
    } else if (key == "max_degree") {
      max_degree = parse_unsigned(value);
      if (!max_degree) return err(parse_error("cannot parse max_degree", raw));
    } else if (key == "norm") {
      norm = std::string(value);
    }
  }
  if (!radius_m) return err(IcgemError::missing_header_field("radius"));
  if (!gm_m3_s2) return err(IcgemError::missing_header_field("gravity_constant"));
  if (!max_degree) return err(IcgemError::missing_header_field("max_degree"));
  if (norm && *norm != "fully_normalized") return err(IcgemError::unsupported_normalization(*norm));

  // A header may promise more degrees than the file holds (the missing
  // coefficients stay zero) or fewer (the extra rows are skipped).
  const std::size_t degree = std::min(*max_degree, kMaxFileDegree);
  std::vector<double> cnm(packed_table_size(degree), 0.0);
  std::vector<double> snm(packed_table_size(degree), 0.0);
  cnm[0] = 1.0;
  std::size_t highest_order = 0;
  bool any_row = false;
  // One field list for every row: a complete model has millions of them.
  std::vector<std::string_view> tokens;

  for (;;) {
    auto got = lines.next(raw);
    if (!got.ok()) return err(IcgemError::io(std::move(got.error())));
    if (!got.value()) break;
    if (text::trim_white_space(raw).empty()) continue;
    text::split_fields(raw, tokens);
    if (tokens.empty() || tokens[0] != "gfc") continue;
    if (tokens.size() < 5) return err(parse_error("gfc line requires at least 5 fields", raw));
    const auto n = parse_unsigned(tokens[1]);
    if (!n) return err(parse_error("cannot parse degree", raw));
    const auto m = parse_unsigned(tokens[2]);
    if (!m) return err(parse_error("cannot parse order", raw));
    any_row = true;
    if (*n > degree) continue;
    // NOTE: slot n(n+1)/2 + m with m > n is the slot of a higher degree
    // ((2, 3) would land on (3, 0)); such a row is refused, never stored.
    if (*m > *n) return err(parse_error(text::format("order {} exceeds degree {}", *m, *n), raw));
    const auto c = text::parse_decimal(fortran_exponent(tokens[3]));
    if (!c) return err(parse_error(text::format("cannot parse C coefficient: {}", tokens[3]), raw));
    // NOTE: one NaN or infinite coefficient makes every acceleration of the
    // field NaN or infinite; the number syntax takes "nan" and "inf", so the
    // value is checked here.
    if (!std::isfinite(*c)) return err(parse_error(text::format("C coefficient must be finite: {}", tokens[3]), raw));
    const auto s = text::parse_decimal(fortran_exponent(tokens[4]));
    if (!s) return err(parse_error(text::format("cannot parse S coefficient: {}", tokens[4]), raw));
    if (!std::isfinite(*s)) return err(parse_error(text::format("S coefficient must be finite: {}", tokens[4]), raw));
    const std::size_t slot = packed_slot(*n, *m);
    if (slot >= cnm.size()) continue;
    cnm[slot] = *c;
    snm[slot] = *s;
    highest_order = std::max(highest_order, *m);
  }

  // A max_degree of 1 or more promises coefficients; a file that stops after
  // its header is cut short, not a point mass.
  if (!any_row && *max_degree > 0) {
    return err(IcgemError::invalid_header(
        text::format("max_degree {} promises coefficients but no gfc row follows end_of_head", *max_degree)));
  }

  return GravityField::create(std::move(name), degree, std::min(degree, highest_order), std::move(cnm), std::move(snm),
                              *radius_m / 1000.0, *gm_m3_s2 / 1e9);
}

}  // namespace trelline
