/*
 * Fills the engine's propagation and ephemeris settings from nested Python dicts. Small readers
 * look up one key, hold its value while it converts, and answer in one of three ways: an error
 * with the exception set, absent, or a value. The section readers store a field only when a value
 * came back, so whatever the config held at the start serves as the default. The ephemeris entry
 * point merges the "propagation" dict into its starting settings first, then reads its own keys,
 * and last has the merged propagation settings checked.
 */
#include "config_dicts.hpp"

#include <string_view>
#include <vector>

#include "force_inputs.hpp"
#include "readers.hpp"
#include "tarsel/conversions.hpp"

namespace tarsel_py {

namespace {

using tarsel::PropagationConfig;

// The value under a key, held: a conversion may run Python code that
// changes the dict. Empty with no exception when absent.
Ref lookup(PyObject* dict, const char* key, bool& failed) {
  PyObject* value = nullptr;
  // The flag separates two empty results, a lookup that raised and a key that is not there.
  // Callers must test it before they take an empty Ref for absence.
  failed = !dict_lookup(dict, key, value);
  return Ref::borrow(value);
}

// Only A to Z change: a choice keeps any other character, blanks included.
std::string ascii_lower(std::string text) {
  // The range test leaves the bytes of multi-byte UTF-8 characters alone, since none of them lies
  // between 'A' and 'Z'. For 'G' the sum is 71 - 65 + 97 = 103, which is 'g'.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The value under a key through `extract`, held while it converts; absent,
// and None when `none_is_absent`, reads as unset. The outer none on error.
template <class T>
std::optional<std::optional<T>> optional_entry(PyObject* dict, const char* key, bool none_is_absent,
                                               std::optional<T> (*extract)(PyObject*, const char*)) {
  bool failed = false;
  Ref held_value = lookup(dict, key, failed);
  PyObject* value = held_value.get();
  if (failed) return std::nullopt;
  // Built in place: g++ 12 takes the moved-from empty inner value for an
  // uninitialised one.
  if (value == nullptr || (none_is_absent && value == Py_None)) {
    return std::optional<std::optional<T>>(std::in_place);
  }
  auto converted = extract(value, key);
  if (!converted) return std::nullopt;
  // The inner optional records presence, not truth: {"impacts": False} comes back as a set value
  // of false, so a caller that tests the inner optional still stores it.
  return std::optional<T>(std::move(*converted));
}

// A present key replaces the whole list and does not add to it; an absent one leaves the field as
// it was. Reading the integers and mapping them to bodies can each fail, and the field is assigned
// only after both, so a bad list leaves the earlier one in place.
bool naif_list(PyObject* dict, const char* key, std::vector<tarsel::Body>& field,
               std::optional<std::vector<tarsel::Body>> (*map)(const std::vector<std::int32_t>&)) {
  bool failed = false;
  Ref held_value = lookup(dict, key, failed);
  PyObject* value = held_value.get();
  if (failed) return false;
  if (value == nullptr) return true;
  auto ids = extract_i32_list(value, key);
  if (!ids) return false;
  auto bodies = map(*ids);
  if (!bodies) return false;
  field = std::move(*bodies);
  return true;
}

// Unwraps the reader's answer in two steps: the outer optional tells an error, the inner one tells
// whether there is anything to store. An absent key counts as success.
template <class T, class Read>
bool set_from(PyObject* dict, const char* key, T& field, Read read) {
  auto value = read(dict, key);
  if (!value) return false;
  if (*value) field = **value;
  return true;
}

bool set_f64(PyObject* d, const char* k, double& f) { return set_from(d, k, f, ephem_config_f64); }
bool set_opt_f64(PyObject* d, const char* k, std::optional<double>& f) {
  // None arrives here as absent. With a starting value of 0.5, an entry of None therefore keeps
  // 0.5 and does not empty the field.
  auto value = ephem_config_f64(d, k);
  if (!value) return false;
  if (*value) f = **value;  // set, never cleared
  return true;
}
bool set_u64(PyObject* d, const char* k, std::uint64_t& f) { return set_from(d, k, f, ephem_config_usize); }
bool set_bool(PyObject* d, const char* k, bool& f) { return set_from(d, k, f, ephem_config_bool); }

// Expects a name already in lower case. The dict readers here take only the name of a method, so
// the numbers below are the parameters that any method chosen through a dict gets.
std::optional<tarsel::UncertaintyMethod> method_from_name(std::string_view name) {
  if (name == "first_order") return tarsel::FirstOrder{};
  if (name == "second_order") return tarsel::SecondOrder{};
  if (name == "sigma_point") return tarsel::SigmaPoint{1.0, 8};
  if (name == "monte_carlo") return tarsel::MonteCarlo{1000, 42};
  if (name == "auto") return tarsel::Auto{0.1, 10.0, 1e-12, 3, 3};
  if (name == "gaussian_mixture") return tarsel::GaussianMixture{1.0, 3, 3};
  return std::nullopt;
}

// Returns false in every case, so a reader can report and leave in one statement. The message
// shows the lowered name: a frame of "Foo" gives "unknown frame: foo".
bool unknown_choice(const char* what, const std::string& lowered) {
  Ref message = str_lossy(std::string("unknown ") + what + ": " + lowered);
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return false;
}

// Each field is written as soon as its key passes, so a false result can leave c partly updated.
// ephemeris_config_from_dict copes by dropping its local config on failure.
bool read_top_choices(PyObject* dict, PropagationConfig& c) {
  auto force_model = ephem_config_string(dict, "force_model");
  if (!force_model) return false;
  if (*force_model) {
    const std::string name = ascii_lower(**force_model);
    // The codes are the ones the BuiltSystem class documents for its tiers: "Standard" is lowered
    // to "standard" and gives 2.
    if (name == "approximate") c.force_model = 0;
    else if (name == "basic") c.force_model = 1;
    else if (name == "standard") c.force_model = 2;
    else return unknown_choice("force_model", name);
  }
  if (!naif_list(dict, "excluded_perturbers_naif", c.excluded_perturbers_naif, excluded_perturbers_from_list)) {
    return false;
  }
  auto method = ephem_config_string(dict, "uncertainty_method");
  if (!method) return false;
  if (*method) {
    const std::string name = ascii_lower(**method);
    auto parsed = method_from_name(name);
    if (!parsed) return unknown_choice("uncertainty_method", name);
    c.uncertainty_method = *parsed;
  }
  if (!set_bool(dict, "compute_stm", c.compute_stm)) return false;
  auto frame = ephem_config_string(dict, "frame");
  if (!frame) return false;
  if (*frame) {
    // Only case is forgiven. "Ecliptic_J2000" matches once lowered, while "ecliptic j2000" with a
    // blank is refused.
    const std::string name = ascii_lower(**frame);
    if (name == "icrf") c.frame = tarsel::Frame{tarsel::Frame::Icrf};
    else if (name == "ecliptic" || name == "eclipticj2000" || name == "ecliptic_j2000")
      c.frame = tarsel::Frame{tarsel::Frame::EclipticJ2000};
    else if (name == "itrf93" || name == "itrf_93") c.frame = tarsel::Frame{tarsel::Frame::Itrf93};
    else return unknown_choice("frame", name);
  }
  return true;
}

bool read_events(PyObject* dict, PropagationConfig& c) {
  auto events = ephem_config_subdict(dict, "events");
  if (!events) return false;
  // A missing section is no error and leaves all its fields alone. When there is one, the Ref in
  // `events` keeps the sub-dict alive while the conversions below run.
  if (!*events) return true;
  PyObject* e = events->get();
  // The chain stops at the first bad entry, so no later conversion runs while an exception is
  // pending. Entries before the bad one have been stored by then.
  return set_bool(e, "close_approaches", c.close_approaches) && set_bool(e, "impacts", c.impacts) &&
         set_bool(e, "atmospheric", c.atmospheric) && set_bool(e, "possible_impacts", c.possible_impacts) &&
         set_bool(e, "shadow_events", c.shadow_events) &&
         naif_list(e, "body_filter_naif", c.body_filter_naif, body_filter_from_list) &&
         set_bool(e, "dense_output", c.dense_output) &&
         set_f64(e, "dense_output_cadence_days", c.dense_output_cadence_days);
}

bool read_diagnostics(PyObject* dict, PropagationConfig& c) {
  auto diagnostics = ephem_config_subdict(dict, "diagnostics");
  if (!diagnostics) return false;
  if (!*diagnostics) return true;
  PyObject* d = diagnostics->get();
  // None is handled by type here: for sample_stride and the three thresholds it reads as absent,
  // while for the switches it goes to the bool conversion like any other value.
  return set_bool(d, "sensitivity", c.sensitivity) && set_bool(d, "nonlinearity", c.nonlinearity) &&
         set_bool(d, "lyapunov", c.lyapunov) && set_bool(d, "keyholes", c.keyholes) &&
         set_bool(d, "bifurcations", c.bifurcations) && set_u64(d, "sample_stride", c.sample_stride) &&
         set_opt_f64(d, "sensitivity_threshold", c.sensitivity_threshold) &&
         set_opt_f64(d, "lyapunov_threshold", c.lyapunov_threshold) &&
         set_opt_f64(d, "nonlinearity_threshold", c.nonlinearity_threshold);
}

// The integrator name alone is lower-cased by full Unicode rules, so the
// message shows what str.lower() gives.
bool read_integrator(PyObject* dict, PropagationConfig& c) {
  bool failed = false;
  Ref held_value = lookup(dict, "integrator", failed);
  PyObject* value = held_value.get();
  if (failed) return false;
  if (value == nullptr) return true;
  // Called only for its check: a value that is not text is refused here under the key's name,
  // before str.lower is applied to it. The converted text is not needed yet.
  if (!extract_text(value, "integrator")) return false;
  // str.lower itself, so a subclass's own lower() is not what decides.
  Ref lowered = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", value));
  if (!lowered) return false;
  auto name = extract_text(lowered.get(), "integrator");
  if (!name) return false;
  // "GR15" and "gr15" both select 0, and "Dop853" selects 1. For any other name the message quotes
  // the lowered form, not the caller's spelling.
  if (*name == "gr15") {
    c.integrator = 0;
  } else if (*name == "dop853") {
    c.integrator = 1;
  } else {
    Ref message = str_lossy("advanced.integrator = " + tarsel::quoted_text(*name) +
                            "; valid choices are \"GR15\" (default) and \"DOP853\". IAS15 is not built into the "
                            "tarsel distribution.");
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return false;
  }
  return true;
}

bool read_advanced(PyObject* dict, PropagationConfig& c) {
  auto advanced = ephem_config_subdict(dict, "advanced");
  if (!advanced) return false;
  if (!*advanced) return true;
  PyObject* a = advanced->get();
  // The chain of || stops at the first failure. read_integrator comes first, so a bad integrator
  // name is reported ahead of any bad number in the same section.
  if (!read_integrator(a, c) || !set_f64(a, "epsilon", c.epsilon) || !set_opt_f64(a, "dt_initial", c.dt_initial) ||
      !set_opt_f64(a, "dt_min", c.dt_min) ||
      !set_f64(a, "encounter_timescale_divisor", c.encounter_timescale_divisor) ||
      !set_u64(a, "max_steps", c.max_steps) || !set_u64(a, "max_dense_steps", c.max_dense_steps) ||
      !set_bool(a, "cache_integrator_steps", c.cache_integrator_steps)) {
    return false;
  }
  // This section is nested: it is looked up in the "advanced" dict, not in the top-level one,
  // where the same key would not be read.
  auto switching = ephem_config_subdict(a, "origin_switching");
  if (!switching) return false;
  if (!*switching) return true;
  PyObject* s = switching->get();
  return set_bool(s, "enabled", c.origin_switching_enabled) &&
         set_f64(s, "hysteresis", c.origin_switching_hysteresis);
}

// A string choice like those in read_top_choices, but with a message of its own that lists the
// valid names, so it does not go through unknown_choice.
bool read_overlap_policy(PyObject* dict, PropagationConfig& c) {
  auto policy = ephem_config_string(dict, "ephemeris_overlap_policy");
  if (!policy) return false;
  if (!*policy) return true;
  const std::string name = ascii_lower(**policy);
  if (name == "substitute_spk") {
    c.ephemeris_overlap_policy = tarsel::EphemerisOverlapPolicy::SubstituteSpk;
  } else if (name == "exclude_and_integrate") {
    c.ephemeris_overlap_policy = tarsel::EphemerisOverlapPolicy::ExcludeAndIntegrate;
  } else {
    Ref message = str_lossy("unknown ephemeris_overlap_policy: " + tarsel::quoted_text(name) +
                            "; valid choices are \"substitute_spk\" and \"exclude_and_integrate\"");
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return false;
  }
  return true;
}

}  // namespace

// For numbers read this way None means "not given": {"epsilon": None} keeps the epsilon the config
// already has.
std::optional<std::optional<double>> ephem_config_f64(PyObject* dict, const char* key) {
  return optional_entry<double>(dict, key, true, extract_double);
}

std::optional<std::optional<std::uint64_t>> ephem_config_usize(PyObject* dict, const char* key) {
  return optional_entry<std::uint64_t>(dict, key, true, extract_u64);
}

// Unlike the number readers, this one and the string reader below do not take None for an absent
// key; it is passed to the conversion.
std::optional<std::optional<bool>> ephem_config_bool(PyObject* dict, const char* key) {
  return optional_entry<bool>(dict, key, false, extract_bool);
}

std::optional<std::optional<std::string>> ephem_config_string(PyObject* dict, const char* key) {
  return optional_entry<std::string>(dict, key, false, extract_text);
}

std::optional<Ref> ephem_config_subdict(PyObject* dict, const char* key) {
  bool failed = false;
  Ref held_value = lookup(dict, key, failed);
  PyObject* value = held_value.get();
  if (failed) return std::nullopt;
  // An optional that holds an empty Ref means there is no such section; the outer none is kept for
  // errors. Callers have to test both levels before they use the dict.
  if (value == nullptr) return Ref();
  // PyDict_Check accepts dict subclasses and refuses None, so {"events": None} raises a TypeError
  // and is not read as an empty section.
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(value)->tp_name);
    name_argument_error(key);
    return std::nullopt;
  }
  return Ref::borrow(value);
}

