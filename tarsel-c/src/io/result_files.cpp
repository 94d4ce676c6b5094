// Result-table exports. One column table per family drives all three
// formats, so that a table reads the same in each: the CSV and JSON text is
// formatted cell by cell straight into one buffer, and the Parquet columns are
// built with room for the whole table before the file is made. Every file is
// written beside its path and renamed over it only when complete, so a failed
// write never leaves half a file where a good one was.
#include "io/result_files.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "boundary.hpp"
#include "od/residual_status.hpp"
#include "trelline/io/csv.hpp"
#include "trelline/io/orbits_csv.hpp"
#include "trelline/io/orbits_json.hpp"
#include "trelline/io/parquet/writer.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/plain_number.hpp"
#include "trelline/text/utf8.hpp"

// The rows arrive as plain C structs laid out by the caller, so their sizes and some field offsets
// are pinned here. A field added, widened or moved in a way that shifts one of these numbers stops
// the build instead of letting the converters read the wrong bytes of a caller's record.
static_assert(sizeof(TarselFitSummaryRow) == 184);
static_assert(offsetof(TarselFitSummaryRow, n_obs) == 24);
static_assert(offsetof(TarselFitSummaryRow, selection_fraction) == 72);
static_assert(offsetof(TarselFitSummaryRow, fractional_sigma_a_threshold) == 160);
static_assert(offsetof(TarselFitSummaryRow, solve_for_width) == 168);
static_assert(offsetof(TarselFitSummaryRow, error) == 176);
static_assert(sizeof(TarselEphemerisRow) == 800);
static_assert(sizeof(TarselEventRow) == 304);
static_assert(sizeof(TarselResidualRow) == 272);

namespace tarsel::capi::results {

namespace {

using trelline::io::AtomicFile;
using trelline::text::format;

// Shorthands for the tables below. The type given to a column must be the type of the cell that
// the family's cells function puts at the same index: write_parquet compares the two for each
// cell, while the CSV and JSON writers go by the cell's own type.
constexpr ColumnType T = ColumnType::Text, I = ColumnType::Int32, D = ColumnType::Double, B = ColumnType::Boolean;

// Position is the link between a name and its value: two texts, then 19 doubles in the order of
// EphemerisRow::values. Exchanging two double columns here without doing the same in
// ephemeris_row_from_c passes the type check and mislabels both.
const std::array<Column, kEphemerisColumns> kEphemerisTable{{
    {"orbit_id", T},
    {"obs_code", T},
    {"epoch_mjd_tdb", D},
    {"ra_deg", D},
    {"dec_deg", D},
    {"rho_au", D},
    {"vrho_au_day", D},
    {"vra_deg_day", D},
    {"vdec_deg_day", D},
    {"light_time_days", D},
    {"phase_angle_deg", D},
    {"elongation_deg", D},
    {"heliocentric_distance_au", D},
    {"mag", D},
    {"mag_sigma", D},
    {"zenith_angle_deg", D},
    {"azimuth_deg", D},
    {"hour_angle_deg", D},
    {"lunar_elongation_deg", D},
    {"position_angle_deg", D},
    {"sky_rate_deg_day", D},
}};

// The int32 columns split the doubles into three runs, which EventRow holds as head (columns 4 to
// 12), tail (14 to 32) and regime (35 to 37). A new double column has to go into the run it falls
// in, in the same place.
const std::array<Column, kEventColumns> kEventTable{{
    {"orbit_id", T},
    {"event_type", T},
    {"body", T},
    {"body_naif_id", I},
    {"epoch_mjd_tdb", D},
    {"distance_au", D},
    {"distance_km", D},
    {"relative_velocity_au_day", D},
    {"two_body_energy", D},
    {"jacobi_constant", D},
    {"jacobi_constant_sigma", D},
    {"jacobi_constant_l1", D},
    {"jacobi_constant_l2", D},
    {"n_periapses", I},
    {"impact_latitude_deg", D},
    {"impact_longitude_deg", D},
    {"impact_altitude_km", D},
    {"shadow_fraction", D},
    {"illumination", D},
    {"relative_x", D},
    {"relative_y", D},
    {"relative_z", D},
    {"relative_vx", D},
    {"relative_vy", D},
    {"relative_vz", D},
    {"effective_radius_au", D},
    {"effective_radius_km", D},
    {"sigma_distance_au", D},
    {"ip_linear", D},
    {"ip_second_order", D},
    {"nonlinearity", D},
    {"ip_agm", D},
    {"ip_mc", D},
    {"previous_kind", I},
    {"resolved_kind", I},
    {"kappa", D},
    {"threshold_below", D},
    {"threshold_above", D},
}};

// The cells for these 26 columns are written out one by one in fit_summary_cells, which has to
// follow this order exactly.
const std::array<Column, kFitSummaryColumns> kFitSummaryTable{{
    {"object_id", T},
    {"status", T},
    {"converged", B},
    {"iterations", I},
    {"n_obs", I},
    {"n_selected", I},
    {"rms_ra_arcsec", D},
    {"rms_dec_arcsec", D},
    {"reduced_chi2", D},
    {"fit_acceptable", B},
    {"extrapolation_acceptable", B},
    {"selection_fraction_ok", B},
    {"selection_fraction", D},
    {"selection_fraction_threshold", D},
    {"selected_arc_coverage_ok", B},
    {"selected_arc_days", D},
    {"selected_arc_fraction", D},
    {"selected_arc_fraction_threshold", D},
    {"trailing_gap_ok", B},
    {"trailing_gap_days", D},
    {"trailing_gap_threshold_days", D},
    {"fractional_sigma_a_ok", B},
    {"fractional_sigma_a", D},
    {"fractional_sigma_a_threshold", D},
    {"solve_for_width", I},
    {"error", T},
}};

// This order is used as it stands for CSV and Parquet. JSON takes the same columns by way of
// residual_key_order(), so moving an entry here changes the first two formats but not the order of
// the JSON keys.
const std::array<Column, kResidualColumns> kResidualTable{{
    {"object_id", T},
    {"obs_id", T},
    {"obs_code", T},
    {"ast_cat", T},
    {"epoch_mjd_tdb", D},
    {"ra_residual_arcsec", D},
    {"dec_residual_arcsec", D},
    {"chi2", D},
    {"dof", I},
    {"probability", D},
    {"selected", B},
    {"residual_cov_ra", D},
    {"residual_cov_dec", D},
    {"residual_cov_corr", D},
    {"rejection_reason", T},
    {"rejection_criterion", D},
    {"rejection_threshold", D},
    {"rejection_effective_threshold", D},
    {"rejection_information_loss", D},
    {"cooks_distance", D},
    {"leverage", D},
    {"fractional_information", D},
    {"along_track_arcsec", D},
    {"cross_track_arcsec", D},
    {"along_track_error_arcsec", D},
    {"cross_track_error_arcsec", D},
    {"track_position_angle_deg", D},
    {"influence_information_loss", D},
    {"along_cross_covariance_arcsec2", D},
    {"radar_residual", D},
    {"radar_chi2", D},
    {"radar_probability", D},
    {"radar_variance", D},
    {"radar_dof", I},
    {"has_radar", B},
    {"radar_kind", T},
}};

// Sorts column indices by name and leaves the table alone. The result maps a place in the JSON
// object to a column: place 0 holds 28 (along_cross_covariance_arcsec2) and place 1 holds 22
// (along_track_arcsec). The names are distinct, so the order does not depend on how std::sort
// treats ties.
std::array<std::size_t, kResidualColumns> sorted_positions() {
  std::array<std::size_t, kResidualColumns> order{};
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kResidualTable[a].name < kResidualTable[b].name; });
  return order;
}

