// Observation rows at the C boundary: the conversions between the caller's
// TarselObservation / TarselRadarObservation rows and the engine's
// Observation / RadarRecord values, shared by the reading, query and
// determination exports.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/observations/observation.hpp"
#include "tarsel.h"
#include "trelline/result.hpp"

namespace tarsel::capi {

// Caller rows to engine observations, in row order. The first bad row ends
// the conversion with its message (a null or non-UTF-8 obs_time, or a text
// field that is not UTF-8); the caller pairs it with its own status.
trelline::Result<std::vector<morvek::Observation>, std::string> observations_from_c(const TarselObservation* rows,
                                                                                    std::size_t count);

// Caller radar rows to engine records, in row order, under the same rule;
// an unknown kind byte is refused as well.
trelline::Result<std::vector<morvek::RadarRecord>, std::string> radar_observations_from_c(
    const TarselRadarObservation* rows, std::size_t count);

// A station code of three bytes as the engine keeps it: bytes that are not
// UTF-8 read as blanks, then trailing NULs and trailing white space go.
std::string station_from_c(const char* code);

// Fills `row` (whose prior contents are ignored) from one engine value. The
// only failure is exhausted memory: false, with `row` holding no allocation.
bool observation_to_c(const morvek::Observation& observation, TarselObservation& row) noexcept;
bool radar_observations_to_c(const morvek::RadarRecord& record, TarselRadarObservation& row) noexcept;

// Releases the texts of one row and sets them to null.
void release_texts(TarselObservation& row) noexcept;
void release_texts(TarselRadarObservation& row) noexcept;

// A malloc'ed copy of an engine text under the rule of returned rows: an
// absent or empty text is null, one holding a NUL byte the empty string.
// `out_of_memory` is set when an allocation failed.
char* optional_text_to_c(std::string_view text, bool& out_of_memory) noexcept;

// A malloc'ed copy of `text` (null when memory ran out); one holding a NUL
// byte becomes the empty string.
char* copy_text(std::string_view text) noexcept;

// A station code as the three bytes of a C record, NUL-padded; longer codes
// are cut to three bytes.
void station_to_c(std::string_view code, char (&out)[4]) noexcept;

// What one pass over a text tells before it is read: whether every byte is
// ASCII, and its number of lines (as trelline::text::count_lines counts
// them), the most rows it can give.
struct TextScan {
  bool ascii = true;
  std::size_t lines = 0;
};
TextScan scan_text(std::string_view text) noexcept;

}  // namespace tarsel::capi
