// Orbit batches as JSON files: one JSON array holding one object per orbit,
// each a row of up to 16 keys (identifiers, epoch as MJD TDB, six elements,
// representation and frame by lower-case names, origin as a NAIF identifier,
// the 6x6 covariance, the Marsden coefficients and the g(r) constants).
//
// Units: a row holds the numbers of the C orbit records, angles in degrees
// and angular rates in degrees per day, where an `Orbits` batch holds
// radians. The row functions move those numbers unconverted, so a row that
// is written and read back returns bit for bit. The batch functions convert
// the angular elements and their covariance rows and columns on the way;
// a degree value and its radian twin do not in general map back onto each
// other exactly (the two scalings round differently), so angles of a batch
// come back to within a few units in the last place.
//
// The format carries nothing else: DT and its variance, the Marsden
// covariance, radiation pressure, photometry and thrust are dropped by the
// batch writer, and a state-Marsden cross covariance or a wide
// cross-covariance carrier with terms is refused.
//
// Reading: the file is parsed as one array of rows with line and column of
// the first fault; rows are all decoded before any is interpreted. Writing:
// every orbit is checked before the file is created, numbers are written in
// the file form of text::file_number (shortest text that reads back to the
// same double), and the file is put in place only once it is complete.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/io_error.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline::io {

// The failures of the JSON orbit file functions; each carries its whole
// message, prefix included.
class OrbitJsonError {
 public:
  enum class Kind : std::uint8_t {
    Open,                   // "open: <path>: <cause>"
    Parse,                  // "json parse: <description> at line L column C"
    UnknownRepresentation,  // "unknown representation: <lowered name>"
    UnknownFrame,           // "unknown frame: <lowered name>"
    Batch,                  // "orbit <i>: ..." when rows do not make an Orbits batch
    NotWritable,            // "orbit <i>: ..." and the identifier texts, before any file exists
    Create,                 // "create: <path>: <cause>"
    Write,                  // "json write: <cause>"
  };

  // The file's path is in the message: the system's text alone does not say
  // which file it is about.
  static OrbitJsonError open(std::string_view path, const IoError& cause);
  static OrbitJsonError parse(std::string_view description);
  static OrbitJsonError unknown_representation(std::string_view lowered);
  static OrbitJsonError unknown_frame(std::string_view lowered);
  static OrbitJsonError batch(std::string message);
  static OrbitJsonError not_writable(std::string message);
  static OrbitJsonError create(std::string_view path, const IoError& cause);
  static OrbitJsonError write(const IoError& cause);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const OrbitJsonError&) const = default;

 private:
  OrbitJsonError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

namespace json {

inline constexpr std::size_t kOrbitRowKeys = 16;
// The keys in declared order, which is the writer's order and the order of
// the values of a row written as an array.
const std::array<std::string_view, kOrbitRowKeys>& orbit_row_keys();

// One orbit of a JSON orbit file, its numbers exactly as the file holds them.
struct OrbitRow {
  std::string orbit_id;
  std::optional<std::string> object_id;
  double epoch_mjd_tdb = 0.0;
  std::array<double, 6> elements{};
  std::string representation;  // as written in the file; see representation_from_json_name
  std::string frame;           // as written in the file; see frame_from_json_name
  std::int32_t origin = 0;     // NAIF identifier, unchecked
  std::optional<Matrix6> covariance;
  // Absent keys read as 0.0.
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  double ng_alpha = 0.0, ng_r0 = 0.0, ng_m = 0.0, ng_n = 0.0, ng_k = 0.0;

  // Decodes one row from JSON text that holds exactly one object or one
  // array of the values in key order (the first seven required, the rest
  // optional from the end). Keys are matched exactly; an unknown key is
  // skipped with its value. Fails with the description of the first fault
  // followed by " at line L column C" (1-based; the column counts bytes):
  // "duplicate field `frame`", "missing field `orbit_id`", "invalid type:
  // null, expected a number", "invalid length 5, expected an array of 6
  // numbers", "invalid length 3, expected struct OrbitRow with 16
  // elements", and "partial g(r) constants: ..." when one to four of the
  // five ng_ keys are given (the five go together or not at all).
  static Result<OrbitRow, std::string> from_json(std::string_view text);