// An absent covariance kind (255) is written as -1.
std::int32_t kind_code(std::uint8_t k) { return k == 255 ? -1 : static_cast<std::int32_t>(k); }

}  // namespace

// Valid UTF-8 is borrowed without a copy, so the caller's bytes must outlive the use of view.
// Invalid bytes are decoded into this object's own string, and view then lasts only until the next
// assign, which matters because the writers reuse one row object for the whole table.
void Text::assign(std::string_view bytes) {
  // check_utf8 here returns a value when it finds a problem, so has_value() means the bytes are
  // not valid UTF-8 and a decoded copy is needed.
  owned = trelline::text::check_utf8(bytes).has_value();
  if (owned) {
    decoded = trelline::text::decode_utf8_lossy(bytes);
    view = decoded;
  } else {
    view = bytes;
  }
}

// A null pointer gives the same empty text as an empty string, so the two cannot be told apart in
// the output. Other input must be NUL-terminated, as its length is found by scanning.
void Text::assign_from_c(const char* s) {
  if (s == nullptr) {
    owned = false;
    view = {};
  } else {
    assign(std::string_view(s));
  }
}

// --- ephemerides ----------------------------------------------------------------

const std::array<Column, kEphemerisColumns>& ephemeris_columns() { return kEphemerisTable; }

void ephemeris_row_from_c(const TarselEphemerisRow& r, EphemerisRow& o) {
  o.orbit_id.assign_from_c(r.orbit_id);
  // The code may fill all four bytes and leave no terminator, so the search is bounded instead of
  // going through assign_from_c. The text ends at the first NUL: 'A','B','\0','C' gives "AB", and
  // "ABCD" gives all four bytes.
  const void* nul = std::memchr(r.obs_code, '\0', 4);
  const std::size_t n = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - r.obs_code) : 4;
  o.obs_code.assign(std::string_view(r.obs_code, n));
  // The order must be that of the table's columns from epoch_mjd_tdb on, since ephemeris_cells
  // places these by index alone.
  o.values = {r.epoch_mjd_tdb, r.ra,           r.dec,          r.rho,
              r.vrho,          r.vra,          r.vdec,         r.light_time,
              r.phase_angle,   r.elongation,   r.heliocentric_distance,
              r.mag,           r.mag_sigma,    r.zenith_angle, r.azimuth,
              r.hour_angle,    r.lunar_elongation, r.position_angle, r.sky_rate};
}

// The two texts take cells 0 and 1 and values[k] goes to cell 2 + k, so values[18], the sky rate,
// ends in cell 20, the last. The text cells view the row, so they are good only until the row is
// converted again.
void ephemeris_cells(const EphemerisRow& row, Cell* out) {
  out[0] = Cell::of_text(row.orbit_id);
  out[1] = Cell::of_text(row.obs_code);
  for (std::size_t k = 0; k < row.values.size(); ++k) out[2 + k] = Cell::of_double(row.values[k]);
}

// --- events ---------------------------------------------------------------------

const std::array<Column, kEventColumns>& event_columns() { return kEventTable; }

