// Reading observation text: ADES pipe-separated files and 80-column MPC
// records, told apart by their content.
#pragma once

#include <string_view>
#include <vector>

#include "morvek/observations/observation.hpp"
#include "trelline/errors.hpp"
#include "trelline/result.hpp"

namespace morvek {

struct ObservationLists {
  std::vector<Observation> optical;  // in line order
  std::vector<RadarRecord> radar;    // in line order; always empty for 80-column text
};

// The text is ADES pipe-separated when a line, after its leading white space,
// begins "# version=", "# observatory", "permID|", "provID|" or "trkSub|";
// otherwise it is read as 80-column records. The first defect ends the read
// with an InvalidArgument error whose detail begins "PSV parse error: " or
// "MPC80 parse error: " and names the line; nothing partial is returned.
trelline::Result<ObservationLists, trelline::EngineError> read_observations(std::string_view text);

// Whether `text` is read as ADES pipe-separated.
bool looks_like_ades_psv(std::string_view text);

namespace detail {
// The lines of `text`: a line feed or a carriage return and line feed ends a
// line; a last line without terminator counts; a final line feed does not
// start an empty line. Calls f(line) for each, in order; f returns false to
// stop early.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t stop = end;
    if (nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r') --stop;
    if (!f(text.substr(pos, stop - pos))) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}
// The number of lines for_each_line visits.
std::size_t count_lines(std::string_view text) noexcept;
}  // namespace detail

}  // namespace morvek
