/*
 * Turns the raw positional and keyword arguments of four Python entry points into typed C++
 * values, driven by the argument tables. A wrapper passes its table to run_layer, which matches
 * the call to parameter names, converts or defaults each entry in table order, and hands the whole
 * set to the body. Later readers such as force_arrays_at find a value by its table position alone,
 * so the order of the table and the positions used must agree. The docstrings are built from the
 * same tables. The only state that can be changed from outside is the source of the BuiltSystem
 * type, which has to be set before an instance of that class can be accepted.
 */
#include "arg_layers.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "readers.hpp"

namespace tarsel_py {

namespace {

// Null until set_builtsystem_type_source runs. The type object the source returns is not released
// here, so the source is treated as lending it.
std::atomic<PyObject* (*)()> builtsystem_source{nullptr};

template <std::size_t N>
constexpr std::array<const char*, N> names_of(const ArgumentEntry (&table)[N]) {
  std::array<const char*, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = table[i].name;
  return out;
}

// Counts the entries before the first one with a default, so required arguments must all come
// first; one placed after a default would not be counted. In kPropagateArguments, orbit_ids to
// phot_system have no default and phot_slope2 is the first that has one, which gives 18.
template <std::size_t N>
constexpr std::size_t required_of(const ArgumentEntry (&table)[N]) {
  std::size_t n = 0;
  while (n < N && table[n].default_text == nullptr) ++n;
  return n;
}

constexpr auto kGenerateNames = names_of(kGenerateEphemerisArguments);
constexpr auto kImpactNames = names_of(kImpactArguments);
constexpr auto kPropagateNames = names_of(kPropagateArguments);
// These pin the required counts at compile time: giving a required argument a default, or
// inserting a new one among them, stops the build until the number is changed too.
static_assert(required_of(kPropagateArguments) == 18);
static_assert(required_of(kGenerateEphemerisArguments) == 18);
static_assert(required_of(kImpactArguments) == 24);

// The null test comes first because a required argument has no default text and strcmp must not be
// given null.
bool none_default(const ArgumentEntry& entry) {
  return entry.default_text != nullptr && std::strcmp(entry.default_text, "None") == 0;
}

// The extraction serves only as a check of element type and dimensions; its result is dropped and
// a reference to the caller's array is kept. view_at later casts that reference without checking
// again, so T and N there must match the ones used for the kind in convert.
template <class T, int N>
std::optional<ArgValue> array_value(PyObject* object, const char* name) {
  if (!extract_array<T, N>(object, name)) return std::nullopt;
  return ArgValue(Ref::borrow(object));
}

// Carries a reader's failure through as an empty optional. On success the type T decides which
// alternative of ArgValue is filled, and that is the type later readers must ask for.
template <class T>
std::optional<ArgValue> wrap(std::optional<T>&& value) {
  if (!value) return std::nullopt;
  return ArgValue(std::move(*value));
}

std::optional<ArgValue> builtsystem_value(PyObject* object, const char* name) {
  PyObject* (*source)() = builtsystem_source.load();
  if (source != nullptr) {
    PyObject* type = source();
    if (type == nullptr) {
      // Reports and clears the exception left by the source, so that raise_panic starts with none
      // pending.
      PyErr_WriteUnraisable(nullptr);
      raise_panic("the BuiltSystem class could not be created");
      return std::nullopt;
    }
    // PyObject_TypeCheck also accepts instances of subclasses. With no source set, control falls
    // through to the TypeError below.
    if (PyType_Check(type) && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) {
      return ArgValue(Ref::borrow(object));
    }
  }
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'BuiltSystem'", Py_TYPE(object)->tp_name);
  name_argument_error(name);
  return std::nullopt;
}

// The value of a given object by the rule of its kind.
std::optional<ArgValue> convert(const ArgumentEntry& entry, PyObject* object) {
  const char* name = entry.name;
  switch (entry.kind) {
    case ArgKind::TextList:
      return wrap(extract_text_sequence(object, name));
    case ArgKind::ObsCodes:
      return wrap(extract_obs_codes(object));
    case ArgKind::F64_1:
      return array_value<double, 1>(object, name);
    case ArgKind::F64_2:
      return array_value<double, 2>(object, name);
    case ArgKind::F64_3:
      return array_value<double, 3>(object, name);
    case ArgKind::Bool1:
      return array_value<bool, 1>(object, name);
    case ArgKind::I32_1:
      return array_value<std::int32_t, 1>(object, name);
    case ArgKind::U8_1:
      return array_value<std::uint8_t, 1>(object, name);
    case ArgKind::I32:
      return wrap(extract_i32(object, name));
    case ArgKind::UncertaintyMethod:
      return wrap(extract_uncertainty_method(object));
    case ArgKind::Float:
      return wrap(extract_double(object, name));
    // Two levels of optional: an empty outer one is a failed conversion and ends the call, an
    // empty inner one means no count was given and becomes monostate. ThrustArcs follows the same
    // pattern.
    case ArgKind::NumThreads: {
      auto count = extract_num_threads(object);
      if (!count) return std::nullopt;
      return *count ? ArgValue(**count) : ArgValue();
    }
    case ArgKind::ThrustArcs: {
      auto arcs = extract_thrust_arcs(object);
      if (!arcs) return std::nullopt;
      return *arcs ? ArgValue(std::move(**arcs)) : ArgValue();
    }
    case ArgKind::Bool:
      return wrap(extract_bool(object, name));
    case ArgKind::Count:
      return wrap(extract_u64(object, name));
    case ArgKind::FloatList:
      return wrap(extract_float_list(object, name));
    case ArgKind::CountList:
      return wrap(extract_count_list(object, name));
    case ArgKind::MethodMcSeed:
      return wrap(extract_method_mc_seed(object));
    case ArgKind::MethodTags:
      return wrap(extract_method_tags(object));
    case ArgKind::I32List:
      return wrap(extract_i32_list(object, name));
    case ArgKind::OptionalFloatLists:
      return wrap(extract_optional_float_lists(object, name));
    case ArgKind::OptionalTextLists:
      return wrap(extract_optional_text_lists(object, name));
    case ArgKind::Dict:
      if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(object)->tp_name);
        name_argument_error(name);
        return std::nullopt;
      }
      return ArgValue(Ref::borrow(object));
    case ArgKind::BuiltSystem:
      return builtsystem_value(object, name);
  }
  // Reached only with a kind outside the enumerators, since each case above returns.
  raise_panic("unknown argument kind");
  return std::nullopt;
}

