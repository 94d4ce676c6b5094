// UTF-8 validation with the position of the first bad sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trelline::text {

struct Utf8Error {
  std::size_t valid_up_to = 0;             // bytes before the bad sequence
  std::optional<std::size_t> error_length;  // absent when the input ends inside a sequence
  // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8
  // byte sequence from index I".
  std::string to_string() const;
};

// Decodes the UTF-8 sequence at s[i] into cp and returns its length, or 0
// when the bytes there are not a complete, well-formed sequence.
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

// Nothing when `bytes` is UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF), else where and how it stops being UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subsequence; a sequence cut short by the end is one).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace trelline::text
