// Result tables written as CSV, JSON and Parquet files: ephemeris rows, event
// rows, fit summaries and residuals. Each family converts the caller's C records one
// at a time into a row that is reused for the next record, and lists its columns in
// one table that the three formats share; a row gives its cells in that order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarsel.h"

namespace tarsel::capi::results {

enum class ColumnType : std::uint8_t { Text, Int32, Double, Boolean };

struct Column {
  std::string_view name;
  ColumnType type;
};

// A text cell's bytes: the caller's own when they are valid UTF-8, as they
// nearly always are, else the decoded copy with every invalid sequence
// replaced by U+FFFD. Viewing the caller's bytes saves copying every text of
// the table; only the copy is overwritten by the next row.
struct Text {
  std::string_view view;
  std::string decoded;
  bool owned = false;  // `view` is `decoded`

  void assign(std::string_view bytes);
  // NUL-terminated bytes; a null pointer reads as the empty text.
  void assign_from_c(const char* s);
};

// One cell of a row. `lasting` text outlives the whole call (the caller's
// records or a static name); other text lasts until the next row.
struct Cell {
  ColumnType type = ColumnType::Double;
  std::string_view text;
  double real = 0.0;
  std::int32_t integer = 0;
  bool flag = false;
  bool lasting = true;

  static Cell of_text(std::string_view s) { return Cell{ColumnType::Text, s, 0.0, 0, false, true}; }
  static Cell of_text(const Text& t) { return Cell{ColumnType::Text, t.view, 0.0, 0, false, !t.owned}; }
  static Cell of_int(std::int32_t v) { return Cell{ColumnType::Int32, {}, 0.0, v, false, true}; }
  static Cell of_double(double v) { return Cell{ColumnType::Double, {}, v, 0, false, true}; }
  static Cell of_bool(bool v) { return Cell{ColumnType::Boolean, {}, 0.0, 0, v, true}; }
};

// --- ephemerides ----------------------------------------------------------------

inline constexpr std::size_t kEphemerisColumns = 21;
struct EphemerisRow {
  Text orbit_id;
  Text obs_code;
  std::array<double, 19> values{};  // the double columns in file order
};
const std::array<Column, kEphemerisColumns>& ephemeris_columns();
void ephemeris_row_from_c(const TarselEphemerisRow& r, EphemerisRow& o);
void ephemeris_cells(const EphemerisRow& row, Cell* out);

// --- events ---------------------------------------------------------------------

inline constexpr std::size_t kEventColumns = 38;
struct EventRow {
  Text orbit_id;
  Text event_type;
  Text body;
  std::int32_t body_naif_id = 0;
  std::int32_t n_periapses = -1;
  std::int32_t previous_kind = -1;
  std::int32_t resolved_kind = -1;
  // epoch_mjd_tdb .. jacobi_constant_l2, impact_latitude_deg .. ip_mc, and
  // kappa, threshold_below, threshold_above, in file order.
  std::array<double, 9> head{};
  std::array<double, 19> tail{};
  std::array<double, 3> regime{};
};
const std::array<Column, kEventColumns>& event_columns();
void event_row_from_c(const TarselEventRow& r, EventRow& o);
void event_cells(const EventRow& row, Cell* out);

// --- fit summaries --------------------------------------------------------------

inline constexpr std::size_t kFitSummaryColumns = 26;
struct FitSummaryRow {
  Text object_id;
  Text status;
  Text error;
  // The caller's record, for the numbers written as they are.
  const TarselFitSummaryRow* record = nullptr;
  std::int32_t n_obs = 0;
  std::int32_t n_selected = 0;
};
const std::array<Column, kFitSummaryColumns>& fit_summary_columns();
// The refusal of a count that an int32 column cannot hold, checked over the
// whole table before any file is touched.
std::optional<std::string> fit_summary_refusal(const TarselFitSummaryRow* rows, std::size_t count);
void fit_summary_row_from_c(const TarselFitSummaryRow& r, FitSummaryRow& o);
void fit_summary_cells(const FitSummaryRow& row, Cell* out);

// --- residuals ------------------------------------------------------------------

inline constexpr std::size_t kResidualColumns = 36;
struct ResidualRow {
  Text object_id;
  Text obs_id;
  Text obs_code;
  Text ast_cat;
  std::string_view rejection_reason;  // a status name, static
  std::string_view radar_kind;        // "", "delay" or "doppler", static
  // The caller's record, for its numbers: they are written as they are, and
  // the record outlives the call.
  const TarselResidualRow* record = nullptr;
};
const std::array<Column, kResidualColumns>& residual_columns();
// The column positions in the byte order of their names: the key order of
// residual JSON objects.
const std::array<std::size_t, kResidualColumns>& residual_key_order();
void residual_row_from_c(const TarselResidualRow& r, ResidualRow& o);
void residual_cells(const ResidualRow& row, Cell* out);

// --- Parquet columns ------------------------------------------------------------

// A column being built: numeric values in room lent by the table's one block;
// text as views of lasting bytes, with only text that does not last copied
// into `bytes` and pointed at once the column is complete.
struct ColumnBuilder {
  ColumnType type = ColumnType::Double;
  std::byte* values = nullptr;  // room for every row's value; numeric columns only
  std::size_t count = 0;
  std::vector<std::string_view> text;
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> copied;  // (row, offset in bytes)

  void append(const Cell& c);
  // Points the copied rows' views at `bytes`, which no longer grows.
  void finish();
};

// The bytes one value of a numeric column takes; 0 for text. A type outside
// the four is an internal fault: it throws, and the export reports a panic.
std::size_t value_bytes(ColumnType type);

// An empty builder for a column of `type`; a text column has room for `rows`
// views, a numeric one is lent its room later.
ColumnBuilder column_builder_for_type(ColumnType type, std::size_t rows);

}  // namespace tarsel::capi::results
