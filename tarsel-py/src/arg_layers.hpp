// The argument layers of _generate_ephemeris, _compute_impact_probabilities
// and _compute_b_planes. Each is generated from one table (name, default,
// kind): the same table gives the matcher its names, the conversions their
// order and defaults, and the docstring its text signature, so none of them
// can drift from the others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "binding.hpp"
#include "force_inputs.hpp"

namespace tarsel_py {

enum class ArgKind : std::uint8_t {
  TextList,           // owned list of texts
  ObsCodes,           // a text list read by extract_obs_codes
  F64_1,              // float64 arrays of 1, 2 and 3 dimensions: a view
  F64_2,
  F64_3,
  Bool1,              // bool[N]
  I32_1,              // int32[N]
  U8_1,               // uint8[N]
  I32,                // signed 32-bit integer
  UncertaintyMethod,  // an int32 read by extract_uncertainty_method
  Float,              // double
  Count,              // unsigned 64-bit integer
  FloatList,          // owned list of doubles
  CountList,          // owned list of unsigned 64-bit integers
  MethodMcSeed,       // owned list of optional counts, read by extract_method_mc_seed
  MethodTags,         // int32 list read by extract_method_tags
  I32List,            // owned list of int32
  OptionalFloatLists, // list of optional float lists
  OptionalTextLists,  // list of optional text lists
  Dict,               // a dict (or subclass), lent
  BuiltSystem,        // an instance of the BuiltSystem class
  NumThreads,         // an unsigned 64-bit thread count, read by extract_num_threads
  ThrustArcs,         // a sequence of None or objects, read by extract_thrust_arcs
  Bool,               // a bool
};

// default_text: nullptr for a required argument, "None" for an argument
// that is absent when omitted or None, else the default as Python spells it
// (the converted default is read from that same text).
struct ArgumentEntry {
  const char* name;
  const char* default_text;
  ArgKind kind;
};

inline constexpr ArgumentEntry kGenerateEphemerisArguments[] = {
    {"orbit_ids", nullptr, ArgKind::TextList},
    {"object_ids", nullptr, ArgKind::TextList},
    {"epochs", nullptr, ArgKind::F64_1},
    {"elements", nullptr, ArgKind::F64_2},
    {"covariances", nullptr, ArgKind::F64_3},
    {"has_covariance", nullptr, ArgKind::Bool1},
    {"representations", nullptr, ArgKind::I32_1},
    {"frames", nullptr, ArgKind::I32_1},
    {"origins", nullptr, ArgKind::I32_1},
    {"a1s", nullptr, ArgKind::F64_1},
    {"a2s", nullptr, ArgKind::F64_1},
    {"a3s", nullptr, ArgKind::F64_1},
    {"phot_h", nullptr, ArgKind::F64_1},
    {"phot_slope1", nullptr, ArgKind::F64_1},
    {"phot_system", nullptr, ArgKind::I32_1},
    {"obs_codes", nullptr, ArgKind::ObsCodes},
    {"obs_epochs", nullptr, ArgKind::F64_1},
    {"force_model", nullptr, ArgKind::I32},
    {"epsilon", "None", ArgKind::Float},
    {"uncertainty_method", "0", ArgKind::UncertaintyMethod},
    {"ng_alphas", "None", ArgKind::F64_1},
    {"ng_r0s", "None", ArgKind::F64_1},
    {"ng_ms", "None", ArgKind::F64_1},
    {"ng_ns", "None", ArgKind::F64_1},
    {"ng_ks", "None", ArgKind::F64_1},
    {"non_grav_dts", "None", ArgKind::F64_1},
    {"non_grav_dt_variances", "None", ArgKind::F64_1},
    {"has_srp", "None", ArgKind::U8_1},
    {"srp_amrat", "None", ArgKind::F64_1},
    {"srp_cr", "None", ArgKind::F64_1},
    {"srp_amrat_variance", "None", ArgKind::F64_1},
    {"has_non_grav_cov", "None", ArgKind::Bool1},
    {"non_grav_cov", "None", ArgKind::F64_3},
    {"has_phot_cov", "None", ArgKind::Bool1},
    {"phot_cov", "None", ArgKind::F64_3},
    {"non_grav_cross", "None", ArgKind::OptionalFloatLists},
    {"wide_columns", "None", ArgKind::OptionalTextLists},
    {"wide_state", "None", ArgKind::OptionalFloatLists},
    {"wide_pair_a", "None", ArgKind::OptionalTextLists},
    {"wide_pair_b", "None", ArgKind::OptionalTextLists},
    {"wide_pair_value", "None", ArgKind::OptionalFloatLists},
    {"phot_slope2", "None", ArgKind::F64_1},
    {"gm_threshold", "1.0", ArgKind::Float},
    {"gm_max_depth", "3", ArgKind::Count},
    {"gm_components_per_split", "3", ArgKind::Count},
    {"sigma_n_sigma", "1.0", ArgKind::Float},
    {"sigma_samples_per_plane", "8", ArgKind::Count},
    {"mc_n_samples", "1000", ArgKind::Count},
    {"mc_seed", "None", ArgKind::Count},
    {"auto_threshold_first", "0.1", ArgKind::Float},
    {"auto_threshold_mixture", "10.0", ArgKind::Float},
    {"auto_threshold_ip_skip", "1e-12", ArgKind::Float},
    {"auto_gmm_max_depth", "3", ArgKind::Count},
    {"auto_gmm_components_per_split", "3", ArgKind::Count},
    {"ephemeris_config_dict", "None", ArgKind::Dict},
    {"builtsystem", "None", ArgKind::BuiltSystem},
};
static_assert(std::size(kGenerateEphemerisArguments) == 56);

inline constexpr ArgumentEntry kPropagateArguments[] = {
    {"orbit_ids", nullptr, ArgKind::TextList},
    {"object_ids", nullptr, ArgKind::TextList},
    {"epochs", nullptr, ArgKind::F64_1},
    {"elements", nullptr, ArgKind::F64_2},
    {"covariances", nullptr, ArgKind::F64_3},
    {"has_covariance", nullptr, ArgKind::Bool1},
    {"representations", nullptr, ArgKind::I32_1},
    {"frames", nullptr, ArgKind::I32_1},
    {"origins", nullptr, ArgKind::I32_1},
    {"times_mjd_tdb", nullptr, ArgKind::F64_1},
    {"force_model", nullptr, ArgKind::I32},
    {"uncertainty_method", nullptr, ArgKind::I32},
    {"a1s", nullptr, ArgKind::F64_1},
    {"a2s", nullptr, ArgKind::F64_1},
    {"a3s", nullptr, ArgKind::F64_1},
    {"phot_h", nullptr, ArgKind::F64_1},
    {"phot_slope1", nullptr, ArgKind::F64_1},
    {"phot_system", nullptr, ArgKind::I32_1},
    {"phot_slope2", "None", ArgKind::F64_1},
    {"num_threads", "None", ArgKind::NumThreads},
    {"epsilon", "None", ArgKind::Float},
    {"thrust_arcs", "None", ArgKind::ThrustArcs},
    {"ng_alphas", "None", ArgKind::F64_1},
    {"ng_r0s", "None", ArgKind::F64_1},
    {"ng_ms", "None", ArgKind::F64_1},
    {"ng_ns", "None", ArgKind::F64_1},
    {"ng_ks", "None", ArgKind::F64_1},
    {"non_grav_dts", "None", ArgKind::F64_1},
    {"non_grav_dt_variances", "None", ArgKind::F64_1},
    {"has_srp", "None", ArgKind::U8_1},
    {"srp_amrat", "None", ArgKind::F64_1},
    {"srp_cr", "None", ArgKind::F64_1},
    {"srp_amrat_variance", "None", ArgKind::F64_1},
    {"has_non_grav_cov", "None", ArgKind::Bool1},
    {"non_grav_cov", "None", ArgKind::F64_3},
    {"has_phot_cov", "None", ArgKind::Bool1},
    {"phot_cov", "None", ArgKind::F64_3},
    {"non_grav_cross", "None", ArgKind::OptionalFloatLists},
    {"wide_columns", "None", ArgKind::OptionalTextLists},
    {"wide_state", "None", ArgKind::OptionalFloatLists},
    {"wide_pair_a", "None", ArgKind::OptionalTextLists},
    {"wide_pair_b", "None", ArgKind::OptionalTextLists},
    {"wide_pair_value", "None", ArgKind::OptionalFloatLists},
    {"gm_threshold", "1.0", ArgKind::Float},
    {"gm_max_depth", "3", ArgKind::Count},
    {"gm_components_per_split", "3", ArgKind::Count},
    {"sigma_n_sigma", "1.0", ArgKind::Float},
    {"sigma_samples_per_plane", "8", ArgKind::Count},
    {"mc_n_samples", "1000", ArgKind::Count},
    {"mc_seed", "None", ArgKind::Count},
    {"auto_threshold_first", "0.1", ArgKind::Float},
    {"auto_threshold_mixture", "10.0", ArgKind::Float},
    {"auto_threshold_ip_skip", "1e-12", ArgKind::Float},
    {"auto_gmm_max_depth", "3", ArgKind::Count},
    {"auto_gmm_components_per_split", "3", ArgKind::Count},
    {"propagation_config_dict", "None", ArgKind::Dict},
    {"with_tagged_covariance", "False", ArgKind::Bool},
    {"builtsystem", "None", ArgKind::BuiltSystem},
};
static_assert(std::size(kPropagateArguments) == 58);

// Shared by _compute_impact_probabilities and _compute_b_planes. Each
// method applies to the whole batch: M method entries and N orbits are
// independent, and the body pairs them.
inline constexpr ArgumentEntry kImpactArguments[] = {
    {"epochs", nullptr, ArgKind::F64_1},
    {"elements", nullptr, ArgKind::F64_2},
    {"covariances", nullptr, ArgKind::F64_3},
    {"has_covariance", nullptr, ArgKind::Bool1},
    {"representations", nullptr, ArgKind::I32_1},
    {"frames", nullptr, ArgKind::I32_1},
    {"origins", nullptr, ArgKind::I32_1},
    {"end_mjd_tdb", nullptr, ArgKind::Float},
    {"a1s", nullptr, ArgKind::F64_1},
    {"a2s", nullptr, ArgKind::F64_1},
    {"a3s", nullptr, ArgKind::F64_1},
    {"method_tags", nullptr, ArgKind::MethodTags},
    {"method_sigma_n_sigma", nullptr, ArgKind::FloatList},
    {"method_sigma_samples_per_plane", nullptr, ArgKind::CountList},
    {"method_mc_n_samples", nullptr, ArgKind::CountList},
    {"method_mc_seed", nullptr, ArgKind::MethodMcSeed},
    {"method_gm_threshold", nullptr, ArgKind::FloatList},
    {"method_gm_max_depth", nullptr, ArgKind::CountList},
    {"method_gm_components_per_split", nullptr, ArgKind::CountList},
    {"method_auto_threshold_first", nullptr, ArgKind::FloatList},
    {"method_auto_threshold_mixture", nullptr, ArgKind::FloatList},
    {"method_auto_threshold_ip_skip", nullptr, ArgKind::FloatList},
    {"method_auto_gmm_max_depth", nullptr, ArgKind::CountList},
    {"method_auto_gmm_components_per_split", nullptr, ArgKind::CountList},
    {"body_filter_naif", "None", ArgKind::I32List},
    {"ng_alphas", "None", ArgKind::F64_1},
    {"ng_r0s", "None", ArgKind::F64_1},
    {"ng_ms", "None", ArgKind::F64_1},
    {"ng_ns", "None", ArgKind::F64_1},
    {"ng_ks", "None", ArgKind::F64_1},
    {"non_grav_dts", "None", ArgKind::F64_1},
    {"non_grav_dt_variances", "None", ArgKind::F64_1},
    {"has_srp", "None", ArgKind::U8_1},
    {"srp_amrat", "None", ArgKind::F64_1},
    {"srp_cr", "None", ArgKind::F64_1},
    {"srp_amrat_variance", "None", ArgKind::F64_1},
    {"has_non_grav_cov", "None", ArgKind::Bool1},
    {"non_grav_cov", "None", ArgKind::F64_3},
    {"non_grav_cross", "None", ArgKind::OptionalFloatLists},
    {"wide_columns", "None", ArgKind::OptionalTextLists},
    {"wide_state", "None", ArgKind::OptionalFloatLists},
    {"wide_pair_a", "None", ArgKind::OptionalTextLists},
    {"wide_pair_b", "None", ArgKind::OptionalTextLists},
    {"wide_pair_value", "None", ArgKind::OptionalFloatLists},
};
static_assert(std::size(kImpactArguments) == 44);

// One converted argument. Arrays, the dict and the BuiltSystem instance are
// kept as references to the caller's objects (no copy); absent is
// monostate.
using ArgValue = std::variant<std::monostate, Ref, double, std::uint64_t, std::int32_t, std::vector<std::string>,
                              std::vector<double>, std::vector<std::uint64_t>,
                              std::vector<std::optional<std::uint64_t>>, std::vector<std::int32_t>,
                              OptionalFloatLists, OptionalTextLists, std::vector<Ref>, bool>;

// The values in table order; released in reverse order.
class ConvertedArguments {
 public:
  ConvertedArguments() = default;
  ConvertedArguments(ConvertedArguments&&) = default;
  ConvertedArguments& operator=(ConvertedArguments&&) = delete;
  ~ConvertedArguments() {
    while (!values.empty()) values.pop_back();
  }
  std::vector<ArgValue> values;
};

// Readers of converted values at table position i: an array view, an
// optional array view, an optional value, and a value taken over.
template <class T, int N>
ArrayView<T, N> view_at(const ConvertedArguments& a, std::size_t i) {
  return ArrayView<T, N>(reinterpret_cast<PyArrayObject*>(std::get<Ref>(a.values[i]).get()));
}

template <class T, int N>
std::optional<ArrayView<T, N>> optional_view_at(const ConvertedArguments& a, std::size_t i) {
  if (!std::holds_alternative<Ref>(a.values[i])) return std::nullopt;
  return view_at<T, N>(a, i);
}

template <class T>
std::optional<T> optional_at(const ConvertedArguments& a, std::size_t i) {
  if (!std::holds_alternative<T>(a.values[i])) return std::nullopt;
  return std::get<T>(a.values[i]);
}

template <class T>
T take(ConvertedArguments& a, std::size_t i) {
  return std::move(std::get<T>(a.values[i]));
}

// Where each force column sits in a function's argument table.
struct ForceArgPositions {
  std::size_t epochs, elements, covariances, has_covariance, representations, frames, origins, a1s, a2s, a3s;
  std::size_t ng_alphas, ng_r0s, ng_ms, ng_ns, ng_ks, non_grav_dts, non_grav_dt_variances;
  std::size_t has_srp, srp_amrat, srp_cr, srp_amrat_variance, has_non_grav_cov, non_grav_cov;
  std::size_t non_grav_cross, wide_columns, wide_state, wide_pair_a, wide_pair_b, wide_pair_value;
};

// The force columns of converted arguments: views of the arrays, copies of
// the wide lists.
ForceArrays force_arrays_at(const ConvertedArguments& a, const ForceArgPositions& at);

// A body takes over every converted value and returns its result, or null
// with the exception set.
using ArgumentBody = PyObject* (*)(ConvertedArguments&&);

// "name(a, b=default, ...)\n--\n\n", built once per table.
const char* generate_ephemeris_doc();
const char* impact_probabilities_doc();
const char* b_planes_doc();
// The text signature of _propagate followed by `description`.
const char* propagate_doc(const char* description);

PyObject* generate_ephemeris_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgumentBody body);
PyObject* compute_impact_probabilities_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                               ArgumentBody body);
PyObject* propagate_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgumentBody body);
PyObject* compute_b_planes_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgumentBody body);

// Where the BuiltSystem class comes from: its type object, or null with the
// exception set when the class cannot be made. Until a source is set, no
// object is a BuiltSystem.
void set_builtsystem_type_source(PyObject* (*source)());

}  // namespace tarsel_py
