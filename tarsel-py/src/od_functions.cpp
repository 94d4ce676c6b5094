// The orbit-determination functions: ADES reading, the determination of
// many objects, and the refinement and evaluation of one orbit. The
// dictionaries are read and written with the interpreter lock held; only
// the engine's determination, refinement and evaluation run without it.
#include <optional>
#include <string>
#include <vector>

#include <cmath>
#include <limits>

#include "built_system.hpp"
#include "fit_dict.hpp"
#include "functions.hpp"
#include "obs_dict.hpp"
#include "od_config.hpp"
#include "od_orbit.hpp"
#include "tarsel/od.hpp"
#include "tarsel/observations.hpp"

namespace tarsel_py {

namespace {

// Fills radar float columns that are absent from the dict. NaN rather than zero, because a zero
// delay or frequency would read as a measured number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The name belongs to the type object, so it is used at once in an error message and is never
// freed here.
const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// A borrowed value of the key, null when absent; false on a lookup error.
bool lookup(PyObject* dict, const char* key, PyObject*& out) {
  // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup, so the
  // pending exception decides between them: null without an exception is success with `out` null.
  // This needs no exception to be pending on entry. The key text is released on return, while
  // `out` stays borrowed from the dict and lives as long as the dict holds it.
  Ref key_text = Ref::steal(PyUnicode_FromString(key));
  if (!key_text) return false;
  out = PyDict_GetItemWithError(dict, key_text.get());
  return out != nullptr || !PyErr_Occurred();
}

// A dict argument (subclasses too); none when not given and optional.
bool dict_argument(PyObject* object, const char* name) {
  // Does not test whether the argument was given. Callers of an optional argument check a.given
  // first, as determine does for initial_orbits_dict and radar_dict.
  if (PyDict_Check(object)) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(object));
  name_argument_error(name);
  return false;
}

// The builtsystem argument: null when omitted or None.
bool builtsystem_argument(const Arguments& a, std::size_t i, const TarselBuiltSystem*& out) {
  // Cleared first, so that success with a null `out` means no built system was passed; callers
  // then take the tarsel::Context route instead of the tarsel::BuiltSystem one.
  out = nullptr;
  if (!a.given(i)) return true;
  const BuiltSystemObject* system = as_builtsystem(a[i]);
  if (system == nullptr) {
    name_argument_error("builtsystem");
    return false;
  }
  // The handle is borrowed from the Python object. It stays usable through the engine call because
  // the caller's arguments keep that object alive.
  out = system->handle;
  return true;
}

// The length variable is not used after the call. Callers take the row count from out.size(), and
// radar_rows_from_dict compares the columns with one another once they are all read.
bool radar_texts(PyObject* value, const char* key, bool optional, std::vector<std::optional<std::string>>& out) {
  std::size_t length = 0;
  return read_texts(value, key, optional, std::numeric_limits<std::size_t>::max(), out, length);
}

// `optional` concerns the entries, not the column. "perm_id" is read with optional set, yet a dict
// without a "perm_id" key still raises RuntimeError.
bool radar_required_texts(PyObject* dict, const char* key, bool optional,
                          std::vector<std::optional<std::string>>& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "missing radar '%s'", key);
    return false;
  }
  return radar_texts(value, key, optional, out);
}

// A float column copied; n NaN when absent.
bool radar_f64_column(PyObject* dict, const char* key, std::size_t n, std::vector<double>& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) {
    // An absent column gets exactly n entries, so it passes the later length check. A column that
    // is present keeps its own length and may fail there.
    out.assign(n, kNaN);
    return true;
  }
  auto view = extract_array<double, 1>(value, key);
  if (!view) return false;
  out = copy_1d(*view);
  return true;
}

