// Orbit batches as Parquet files: the fixed schema of 101 columns, the writer
// of a whole batch, and the reader with its column readers, which enforce the
// rules of the optional column groups.
//
// Values are stored exactly as the batch holds them (angles in radians, the
// epoch in its own scale). The reader finds every column by its exact name
// (the first of a name counting), so files whose columns other tools reorder
// or extend read the same; a file without `orbit_id` takes its first column
// as the identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/io/orbit_parquet_error.hpp"
#include "trelline/io/parquet/reader.hpp"
#include "trelline/io/parquet/writer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline::io {

// A file the reader cannot take apart at all: a column the layout needs
// missing, or stored with another type ("cov_dim column must be UInt8").
// Not an error value of the format: the C exports report it as an internal
// failure of the call.
class OrbitParquetFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OrbitParquetField {
  std::string name;
  parquet::WriteType type = parquet::WriteType::Float64;
  bool nullable = true;
  bool operator==(const OrbitParquetField&) const = default;
};

// The 101 columns of a representation's file, in file order.
std::vector<OrbitParquetField> orbits_parquet_schema(Representation r);

// The batch as the writer's table: the checks (thrust, then terms outside the
// nineteen columns, then terms without a state covariance, each over the
// whole batch in order) and the 101 columns of the batch's representation.
Result<std::vector<parquet::WriteColumn>, OrbitParquetError> orbits_parquet_columns(const Orbits& orbits);

// Writes the batch as one table (row groups of at most 1,048,576 rows)
// through a temporary twin of the file renamed over it once complete: a
// refused batch or a failed write leaves the old file, or none.
Result<Unit, OrbitParquetError> write_orbits_parquet(const std::string& path, const Orbits& orbits);

// One row group of a file as read: its top-level columns by name.
class OrbitRecordBatch {
 public:
  OrbitRecordBatch(const std::vector<std::string>* names, parquet::RecordBatch batch,
                   std::vector<std::ptrdiff_t> column_of_field);
  std::size_t num_rows() const { return batch_.num_rows; }
  const std::vector<std::string>& names() const { return *names_; }
  // The first column of that name, or -1.
  std::ptrdiff_t field(std::string_view name) const;
  // The field's column, or null for a nested field.
  const parquet::Column* column(std::size_t field) const;
  // The first column of that name when it has type t; null otherwise.
  const parquet::Column* named(std::string_view name, parquet::ColumnType t) const;

 private:
  const std::vector<std::string>* names_;
  parquet::RecordBatch batch_;
  std::vector<std::ptrdiff_t> column_of_field_;  // into batch_.columns, -1 when nested
};

Result<Representation, OrbitParquetError> detect_representation_columns(std::span<const std::string> names);
Result<Frame, OrbitParquetError> parse_frame_column(std::string_view text);
Result<Origin, OrbitParquetError> parse_origin_column(std::string_view text);
// "UTC" or "TDB" exactly; InvalidEnumValue { "time_scale", the text } else.
Result<Epoch, OrbitParquetError> read_parquet_epoch(double mjd, std::string_view time_scale);

// The covariance of each row of the batch into its coordinates (`rows`, one
// per row, covariance and extension absent before): none, the 6x6, or the
// 6x6 with its extension to 9x9. Faults (OrbitParquetFault): `cov_dim` missing or
// not UInt8, a covariance column missing or not Float64. Errors: an unknown
// code, a null in a covariance column the code names.
Result<Unit, OrbitParquetError> read_cov_dim_column(const OrbitRecordBatch& batch, std::span<Coordinates> rows);

Result<Unit, OrbitParquetError> read_photometry_columns(Orbits& orbits, std::span<const OrbitRecordBatch> batches);
Result<Unit, OrbitParquetError> read_srp_columns(Orbits& orbits, std::span<const OrbitRecordBatch> batches);
Result<Unit, OrbitParquetError> read_covariance_columns(Orbits& orbits, std::span<const OrbitRecordBatch> batches);
// The g(r) constants (alpha, r0, m, n, k) of every row, in file order.
using GShape = std::array<double, 5>;
Result<std::vector<std::optional<GShape>>, OrbitParquetError> read_nongrav_columns(
    std::span<const OrbitRecordBatch> batches);

// The whole file as a batch, every parameter group attached. Throws
// OrbitParquetFault for a file whose layout does not fit.
Result<Orbits, OrbitParquetError> read_orbits_parquet(const std::string& path);

}  // namespace trelline::io
