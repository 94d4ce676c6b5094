/*
 * Checks and repairs UTF-8 through one scanner that returns a signed length for a given offset:
 * positive for a well-formed sequence, negative for an ill-formed prefix. The validator stops at
 * the first negative length, while the lossy decoder writes one U+FFFD for it and goes on. The
 * length is never zero, so both loops advance.
 */
#include "tarsel_sys/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace tarsel_sys {
namespace {

// Length of the well-formed sequence starting at i, or the length of the
// maximal ill-formed prefix (at least 1) negated.
std::ptrdiff_t sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Bounds of the second byte alone; later bytes take 80 to BF. E0 and F0 raise lo to refuse
  // overlong forms, and F4 lowers hi to stay within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -static_cast<std::ptrdiff_t>(k);
    const std::uint8_t d = b(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte stays outside the prefix and is scanned afresh: E2 82 78 gives -2, then
    // 78 stands as "x".
    if (d < l || d > h) return -static_cast<std::ptrdiff_t>(k);
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::ptrdiff_t n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::ptrdiff_t n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace tarsel_sys
