// 80-column MPC observation records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/observations/observation.hpp"
#include "morvek/observations/row_sink.hpp"
#include "trelline/result.hpp"
#include "trelline/text/line_views.hpp"

namespace morvek::mpc80 {

// A line that cannot be read: its number (every line of the text counts,
// from 1) and what is wrong with it.
struct Mpc80Error {
  std::size_t line = 0;
  std::string message;
  // "MPC 80-col line {line}: {message}".
  std::string to_string() const;
  bool operator==(const Mpc80Error&) const = default;
};

// Every observation of an 80-column text, in line order. Blank lines,
// comments ("!" or "#" in column 1) and observation-header records ("COD ",
// "OBS ", ...) are skipped; a satellite or roving observer's record is read
// from its two lines into one observation with the observer's position.
trelline::Result<std::vector<Observation>, Mpc80Error> read_mpc80(std::string_view text);

namespace detail {

// The reader's state between lines. `next` reads one line and tells what it
// holds; a record line is then filled into the caller's new record by
// `fill`, and the second line of a satellite or roving observer's record
// into the record its first line filled, by `fill_second`.
class LineReader {
 public:
  enum class Step : std::uint8_t { Skip, Record, SecondLine, Failed };
  Step next(std::string_view line);
  // False when the line cannot be read (error() tells why).
  bool fill(Observation& o);
  bool fill_second(Observation& o);
  // Whether the record filled last still waits for its second line.
  bool pending() const noexcept { return pending_kind_ != 0; }
  // False when a first line waits for its second at the end of the text.
  bool finish();
  Mpc80Error& error() noexcept { return error_; }

 private:
  Step fail(std::size_t line, std::string message);
  Step unpaired();

  std::size_t line_no_ = 0;
  std::string_view line_;
  std::string scratch_;
  // The first line of a two-line record (in the text), its number and kind
  // ('S' or 'V'; 0 when no record waits).
  std::string_view pending_first_;
  std::size_t pending_line_ = 0;
  char pending_kind_ = 0;
  Mpc80Error error_;
};

}  // namespace detail

// Every observation of an 80-column text, in line order, into `sink` (see
// row_sink.hpp); the first defect ends the read.
template <class Sink>
std::optional<Mpc80Error> read_mpc80_rows(std::string_view text, Sink& sink) {
  using Step = detail::LineReader::Step;
  detail::LineReader reader;
  Observation* open = nullptr;  // a record waiting for its second line
  bool ok = true;
  trelline::text::for_each_line(text, [&](std::string_view line) {
    switch (reader.next(line)) {
      case Step::Skip: return true;
      case Step::Record: {
        Observation& o = sink.next_optical();
        if (!reader.fill(o)) break;
        if (reader.pending()) open = &o;
        else sink.optical_done();
        return true;
      }
      case Step::SecondLine:
        if (!reader.fill_second(*open)) break;
        open = nullptr;
        sink.optical_done();
        return true;
      case Step::Failed: break;
    }
    ok = false;
    return false;
  });
  if (ok && !reader.finish()) ok = false;
  if (!ok) return std::move(reader.error());
  return std::nullopt;
}

// "YYYY-MM-DDThh:mm:ss.sssZ" of a date with a fractional day. The fraction is
// rounded once to whole milliseconds and carried through seconds, minutes,
// hours and, at 24:00, into the next calendar day: no field ever reads 60 or
// 24, which the time parser would refuse. Dates are not range-checked; an
// impossible one is written as read, its day carried alone. `day` must be
// finite and not negative (the reader refuses other days).
void format_obs_time(std::string& out, std::int64_t year, std::uint64_t month, double day);

}  // namespace morvek::mpc80
