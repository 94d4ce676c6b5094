// ADES pipe-separated values: keyword and key-value header lines, table
// header lines naming the columns, and data rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvek/observations/observation.hpp"
#include "morvek/observations/row_sink.hpp"
#include "trelline/result.hpp"
#include "trelline/text/line_views.hpp"

namespace morvek {

// The error of the pipe-separated reader. Lines count every line of the
// text from 1, blank and header lines included.
class PsvError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    MissingField,
    FloatParse,
    IntParse,
    BothDelayAndDoppler,
    NeitherDelayNorDoppler,
    // A data row before any table header line, or after a block boundary
    // that dropped the header: its columns are unknown.
    RowWithoutHeader,
    // A data row under a header line that names neither a sky position nor a
    // radar measurement.
    RowUnderUnreadHeader,
    // A line that is neither a table line nor a header or comment line:
    // records of another format in the file, which would otherwise vanish.
    UnreadLine,
    // A header line naming a column the ADES schema does not know: left to
    // the data rows, its rows would be read under the wrong columns.
    UnknownColumn,
  };

  static PsvError io(std::string message) { return {Kind::Io, 0, std::move(message), {}}; }
  static PsvError missing_field(std::size_t line, std::string column) {
    return {Kind::MissingField, line, std::move(column), {}};
  }
  static PsvError float_parse(std::size_t line, std::string column, std::string cell) {
    return {Kind::FloatParse, line, std::move(column), std::move(cell)};
  }
  static PsvError int_parse(std::size_t line, std::string column, std::string cell) {
    return {Kind::IntParse, line, std::move(column), std::move(cell)};
  }
  static PsvError both_delay_and_doppler(std::size_t line) { return {Kind::BothDelayAndDoppler, line, {}, {}}; }
  static PsvError neither_delay_nor_doppler(std::size_t line) { return {Kind::NeitherDelayNorDoppler, line, {}, {}}; }
  static PsvError row_without_header(std::size_t line) { return {Kind::RowWithoutHeader, line, {}, {}}; }
  static PsvError row_under_unread_header(std::size_t line) { return {Kind::RowUnderUnreadHeader, line, {}, {}}; }
  static PsvError unread_line(std::size_t line) { return {Kind::UnreadLine, line, {}, {}}; }
  static PsvError unknown_column(std::size_t line, std::string column) {
    return {Kind::UnknownColumn, line, std::move(column), {}};
  }

  Kind kind() const noexcept { return kind_; }
  std::size_t line() const noexcept { return line_; }
  // The column name (MissingField, FloatParse, IntParse, UnknownColumn) or the
  // I/O message.
  const std::string& column() const noexcept { return text_; }
  const std::string& cell() const noexcept { return cell_; }
  std::string to_string() const;
  bool operator==(const PsvError&) const = default;

 private:
  PsvError(Kind k, std::size_t line, std::string text, std::string cell)
      : kind_(k), line_(line), text_(std::move(text)), cell_(std::move(cell)) {}
  Kind kind_;
  std::size_t line_;
  std::string text_;
  std::string cell_;
};

enum class TableKind : std::uint8_t { Optical, Radar, Other };

// The columns of the current data table: (cell index over all cells of the
// header line, column name) for its non-empty cells.
struct TableHeader {
  std::vector<std::pair<std::size_t, std::string>> columns;
  TableKind kind = TableKind::Other;
};

struct AdesTelescope {
  std::optional<double> aperture, fRatio, pixelScale;
  std::optional<std::string> design, detector, filter, arraySize;
};
struct AdesObservatory {
  std::string mpcCode;
  std::optional<std::string> name;
};
struct AdesSubmitter {
  std::optional<std::string> name, institution;
};
struct AdesSoftware {
  std::optional<std::string> astrometry, photometry, fitOrder, objectDetection;
};

// The header block of an ADES file: keyword lines ("# ") open sections,
// key-value lines ("! ") fill them.
struct AdesHeader {
  std::optional<AdesTelescope> telescope;
  std::string version;
  std::vector<std::string> observers;
  std::vector<std::string> measurers;
  std::vector<std::string> comments;
  std::optional<AdesObservatory> observatory;
  std::optional<std::string> fundingSource;
  std::optional<AdesSubmitter> submitter;
  std::optional<AdesSoftware> software;
};

// One header with the rows read while it was current: [optical_begin,
// optical_end) of the optical list and [radar_begin, radar_end) of the radar
// list. The rows of all blocks stand in one pair of lists, in line order, so
// that nothing is copied to concatenate them.
struct AdesBlock {
  AdesHeader header;
  std::size_t optical_begin = 0, optical_end = 0;
  std::size_t radar_begin = 0, radar_end = 0;
};

struct PsvContents {
  std::vector<AdesBlock> blocks;  // only blocks holding at least one row
  std::vector<Observation> optical;
  std::vector<RadarRecord> radar;
};

// Whether `name` is a data-element name of the ADES schema (compared
// exactly); a line of such names is a table header line.
bool is_ades_column_name(std::string_view name) noexcept;

// The blocks and rows of a pipe-separated text, in order.
trelline::Result<PsvContents, PsvError> read_psv(std::string_view text);

namespace psv_detail {

// The reader's state between lines: the current header, block and table
// columns. `next` reads one line and tells what it held; an optical data
// row is then filled into the caller's record by `fill_optical`, a radar
// row waits in `radar()`.
class LineReader {
 public:
  enum class Step : std::uint8_t { Skip, Optical, Radar, Failed };
  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Step next(std::string_view raw);
  // False when the row cannot be read (error() tells why).
  bool fill_optical(Observation& o);
  RadarRecord& radar() noexcept;
  // Closes the last block at the end of the text.
  void finish();
  // The defect after a Failed step or a failed fill_optical.
  PsvError& error() noexcept;
  std::vector<AdesBlock>& blocks() noexcept;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace psv_detail

// The rows of a pipe-separated text, in order, into `sink` (see
// row_sink.hpp); the blocks stay in `reader`. The first defect ends the read.
template <class Sink>
std::optional<PsvError> read_psv_rows(std::string_view text, psv_detail::LineReader& reader, Sink& sink) {
  using Step = psv_detail::LineReader::Step;
  bool ok = true;
  trelline::text::for_each_line(text, [&](std::string_view raw) {
    switch (reader.next(raw)) {
      case Step::Skip: return true;
      case Step::Optical: {
        Observation& o = sink.next_optical();
        if (!reader.fill_optical(o)) break;
        sink.optical_done();
        return true;
      }
      case Step::Radar: sink.radar(std::move(reader.radar())); return true;
      case Step::Failed: break;
    }
    ok = false;
    return false;
  });
  if (!ok) return std::move(reader.error());
  reader.finish();
  return std::nullopt;
}

}  // namespace morvek
