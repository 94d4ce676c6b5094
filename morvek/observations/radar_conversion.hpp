// A radar record as the fit sees it.
#pragma once

#include <string>

#include "morvek/fit_observation.hpp"
#include "morvek/observations/observation.hpp"
#include "trelline/result.hpp"

namespace morvek {

// A time text that the time parser refused, with its message.
struct TimeConversionError {
  std::string text;
  std::string message;
  // "time conversion failed for '{text}': {message}".
  std::string to_string() const;
  bool operator==(const TimeConversionError&) const = default;
};

// The fit observation of one radar record: its identifier
// "{designation}_{trx}_{rcv}_{obsTime}_{delay|doppler}" (designation permID,
// provID, trkSub or "radar"), the sigma in seconds or hertz, the frequency in
// hertz, the centre-of-mass flag true when the record has none.
trelline::Result<FitObservation, TimeConversionError> radar_record_to_observation(const RadarRecord& record);

}  // namespace morvek
