// Reading a web service's answer as one JSON document.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trelline/result.hpp"

namespace trelline {

// Deepest nesting of arrays and objects accepted in an answer. The parser
// and the document's destructor recurse once per level, so a hostile answer
// of a few megabytes of "[" must be refused before it is parsed.
inline constexpr std::size_t kMaxAnswerDepth = 512;

// The body as one JSON value (white space may surround it), or the reader's
// error text ("<reason> at line L column C").
Result<nlohmann::json, std::string> parse_answer(std::string_view body);

}  // namespace trelline