// Folds an empty text into an absent one, so a row carries a single form of "no value" and
// same_radar_row does not see a difference between the two.
std::optional<std::string> present_text(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Two numbers read from the same column agree, NaN (an absent value)
// included.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Every field filled by radar_rows_from_dict takes part. A field added to the rows there must be
// compared here too, or two sets differing in it alone would count as the same. The has_value
// comparison stands before the dereference, so *b.log_snr is read only when both rows hold a
// value.
bool same_radar_row(const tarsel::RadarObservationRow& a, const tarsel::RadarObservationRow& b) {
  return a.observable == b.observable && same_number(a.value, b.value) && same_number(a.sigma, b.sigma) &&
         a.log_snr.has_value() == b.log_snr.has_value() && (!a.log_snr || same_number(*a.log_snr, *b.log_snr)) &&
         a.trx == b.trx && a.rcv == b.rcv && a.obs_time == b.obs_time && a.perm_id == b.perm_id &&
         a.prov_id == b.prov_id && a.trk_sub == b.trk_sub && a.remarks == b.remarks && same_number(a.frq, b.frq) &&
         a.com == b.com;
}

// The same rows in the same order.
bool same_radar_rows(const std::vector<tarsel::RadarObservationRow>& a,
                     const std::vector<tarsel::RadarObservationRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_radar_row(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

// Reads the dict column by column, checks the lengths against "obs_time", then builds one row per
// index. None means a Python exception is set. An absent or empty "obs_time" gives an empty vector
// instead, and the other columns are then not looked at.
std::optional<std::vector<tarsel::RadarObservationRow>> radar_rows_from_dict(PyObject* dict) {
  std::vector<tarsel::RadarObservationRow> rows;
  PyObject* value = nullptr;
  if (!lookup(dict, "obs_time", value)) return std::nullopt;
  if (value == nullptr) return rows;
  std::vector<std::optional<std::string>> obs_time;
  if (!radar_texts(value, "obs_time", false, obs_time)) return std::nullopt;
  const std::size_t n = obs_time.size();
  if (n == 0) return rows;
  std::vector<std::optional<std::string>> observable, trx, rcv, perm_id, prov_id, trk_sub, remarks;
  // The chain stops at the first failing column, so a dict lacking several raises for the earliest
  // in this order, and no further Python call is made with an exception pending.
  if (!radar_required_texts(dict, "observable", false, observable) ||
      !radar_required_texts(dict, "trx", false, trx) || !radar_required_texts(dict, "rcv", false, rcv) ||
      !radar_required_texts(dict, "perm_id", true, perm_id) ||
      !radar_required_texts(dict, "prov_id", true, prov_id) ||
      !radar_required_texts(dict, "trk_sub", true, trk_sub) ||
      !radar_required_texts(dict, "remarks", true, remarks)) {
    return std::nullopt;
  }
  std::vector<double> delay, rms_delay, doppler, rms_doppler, frq, log_snr;
  if (!radar_f64_column(dict, "delay", n, delay) || !radar_f64_column(dict, "rms_delay", n, rms_delay) ||
      !radar_f64_column(dict, "doppler", n, doppler) || !radar_f64_column(dict, "rms_doppler", n, rms_doppler) ||
      !radar_f64_column(dict, "frq", n, frq) || !radar_f64_column(dict, "log_snr", n, log_snr)) {
    return std::nullopt;
  }
  std::vector<std::int8_t> com;
  if (!lookup(dict, "com", value)) return std::nullopt;
  if (value == nullptr) {
    // -1 is neither 1 nor 0, so the row loop leaves row.com at its default for an absent column. A
    // given column can use it for single rows.
    com.assign(n, -1);
  } else {
    auto view = extract_array<std::int8_t, 1>(value, "com");
    if (!view) return std::nullopt;
    com = copy_1d(*view);
  }
  // A float column shorter than "obs_time" is refused with the others:
  // nothing is read past a column's end.
  bool aligned = com.size() == n;
  for (const auto* column : {&observable, &trx, &rcv, &perm_id, &prov_id, &trk_sub, &remarks}) {
    aligned = aligned && column->size() == n;
  }
  for (const auto* column : {&delay, &rms_delay, &doppler, &rms_doppler, &frq, &log_snr}) {
    aligned = aligned && column->size() >= n;
  }
  if (!aligned) {
    PyErr_SetString(PyExc_RuntimeError, "radar dict has mismatched column lengths");
    return std::nullopt;
  }
  rows.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    tarsel::RadarObservationRow row;
    // The dereference relies on "observable" having been read with optional false; the same holds
    // for obs_time, trx and rcv below. `kind` refers into the column, which is why observable is
    // the one text column not moved from.
    const std::string& kind = *observable[j];
    // The observable picks which pair of columns feeds the row. For a "delay" row, value and sigma
    // come from delay and rms_delay, and whatever doppler and rms_doppler hold at that index is
    // dropped without a message.
    if (kind == "delay") {
      row.observable = tarsel::RadarObservable::Delay;
      row.value = delay[j];
      row.sigma = rms_delay[j];
    } else if (kind == "doppler") {
      row.observable = tarsel::RadarObservable::Doppler;
      row.value = doppler[j];
      row.sigma = rms_doppler[j];
    } else {
      PyErr_Format(PyExc_ValueError, "radar row %zu: unknown observable '%s' (expected 'delay' or 'doppler')", j,
                   kind.c_str());
      return std::nullopt;
    }
    row.frq = frq[j];
    // NaN marks a missing ratio, whether the column was absent or the single entry was NaN, and
    // leaves log_snr unset. frq has no such step and keeps its NaN.
    if (!std::isnan(log_snr[j])) row.log_snr = log_snr[j];
    if (com[j] == 1) {
      row.com = true;
    } else if (com[j] == 0) {
      row.com = false;
    }
    // Texts are moved out of the columns, which works because each index is visited once. The
    // columns must not be read again after this loop.
    row.obs_time = std::move(*obs_time[j]);
    row.trx = std::move(*trx[j]);
    row.rcv = std::move(*rcv[j]);
    row.perm_id = present_text(std::move(perm_id[j]));
    row.prov_id = present_text(std::move(prov_id[j]));
    row.trk_sub = present_text(std::move(trk_sub[j]));
    row.remarks = present_text(std::move(remarks[j]));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the rows under "radar" and reports through `source` the dict they came from. The reference
// is borrowed and lets the caller notice that radar_dict is that very object. An absent key or
// None gives no rows and a null source; none is returned only with an exception set.
std::optional<std::vector<tarsel::RadarObservationRow>> embedded_radar_rows(PyObject* obs_dict, PyObject*& source) {
  source = nullptr;
  PyObject* value = nullptr;
  if (!lookup(obs_dict, "radar", value)) return std::nullopt;
  if (value == nullptr || value == Py_None) return std::vector<tarsel::RadarObservationRow>{};
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError,
                 "obs_dict['radar'] must be a dict of radar columns, as _read_ades writes it, not '%s'",
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  source = value;
  return radar_rows_from_dict(value);
}

namespace {

// The table is indexed by the enumerator's value, so its order must follow DetermineFailure::Kind,
// and the bound 9 must grow with the table. A value outside it, a negative one included since the
// cast makes it huge, gives null.
const char* error_kind_name(tarsel::DetermineFailure::Kind kind) {
  static constexpr const char* names[] = {"observation_conversion",
                                          "observer_construction",
                                          "unsupported_coordinate_system",
                                          "earth_orientation_coverage",
                                          "iod",
                                          "od",
                                          "duplicate_obs_ids",
                                          "radar_only",
                                          "non_grav_not_recovered"};
  const auto index = static_cast<std::size_t>(kind);
  return index < 9 ? names[index] : nullptr;
}

}  // namespace

// Returns a new dict for one object, or null with the exception set. "delivered" and "object_id"
// are present in both forms, so Python code can branch on "delivered" before reading either the
// fit keys or "error" and "error_kind".
PyObject* outcome_to_dict(const tarsel::DetermineOutcome& outcome) {
  if (const auto* fit = std::get_if<tarsel::OdResult>(&outcome.outcome)) {
    Ref d = Ref::steal(fit_to_dict(*fit));
    if (!d || !set_item(d.get(), "delivered", Ref::borrow(Py_True)) ||
        !set_item(d.get(), "object_id", str_lossy(outcome.object_id))) {
      return nullptr;
    }
    return d.release();
  }
  const auto& failure = std::get<tarsel::DetermineFailure>(outcome.outcome);
  const char* kind = error_kind_name(failure.error_kind);
  // Kept in a named variable because the string_view chosen below may point into it. A kind
  // outside the table with code 12 is shown as "unknown_12".
  const std::string unknown = "unknown_" + std::to_string(failure.code);
  Ref d = Ref::steal(PyDict_New());
  if (!d || !set_item(d.get(), "delivered", Ref::borrow(Py_False)) ||
      !set_item(d.get(), "error", str_lossy(failure.error)) ||
      !set_item(d.get(), "error_kind", str_lossy(kind != nullptr ? std::string_view(kind) : unknown)) ||
      !set_item(d.get(), "object_id", str_lossy(outcome.object_id))) {
    return nullptr;
  }
  return d.release();
}

namespace {

// Both lists keep the engine's order. They are created at full size with null slots, and
// deallocating a partly filled list tolerates those, so an early return needs no cleanup beyond
// the Ref destructors.
PyObject* results_to_dict(const tarsel::DetermineResults& results) {
  Ref objects = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.outcomes.size())));
  if (!objects) return nullptr;
  for (std::size_t i = 0; i < results.outcomes.size(); ++i) {
    PyObject* item = outcome_to_dict(results.outcomes[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals the reference, so item is not released afterwards; for the same
    // reason the ids below are handed over with release().
    PyList_SET_ITEM(objects.get(), static_cast<Py_ssize_t>(i), item);
  }
  Ref unmatched = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.unmatched_orbit_ids.size())));
  if (!unmatched) return nullptr;
  for (std::size_t i = 0; i < results.unmatched_orbit_ids.size(); ++i) {
    Ref id = str_lossy(results.unmatched_orbit_ids[i]);
    if (!id) return nullptr;
    PyList_SET_ITEM(unmatched.get(), static_cast<Py_ssize_t>(i), id.release());
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d || !set_item(d.get(), "objects", std::move(objects)) ||
      !set_item(d.get(), "unmatched_orbit_ids", std::move(unmatched))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace

// Checks argument types and the context first, then reads observations, initial orbits and
// configuration, and only then calls the engine. When several inputs are bad, the exception raised
// is that of the earliest in this order.
PyObject* determine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"obs_dict", "config_dict", "initial_orbits_dict", "radar_dict",
                                          "builtsystem"};
  Arguments a("_determine", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  if (!dict_argument(a[0], "obs_dict") || !dict_argument(a[1], "config_dict") ||
      (a.given(2) && !dict_argument(a[2], "initial_orbits_dict")) ||
      (a.given(3) && !dict_argument(a[3], "radar_dict"))) {
    return nullptr;
  }
  const TarselBuiltSystem* system = nullptr;
  if (!builtsystem_argument(a, 4, system)) return nullptr;
  const TarselContext* context = global_context();
  if (context == nullptr) return require_context_error();

  std::optional<tarsel::ObservationSet> observations;
  PyObject* ades = nullptr;
  // The presence of the "ades" key decides how obs_dict is read: with it, through
  // observations_from_dict; without it, as ADES rows combined with the radar rows gathered below.
  if (!lookup(a[0], "ades", ades)) return nullptr;
  if (ades != nullptr) {
    observations = observations_from_dict(a[0]);
  } else {
    auto rows = ades_rows_from_dict(a[0]);
    if (!rows) return nullptr;
    // The dictionary _read_ades returns carries its radar rows under
    // "radar"; they are fitted like the rows of radar_dict. The same rows in
    // both places are one set; two different sets would have to be merged,
    // which is not guessed.
    PyObject* embedded_source = nullptr;
    auto embedded = embedded_radar_rows(a[0], embedded_source);
    if (!embedded) return nullptr;
    std::vector<tarsel::RadarObservationRow> radar = std::move(*embedded);
    // Passing obs_dict["radar"] itself as radar_dict is recognised by identity, and the second
    // read is skipped. An equal copy is read and compared row by row.
    if (a.given(3) && a[3] != embedded_source) {
      auto read = radar_rows_from_dict(a[3]);
      if (!read) return nullptr;
      // Only two non-empty, differing sets are refused, and order counts: rows A, B against B, A
      // raise. If one side is empty the other is used; if both hold the same two rows, two are
      // fitted, not four.
      if (!read->empty() && !radar.empty() && !same_radar_rows(*read, radar)) {
        PyErr_Format(PyExc_ValueError,
                     "radar observations given twice, as two different sets: %zu rows under obs_dict['radar'] and "
                     "%zu in radar_dict; give them in one place (radar_dict, or the 'radar' key of the dict "
                     "_read_ades returns)",
                     radar.size(), read->size());
        return nullptr;
      }
      if (radar.empty()) radar = std::move(*read);
    }
    auto set = tarsel::ObservationSet::from_rows(*rows, radar);
    if (!set) return to_py_err(set.error());
    observations = std::move(*set);
  }
  if (!observations) return nullptr;

  std::optional<std::vector<tarsel::Orbit>> initial_orbits;
  if (a.given(2)) {
    // Engaged before the loop, so an empty dict reaches the engine as an empty list of orbits,
    // distinct from the argument not being given.
    initial_orbits.emplace();
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // The orbits follow the dict's insertion order and the keys are not read. PyDict_Next lends
    // its references, and the dict must not change size while it is being walked.
    while (PyDict_Next(a[2], &position, &key, &value)) {
      if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(value));
        return nullptr;
      }
      auto orbit = orbits_from_dict(value);
      if (!orbit) return nullptr;
      initial_orbits->push_back(std::move(*orbit));
    }
  }
  auto config = od_config_from_dict(a[1]);
  if (!config) return nullptr;

  tarsel::CallResult<tarsel::DetermineResults> results = tarsel::DetermineResults{};
  {
    // No Python object may be touched in this block. The inputs were turned into C++ values
    // beforehand, and the exception for a failure is set after the block, once the lock is held
    // again.
    WithoutGil unlocked;
    TarselContext* engine_context = const_cast<TarselContext*>(context);
    results = system != nullptr
                  ? tarsel::BuiltSystem::determine(system, engine_context, *observations, initial_orbits, *config)
                  : tarsel::Context::determine(engine_context, *observations, initial_orbits, *config);
  }
  if (!results) return system != nullptr ? to_py_err_guarded(results.error()) : to_py_err(results.error());
  // The observations are no longer needed: results_to_dict reads from the results alone.
  observations->drop();
  return results_to_dict(*results);
}

