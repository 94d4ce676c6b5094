/*
 * Parses a service's answer and turns each failure into an error text, with a line and column
 * where the position is known. parse_answer first scans the raw bytes for nesting depth, because
 * the parser recurses and must not see a body that is too deep. Both the scan and the parser's
 * exception give a byte position, which line_column converts.
 */
#include "trelline/io/web_document.hpp"

#include <utility>

#include "trelline/messages.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// Both numbers start at 1 and columns count bytes, so a two-byte UTF-8 character moves the column
// by two.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// The first byte at which the nesting passes the limit, outside strings.
std::optional<std::size_t> too_deep_at(std::string_view body) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxAnswerDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is left for the parser to report; the guard above keeps
      // the unsigned depth from wrapping.
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json, std::string> parse_answer(std::string_view body) {
  if (auto at = too_deep_at(body)) {
    const auto [line, column] = line_column(body, *at);
    return err(json_error_text(text::format("nesting deeper than {} levels", kMaxAnswerDepth), line, column));
  }
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // The library's text reads "[json.exception.parse_error.101] parse error
    // at line 1, column 1: <reason>"; the reason is what a reader needs.
    if (const auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    // The library counts bytes from 1, while line_column wants the number of bytes before the
    // position.
    const auto [line, column] = line_column(body, e.byte > 0 ? e.byte - 1 : 0);
    return err(json_error_text(what, line, column));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace trelline
