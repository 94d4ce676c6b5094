/*
 * Checks UTF-8 and reports where it breaks, repairs it with replacement characters, and trims
 * Unicode white space from both ends. Trimming decodes one sequence at a time, while repair calls
 * the validator again on what remains after each bad sequence. The functions share no state and
 * work on byte offsets, not character counts.
 */
#include "trelline/text/utf8.hpp"

namespace trelline::text {

std::string Utf8Error::to_string() const {
  if (error_length) {
    return "invalid utf-8 sequence of " + std::to_string(*error_length) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// The caller must keep i below s.size(), since the lead byte is read unchecked. cp may be partly
// written when 0 is returned, so use it only with a nonzero length.
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 starts as 0x02 and becomes (0x02 << 6) | 0x20 =
    // 0xA0.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(s, begin, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(s, start, cp);
    // The sequence must end exactly at end; for a space followed by a stray 0x80, len is 1 but the
    // span is 2, so both bytes stay.
    if (len != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<Utf8Error> check_utf8(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Width of the sequence and the allowed range of its second byte.
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values
      // above U+10FFFF (F4).
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (width == 0) return Utf8Error{i, 1};
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= s.size()) return Utf8Error{i, std::nullopt};
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      // k excludes the offending byte, which may start a valid sequence: E2 82 41 gives length 2
      // and leaves 41 to be read next.
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const auto bad = check_utf8(rest);
    if (!bad) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // A present error_length is at least 1, so every pass shortens rest and the loop ends.
    rest.remove_prefix(bad->error_length ? bad->valid_up_to + *bad->error_length : rest.size());
  }
  return out;
}

}  // namespace trelline::text
