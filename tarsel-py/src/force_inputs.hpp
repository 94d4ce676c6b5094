// Per-orbit force inputs of the propagation-family functions: the
// radiation-pressure columns, the state-Marsden border, the wide
// cross-covariance lists, and the force-input records of a batch built from
// parallel columns. Every list is positional against the orbit batch, so a
// length or pairing mismatch is refused rather than reshaped. All run with
// the interpreter lock held; each returns none with the exception set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding.hpp"
#include "tarsel/orbit.hpp"
#include "tarsel/param_column.hpp"

namespace tarsel_py {

using OptionalFloatLists = std::vector<std::optional<std::vector<double>>>;
using OptionalTextLists = std::vector<std::optional<std::vector<std::string>>>;

// The argument kinds "list of optional float lists" and "list of optional
// text lists": a sequence (not a str) whose items are None or a sequence (not
// a str) of floats or of str. A TypeError names the argument.
// The plain list kinds: a sequence (not a str) of floats, of counts (0 to
// 2^64 - 1, a float refused) or of int32 values.
std::optional<std::vector<double>> extract_float_list(PyObject* object, const char* name);
std::optional<std::vector<std::uint64_t>> extract_count_list(PyObject* object, const char* name);
std::optional<std::vector<std::int32_t>> extract_i32_list(PyObject* object, const char* name);
std::optional<OptionalFloatLists> extract_optional_float_lists(PyObject* object, const char* name);
std::optional<OptionalTextLists> extract_optional_text_lists(PyObject* object, const char* name);

// The six optional per-orbit lists; an absent list has no entries at all.
struct WideLists {
  std::optional<OptionalFloatLists> non_grav_cross;
  std::optional<OptionalTextLists> wide_columns;
  std::optional<OptionalFloatLists> wide_state;
  std::optional<OptionalTextLists> wide_pair_a;
  std::optional<OptionalTextLists> wide_pair_b;
  std::optional<OptionalFloatLists> wide_pair_value;
};

// Each given list has one entry per orbit; checked once, before any row.
bool check_wide_list_lengths(const WideLists& lists, std::size_t n);
// Row i's 6x3 state-Marsden border, row-major; the outer none on error.
std::optional<std::optional<std::array<double, 18>>> non_grav_cross_at(
    const std::optional<OptionalFloatLists>& list, std::size_t i);
// Row i's wide cross-covariance; none when the row carries no term.
std::optional<std::optional<tarsel::WideCrossCovariance>> wide_columns_at(const WideLists& lists, std::size_t i);

// "'{key}' has {len} rows but {n} are needed" unless rows >= n.
bool check_rows(const char* key, std::size_t rows, std::size_t n);
// "'{key}' blocks must be at least {k}x{k}, got {a}x{b}" unless both a, b >= k.
bool check_blocks(const char* key, std::size_t a, std::size_t b, std::size_t k);

// The radiation-pressure columns, each optional.
struct SrpColumns {
  std::optional<ArrayView<std::uint8_t, 1>> has_srp;
  std::optional<ArrayView<double, 1>> amrat;
  std::optional<ArrayView<double, 1>> cr;
  std::optional<ArrayView<double, 1>> amrat_variance;

  // Every column a row of the first n can read holds n rows: the flags when
  // given, the values when some flag is set.
  bool check(std::size_t n) const;
};
// Row i's parameters; the variance only when positive and finite.
// Precondition: check(n) with i < n.
std::optional<tarsel::SRPForceParams> srp_params_at(const SrpColumns& columns, std::size_t i);

// The columns of a batch; the batch size is the length of `epochs`.
struct ForceArrays {
  ArrayView<double, 1> epochs;
  ArrayView<double, 2> elements;
  ArrayView<double, 3> covariances;
  ArrayView<bool, 1> has_covariance;
  ArrayView<std::int32_t, 1> representations;
  ArrayView<std::int32_t, 1> frames;
  ArrayView<std::int32_t, 1> origins;
  ArrayView<double, 1> a1s;
  ArrayView<double, 1> a2s;
  ArrayView<double, 1> a3s;
  std::optional<ArrayView<double, 1>> ng_alphas;
  std::optional<ArrayView<double, 1>> ng_r0s;
  std::optional<ArrayView<double, 1>> ng_ms;
  std::optional<ArrayView<double, 1>> ng_ns;
  std::optional<ArrayView<double, 1>> ng_ks;
  std::optional<ArrayView<double, 1>> non_grav_dts;
  std::optional<ArrayView<double, 1>> non_grav_dt_variances;
  SrpColumns srp;
  std::optional<ArrayView<bool, 1>> has_non_grav_cov;
  std::optional<ArrayView<double, 3>> non_grav_cov;
  WideLists wide;
};

// One force-input record per orbit, in order, or the first error. Every
// column is checked against the batch before any row is read.
std::optional<std::vector<tarsel::Orbit>> force_inputs_from_arrays(const ForceArrays& arrays);

}  // namespace tarsel_py