  bool operator==(const OrbitRow&) const = default;
};

// Names read without regard to ASCII letter case: "cartesian", "keplerian",
// "cometary", "spherical"; "icrf", and "ecliptic", "eclipticj2000" or
// "ecliptic_j2000".
std::optional<Representation> representation_from_json_name(std::string_view name);
std::optional<Frame> frame_from_json_name(std::string_view name);
// The names a writer emits: "cartesian" ... "spherical"; "icrf" and
// "ecliptic_j2000". ITRF93 and Galactic have no name in the format: they give
// their wire names ("ITRF93", "Galactic"), which the writers refuse.
std::string_view json_representation_name(Representation r);
std::string_view json_frame_name(Frame f);

// The two refusals of orbits whose covariance reaches past the 6x6 block.
std::string cross_covariance_refusal(std::size_t index);
std::string wide_carrier_refusal(std::size_t index, std::size_t state_columns, std::size_t parameter_pairs);
// Why row `index` cannot be written so that a reader takes it back, or none:
// "invalid UTF-8 in orbit_id[i]: ..." (and object_id), a representation or
// frame name the reader does not know, or a number that is not finite (JSON
// has no literal for it, and the null that would stand in its place is
// refused on reading).
std::optional<std::string> row_refusal(const OrbitRow& row, std::size_t index);

// The rows of a file's text: the array parsed whole, then every row's
// representation and frame names checked in file order.
Result<std::vector<OrbitRow>, OrbitJsonError> parse_orbit_rows(std::string_view text);
// The same from a file ("open: ..." when it cannot be read).
Result<std::vector<OrbitRow>, OrbitJsonError> read_orbit_rows(const std::string& path);

// Appends the file text of the rows: "[]" for none, else the array laid out
// with two blanks per level and no final line feed. The caller has checked
// the rows (row_refusal); names are written in the writer's spelling.
void append_orbit_rows(std::string& out, std::span<const OrbitRow> rows);
// Checks every row (the first refusal, NotWritable), then writes the file
// through a temporary twin beside it: "create: ..." or "json write: ..." on
// failure, with any existing file left as it was.
Result<Unit, OrbitJsonError> write_orbit_rows(const std::string& path, std::span<const OrbitRow> rows);

// The row of orbit i of a batch, angles in degrees and the epoch on TDB,
// into a row the caller reuses; the refusal when the orbit cannot be written
// (cross covariance, carrier with terms, identifiers that are not UTF-8, a
// frame without a name, an origin without NAIF identifier, an epoch without
// TDB date, numbers that are not finite; each naming the orbit's index).
std::optional<std::string> orbit_json_row(const Orbits& orbits, std::size_t i, OrbitRow& row);

// Appends `s` as a JSON string: the quote and the backslash escaped, \b \t \n
// \f \r for those controls, \u00xx for the other controls below U+0020,
// every other byte as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace json

// Reads a JSON orbit file into a batch: angles to radians, epochs on TDB,
// origins from their NAIF identifiers, and Marsden parameters when any of
// A1..A3 is not zero (the g(r) constants all zero, as a row without them
// reads, meaning the inverse-square law 1, 1, 2, 0, 0). Rows that mix
// representations or name an unknown NAIF identifier fail as Batch.
Result<Orbits, OrbitJsonError> read_orbits_json(const std::string& path);
// Writes a batch as a JSON orbit file (see json::orbit_json_row for what is
// written and what is refused before the file is touched).
Result<Unit, OrbitJsonError> write_orbits_json(const std::string& path, const Orbits& orbits);

}  // namespace trelline::io