// Text is borrowed from the caller's record where it is valid UTF-8, while the numbers are copied,
// regrouped into the runs that event_cells writes out.
void event_row_from_c(const TarselEventRow& r, EventRow& o) {
  // object_id is not part of the table and is never read.
  o.orbit_id.assign_from_c(r.orbit_id);
  o.event_type.assign_from_c(r.event_type);
  o.body.assign_from_c(r.body);
  o.body_naif_id = r.body_naif_id;
  o.n_periapses = r.n_periapses;
  // Kinds are widened from an unsigned byte to int32, so the absent mark 255 becomes -1 and other
  // codes keep their value.
  o.previous_kind = kind_code(r.previous_kind);
  o.resolved_kind = kind_code(r.resolved_kind);
  // Nine doubles for columns 4 to 12, up to the integer n_periapses in column 13.
  o.head = {r.epoch_mjd_tdb,   r.distance_au,     r.distance_km,           r.relative_velocity_au_day,
            r.two_body_energy, r.jacobi_constant, r.jacobi_constant_sigma, r.jacobi_constant_l1,
            r.jacobi_constant_l2};
  // Nineteen doubles for columns 14 to 32, between n_periapses and the two kind codes.
  o.tail = {r.impact_latitude_deg, r.impact_longitude_deg, r.impact_altitude_km, r.shadow_fraction,
            r.illumination,        r.relative_x,           r.relative_y,         r.relative_z,
            r.relative_vx,         r.relative_vy,          r.relative_vz,        r.effective_radius_au,
            r.effective_radius_km, r.sigma_distance_au,    r.ip_linear,          r.ip_second_order,
            r.nonlinearity,        r.ip_agm,               r.ip_mc};
  o.regime = {r.kappa, r.threshold_below, r.threshold_above};
}

// Writes through a moving cursor, so each cell's column is set by the order of the statements: 3
// texts, 1 integer, 9 doubles, 1 integer, 19 doubles, 2 integers and 3 doubles make the 38
// columns. One cell too few would leave the previous row's value in the last column, and one too
// many would run past the caller's array.
void event_cells(const EventRow& row, Cell* out) {
  Cell* c = out;
  *c++ = Cell::of_text(row.orbit_id);
  *c++ = Cell::of_text(row.event_type);
  *c++ = Cell::of_text(row.body);
  *c++ = Cell::of_int(row.body_naif_id);
  for (double v : row.head) *c++ = Cell::of_double(v);
  *c++ = Cell::of_int(row.n_periapses);
  for (double v : row.tail) *c++ = Cell::of_double(v);
  *c++ = Cell::of_int(row.previous_kind);
  *c++ = Cell::of_int(row.resolved_kind);
  for (double v : row.regime) *c++ = Cell::of_double(v);
}

// --- fit summaries --------------------------------------------------------------

const std::array<Column, kFitSummaryColumns>& fit_summary_columns() { return kFitSummaryTable; }

// Looks for a count too large for its int32 column and describes the first one found, by row and
// field; no value means that the table can be written. 2147483647 passes and 2147483648 is
// refused. It has to run before fit_summary_row_from_c, which narrows the same counts without a
// test.
std::optional<std::string> fit_summary_refusal(const TarselFitSummaryRow* rows, std::size_t count) {
  // A null table is written as one of no rows whatever its count says, so there is nothing to look
  // at.
  if (rows == nullptr) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // Counts are checked first, so a refused table costs no text decoding.
  for (std::size_t i = 0; i < count; ++i) {
    const std::pair<const char*, std::uint64_t> counts[] = {{"n_obs", rows[i].n_obs},
                                                           {"n_selected", rows[i].n_selected}};
    for (const auto& [field, value] : counts) {
      if (value > kMax) {
        return format("fit summary row {}: {} = {} does not fit the int32 column", i, field, value);
      }
    }
  }
  return std::nullopt;
}

// Needs rows that fit_summary_refusal has passed. The row keeps a pointer to the record instead of
// copying its numbers, so the record must stay in place until the cells have been made.
void fit_summary_row_from_c(const TarselFitSummaryRow& r, FitSummaryRow& o) {
  o.object_id.assign_from_c(r.object_id);
  o.status.assign_from_c(r.status);
  o.error.assign_from_c(r.error);
  o.record = &r;
  // The range was tested beforehand. Without that, the cast would keep just the low 32 bits, and
  // 4294967297 would be written as 1.
  o.n_obs = static_cast<std::int32_t>(r.n_obs);
  o.n_selected = static_cast<std::int32_t>(r.n_selected);
}

