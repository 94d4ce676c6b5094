// Shared readers of the module functions: NAIF identifiers to bodies, orbit
// labels, uncertainty methods from tags and knobs, dictionary columns, the
// per-row readers of the orbit dictionary, and the named argument
// extractors. All run with the interpreter lock held; each returns none
// with the Python exception set on failure.
#pragma once

#include <array>
#include <cstdint>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "tarsel/body.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel/od_result.hpp"
#include "tarsel/orbit.hpp"
#include "tarsel/propagation.hpp"
#include "tarsel/writer_inputs.hpp"

namespace tarsel_py {

// A sequence that is not a str; the TypeError names the argument.
bool check_sequence(PyObject* object, const char* name);

// Walks a sequence that is not a str, item by item, stopping at the first
// item_fn that returns false; a failure of the walk itself names the
// argument.
template <class F>
bool for_each_item(PyObject* object, const char* name, F&& item_fn) {
  if (!check_sequence(object, name)) return false;
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) {
    name_argument_error(name);
    return false;
  }
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!item_fn(item.get())) return false;
  }
  if (PyErr_Occurred()) {
    name_argument_error(name);
    return false;
  }
  return true;
}

// ValueError "unknown NAIF id for origin: {id}" for ids with no body.
std::optional<tarsel::Body> origin_from_naif_id(std::int32_t id);
std::optional<std::vector<tarsel::Body>> origins_from_ids(const std::vector<std::int32_t>& ids);
std::optional<std::vector<tarsel::Body>> excluded_perturbers_from_list(const std::vector<std::int32_t>& ids);
std::optional<std::vector<tarsel::Body>> body_filter_from_list(const std::vector<std::int32_t>& ids);

// "orbit_7" and "orbit_+7" give 7; anything else, or an overflow, none.
std::optional<std::uint64_t> parse_orbit_index(std::string_view text);

// The engine names the orbits of a call "orbit_<i>", i the orbit's index in
// the call, also in its error messages. Each such name in `message` (a whole
// word: no letter, digit or underscore on either side) whose index has a
// non-empty id in `orbit_ids` becomes that id, so the error names the orbit
// as the caller did.
std::string with_caller_orbit_ids(std::string_view message, const std::vector<std::string>& orbit_ids);

// The Python knobs of every uncertainty method, in signature order.
struct MethodKnobs {
  double sigma_n_sigma = 0.0;
  std::uint64_t sigma_samples_per_plane = 0;
  std::uint64_t mc_n_samples = 0;
  std::optional<std::uint64_t> mc_seed;
  double gm_threshold = 0.0;
  std::uint64_t gm_max_depth = 0;
  std::uint64_t gm_components_per_split = 0;
  double auto_threshold_first = 0.0;
  double auto_threshold_mixture = 0.0;
  double auto_threshold_ip_skip = 0.0;
  std::uint64_t auto_gmm_max_depth = 0;
  std::uint64_t auto_gmm_components_per_split = 0;
};
std::optional<tarsel::UncertaintyMethod> uncertainty_method_from_tag(std::int32_t tag, const MethodKnobs& knobs);

// The per-orbit knob lists of the impact-probability and B-plane functions.
struct MethodKnobLists {
  std::vector<double> sigma_n_sigma;
  std::vector<std::uint64_t> sigma_samples_per_plane;
  std::vector<std::uint64_t> mc_n_samples;
  std::vector<std::optional<std::uint64_t>> mc_seed;
  std::vector<double> gm_threshold;
  std::vector<std::uint64_t> gm_max_depth;
  std::vector<std::uint64_t> gm_components_per_split;
  std::vector<double> auto_threshold_first;
  std::vector<double> auto_threshold_mixture;
  std::vector<double> auto_threshold_ip_skip;
  std::vector<std::uint64_t> auto_gmm_max_depth;
  std::vector<std::uint64_t> auto_gmm_components_per_split;
};
std::optional<std::vector<tarsel::UncertaintyMethod>> methods_from_arrays(const std::vector<std::int32_t>& tags,
                                                                          const MethodKnobLists& knobs);

bool check_aligned_with_method_tags(const char* name, std::size_t entries, std::size_t tags);
bool check_aligned_with_kinds(const char* name, std::size_t entries, std::size_t kinds);

