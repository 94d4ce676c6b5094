// The lines of a text held in memory, as views into it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace trelline::text {

// Calls f(line) for each line of `text`, in order: a line feed or a carriage
// return and line feed ends a line and is not part of it; a last line
// without terminator counts; a final line feed does not start an empty line.
// f returns false to stop early.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t stop = end;
    if (nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r') --stop;
    if (!f(text.substr(pos, stop - pos))) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// The number of lines for_each_line visits.
inline std::size_t count_lines(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

}  // namespace trelline::text