// Draws on both sources: texts and the narrowed counts come from the row, the other numbers and
// the flags straight from the caller's record. A flag is true for any nonzero value, not just 1.
void fit_summary_cells(const FitSummaryRow& row, Cell* out) {
  const TarselFitSummaryRow& r = *row.record;
  Cell* c = out;
  *c++ = Cell::of_text(row.object_id);
  *c++ = Cell::of_text(row.status);
  *c++ = Cell::of_bool(r.converged != 0);
  *c++ = Cell::of_int(r.iterations);
  *c++ = Cell::of_int(row.n_obs);
  *c++ = Cell::of_int(row.n_selected);
  *c++ = Cell::of_double(r.rms_ra_arcsec);
  *c++ = Cell::of_double(r.rms_dec_arcsec);
  *c++ = Cell::of_double(r.reduced_chi2);
  *c++ = Cell::of_bool(r.fit_acceptable != 0);
  *c++ = Cell::of_bool(r.extrapolation_acceptable != 0);
  *c++ = Cell::of_bool(r.selection_fraction_ok != 0);
  *c++ = Cell::of_double(r.selection_fraction);
  *c++ = Cell::of_double(r.selection_fraction_threshold);
  *c++ = Cell::of_bool(r.selected_arc_coverage_ok != 0);
  *c++ = Cell::of_double(r.selected_arc_days);
  *c++ = Cell::of_double(r.selected_arc_fraction);
  *c++ = Cell::of_double(r.selected_arc_fraction_threshold);
  *c++ = Cell::of_bool(r.trailing_gap_ok != 0);
  *c++ = Cell::of_double(r.trailing_gap_days);
  *c++ = Cell::of_double(r.trailing_gap_threshold_days);
  *c++ = Cell::of_bool(r.fractional_sigma_a_ok != 0);
  *c++ = Cell::of_double(r.fractional_sigma_a);
  *c++ = Cell::of_double(r.fractional_sigma_a_threshold);
  *c++ = Cell::of_int(r.solve_for_width);
  *c++ = Cell::of_text(row.error);
}

// --- residuals ------------------------------------------------------------------

const std::array<Column, kResidualColumns>& residual_columns() { return kResidualTable; }

// Sorted once, on the first call, and kept for the life of the program, so write_residuals can
// hand out a bare pointer to its data.
const std::array<std::size_t, kResidualColumns>& residual_key_order() {
  static const std::array<std::size_t, kResidualColumns> order = sorted_positions();
  return order;
}

// Like the fit summary row, this one points back to the caller's record for its numbers, and
// residual_cells reads them from there.
void residual_row_from_c(const TarselResidualRow& r, ResidualRow& o) {
  o.object_id.assign_from_c(r.object_id);
  o.obs_id.assign_from_c(r.obs_id);
  o.ast_cat.assign_from_c(r.ast_cat);
  // All four bytes, less the trailing NULs: a NUL before other bytes stays.
  std::size_t n = 4;
  while (n > 0 && r.obs_code[n - 1] == '\0') --n;
  // 'A','\0','B','\0' keeps three bytes, with the inner NUL among them, where the ephemeris rule
  // would stop after the "A". Four NULs give an empty code.
  o.obs_code.assign(std::string_view(r.obs_code, n));
  o.rejection_reason = residual_status_name(r.rejection_reason);
  // Without radar data the text is empty and radar_kind is not looked at. With it, a kind other
  // than Doppler reads as "delay".
  o.radar_kind = r.has_radar == 0 ? std::string_view() : r.radar_kind == TARSEL_RADAR_KIND_DOPPLER
                                                              ? std::string_view("doppler")
                                                              : std::string_view("delay");
  o.record = &r;
}

// The lists below follow kResidualTable place by place. Nearly all of the cells are doubles, so a
// swap within a list would go unnoticed by the type check in write_parquet.
void residual_cells(const ResidualRow& row, Cell* out) {
  const TarselResidualRow& r = *row.record;
  Cell* c = out;
  *c++ = Cell::of_text(row.object_id);
  *c++ = Cell::of_text(row.obs_id);
  *c++ = Cell::of_text(row.obs_code);
  *c++ = Cell::of_text(row.ast_cat);
  for (double v : {r.epoch_mjd_tdb, r.ra_residual_arcsec, r.dec_residual_arcsec, r.chi2}) *c++ = Cell::of_double(v);
  *c++ = Cell::of_int(r.dof);
  *c++ = Cell::of_double(r.probability);
  *c++ = Cell::of_bool(r.selected != 0);
  for (double v : {r.residual_cov_ra, r.residual_cov_dec, r.residual_cov_corr}) *c++ = Cell::of_double(v);
  *c++ = Cell::of_text(row.rejection_reason);
  // Eighteen doubles for columns 15 to 32, from rejection_criterion to radar_variance.
  for (double v : {r.rejection_criterion, r.rejection_threshold, r.rejection_effective_threshold,
                   r.rejection_information_loss, r.cooks_distance, r.leverage, r.fractional_information,
                   r.along_track_arcsec, r.cross_track_arcsec, r.along_track_error_arcsec,
                   r.cross_track_error_arcsec, r.track_position_angle_deg, r.influence_information_loss,
                   r.along_cross_covariance_arcsec2, r.radar_residual, r.radar_chi2, r.radar_probability,
                   r.radar_variance}) {
    *c++ = Cell::of_double(v);
  }
  *c++ = Cell::of_int(r.radar_dof);
  *c++ = Cell::of_bool(r.has_radar != 0);
  *c++ = Cell::of_text(row.radar_kind);
}

// --- Parquet columns ------------------------------------------------------------

std::size_t value_bytes(ColumnType type) {
  // Zero for text is also the mark, tested by the callers, of a column that takes no room in the
  // shared value block.
  switch (type) {
    case ColumnType::Double: return sizeof(double);
    case ColumnType::Int32: return sizeof(std::int32_t);
    case ColumnType::Boolean: return 1;
    case ColumnType::Text: return 0;
  }
  // Reached only by a value outside the enumeration, so a bad type stops the export while the
  // builders are being made, before a file exists.
  throw std::logic_error(format("internal error: entered unreachable code: unsupported parquet column type {}",
                                static_cast<int>(type)));
}

