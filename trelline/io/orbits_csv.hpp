// Orbit batches as CSV files: the row record of the four representations
// (101 fields that differ only in the six element columns), its decoding by
// header name or by position, the row writers, the checks of the optional
// parameter groups, and the batch reader and writer.
//
// Element values are written exactly as the batch holds them (angles in
// radians); numbers in the file form, which reads back to the same double.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/io/csv.hpp"
#include "trelline/io/orbit_text_error.hpp"
#include "trelline/io/wire_names.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"
#include "trelline/stale_twins.hpp"

namespace trelline::io {

inline constexpr std::size_t kOrbitRowFields = 101;
// Fields written in every record; the 19 wide cross-covariance fields after
// them appear only when a row holds them.
inline constexpr std::size_t kOrbitRowFixedFields = 82;

// Indices into OrbitRow::numbers: the optional number fields in declared order.
namespace row_number {
inline constexpr std::size_t kCov = 0;  // 45 lower-triangle cells cov_00 ... cov_88
inline constexpr std::size_t kA1 = 45, kA2 = 46, kA3 = 47;
inline constexpr std::size_t kNonGravDt = 48, kNonGravDtVariance = 49;
inline constexpr std::size_t kNgAlpha = 50, kNgR0 = 51, kNgM = 52, kNgN = 53, kNgK = 54;
inline constexpr std::size_t kSrpAmrat = 55, kSrpCr = 56, kSrpAmratVariance = 57;
inline constexpr std::size_t kHMag = 58, kSlope1 = 59, kSlope2 = 60;
inline constexpr std::size_t kPhotCov = 61;  // 6 cells phot_cov_00 ... phot_cov_22
inline constexpr std::size_t kWideCross = 67;  // 19 cells wcs_dt_0 ... wcp_dt_amrat
inline constexpr std::size_t kCount = 86;
// Index of cell cov_ij (i >= j) of the 9x9 lower triangle.
constexpr std::size_t cov(std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; }
}  // namespace row_number

// One row of an orbit CSV file. The representation says which six element
// columns it has (x..vz, a..ma, q..tp, r..vlat); the record carries no
// validation of its own.
struct OrbitRow {
  Representation representation = Representation::Cartesian;
  std::string orbit_id;
  std::optional<std::string> object_id;
  double t = 0.0;
  std::string time_scale;
  std::array<double, 6> elements{};
  std::string frame;
  std::string origin;
  std::optional<std::uint8_t> cov_dim;
  std::optional<std::string> covariance_representation;
  std::optional<std::string> phot_system;
  std::array<std::optional<double>, row_number::kCount> numbers{};
  bool operator==(const OrbitRow&) const = default;
};

// The column names of a representation's row, in declared order.
const std::array<std::string_view, kOrbitRowFields>& orbit_row_field_names(Representation r);
// "cartesian", "keplerian", "cometary", "spherical".
std::string_view representation_file_name(Representation r);
// "CartesianOrbitRow", ...
std::string_view orbit_row_type_name(Representation r);

// Decodes data records by the names of a header, which it reads once.
class OrbitRowDecoder {
 public:
  OrbitRowDecoder(Representation r, const CsvRecord& header);
  // The row, or a Deserialize error: "duplicate field `x`", "missing field
  // `frame`", a cell that is no number (with its index), "end of row".
  Result<OrbitRow, CsvError> decode(const CsvRecord& record) const;
  // The same into a row the caller reuses from record to record.
  Result<Unit, CsvError> decode_into(const CsvRecord& record, OrbitRow& row) const;

 private:
  Representation representation_;
  // Per header column: the field it fills, or -1 for an unmatched name.
  std::vector<int> columns_;
};

// One-off decoding of a record against its header.
Result<OrbitRow, CsvError> decode_orbit_row(Representation r, const CsvRecord& header, const CsvRecord& record);
// Decoding without a header: cells in declared order; fewer than the 101
// fields fail with "invalid length {}, expected struct ...OrbitRow with 101
// elements".
Result<OrbitRow, CsvError> decode_orbit_row_by_position(Representation r, const CsvRecord& record);

// Writes the rows (all of representation r) through the file's temporary
// twin: an empty sequence leaves an empty file. Io when the file cannot be
// created or put in place; Csv when a record cannot be written.
Result<Unit, OrbitTextError> write_orbit_rows(const std::string& path, Representation r,
                                              std::span<const OrbitRow> rows);
Result<Unit, OrbitTextError> write_cartesian_rows(const std::string& path, std::span<const OrbitRow> rows);
Result<Unit, OrbitTextError> write_keplerian_rows(const std::string& path, std::span<const OrbitRow> rows);
Result<Unit, OrbitTextError> write_cometary_rows(const std::string& path, std::span<const OrbitRow> rows);
Result<Unit, OrbitTextError> write_spherical_rows(const std::string& path, std::span<const OrbitRow> rows);

// The optional parameter groups of one accepted row.
struct RowExtras {
  std::optional<NonGravParams> non_grav;
  std::optional<SRPForceParams> srp;
  std::optional<PhotometricParams> photometry;
  std::optional<WideCrossCovariance> wide_cross;  // never set from a CSV row
  bool operator==(const RowExtras&) const = default;
};

// An absent tag, or one equal to `expected` byte for byte, passes.
Result<Unit, OrbitTextError> check_covariance_representation(std::string_view expected,
                                                             const std::optional<std::string>& tag);
// The groups of a row, each whole or absent, or the first broken rule.
Result<RowExtras, OrbitTextError> apply_row_extras(const OrbitRow& row);

struct OrbitsFromCsv {
  Orbits orbits;
  std::vector<RowExtras> extras;  // one per orbit
};
Result<OrbitsFromCsv, OrbitTextError> read_orbits_csv(const std::string& path);
// The reader's helpers.
std::optional<Matrix6> state_covariance_from_row(const OrbitRow& row);
std::optional<ExtendedCovariance> extended_covariance_from_row(const std::optional<CovDim>& dim, const OrbitRow& row);
void attach_wide_cross_from_extras(Orbits& orbits, const std::vector<RowExtras>& extras);

// One row per orbit; thrust (first such orbit) and wide cross-covariance terms
// are refused before the file is touched.
Result<Unit, OrbitTextError> write_orbits_csv(const std::string& path, const Orbits& orbits);
// The row of orbit i of a batch.
OrbitRow orbit_row(const Orbits& orbits, std::size_t i);
// The same into a row the caller reuses.
void fill_orbit_row(const Orbits& orbits, std::size_t i, OrbitRow& row);

// Creates the file at `path` through a temporary twin beside it, renamed over
// it once everything is written and flushed. A symbolic link is written
// through; a device or FIFO is written in place, and a FIFO that no process
// reads is refused at once instead of waiting for a reader.
class AtomicFile {
 public:
  static Result<AtomicFile, IoError> create(const std::string& path);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();
  int fd() const { return fd_; }
  // Closes the file and puts it in place; the temporary is removed on failure.
  Result<Unit, IoError> commit();

 private:
  AtomicFile() = default;
  int fd_ = -1;
  std::string temporary_;  // empty when written in place
  std::string target_;
  TwinLock lock_;  // keeps the temporary marked alive until it is renamed or removed
};

}  // namespace trelline::io