tarsel::PropagationConfig ephemeris_propagation_defaults() {
  // Fields not assigned below, such as compute_stm, the diagnostics switches and the body lists,
  // keep what PropagationConfig's own initialisation gives them.
  PropagationConfig c;
  // Uses the same codes as the readers above: tier 2 is "standard", and integrator 0 further down
  // is "gr15". A change to either mapping has to be made in both places.
  c.force_model = 2;
  c.uncertainty_method = tarsel::FirstOrder{};
  c.frame = tarsel::Frame{tarsel::Frame::EclipticJ2000};
  c.close_approaches = c.impacts = c.atmospheric = c.possible_impacts = c.shadow_events = true;
  c.dense_output = false;
  c.dense_output_cadence_days = tarsel::kDefaultDenseOutputCadenceDays;
  c.num_threads = 0;
  c.integrator = 0;
  c.epsilon = 1e-9;
  c.encounter_timescale_divisor = 1000.0;
  c.max_steps = 10000000;
  c.max_dense_steps = 100000;
  c.cache_integrator_steps = false;
  c.origin_switching_enabled = true;
  c.origin_switching_hysteresis = 0.2;
  c.ephemeris_overlap_policy = tarsel::EphemerisOverlapPolicy::SubstituteSpk;
  return c;
}

