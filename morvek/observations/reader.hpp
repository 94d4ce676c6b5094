// Reading observation text: ADES pipe-separated files and 80-column MPC
// records, told apart by their content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/observations/mpc80/reader.hpp"
#include "morvek/observations/observation.hpp"
#include "morvek/observations/psv.hpp"
#include "trelline/text/line_views.hpp"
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
// "MPC80 parse error: " and names the line, or, for a text that looks like
// another format, says so (other_format_diagnosis); nothing partial is
// returned.
trelline::Result<ObservationLists, trelline::EngineError> read_observations(std::string_view text);

// Whether `text` is read as ADES pipe-separated.
bool looks_like_ades_psv(std::string_view text);

// For a text that fails as 80-column records: what it looks like instead
// (XML, JSON, a tab-separated table) and which formats are read; nothing
// when it looks like none of these. A file of another format fails
// somewhere in its first "record", and what it is helps more than where.
std::optional<std::string> other_format_diagnosis(std::string_view text);

// The rows of `text` into `sink` (see row_sink.hpp) as they are read, told
// apart and refused as read_observations does; nothing when all were read.
template <class Sink>
std::optional<trelline::EngineError> read_observations_into(std::string_view text, Sink& sink) {
  using trelline::EngineError;
  if (looks_like_ades_psv(text)) {
    psv_detail::LineReader reader;
    if (auto e = read_psv_rows(text, reader, sink))
      return EngineError::invalid_argument("PSV parse error: " + e->to_string());
    return std::nullopt;
  }
  if (auto e = mpc80::read_mpc80_rows(text, sink)) {
    if (auto diagnosis = other_format_diagnosis(text)) return EngineError::invalid_argument(std::move(*diagnosis));
    return EngineError::invalid_argument("MPC80 parse error: " + e->to_string());
  }
  return std::nullopt;
}

}  // namespace morvek
