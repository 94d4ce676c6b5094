#include "trelline/dynamics/forces/gravity/pds_sha.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "trelline/text/format.hpp"
#include "trelline/text/lines.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using text::fortran_exponent;
using gravity_text::parse_unsigned;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> parse_float(std::string_view field) { return text::parse_decimal(fortran_exponent(field)); }

// Where the numbers of a candidate header line start: at ".5" or "-.5", or at
// a digit that begins a decimal number with a point followed by a comma;
// else at the start of the line. This skips a label or a PDS pointer in front
// of the values.
//
// NOTE: one pass over the line. The text from a digit to the next comma is a
// number exactly when the text from the first digit of that run of digits is
// (a number may begin with any count of digits), so only the first digit of
// each run is tried; and the parse stops at the first character that cannot
// continue a number, so each try reads its run and little more. Trying every
// digit against the whole rest of the field took minutes on one long line.
std::size_t header_start(std::string_view line) {
  const std::string text = fortran_exponent(line);
  std::size_t comma = std::string_view::npos;  // the comma ending the current field
  std::size_t field_end = 0;                   // the field's end without trailing white space
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '.' && i + 1 < line.size() && is_digit(line[i + 1])) return i;
    if ((c == '+' || c == '-') && i + 2 < line.size() && line[i + 1] == '.' && is_digit(line[i + 2])) return i;
    if (!is_digit(c) || (i > 0 && is_digit(line[i - 1]))) continue;
    if (comma == std::string_view::npos || comma < i) {
      comma = line.find(',', i);
      if (comma == std::string_view::npos) {
        // No field ends after this digit, so no later digit starts a number.
        comma = line.size();
        field_end = 0;
        continue;
      }
      const std::string_view field = text::trim_white_space(line.substr(i, comma - i));
      field_end = static_cast<std::size_t>(field.data() - line.data()) + field.size();
    }
    if (field_end <= i) continue;
    // The same acceptance as text::parse_decimal: the whole field is one
    // number, one beyond the double range included.
    double value = 0.0;
    const char* first = text.data() + i;
    const char* last = text.data() + field_end;
    const auto r = std::from_chars(first, last, value);
    const bool number = (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) && r.ptr == last;
    if (number && std::find(first, last, '.') != last) return i;
  }
  return 0;
}

std::string model_name(const std::string& path) {
  const std::string stem = std::filesystem::path(path).stem().string();
  if (text::check_utf8(stem)) return "unknown";
  return stem;
}

}  // namespace