// The default of an omitted argument, read from its spelling.
ArgValue default_value(const ArgumentEntry& entry) {
  if (entry.default_text == nullptr || none_default(entry)) return std::monostate{};
  // The casts make a default land in the same ArgValue alternative as a converted argument: "1000"
  // for mc_n_samples becomes a std::uint64_t, "0" for uncertainty_method a std::int32_t. A kind
  // not listed here yields monostate whatever its text says, so giving it a default other than
  // "None" needs a new case.
  switch (entry.kind) {
    case ArgKind::Float:
      return std::strtod(entry.default_text, nullptr);
    case ArgKind::Count:
      return static_cast<std::uint64_t>(std::strtoull(entry.default_text, nullptr, 10));
    case ArgKind::I32:
    case ArgKind::UncertaintyMethod:
      return static_cast<std::int32_t>(std::strtol(entry.default_text, nullptr, 10));
    case ArgKind::Bool:
      return std::strcmp(entry.default_text, "True") == 0;
    default:
      return std::monostate{};
  }
}

// The names must come from the same table, because matched[i] is read against table[i]. A failed
// match or conversion returns null before the body is called.
template <std::size_t N>
PyObject* run_layer(const char* function, const ArgumentEntry (&table)[N], const std::array<const char*, N>& names,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgumentBody body) {
  Arguments matched(function, names, required_of(table));
  if (!matched.match(args, nargs, kwnames)) return nullptr;
  ConvertedArguments converted;
  converted.values.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    const ArgumentEntry& entry = table[i];
    PyObject* object = matched[i];
    // A null object means the argument was omitted. An explicit None counts as omitted only where
    // the default is "None"; for gm_max_depth, whose default is "3", None goes to the converter
    // like any other object.
    if (object == nullptr || (object == Py_None && none_default(entry))) {
      // An absent argument still takes a slot, which keeps values[i] in line with table[i].
      converted.values.push_back(default_value(entry));
      continue;
    }
    auto value = convert(entry, object);
    if (!value) return nullptr;  // what was converted goes, last first
    converted.values.push_back(std::move(*value));
  }
  return body(std::move(converted));
}

template <std::size_t N>
std::string doc_of(const char* function, const ArgumentEntry (&table)[N]) {
  std::string out = function;
  out += '(';
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += table[i].name;
    if (table[i].default_text != nullptr) {
      out += '=';
      out += table[i].default_text;
    }
  }
  // CPython looks for this closing marker to split the text signature from the rest of the
  // docstring.
  out += ")\n--\n\n";
  return out;
}

}  // namespace

