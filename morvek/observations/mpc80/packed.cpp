#include "morvek/observations/mpc80/packed.hpp"

#include <charconv>

namespace morvek::mpc80 {

namespace {

// An unsigned decimal field, a leading "+" allowed.
std::optional<std::uint64_t> decimal(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

// The number packed into two characters: a base-62 digit worth tens and a
// decimal digit ("A5" is 105). The callers have checked both.
unsigned packed_pair(char tens, char units) noexcept {
  unsigned t = 0;
  if (is_digit(tens)) t = static_cast<unsigned>(tens - '0');
  else if (is_upper(tens)) t = static_cast<unsigned>(tens - 'A') + 10;
  else t = static_cast<unsigned>(tens - 'a') + 36;
  return t * 10 + static_cast<unsigned>(units - '0');
}

}  // namespace

std::optional<unsigned> base62_digit(char c) noexcept {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (is_upper(c)) return static_cast<unsigned>(c - 'A') + 10;
  if (is_lower(c)) return static_cast<unsigned>(c - 'a') + 36;
  return std::nullopt;
}

std::optional<std::uint64_t> unpack_number(std::string_view f) noexcept {
  if (f.size() != 5) return std::nullopt;
  const char c = f[0];
  if (c == '~') {
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < 5; ++i) {
      const auto d = base62_digit(f[i]);
      if (!d) return std::nullopt;
      n = n * 62 + *d;
    }
    return 620000 + n;
  }
  if (is_upper(c) || is_lower(c)) {
    const auto rest = decimal(f.substr(1));
    if (!rest) return std::nullopt;
    return static_cast<std::uint64_t>(*base62_digit(c)) * 10000 + *rest;
  }
  return decimal(trim_blanks(f));
}

std::optional<std::string> unpack_provisional(std::string_view f) {
  if (f.size() != 7 || trim_blanks(f).empty()) return std::nullopt;
  const char century = f[0];
  if (century != 'I' && century != 'J' && century != 'K') return std::nullopt;
  // A packed designation has the form CYYHnnL: two year digits, upper-case
  // half-month and order letters, a base-62 and a decimal cycle digit.
  // Anything else is an observer's own designation and stays one.
  if (!is_digit(f[1]) || !is_digit(f[2]) || !is_upper(f[3]) || !is_upper(f[6]) || !base62_digit(f[4]) ||
      !is_digit(f[5]))
    return std::nullopt;
  const auto yy = decimal(f.substr(1, 2));
  if (!yy) return std::nullopt;
  const std::uint64_t year = 1800 + 100 * static_cast<std::uint64_t>(century - 'I') + *yy;
  const unsigned cycle = (f[4] == '0' && f[5] == '0') ? 0 : packed_pair(f[4], f[5]);
  std::string out = std::to_string(year);
  out += ' ';
  out += f[3];
  out += f[6];
  if (cycle != 0) out += std::to_string(cycle);
  return out;
}

bool is_comet_type(char c) noexcept {
  return c == 'P' || c == 'C' || c == 'D' || c == 'X' || c == 'I' || c == 'A';
}

std::optional<std::string> unpack_comet_number(std::string_view f) {
  if (f.size() != 5 || !is_comet_type(f[4])) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_digit(f[i])) return std::nullopt;
  const auto n = decimal(f.substr(0, 4));
  if (!n || *n == 0) return std::nullopt;
  return std::to_string(*n) + f[4];
}

std::optional<std::string> unpack_comet_provisional(char type, std::string_view f) {
  if (f.size() != 7 || !is_comet_type(type)) return std::nullopt;
  // The century letter counts hundreds of years like a base-62 digit: I is
  // the 1800s, K the 2000s; comets were designated long before 1800.
  const char century = f[0];
  if (century < 'A' || century > 'K') return std::nullopt;
  if (!is_digit(f[1]) || !is_digit(f[2])) return std::nullopt;
  const auto yy = decimal(f.substr(1, 2));
  const char half_month = f[3];
  if (!yy || !is_upper(half_month)) return std::nullopt;
  const std::uint64_t year = 100 * static_cast<std::uint64_t>(century - 'A' + 10) + *yy;
  const char last = f[6];
  std::string out;
  out += type;
  out += '/';
  out += std::to_string(year);
  out += ' ';
  out += half_month;
  if (is_upper(last)) {
    // A comet first designated as an asteroid keeps that form: "C/2001 OG108".
    if (!base62_digit(f[4]) || !is_digit(f[5])) return std::nullopt;
    out += last;
    const unsigned cycle = (f[4] == '0' && f[5] == '0') ? 0 : packed_pair(f[4], f[5]);
    if (cycle != 0) out += std::to_string(cycle);
    return out;
  }
  if (last != '0' && !is_lower(last)) return std::nullopt;
  if (!base62_digit(f[4]) || !is_digit(f[5])) return std::nullopt;
  const unsigned number = packed_pair(f[4], f[5]);
  if (number == 0) return std::nullopt;
  out += std::to_string(number);
  if (is_lower(last)) {
    out += '-';
    out += static_cast<char>(last - 'a' + 'A');
  }
  return out;
}

}  // namespace morvek::mpc80
