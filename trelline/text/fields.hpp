// Splitting a line of a column-free table into its white-space-separated
// fields.
#pragma once

#include <string_view>
#include <vector>

namespace trelline::text {

// The maximal runs of characters of `line` that are not Unicode white space
// (trelline::text::is_unicode_white_space), as views into it, in order; an
// empty or all-white line gives none, and no field is ever empty. A byte that
// does not start a well-formed UTF-8 sequence counts as one character that is
// not white space (the readers check their text is UTF-8 before splitting).
std::vector<std::string_view> split_fields(std::string_view line);

// The same into `out`, which is cleared first: a reader walking many lines
// keeps one list and reuses its storage.
void split_fields(std::string_view line, std::vector<std::string_view>& out);

}  // namespace trelline::text