namespace {

// The shared reading of the single-orbit functions: the orbit, the optical
// rows and the configuration, in argument order.
struct SingleInputs {
  // Null when no built system was passed. It is borrowed from the Python argument, so this record
  // must not outlive the call that filled it.
  const TarselBuiltSystem* system;
  tarsel::Orbit orbit;
  tarsel::ObservationSet observations;
  tarsel::OdConfig config;
};

// Shared front half of refine_single and evaluate_single. None means an exception is set and the
// caller returns null straight away. `function` is the Python-visible name that the messages show.
std::optional<SingleInputs> single_inputs(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static constexpr const char* names[] = {"orbit_dict", "obs_dict", "config_dict", "builtsystem"};
  Arguments a(function, names, 3);
  if (!a.match(args, nargs, kwnames)) return std::nullopt;
  if (!dict_argument(a[0], "orbit_dict") || !dict_argument(a[1], "obs_dict") ||
      !dict_argument(a[2], "config_dict")) {
    return std::nullopt;
  }
  const TarselBuiltSystem* system = nullptr;
  if (!builtsystem_argument(a, 3, system)) return std::nullopt;
  // The comma expression is used for its side effect: require_context_error sets the exception,
  // and its return value is discarded in favour of none.
  if (global_context() == nullptr) return require_context_error(), std::nullopt;
  auto orbit = orbits_from_dict(a[0]);
  if (!orbit) return std::nullopt;
  auto observations = observations_from_dict(a[1]);
  if (!observations) return std::nullopt;
  auto config = od_config_from_dict(a[2]);
  if (!config) return std::nullopt;
  // Python's warning filters can turn a warning into an exception, so a false result ends the
  // call. It runs before the optical count check, so a dict with no optical rows passes through
  // here before it is refused.
  if (!warn_unused_radar(*observations, function)) return std::nullopt;
  // The engine could only fail further on, without saying why.
  if (observations->optical_count() == 0) {
    PyErr_Format(PyExc_RuntimeError, "%s needs optical observations and obs_dict holds none", function);
    return std::nullopt;
  }
  return SingleInputs{system, std::move(*orbit), std::move(*observations), std::move(*config)};
}

}  // namespace

