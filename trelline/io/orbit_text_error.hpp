// The error of the orbit CSV reader and writer and of the checks they share.
// It has no message texts of its own: callers show its diagnostic form behind
// a prefix of theirs ("csv read failed: ", "csv write failed: ").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelline/io/csv_error.hpp"
#include "trelline/io_error.hpp"

namespace trelline::io {

class OrbitTextError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    Io,
    Csv,
    UnsupportedObserverFrame,
    PartialGFunction,
    GFunctionWithoutMarsdenCoefficients,
    DTVarianceWithoutDT,
    PartialSRP,
    InvalidPhotometricRow,
    UnknownPhaseFunction,
    WideCrossNotWritable,
    ThrustParamsNotWritable,
    WideCrossNotReadable,
    UnknownCovDim,
    // An element outside its domain, such as an inclination written in
    // degrees in a file of radians.
    ElementOutOfDomain,
  };

  static OrbitTextError io(IoError e);
  static OrbitTextError csv(CsvError e);
  // Every rejected text value of the CSV path: one field holds the message or
  // the offending text, the other is empty.
  static OrbitTextError unsupported_observer_frame(std::string frame, std::string origin);
  static OrbitTextError partial_g_function(std::string orbit_id, std::vector<std::string> present,
                                           std::vector<std::string> absent);
  static OrbitTextError g_function_without_marsden_coefficients(std::string orbit_id);
  static OrbitTextError dt_variance_without_dt(std::string orbit_id);
  static OrbitTextError partial_srp(std::string orbit_id, std::vector<std::string> present,
                                    std::vector<std::string> absent);
  static OrbitTextError invalid_photometric_row(std::string orbit_id, std::string phot_system, std::string reason);
  static OrbitTextError unknown_phase_function(std::string orbit_id, std::string phot_system);
  static OrbitTextError wide_cross_not_writable(std::string orbit_id);
  static OrbitTextError thrust_params_not_writable(std::string orbit_id, std::string format);
  static OrbitTextError wide_cross_not_readable(std::string orbit_id, std::string format);
  static OrbitTextError unknown_cov_dim(std::string orbit_id, std::uint8_t value);
  // `row` counts the data rows from 1.
  static OrbitTextError element_out_of_domain(std::uint64_t row, std::string orbit_id, std::string column,
                                              std::string reason);

  Kind kind() const { return kind_; }
  // The kind's name as the diagnostic form writes it.
  std::string_view kind_name() const;
  const std::optional<IoError>& io_error() const { return io_; }
  const std::optional<CsvError>& csv_error() const { return csv_; }
  // orbit_id for the kinds that carry one; frame for UnsupportedObserverFrame.
  const std::string& text1() const { return a_; }
  // origin, phot_system, format or column, when the kind has it.
  const std::string& text2() const { return b_; }
  const std::string& reason() const { return c_; }
  const std::vector<std::string>& present() const { return present_; }
  const std::vector<std::string>& absent() const { return absent_; }
  std::uint8_t value() const { return value_; }
  std::uint64_t row() const { return row_; }

  // Kind { field: value, ... } with texts quoted and escaped, name lists in
  // brackets; Io(...) and Csv(...) wrap the inner error's diagnostic form.
  std::string debug_string() const;
  bool operator==(const OrbitTextError&) const = default;

 private:
  explicit OrbitTextError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<IoError> io_;
  std::optional<CsvError> csv_;
  std::string a_, b_, c_;
  std::vector<std::string> present_, absent_;
  std::uint8_t value_ = 0;
  std::uint64_t row_ = 0;
};

}  // namespace trelline::io