// Text columns reserve one view per row here. The others get no storage yet: write_parquet has to
// point values at room for the whole table before the first append.
ColumnBuilder column_builder_for_type(ColumnType type, std::size_t rows) {
  ColumnBuilder b;
  b.type = type;
  if (value_bytes(type) == 0) b.text.reserve(rows);
  return b;
}

// Trusts the caller on two points: the cell has the column's type, and a numeric column still has
// room at values. Neither is tested here; write_parquet compares the types just before the call
// and sizes the room from the row count.
void ColumnBuilder::append(const Cell& c) {
  switch (type) {
    case ColumnType::Double: std::memcpy(values + count * sizeof(double), &c.real, sizeof(double)); break;
    case ColumnType::Int32:
      std::memcpy(values + count * sizeof(std::int32_t), &c.integer, sizeof(std::int32_t));
      break;
    case ColumnType::Boolean: values[count] = std::byte{c.flag ? std::uint8_t{1} : std::uint8_t{0}}; break;
    case ColumnType::Text:
      if (!c.lasting) {
        // Viewed where it is for now; finish() points the view at the copy.
        copied.emplace_back(text.size(), bytes.size());
        // bytes may move as it grows, so a view into it taken now could be left dangling. The row
        // index and the offset are kept instead.
        bytes.append(c.text);
      }
      text.push_back(c.text);
      break;
  }
  ++count;
}

// Points the copied texts at their final place, so it must follow the last append to the column.
// Two copied texts of 3 and 5 bytes have offsets 0 and 3. The old views may point at text that is
// gone by now, but only their sizes are read. Clearing the list makes a second call do nothing.
void ColumnBuilder::finish() {
  for (const auto& [row, offset] : copied) text[row] = std::string_view(bytes.data() + offset, text[row].size());
  copied.clear();
}