Result<GravityField, PdsShaError> PdsShaFile::read(const std::string& path) {
  auto opened = text::LineReader::open(path, kShadrMaxBytes);
  if (!opened.ok()) return err(PdsShaError::io(std::move(opened.error())));
  text::LineReader& lines = opened.value();

  std::string raw;
  std::vector<std::string_view> header;
  for (;;) {
    auto got = lines.next(raw);
    if (!got.ok()) return err(PdsShaError::io(std::move(got.error())));
    if (!got.value()) return err(PdsShaError::invalid_header("SHADR header not found"));
    const std::string_view line(raw);
    std::vector<std::string_view> fields = gravity_text::split_commas(line.substr(header_start(line)));
    if (fields.size() >= 8 && parse_float(fields[0])) {
      header = std::move(fields);
      break;
    }
  }
  // `header` views `raw`; read every header value before the next line.
  const auto radius_km = parse_float(header[0]);
  if (!radius_km) {
    return err(PdsShaError::invalid_header(text::format("cannot parse reference radius: {}", header[0])));
  }
  // NOTE: the GM field also accepts Fortran "D" exponents, like the radius.
  const auto gm = parse_float(header[1]);
  if (!gm) return err(PdsShaError::invalid_header(text::format("cannot parse GM: {}", header[1])));
  const auto file_degree = parse_unsigned(header[3]);
  if (!file_degree) return err(PdsShaError::invalid_header(text::format("cannot parse degree: {}", header[3])));
  const auto file_order = parse_unsigned(header[4]);
  if (!file_order) return err(PdsShaError::invalid_header(text::format("cannot parse order: {}", header[4])));
  const auto normalization = gravity_text::parse_i32(header[5]);
  if (!normalization) {
    return err(PdsShaError::invalid_header(text::format("cannot parse normalization: {}", header[5])));
  }
  if (*normalization != 1) return err(PdsShaError::unsupported_normalization_state(*normalization));
  // NOTE: a zero, negative or non-finite radius or GM would make every
  // acceleration of the field inf or NaN; refuse the file instead.
  if (!(std::isfinite(*radius_km) && *radius_km > 0.0)) {
    return err(
        PdsShaError::invalid_header(text::format("reference radius must be positive and finite: {}", header[0])));
  }
  if (!(std::isfinite(*gm) && *gm > 0.0)) {
    return err(PdsShaError::invalid_header(text::format("GM must be positive and finite: {}", header[1])));
  }

  const std::size_t degree = std::min(*file_degree, kMaxFileDegree);
  const std::size_t order_cap = std::min(*file_order, degree);
  std::vector<double> cnm(packed_table_size(degree), 0.0);
  std::vector<double> snm(packed_table_size(degree), 0.0);
  cnm[0] = 1.0;
  std::size_t highest_order = 0;
  bool any_row = false;

  const auto parse_error = [&](std::string message) {
    return PdsShaError::parse(LineError{lines.line_number(), std::move(message), raw});
  };
  for (;;) {
    auto got = lines.next(raw);
    if (!got.ok()) return err(PdsShaError::io(std::move(got.error())));
    if (!got.value()) break;
    if (text::trim_white_space(raw).empty()) continue;
    const std::vector<std::string_view> fields = gravity_text::split_commas(raw);
    if (fields.size() < 4) {
      return err(
          parse_error(text::format("coefficient line requires at least 4 comma-separated fields, got {}", fields.size())));
    }
    const auto n = parse_unsigned(fields[0]);
    if (!n) return err(parse_error("cannot parse degree"));
    any_row = true;
    if (*n > degree) continue;
    const auto m = parse_unsigned(fields[1]);
    if (!m) return err(parse_error("cannot parse order"));
    if (*m > order_cap) continue;
    // NOTE: slot n(n+1)/2 + m with m > n is the slot of a higher degree;
    // such a row is refused, never stored.
    if (*m > *n) return err(parse_error(text::format("order {} exceeds degree {}", *m, *n)));
    const std::string c_text = fortran_exponent(fields[2]);
    const auto c = text::parse_decimal(c_text);
    if (!c) return err(parse_error(text::format("cannot parse C coefficient: {}", c_text)));
    // NOTE: one NaN or infinite coefficient makes every acceleration of the
    // field NaN or infinite; the number syntax takes "nan" and "inf", so the
    // value is checked here.
    if (!std::isfinite(*c)) return err(parse_error(text::format("C coefficient must be finite: {}", c_text)));
    const std::string s_text = fortran_exponent(fields[3]);
    const auto s = text::parse_decimal(s_text);
    if (!s) return err(parse_error(text::format("cannot parse S coefficient: {}", s_text)));
    if (!std::isfinite(*s)) return err(parse_error(text::format("S coefficient must be finite: {}", s_text)));
    const std::size_t slot = packed_slot(*n, *m);
    if (slot >= cnm.size()) continue;
    cnm[slot] = *c;
    snm[slot] = *s;
    highest_order = std::max(highest_order, *m);
  }

  // A header of degree 1 or more promises coefficients; a file that stops
  // after it is cut short, not a point mass.
  if (!any_row && *file_degree > 0) {
    return err(PdsShaError::invalid_header(
        text::format("promises degree {} but no coefficient row follows", *file_degree)));
  }

  return GravityField::create(model_name(path), degree, std::min(order_cap, highest_order), std::move(cnm),
                              std::move(snm), *radius_km, *gm);
}

}  // namespace trelline
