// UTF-8 checks and lossy decoding for the texts that cross the engine's C
// interface: paths, engine messages and fields.
#pragma once

#include <string>
#include <string_view>

namespace tarsel_sys {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarsel_sys