// Merges the dict into config in place. The sections are read in a fixed order and the first bad
// entry decides the exception. On false, config may already hold some of the new values, so a
// caller should discard it. Keys that no reader asks for are not looked at.
bool propagation_config_from_dict(PropagationConfig& config, PyObject* dict) {
  if (!read_top_choices(dict, config) || !read_events(dict, config) || !read_diagnostics(dict, config)) return false;
  auto threads = ephem_config_usize(dict, "num_threads");
  if (!threads) return false;
  // Zero is stored like any other number; only None or a missing key keeps the current thread
  // count.
  if (*threads) config.num_threads = **threads;
  return read_advanced(dict, config) && read_overlap_policy(dict, config);
}

// Turns the engine-side error into a ValueError that carries its message alone. The result is null
// in every case, so a function that returns a PyObject* can return this call directly.
PyObject* propagation_subdict_error(const tarsel::CallError& error) {
  Ref message = str_lossy(error.message);
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

std::optional<tarsel::EphemerisConfig> ephemeris_config_from_dict(PyObject* dict, tarsel::PropagationConfig start) {
  tarsel::EphemerisConfig config;
  config.propagation = std::move(start);
  // None is a wrong type here, not an absent key.
  bool failed = false;
  Ref held_propagation = lookup(dict, "propagation", failed);
  PyObject* propagation = held_propagation.get();
  if (failed) return std::nullopt;
  if (propagation != nullptr) {
    if (!PyDict_Check(propagation)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(propagation)->tp_name);
      name_argument_error("propagation");
      return std::nullopt;
    }
    // The dict is merged over `start`, so settings it does not name keep the caller's starting
    // values. held_propagation keeps it alive until the function returns.
    if (!propagation_config_from_dict(config.propagation, propagation)) return std::nullopt;
  }
  // None is no "unset" here: it is refused like any value of the wrong type.
  const auto u64_entry = [](PyObject* d, const char* k) { return optional_entry(d, k, false, extract_u64); };
  const auto f64_entry = [](PyObject* d, const char* k) { return optional_entry(d, k, false, extract_double); };
  // These three keys belong to the ephemeris call itself. An absent key keeps the default of
  // EphemerisConfig, whereas "light_time_tolerance_days": None goes to the conversion, unlike
  // "epsilon" in the propagation dict.
  if (!set_from(dict, "max_light_time_iterations", config.max_light_time_iterations, u64_entry) ||
      !set_from(dict, "light_time_tolerance_days", config.light_time_tolerance_days, f64_entry) ||
      !set_from(dict, "compute_diagnostics", config.compute_diagnostics, ephem_config_bool)) {
    return std::nullopt;
  }
  // Runs after the merge, so it judges the starting settings and the dict's entries together.
  // Placed earlier, it would miss what the dict changed.
  auto unused = tarsel::EphemerisConfig::check_unused(config.propagation);
  if (!unused) {
    propagation_subdict_error(unused.error());
    return std::nullopt;
  }
  return config;
}

}  // namespace tarsel_py
