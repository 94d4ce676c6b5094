// The error of the orbit Parquet reader and writer. It has no message texts
// of its own: callers show its diagnostic form behind a prefix of theirs
// ("parquet read failed: ", "parquet write failed: ").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/io/parquet/parquet_error.hpp"
#include "trelline/io_error.hpp"
#include "trelline/orbits.hpp"

namespace trelline::io {

class OrbitParquetError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    Arrow,
    Parquet,
    Io,
    InvalidEnumValue,
    UnknownRepresentation,
    OrbitsError,
    WideCrossTermNotWritable,
    WideCrossWithoutStateCovariance,
    ThrustParamsNotWritable,
    CovDimClaimsAbsentCarrier,
    CarrierWithoutCovDim,
    PartialWideCrossColumns,
    // An element outside its domain, such as an inclination written in
    // degrees in a file of radians.
    ElementOutOfDomain,
  };

  // A record batch that cannot be decoded, or one the writer rejects.
  static OrbitParquetError arrow(parquet::ParquetError e);
  // The file cannot be opened as Parquet, or its writer fails.
  static OrbitParquetError parquet(parquet::ParquetError e);
  static OrbitParquetError io(IoError e);
  static OrbitParquetError invalid_enum_value(std::string field, std::string value);
  static OrbitParquetError unknown_representation();
  static OrbitParquetError orbits_error(trelline::OrbitsError e);
  static OrbitParquetError wide_cross_term_not_writable(std::string orbit_id, std::string entry);
  static OrbitParquetError wide_cross_without_state_covariance(std::string orbit_id);
  static OrbitParquetError thrust_params_not_writable(std::string orbit_id);
  static OrbitParquetError cov_dim_claims_absent_carrier(std::string orbit_id, std::uint8_t cov_dim);
  static OrbitParquetError carrier_without_cov_dim(std::string orbit_id, std::optional<std::uint8_t> cov_dim);
  static OrbitParquetError partial_wide_cross_columns(std::string orbit_id, std::string column,
                                                      std::vector<std::string> present,
                                                      std::vector<std::string> absent);
  // `row` counts the file's orbits from 1.
  static OrbitParquetError element_out_of_domain(std::uint64_t row, std::string orbit_id, std::string column,
                                                 std::string reason);

  Kind kind() const { return kind_; }
  std::string_view kind_name() const;
  // field, or orbit_id for the kinds that carry one.
  const std::string& text1() const { return a_; }
  // value, entry or column.
  const std::string& text2() const { return b_; }
  const std::vector<std::string>& present() const { return present_; }
  const std::vector<std::string>& absent() const { return absent_; }
  const std::optional<std::uint8_t>& cov_dim() const { return cov_dim_; }
  const std::string& reason() const { return c_; }
  std::uint64_t row() const { return row_; }

  // UnknownRepresentation; Arrow(...), Parquet(...), Io(...),
  // OrbitsError(...) around the wrapped error's diagnostic form; Kind {
  // field: value, ... } with texts quoted and escaped, name lists in
  // brackets and an optional cov_dim as Some(n) or None.
  std::string debug_string() const;
  bool operator==(const OrbitParquetError&) const = default;

 private:
  explicit OrbitParquetError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<parquet::ParquetError> parquet_;
  std::optional<IoError> io_;
  std::optional<trelline::OrbitsError> orbits_;
  std::string a_, b_, c_;
  std::vector<std::string> present_, absent_;
  std::optional<std::uint8_t> cov_dim_;
  std::uint64_t row_ = 0;
};

}  // namespace trelline::io
