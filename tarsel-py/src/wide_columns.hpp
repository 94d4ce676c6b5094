// Per-row output of the covariance terms beyond an orbit's 6x6 state block
// (the state-Marsden border and the wide cross covariances), and the small
// collectors that turn result records into the lists of the result
// dictionaries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding.hpp"
#include "tarsel/od_result.hpp"
#include "tarsel/param_column.hpp"

namespace tarsel_py {

// The text a column is written under; the column readers parse it back.
std::string param_column_label(const tarsel::ParamColumn& column);

// Collects, row by row, six parallel lists and writes them into a result
// dictionary: none of the six keys when no row carried anything.
class WideColumns {
 public:
  static WideColumns with_capacity(std::size_t rows);
  // One entry in each list: the 6x3 border row-major, then the carrier's
  // columns and pairs in ascending order (none where empty).
  void push_row(const std::optional<std::array<double, 18>>& border,
                const std::optional<tarsel::WideCrossCovariance>& carrier);
  // Sets "{prefix}non_grav_cross" … "{prefix}wide_pair_value" in that order;
  // false with the Python error set at the first failure. Consumes the rows.
  bool write_into(PyObject* dict, const std::string& prefix) &&;

 private:
  std::vector<std::optional<std::vector<double>>> non_grav_cross_;
  std::vector<std::optional<std::vector<std::string>>> wide_columns_;
  std::vector<std::optional<std::vector<double>>> wide_state_;
  std::vector<std::optional<std::vector<std::string>>> wide_pair_a_;
  std::vector<std::optional<std::vector<std::string>>> wide_pair_b_;
  std::vector<std::optional<std::vector<double>>> wide_pair_value_;
  bool any_ = false;
};

// Collectors: a new list with one element per record, in order; null with
// the Python error set when a Python object cannot be made.
Ref collect_optional_vectors(std::span<const std::optional<std::array<double, 3>>> items);
Ref collect_optional_matrices(std::span<const std::optional<std::array<double, 9>>> items);
Ref disposition_names(std::span<const tarsel::Disposition> items);
Ref band_names(std::span<const tarsel::PhotometryBand> items);
Ref band_counts(std::span<const tarsel::PhotometryBand> items);
Ref band_offsets_applied(std::span<const tarsel::PhotometryBand> items);
Ref band_mean_residuals(std::span<const tarsel::PhotometryBand> items);
Ref band_rms_values(std::span<const tarsel::PhotometryBand> items);
Ref gate_model_names(std::span<const tarsel::PhotometryGate> items);
Ref gate_passed_flags(std::span<const tarsel::PhotometryGate> items);
Ref gate_reasons(std::span<const tarsel::PhotometryGate> items);

}  // namespace tarsel_py