// A 1-D column of a dictionary read in place: the array's n values, or the
// fill value for every row when its key is absent.
template <class T>
class DictColumn {
 public:
  explicit DictColumn(T fill) : fill_(fill) {}
  explicit DictColumn(ArrayView<T, 1> view) : view_(view) {}
  T operator[](std::size_t i) const { return view_ ? view_->at(i) : fill_; }

 private:
  std::optional<ArrayView<T, 1>> view_;
  T fill_{};
};

// A 1-D column of a dictionary, n values; a missing key gives n NaN
// (read_column_checked) or n zeros (the orbit readers). The views are the
// same columns with the same checks, not copied.
std::optional<std::vector<double>> read_column_checked(PyObject* dict, const char* key, std::size_t n);
std::optional<std::vector<double>> read_orbit_column_checked(PyObject* dict, const char* key, std::size_t n);
std::optional<std::vector<std::uint8_t>> srp_flags_column(PyObject* dict, std::size_t n);
std::optional<DictColumn<double>> column_view_checked(PyObject* dict, const char* key, std::size_t n);
std::optional<DictColumn<double>> orbit_column_view_checked(PyObject* dict, const char* key, std::size_t n);
std::optional<DictColumn<std::uint8_t>> srp_flags_view(PyObject* dict, std::size_t n);

// Row i of the radiation-pressure columns; the variance only when positive
// and finite.
template <class Column>
tarsel::SRPForceParams orbit_dict_srp_params_at(const Column& amrat, const Column& cr, const Column& variance,
                                                std::size_t i) {
  tarsel::SRPForceParams out;
  out.srp_amrat = amrat[i];
  out.srp_cr = cr[i];
  const double v = variance[i];
  if (std::isfinite(v) && v > 0.0) out.srp_amrat_variance = v;
  return out;
}

// The photometric covariance columns, checked against n rows and 3x3
// blocks before any row is read.
class PhotCovariance {
 public:
  static std::optional<PhotCovariance> check(PyObject* has, PyObject* covariance, std::size_t n);
  std::optional<std::array<double, 9>> at(std::size_t i) const;

 private:
  std::optional<ArrayView<bool, 1>> has_;
  std::optional<ArrayView<double, 3>> covariance_;
};

// The named extractors.
std::optional<std::vector<std::optional<std::uint64_t>>> extract_method_mc_seed(PyObject* object);
std::optional<std::vector<std::int32_t>> extract_method_tags(PyObject* object);
std::optional<std::vector<std::string>> extract_obs_codes(PyObject* object);
// Omitted (null) gives the default 0; None is refused.
std::optional<std::int32_t> extract_uncertainty_method(PyObject* object);
// None or a sequence of None or objects, which are kept.
std::optional<std::optional<std::vector<Ref>>> extract_thrust_arcs(PyObject* object);
std::optional<std::optional<std::uint64_t>> extract_num_threads(PyObject* object);

// The rows of an events dictionary handed to the event writers: the five
// required columns, the optional identifiers and distances, and every other
// column of the propagation's events dictionary when present.
std::optional<std::vector<tarsel::EventRow>> events_from_dict(PyObject* dict);

// The status of a rejection-reason name, compared byte for byte with the
// sixteen names; any other text is NotEvaluated.
tarsel::ResidualStatus rejection_reason_from_name(std::string_view name);
// The radar part of residual row i when its kind text is not empty.
tarsel::RadarResidual radar_residual_row_at(std::string_view kind, std::size_t i,
                                            const std::vector<double>& residuals, const std::vector<double>& chi2s,
                                            const std::vector<double>& probabilities,
                                            const std::vector<double>& variances,
                                            const std::vector<std::uint32_t>& dofs);
// The rows of a residuals dictionary handed to the residual writers; the
// row count is the length of "ra_residuals_arcsec", which must be present;
// every other column is optional (an absent one gives its default) and,
// when given, must have that length ("'<key>' length <m> != n <n>").
std::optional<std::vector<tarsel::ResidualRow>> residual_rows_from_dict(PyObject* dict);

// The rows of an ephemeris dictionary handed to the ephemeris writers.
std::optional<std::vector<tarsel::EphemerisRow>> ephemeris_rows_from_dict(PyObject* dict);

}  // namespace tarsel_py