namespace {

// --- the three formats ----------------------------------------------------------

namespace pq = trelline::io::parquet;

// Output goes out in blocks of this size; a longer row is written whole.
constexpr std::size_t kCsvBufferBytes = 8192;
// JSON text is put out whenever this much has gathered.
constexpr std::size_t kJsonFlushBytes = std::size_t{1} << 20;

// Records the message for the caller and gives the status to return, so that a failure in a writer
// is a single return statement.
std::int32_t failed(std::string_view message) {
  set_last_error(message);
  return kEngineFailure;
}

// The longest int32, -2147483648, takes 11 characters, so to_chars cannot run out of the 16 and
// its error code needs no test.
void append_int(std::string& out, std::int32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// What sets the residual files apart from the other tables.
struct Style {
  bool header_always = false;       // a CSV header even without rows
  bool plain_numbers = false;       // CSV doubles never in exponent form
  const std::size_t* key_order = nullptr;  // JSON keys in this column order
  const char* mismatch_family = nullptr;   // a cell of the wrong type is an error of this family
};

// The caller's records, each converted in turn into one reused row.
template <class CRow, class Row, std::size_t N>
struct Table {
  // Held by reference, as the column tables last for the whole program.
  const std::array<Column, N>& columns;
  const CRow* rows;  // null only when `count` is 0
  std::size_t count;
  void (*convert)(const CRow&, Row&);
  void (*cells)(const Row&, Cell*);
  Style style = {};
};

// Goes through the table one row at a time, so memory use does not grow with the row count. NaN
// and the infinities go to the number formatters like other doubles; only the JSON writer replaces
// them.
template <class CRow, class Row, std::size_t N>
std::int32_t write_csv(const std::string& path, const Table<CRow, Row, N>& t) {
  auto created = AtomicFile::create(path);
  if (!created.ok()) return failed("csv create: " + path + ": " + created.error().to_string());
  AtomicFile file = std::move(created).value();
  trelline::io::CsvWriter w(file.fd(), kCsvBufferBytes);
  // The header goes out with the first row: a table of no rows is an empty
  // file, unless the family always writes its header.
  if (t.style.header_always || t.count != 0) {
    for (const Column& c : t.columns) w.text(c.name);
    if (auto e = w.end_record(); !e.ok()) {
      return failed((t.style.header_always ? "csv header: " : "csv write: ") + e.error().message());
    }
  }
  const bool plain = t.style.plain_numbers;
  // One row and one set of cells serve the whole table. The cells view text in the row or in the
  // caller's record, so a row's record must be ended before the next convert overwrites what they
  // point at.
  Row row;
  std::array<Cell, N> cells;
  for (std::size_t i = 0; i < t.count; ++i) {
    t.convert(t.rows[i], row);
    t.cells(row, cells.data());
    for (const Cell& c : cells) {
      switch (c.type) {
        case ColumnType::Text: w.text(c.text); break;
        // begin_cell hands out the string to append to, so the digits are formatted in place
        // without a temporary string.
        case ColumnType::Int32: append_int(w.begin_cell(), c.integer); break;
        case ColumnType::Double:
          if (plain) {
            trelline::text::append_plain_number(w.begin_cell(), c.real);
          } else {
            trelline::text::append_file_number(w.begin_cell(), c.real);
          }
          break;
        case ColumnType::Boolean: w.raw(c.flag ? "true" : "false"); break;
      }
    }
    if (auto e = w.end_record(); !e.ok()) return failed("csv write: " + e.error().message());
  }
  // The writer holds back a partly filled block, so it must be flushed before the commit, or the
  // end of the table would be missing from the finished file.
  if (auto e = w.flush(); !e.ok()) return failed("csv flush: " + e.error().message());
  if (auto c = file.commit(); !c.ok()) return failed("csv flush: " + c.error().to_string());
  return kOk;
}

// A single write may take fewer bytes than it was given, so this goes on until none are left: if
// 600 of 1000 bytes are taken, the next call offers the other 400. Empty input succeeds without a
// system call.
trelline::Result<trelline::Unit, trelline::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return trelline::err(trelline::IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return trelline::Unit{};
}

void append_json_value(std::string& out, const Cell& c) {
  switch (c.type) {
    case ColumnType::Text: trelline::io::json::append_json_string(out, c.text); break;
    case ColumnType::Int32: append_int(out, c.integer); break;
    case ColumnType::Double:
      // JSON has no literal for NaN or the infinities.
      if (std::isfinite(c.real)) {
        trelline::text::append_file_number(out, c.real);
      } else {
        out += "null";
      }
      break;
    case ColumnType::Boolean: out += c.flag ? "true" : "false"; break;
  }
}

// Builds an indented array of objects in one buffer and writes it out in pieces of about 1 MiB, so
// memory stays bounded for long tables. The file ends with the closing bracket, without a newline.
template <class CRow, class Row, std::size_t N>
std::int32_t write_json(const std::string& path, const Table<CRow, Row, N>& t) {
  auto created = AtomicFile::create(path);
  if (!created.ok()) return failed("create: " + path + ": " + created.error().to_string());
  AtomicFile file = std::move(created).value();
  std::string buffer;
  // The size is tested only after a whole row, so the buffer can pass the 1 MiB mark by up to one
  // row. The extra 64 KiB takes that in without a reallocation unless a row is longer, and clear()
  // keeps the room for the next piece.
  buffer.reserve(kJsonFlushBytes + (std::size_t{1} << 16));
  // Each key with what goes before and after it, in key order, made once.
  std::array<std::size_t, N> order;
  std::array<std::string, N> keys;
  for (std::size_t j = 0; j < N; ++j) {
    // order[j] is the column shown at place j: j itself for most families, and the sorted position
    // for residuals.
    order[j] = t.style.key_order != nullptr ? t.style.key_order[j] : j;
    // The comma belongs to the key after it, so the row loop needs no test for the last column.
    // For ephemerides keys[1] is a comma, a line break, four spaces and then "obs_code": with a
    // space after the colon.
    keys[j] = j > 0 ? ",\n    " : "    ";
    trelline::io::json::append_json_string(keys[j], t.columns[order[j]].name);
    keys[j] += ": ";
  }
  Row row;
  std::array<Cell, N> cells;
  // A table of no rows comes out as [] on one line, so both the opening and the closing bracket
  // leave out their line break in that case.
  buffer += t.count == 0 ? "[" : "[\n";
  for (std::size_t i = 0; i < t.count; ++i) {
    // The separator goes before a row, not after it, so the buffer can be written out after each
    // row without knowing whether another follows.
    if (i > 0) buffer += ",\n";
    t.convert(t.rows[i], row);
    t.cells(row, cells.data());
    buffer += "  {\n";
    for (std::size_t j = 0; j < N; ++j) {
      buffer += keys[j];
      // Cells stand in column order and keys in output order, so the value has to be fetched
      // through order to match its key.
      append_json_value(buffer, cells[order[j]]);
    }
    buffer += "\n  }";
    if (buffer.size() >= kJsonFlushBytes) {
      if (auto w = write_all(file.fd(), buffer); !w.ok()) return failed("json write: " + w.error().to_string());
      buffer.clear();
    }
  }
  buffer += t.count == 0 ? "]" : "\n]";
  // Puts out what has gathered since the last full piece. It is needed for short tables too, where
  // nothing has been written so far.
  if (auto w = write_all(file.fd(), buffer); !w.ok()) return failed("json write: " + w.error().to_string());
  if (auto c = file.commit(); !c.ok()) return failed("json write: " + c.error().to_string());
  return kOk;
}

// Memory from aligned_alloc has to go back through free, not delete, which is what unique_ptr
// would use by itself.
struct FreeBlock {
  void operator()(std::byte* p) const { std::free(p); }
};
using ValueBlock = std::unique_ptr<std::byte, FreeBlock>;

// A block of `bytes`. A large one is asked for in huge pages: a table's
// columns run to tens of megabytes, and taking them from the system 4 KiB at
// a time costs more than filling them.
ValueBlock value_block(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  const std::size_t align = bytes >= kHuge ? kHuge : 64;
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects, and is at
  // least one unit, so a null result can only mean failure. 0 bytes become 64, 100 become 128, and
  // 3000000 become 4194304, two huge pages.
  const std::size_t size = std::max<std::size_t>((bytes + align - 1) / align * align, align);
  auto* p = static_cast<std::byte*>(std::aligned_alloc(align, size));
  if (p == nullptr) throw std::bad_alloc();
  // Only a hint: where the system declines it, the pages come one by one.
  if (align == kHuge) ::madvise(p, size, MADV_HUGEPAGE);
  return ValueBlock(p);
}

pq::WriteType write_type(ColumnType t) {
  switch (t) {
    case ColumnType::Text: return pq::WriteType::Utf8;
    case ColumnType::Int32: return pq::WriteType::Int32;
    case ColumnType::Double: return pq::WriteType::Float64;
    case ColumnType::Boolean: return pq::WriteType::Boolean;
  }
  // Not reached for the four column types; column_builder_for_type has already thrown for another
  // value.
  return pq::WriteType::Float64;
}

// Gathers the whole table in memory column by column, checks it, and only then makes the file. A
// type mismatch, a refused batch or a lack of memory while gathering therefore ends the export
// before the file system is touched.
template <class CRow, class Row, std::size_t N>
std::int32_t write_parquet(const std::string& path, const Table<CRow, Row, N>& t) {
  const std::size_t n = t.count;
  std::vector<ColumnBuilder> builders;
  builders.reserve(N);
  for (const Column& c : t.columns) builders.push_back(column_builder_for_type(c.type, n));
  // Each numeric column's room, cache-line aligned, in one block.
  std::array<std::size_t, N> offsets{};
  std::size_t total = 0;
  for (std::size_t k = 0; k < N; ++k) {
    offsets[k] = total;
    // Each column's share is rounded up to 64 bytes, so the next one starts on a cache line again.
    // With 10 rows a double column takes 80 bytes, rounded to 128, an int32 column 40, rounded to
    // 64, and a text column none.
    total += (value_bytes(t.columns[k].type) * n + 63) / 64 * 64;
  }
  const ValueBlock block = value_block(total);
  for (std::size_t k = 0; k < N; ++k) {
    // Text columns get no pointer, as their appends go to text and bytes instead. The block owns
    // the memory and has to outlive the builders' use of it.
    if (value_bytes(t.columns[k].type) != 0) builders[k].values = block.get() + offsets[k];
  }
  Row row;
  std::array<Cell, N> cells;
  for (std::size_t i = 0; i < n; ++i) {
    t.convert(t.rows[i], row);
    t.cells(row, cells.data());
    for (std::size_t k = 0; k < N; ++k) {
      // Must come before append, which copies whichever member the column's type names. Residuals
      // report a mismatch as an ordinary failure, the other families as a logic error.
      if (cells[k].type != t.columns[k].type) {
        if (t.style.mismatch_family == nullptr) {
          throw std::logic_error(format("column {} type mismatch", t.columns[k].name));
        }
        return failed(format("{} column {} type mismatch", t.style.mismatch_family, t.columns[k].name));
      }
      // The next convert overwrites the row, so a text that does not last beyond it is copied by
      // this call.
      builders[k].append(cells[k]);
    }
  }
  // The batch: views of the builders.
  std::array<pq::ColumnView, N> views;
  for (std::size_t k = 0; k < N; ++k) {
    ColumnBuilder& b = builders[k];
    pq::ColumnView& v = views[k];
    v.name = t.columns[k].name;
    v.type = write_type(b.type);
    // No column holds nulls: missing text is an empty string, and NaN is stored as the double it
    // is.
    v.nullable = false;
    switch (b.type) {
      // The cast relies on the 64-byte alignment of each column's share of the block.
      case ColumnType::Double: v.f64 = {reinterpret_cast<const double*>(b.values), b.count}; break;
      case ColumnType::Int32: v.i32 = {reinterpret_cast<const std::int32_t*>(b.values), b.count}; break;
      case ColumnType::Boolean: v.u8 = {reinterpret_cast<const std::uint8_t*>(b.values), b.count}; break;
      case ColumnType::Text:
        // Has to come before the view is taken, since it rewrites entries of b.text. From here to
        // the end of the file write the builders must not change, as the views borrow from them.
        b.finish();
        v.text = b.text;
        break;
    }
  }
  // Only a batch that can be written makes a file.
  if (auto checked = pq::check_columns(std::span<const pq::ColumnView>(views)); !checked.ok()) {
    return failed("record batch: " + checked.error().message());
  }
  auto created = AtomicFile::create(path);
  if (!created.ok()) return failed("create: " + path + ": " + created.error().to_string());
  AtomicFile file = std::move(created).value();
  if (auto w = pq::write_parquet_fd(file.fd(), std::span<const pq::ColumnView>(views)); !w.ok()) {
    return failed("parquet write: " + w.error().message());
  }
  if (auto c = file.commit(); !c.ok()) return failed("parquet close: " + c.error().to_string());
  return kOk;
}

enum class Format { Csv, Json, Parquet };

template <class CRow, class Row, std::size_t N>
std::int32_t write_format(Format f, const std::string& path, const Table<CRow, Row, N>& t) {
  switch (f) {
    case Format::Csv: return write_csv(path, t);
    case Format::Json: return write_json(path, t);
    case Format::Parquet: return write_parquet(path, t);
  }
  return kOk;
}

// The order of work every writer shares: the path, then the rows, then the file.
template <class Convert>
std::int32_t export_table(const char* path, Convert&& convert_and_write) {
  // Copying the path, converting the rows and writing the file all run inside guarded_status, so
  // an exception from one of them is raised there and not directly in the C entry point.
  return guarded_status("I/O", [&]() -> std::int32_t {
    if (path == nullptr) {
      set_last_error("null path argument");
      return kInvalidArgument;
    }
    // This check_utf8 works the other way round from the one in trelline::text: true means that
    // the path is acceptable.
    if (!check_utf8(path, "path")) return kInvalidArgument;
    return convert_and_write(std::string(path));
  });
}

// A null rows pointer turns the count into 0, so it is exported as a table of no rows and not
// treated as an error.
std::int32_t write_ephemeris(Format f, const char* path, const TarselEphemerisRow* rows, std::size_t count) {
  return export_table(path, [&](const std::string& p) {
    return write_format(f, p,
                        Table<TarselEphemerisRow, EphemerisRow, kEphemerisColumns>{
                            kEphemerisTable, rows, rows != nullptr ? count : 0, ephemeris_row_from_c, ephemeris_cells});
  });
}

std::int32_t write_events(Format f, const char* path, const TarselEventRow* rows, std::size_t count) {
  return export_table(path, [&](const std::string& p) {
    return write_format(f, p,
                        Table<TarselEventRow, EventRow, kEventColumns>{kEventTable, rows, rows != nullptr ? count : 0,
                                                                       event_row_from_c, event_cells});
  });
}

std::int32_t write_fit_summaries(Format f, const char* path, const TarselFitSummaryRow* rows, std::size_t count) {
  return export_table(path, [&](const std::string& p) {
    // Done ahead of write_format, so a refused table makes no file in any of the formats and is
    // reported as a bad argument, not as an engine failure.
    if (const auto refusal = fit_summary_refusal(rows, count)) {
      set_last_error(*refusal);
      // The lambda's return type is deduced, so both of its returns must have the same type,
      // int32_t.
      return static_cast<std::int32_t>(kInvalidArgument);
    }
    return write_format(f, p,
                        Table<TarselFitSummaryRow, FitSummaryRow, kFitSummaryColumns>{
                            kFitSummaryTable, rows, rows != nullptr ? count : 0, fit_summary_row_from_c,
                            fit_summary_cells});
  });
}

std::int32_t write_residuals(Format f, const char* path, const TarselResidualRow* rows, std::size_t count) {
  return export_table(path, [&](const std::string& p) {
    // In order: a CSV header even for no rows, CSV doubles without exponents, JSON keys sorted by
    // name, and the family named in mismatch errors.
    const Style style{true, true, residual_key_order().data(), "residual"};
    return write_format(f, p,
                        Table<TarselResidualRow, ResidualRow, kResidualColumns>{
                            kResidualTable, rows, rows != nullptr ? count : 0, residual_row_from_c, residual_cells,
                            style});
  });
}

}  // namespace

}  // namespace tarsel::capi::results