// The positions in `at` must belong to the table that produced `a`. For a required column, a slot
// that holds no reference makes std::get throw; for an optional one the same mistake passes
// quietly as an absent column.
ForceArrays force_arrays_at(const ConvertedArguments& a, const ForceArgPositions& at) {
  return ForceArrays{
      .epochs = view_at<double, 1>(a, at.epochs),
      .elements = view_at<double, 2>(a, at.elements),
      .covariances = view_at<double, 3>(a, at.covariances),
      .has_covariance = view_at<bool, 1>(a, at.has_covariance),
      .representations = view_at<std::int32_t, 1>(a, at.representations),
      .frames = view_at<std::int32_t, 1>(a, at.frames),
      .origins = view_at<std::int32_t, 1>(a, at.origins),
      .a1s = view_at<double, 1>(a, at.a1s),
      .a2s = view_at<double, 1>(a, at.a2s),
      .a3s = view_at<double, 1>(a, at.a3s),
      .ng_alphas = optional_view_at<double, 1>(a, at.ng_alphas),
      .ng_r0s = optional_view_at<double, 1>(a, at.ng_r0s),
      .ng_ms = optional_view_at<double, 1>(a, at.ng_ms),
      .ng_ns = optional_view_at<double, 1>(a, at.ng_ns),
      .ng_ks = optional_view_at<double, 1>(a, at.ng_ks),
      .non_grav_dts = optional_view_at<double, 1>(a, at.non_grav_dts),
      .non_grav_dt_variances = optional_view_at<double, 1>(a, at.non_grav_dt_variances),
      .srp = SrpColumns{optional_view_at<std::uint8_t, 1>(a, at.has_srp),
                        optional_view_at<double, 1>(a, at.srp_amrat), optional_view_at<double, 1>(a, at.srp_cr),
                        optional_view_at<double, 1>(a, at.srp_amrat_variance)},
      .has_non_grav_cov = optional_view_at<bool, 1>(a, at.has_non_grav_cov),
      .non_grav_cov = optional_view_at<double, 3>(a, at.non_grav_cov),
      .wide = WideLists{optional_at<OptionalFloatLists>(a, at.non_grav_cross),
                        optional_at<OptionalTextLists>(a, at.wide_columns),
                        optional_at<OptionalFloatLists>(a, at.wide_state),
                        optional_at<OptionalTextLists>(a, at.wide_pair_a),
                        optional_at<OptionalTextLists>(a, at.wide_pair_b),
                        optional_at<OptionalFloatLists>(a, at.wide_pair_value)},
  };
}

const char* generate_ephemeris_doc() {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const std::string doc = doc_of("_generate_ephemeris", kGenerateEphemerisArguments);
  return doc.c_str();
}

const char* impact_probabilities_doc() {
  static const std::string doc = doc_of("_compute_impact_probabilities", kImpactArguments);
  return doc.c_str();
}

const char* b_planes_doc() {
  static const std::string doc = doc_of("_compute_b_planes", kImpactArguments);
  return doc.c_str();
}

PyObject* generate_ephemeris_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgumentBody body) {
  return run_layer("_generate_ephemeris", kGenerateEphemerisArguments, kGenerateNames, args, nargs, kwnames, body);
}

PyObject* compute_impact_probabilities_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                               ArgumentBody body) {
  return run_layer("_compute_impact_probabilities", kImpactArguments, kImpactNames, args, nargs, kwnames, body);
}

// The description is read only on the first call; later calls return that first text whatever they
// pass.
const char* propagate_doc(const char* description) {
  static const std::string doc = doc_of("_propagate", kPropagateArguments) + description;
  return doc.c_str();
}

PyObject* propagate_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgumentBody body) {
  return run_layer("_propagate", kPropagateArguments, kPropagateNames, args, nargs, kwnames, body);
}

// Uses the same table as compute_impact_probabilities_wrapper, so a change to kImpactArguments
// alters the signature and the value positions of both functions.
PyObject* compute_b_planes_wrapper(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgumentBody body) {
  return run_layer("_compute_b_planes", kImpactArguments, kImpactNames, args, nargs, kwnames, body);
}

// Takes effect from the next BuiltSystem conversion; storing null goes back to refusing all
// objects.
void set_builtsystem_type_source(PyObject* (*source)()) { builtsystem_source.store(source); }

}  // namespace tarsel_py
