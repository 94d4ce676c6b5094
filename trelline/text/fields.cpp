#include "trelline/text/fields.hpp"

#include "trelline/text/utf8.hpp"

namespace trelline::text {

void split_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  std::size_t field_start = std::string_view::npos;
  while (i < line.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8_at(line, i, cp);
    const bool white = len != 0 && is_unicode_white_space(cp);
    if (len == 0) len = 1;
    if (white && field_start != std::string_view::npos) {
      out.push_back(line.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!white && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += len;
  }
  if (field_start != std::string_view::npos) out.push_back(line.substr(field_start));
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  split_fields(line, out);
  return out;
}

}  // namespace trelline::text
