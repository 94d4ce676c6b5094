#include "trelline/text/format.hpp"
#include "trelline/text/plain_number.hpp"

#include "trelline/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace trelline::text {

namespace {

// `{:.Pe}` writes one digit, the point and P decimals of the mantissa,
// correctly rounded, then the exponent as the exponent form does:
// 1.000000e-8, -2.500e3, 0.000e0. The placeholder parser hands it to
// Arg::render as the precision P with this bit set (P never exceeds 1074).
constexpr int kExponentFormFlag = 1 << 16;

// Large enough for any double in fixed notation: 309 integral digits, or a
// subnormal's 324 fractional digits, plus sign and point.
constexpr std::size_t kFixedBuffer = 400;

bool non_finite(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Shortest round-trip digits of a finite double with their decimal exponent:
// v = 0.d1 d2 ... dn x 10^(exponent + 1), written as "d1.d2...e<exponent>".
struct ShortestDigits {
  char digits[32];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

ShortestDigits shortest_digits(double v) {
  ShortestDigits d;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // The exponent as to_chars writes it: a sign, then at least two digits.
  ++p;
  const bool negative_exponent = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative_exponent ? -e : e;
  return d;
}

// The shortest digits placed without exponent: zeros pad the integral part of
// large values (1e21 -> 1000000000000000000000, never the binary value's exact
// expansion), and the fractional part of small ones (1e-7 -> 0.0000001).
void append_positional(std::string& out, const ShortestDigits& d) {
  // Laid out in a local buffer and appended once: the longest text, a sign,
  // "0.", 323 zeros and 17 digits, fits.
  char buf[352];
  char* q = buf;
  if (d.negative) *q++ = '-';
  const auto count = static_cast<std::size_t>(d.count);
  if (d.exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(d.exponent) + 1;
    if (count <= int_len) {
      q = std::copy_n(d.digits, count, q);
      q = std::fill_n(q, int_len - count, '0');
    } else {
      q = std::copy_n(d.digits, int_len, q);
      *q++ = '.';
      q = std::copy_n(d.digits + int_len, count - int_len, q);
    }
  } else {
    *q++ = '0';
    *q++ = '.';
    q = std::fill_n(q, static_cast<std::size_t>(-d.exponent - 1), '0');
    q = std::copy_n(d.digits, count, q);
  }
  out.append(buf, q);
}

void append_shortest_positional(std::string& out, double v) { append_positional(out, shortest_digits(v)); }

void append_number(std::string& out, double v) {
  if (non_finite(v, out)) return;
  if (v == 0.0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  append_shortest_positional(out, v);
}

// A mantissa and exponent as to_chars writes them, with the exponent's '+'
// and leading zeros dropped: 1e-07 -> 1e-7, 2.5e+16 -> 2.5e16.
void append_trimmed_exponent(std::string& out, std::string_view s) {
  const std::size_t e = s.find('e');
  out.append(s.substr(0, e + 1));
  std::size_t k = e + 1;
  if (s[k] == '+') {
    ++k;
  } else if (s[k] == '-') {
    out += '-';
    ++k;
  }
  while (k + 1 < s.size() && s[k] == '0') ++k;
  out.append(s.substr(k));
}

// Shortest digits in exponent form.
void append_exponent(std::string& out, double v) {
  if (non_finite(v, out)) return;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  append_trimmed_exponent(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// `decimals` digits after the point of the mantissa, rounded from the
// double's exact value (to_chars rounds correctly, ties to even).
void append_fixed_exponent(std::string& out, double v, int decimals) {
  if (non_finite(v, out)) return;
  // Sign, one digit, point, the decimals and at most "e-324".
  std::string buf(static_cast<std::size_t>(decimals) + 16, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, decimals);
  append_trimmed_exponent(out, std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

void append_general(std::string& out, double v) {
  if (non_finite(v, out)) return;
  const double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    append_exponent(out, v);
    return;
  }
  const std::size_t start = out.size();
  if (v == 0.0) {
    out += std::signbit(v) ? "-0" : "0";
  } else {
    append_shortest_positional(out, v);
  }
  if (out.find('.', start) == std::string::npos) out += ".0";
}

// With the value written 0.d1...dn x 10^E, plain notation covers -5 < E <= 16
// (integral values padded with zeros and ".0"), exponent notation the rest.
void append_file(std::string& out, double v) {
  if (non_finite(v, out)) return;
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(v);
  const int e = d.exponent + 1;  // E above
  if (e > -5 && e <= 16) {
    append_positional(out, d);
    // Integral values get ".0"; the others already have a fraction.
    if (d.count <= e) out += ".0";
    return;
  }
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, d.exponent);
  out.append(buf, r.ptr);
}

void append_fixed(std::string& out, double v, int decimals) {
  if (non_finite(v, out)) return;
  // 309 integral digits plus the requested decimals.
  std::string buf(kFixedBuffer + static_cast<std::size_t>(decimals), '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  out.append(buf.data(), r.ptr);
}

void append_escaped_code(std::string& out, std::uint32_t cp) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string number(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

std::string general_number(double v) {
  std::string s;
  append_general(s, v);
  return s;
}

std::string file_number(double v) {
  std::string s;
  append_file(s, v);
  return s;
}

void append_file_number(std::string& out, double v) { append_file(out, v); }

void append_plain_number(std::string& out, double v) { append_number(out, v); }

std::string exponent_number(double v) {
  std::string s;
  append_exponent(s, v);
  return s;
}

std::string fixed(double v, int decimals) {
  std::string s;
  append_fixed(s, v, decimals < 0 ? 0 : decimals);
  return s;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(s, i, cp);
    if (len == 0) {
      // Not UTF-8: show the raw byte rather than pass an invalid sequence on.
      char buf[8];
      const int n = std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out.append(buf, static_cast<std::size_t>(n));
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          append_escaped_code(out, static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

void Arg::render(std::string& out, int precision) const {
  if (precision >= 0 && (precision & kExponentFormFlag) != 0) {
    precision &= ~kExponentFormFlag;
    if (kind_ == Kind::Double || kind_ == Kind::General || kind_ == Kind::Exponent) {
      append_fixed_exponent(out, d_, precision);
      return;
    }
  }
  switch (kind_) {
    case Kind::Double:
      if (precision >= 0) {
        append_fixed(out, d_, precision);
      } else {
        append_number(out, d_);
      }
      break;
    case Kind::Exponent:
      append_exponent(out, d_);
      break;
    case Kind::General:
      if (precision >= 0) {
        append_fixed(out, d_, precision);
      } else {
        append_general(out, d_);
      }
      break;
    case Kind::Signed: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, i_);
      out.append(buf, r.ptr);
      break;
    }
    case Kind::Unsigned: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, u_);
      out.append(buf, r.ptr);
      break;
    }
    case Kind::Bool:
      out += b_ ? "true" : "false";
      break;
    case Kind::Text:
      out.append(s_);
      break;
    case Kind::Quoted:
      out += quote(s_);
      break;
  }
}

// A malformed template is a programming error in the message table; it is
// reported by rendering the template verbatim at that point rather than by
// throwing, because formatting a message must never fail.
std::string format_args(std::string_view tmpl, const Arg* args, std::size_t n) {
  std::string out;
  out.reserve(tmpl.size() + 16 * n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char ch = tmpl[i];
    if (ch == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      const std::size_t close = tmpl.find('}', i);
      if (close == std::string_view::npos) {
        out.append(tmpl.substr(i));
        break;
      }
      const std::string_view spec = tmpl.substr(i + 1, close - i - 1);
      std::size_t index = next;
      int precision = -1;
      bool exponent_form = false;
      int width = 0;
      const std::size_t colon = spec.find(':');
      const std::string_view pos = spec.substr(0, colon);
      bool ok = true;
      if (!pos.empty()) {
        std::size_t v = 0;
        const auto r = std::from_chars(pos.data(), pos.data() + pos.size(), v);
        ok = r.ec == std::errc() && r.ptr == pos.data() + pos.size();
        index = v;
      } else {
        ++next;
      }
      if (ok && colon != std::string_view::npos) {
        const std::string_view fmt = spec.substr(colon + 1);
        if (fmt.size() >= 2 && fmt[0] == '.') {
          // {:.P}, or {:.Pe} for the exponent form.
          exponent_form = fmt.back() == 'e';
          const char* end = fmt.data() + fmt.size() - (exponent_form ? 1 : 0);
          int p = 0;
          const auto r = std::from_chars(fmt.data() + 1, end, p);
          ok = r.ec == std::errc() && r.ptr == end && p >= 0 && p <= 1074;
          precision = exponent_form ? (p | kExponentFormFlag) : p;
        } else if (fmt.size() >= 2 && fmt[0] == '0') {
          int w = 0;
          const auto r = std::from_chars(fmt.data() + 1, fmt.data() + fmt.size(), w);
          ok = r.ec == std::errc() && r.ptr == fmt.data() + fmt.size() && w > 0 && w <= 64;
          width = w;
        } else {
          ok = fmt.empty();
        }
      }
      if (!ok || index >= n) {
        out.append(tmpl.substr(i, close - i + 1));
      } else if (width > 0) {
        // Zero padding goes between the sign and the digits: {:03} of -7 is -07.
        std::string piece;
        args[index].render(piece, precision);
        const std::size_t sign = !piece.empty() && piece[0] == '-' ? 1 : 0;
        out.append(piece, 0, sign);
        if (piece.size() < static_cast<std::size_t>(width)) {
          out.append(static_cast<std::size_t>(width) - piece.size(), '0');
        }
        out.append(piece, sign);
      } else {
        args[index].render(out, precision);
      }
      i = close;
    } else if (ch == '}') {
      out += '}';
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') ++i;
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// Appends a rendered value as one entry of an alternate-form block: four
// spaces, the value with each further line indented by four more spaces,
// then ",\n".
void append_block_entry(std::string& out, std::string_view rendered) {
  out += "    ";
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = rendered.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(rendered.substr(start));
      break;
    }
    out.append(rendered.substr(start, nl + 1 - start));
    out += "    ";
    start = nl + 1;
  }
  out += ",\n";
}

}  // namespace

DebugStruct::DebugStruct(std::string_view name, bool alternate) : out_(name), alternate_(alternate) {}

DebugStruct& DebugStruct::raw(std::string_view name, std::string_view rendered) {
  if (alternate_) {
    if (!any_) out_ += " {\n";
    std::string entry(name);
    entry += ": ";
    entry.append(rendered);
    append_block_entry(out_, entry);
  } else {
    out_ += any_ ? ", " : " { ";
    out_.append(name);
    out_ += ": ";
    out_.append(rendered);
  }
  any_ = true;
  return *this;
}

DebugStruct& DebugStruct::field(std::string_view name, double v) { return raw(name, general_number(v)); }
DebugStruct& DebugStruct::field(std::string_view name, std::int64_t v) { return raw(name, std::to_string(v)); }
DebugStruct& DebugStruct::field(std::string_view name, std::uint64_t v) { return raw(name, std::to_string(v)); }
DebugStruct& DebugStruct::field(std::string_view name, bool v) { return raw(name, v ? "true" : "false"); }
DebugStruct& DebugStruct::field(std::string_view name, std::string_view v) { return raw(name, quote(v)); }

std::string DebugStruct::finish() const {
  if (!any_) return out_;
  return alternate_ ? out_ + "}" : out_ + " }";
}

namespace {

std::string debug_sequence(std::string_view head, char open, char close, const std::vector<std::string>& rendered,
                           bool alternate) {
  std::string out(head);
  out += open;
  if (alternate && !rendered.empty()) {
    out += '\n';
    for (const std::string& r : rendered) append_block_entry(out, r);
  } else {
    for (std::size_t i = 0; i < rendered.size(); ++i) {
      if (i) out += ", ";
      out += rendered[i];
    }
  }
  out += close;
  return out;
}

}  // namespace

std::string debug_tuple(std::string_view name, const std::vector<std::string>& rendered_fields, bool alternate) {
  if (rendered_fields.empty()) return std::string(name);
  return debug_sequence(name, '(', ')', rendered_fields, alternate);
}

std::string debug_list(const std::vector<std::string>& rendered_elements, bool alternate) {
  return debug_sequence("", '[', ']', rendered_elements, alternate);
}

std::string debug_some(std::string_view rendered, bool alternate) {
  return debug_tuple("Some", {std::string(rendered)}, alternate);
}

}  // namespace trelline::text
