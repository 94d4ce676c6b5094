// Reading observation text: ADES pipe-separated files and 80-column MPC
// records, told apart by their content.
#pragma once

#include <string_view>
#include <vector>

#include "morvek/observations/observation.hpp"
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
// "MPC80 parse error: " and names the line; nothing partial is returned.
trelline::Result<ObservationLists, trelline::EngineError> read_observations(std::string_view text);

// Whether `text` is read as ADES pipe-separated.
bool looks_like_ades_psv(std::string_view text);

}  // namespace morvek