PyObject* refine_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = single_inputs("_refine_single", args, nargs, kwnames);
  if (!in) return nullptr;
  // Not checked for null again, since single_inputs has already refused a missing context.
  TarselContext* context = const_cast<TarselContext*>(global_context());
  // The result has to hold something before the block that assigns it. Both branches overwrite
  // this error, so it does not reach Python.
  tarsel::CallResult<tarsel::OdResult> result = tarsel::Err{tarsel::CallError::local("")};
  {
    WithoutGil unlocked;
    // The row pointer belongs to in->observations, which must stay alive and unchanged until the
    // engine returns.
    const auto* rows = in->observations.optical();
    const std::size_t count = in->observations.optical_count();
    result = in->system != nullptr
                 ? tarsel::BuiltSystem::refine(in->system, context, in->orbit, rows, count, in->config)
                 : tarsel::Context::refine(context, in->orbit, rows, count, in->config);
  }
  if (!result) return in->system != nullptr ? to_py_err_guarded(result.error()) : to_py_err(result.error());
  return fit_to_dict(*result);
}

// Takes the same path as refine_single up to the engine call, but writes residuals and summary
// into one dict, with no refined orbit fit from fit_to_dict.
PyObject* evaluate_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = single_inputs("_evaluate_single", args, nargs, kwnames);
  if (!in) return nullptr;
  TarselContext* context = const_cast<TarselContext*>(global_context());
  tarsel::CallResult<tarsel::EvaluateResult> result = tarsel::Err{tarsel::CallError::local("")};
  {
    WithoutGil unlocked;
    const auto* rows = in->observations.optical();
    const std::size_t count = in->observations.optical_count();
    result = in->system != nullptr
                 ? tarsel::BuiltSystem::evaluate(in->system, context, in->orbit, rows, count, in->config)
                 : tarsel::Context::evaluate(context, in->orbit, rows, count, in->config);
  }
  if (!result) return in->system != nullptr ? to_py_err_guarded(result.error()) : to_py_err(result.error());
  Ref d = Ref::steal(PyDict_New());
  // Both writers add their keys to the same dict. If either fails, the partly filled dict is
  // released and the exception is passed on.
  if (!d || !residuals_to_dict(d.get(), result->residuals) || !fit_summary_to_dict(d.get(), result->summary)) {
    return nullptr;
  }
  return d.release();
}

PyObject* read_ades(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"path_or_content"};
  Arguments a("_read_ades", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto text = extract_text(a[0], "path_or_content");
  if (!text) return nullptr;
  if (global_context() == nullptr) return require_context_error();
  // The whole call keeps the interpreter lock: parsing is quick next to
  // building the columns, and the text is the caller's.
  auto set = tarsel::read_ades(*text);
  if (!set) return to_py_err(set.error());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !write_observation_columns(dict.get(), set->optical(), set->optical_count())) return nullptr;
  const auto radar = tarsel::RadarObservation::from_c(set->radar(), set->radar_count());
  // Set on every successful return and read back by embedded_radar_rows when the dict is handed to
  // determine, so the key and the column names must stay in step with radar_rows_from_dict.
  if (!set_item(dict.get(), "radar", Ref::steal(radar_observations_to_dict(radar)))) return nullptr;
  // Comes after both conversions because they read through pointers obtained from the set.
  set->drop();
  return dict.release();
}

}  // namespace tarsel_py