using tarsel::capi::results::Format;

extern "C" {

// The strings in the rows are borrowed, not taken over, and need to stay valid only until the call
// returns. No rows give an empty file, without a header.
TARSEL_API int32_t tarsel_ephemeris_write_csv(const char* path, const TarselEphemerisRow* rows, size_t count) {
  return tarsel::capi::results::write_ephemeris(Format::Csv, path, rows, count);
}
TARSEL_API int32_t tarsel_ephemeris_write_json(const char* path, const TarselEphemerisRow* rows, size_t count) {
  return tarsel::capi::results::write_ephemeris(Format::Json, path, rows, count);
}
// Needs memory for all the numeric columns at once, unlike the CSV and JSON exports, which hold a
// small part of the table at a time.
TARSEL_API int32_t tarsel_ephemeris_write_parquet(const char* path, const TarselEphemerisRow* rows, size_t count) {
  return tarsel::capi::results::write_ephemeris(Format::Parquet, path, rows, count);
}

TARSEL_API int32_t tarsel_events_write_csv(const char* path, const TarselEventRow* rows, size_t count) {
  return tarsel::capi::results::write_events(Format::Csv, path, rows, count);
}
TARSEL_API int32_t tarsel_events_write_json(const char* path, const TarselEventRow* rows, size_t count) {
  return tarsel::capi::results::write_events(Format::Json, path, rows, count);
}
TARSEL_API int32_t tarsel_events_write_parquet(const char* path, const TarselEventRow* rows, size_t count) {
  return tarsel::capi::results::write_events(Format::Parquet, path, rows, count);
}

// A row whose n_obs or n_selected is above 2147483647 makes the whole call fail with
// kInvalidArgument, in this format and the other two.
TARSEL_API int32_t tarsel_fit_summary_write_csv(const char* path, const TarselFitSummaryRow* rows, size_t count) {
  return tarsel::capi::results::write_fit_summaries(Format::Csv, path, rows, count);
}
TARSEL_API int32_t tarsel_fit_summary_write_json(const char* path, const TarselFitSummaryRow* rows, size_t count) {
  return tarsel::capi::results::write_fit_summaries(Format::Json, path, rows, count);
}
TARSEL_API int32_t tarsel_fit_summary_write_parquet(const char* path, const TarselFitSummaryRow* rows,
                                                    size_t count) {
  return tarsel::capi::results::write_fit_summaries(Format::Parquet, path, rows, count);
}

// Unlike the other CSV exports, this one writes its header for a table of no rows too.
TARSEL_API int32_t tarsel_residuals_write_csv(const char* path, const TarselResidualRow* rows, size_t count) {
  return tarsel::capi::results::write_residuals(Format::Csv, path, rows, count);
}
// The keys of each object are sorted by name, so their order differs from the column order of the
// CSV and Parquet files.
TARSEL_API int32_t tarsel_residuals_write_json(const char* path, const TarselResidualRow* rows, size_t count) {
  return tarsel::capi::results::write_residuals(Format::Json, path, rows, count);
}
TARSEL_API int32_t tarsel_residuals_write_parquet(const char* path, const TarselResidualRow* rows, size_t count) {
  return tarsel::capi::results::write_residuals(Format::Parquet, path, rows, count);
}

}  // extern "C"
