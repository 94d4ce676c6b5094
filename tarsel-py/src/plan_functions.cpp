// Plan evaluation: the planned observations read from aligned columns, the
// planning settings, the engine's valuation run without the interpreter
// lock, and its answer as a dictionary of columns.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "functions.hpp"
#include "od_orbit.hpp"
#include "readers.hpp"
#include "set_items.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/plan.hpp"

namespace tarsel_py {

using tarsel::CallResult;
using tarsel::PlannedRadarMode;
using tarsel::RadarStation;

// Subclasses of dict pass too. On failure the TypeError is set first and `name_argument_error` is
// then called with the argument's name, so a caller only has to return null.
bool require_dict_argument(PyObject* object, const char* name) {
  if (PyDict_Check(object)) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(object)->tp_name);
  name_argument_error(name);
  return false;
}

namespace {

// Marks a cell that does not apply to its row: the optical columns of a radar candidate, and the
// radar SNR and range of an optical one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A borrowed value; RuntimeError "missing {key}" when the key is absent.
PyObject* plan_dict_required(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  // Two failures are kept apart: a false return means the lookup itself failed and its exception
  // stands, while a true return with a null value means the key is absent and the RuntimeError is
  // raised here.
  if (!dict_lookup(dict, key, value)) return nullptr;
  if (value == nullptr) PyErr_Format(PyExc_RuntimeError, "missing %s", key);
  return value;
}

// Converts every element of a sequence that is not a str; a failure names
// the column.
template <class T, class F>
std::optional<std::vector<T>> sequence_of(PyObject* object, const char* key, F&& convert) {
  if (!check_sequence(object, key)) return std::nullopt;
  // A list or tuple comes back as itself and any other iterable as a new list. The items read
  // below are borrowed from it, so `items` has to stay alive until the loop ends.
  Ref items = Ref::steal(PySequence_Fast(object, "expected a sequence"));
  if (!items) {
    name_argument_error(key);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // `convert` is called once per item, in order, and returns an empty optional with the
    // exception set on failure. The observatory reader counts its calls to know which entry it is
    // on, so this order must hold.
    auto value = convert(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!value) {
      name_argument_error(key);
      return std::nullopt;
    }
    out.push_back(std::move(*value));
  }
  return out;
}

// Goes through `__index__`, so a float such as 1.0 is refused with a TypeError rather than
// truncated, while True reads as 1.
std::optional<std::uint8_t> py_to_u8(PyObject* item) {
  Ref index = Ref::steal(PyNumber_Index(item));
  if (!index) return std::nullopt;
  int overflow = 0;
  // For an integer beyond 64 bits, such as 2**70, this returns -1 with `overflow` set and no
  // exception pending. The next test therefore lets it by and the range test reports it.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  // A genuine -1 also ends up here, since it has no exception pending. 0 and 255 pass; -1 and 256
  // raise OverflowError.
  if (overflow != 0 || value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Integers and objects with `__float__` are accepted as well. -1.0 is both a valid value and the
// error marker, so only a pending exception tells them apart. NaN passes through, and the radar
// columns use it for "not given".
std::optional<double> py_to_f64(PyObject* item) {
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

// Unlike the numeric converters this one coerces nothing: only a str or a subclass of it is taken.
std::optional<std::string> py_to_text(PyObject* item) {
  if (!PyUnicode_Check(item)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(item)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (data == nullptr) return std::nullopt;
  // The UTF-8 buffer belongs to the str object, so it is copied. Passing the size keeps embedded
  // NUL characters that a plain C string would cut off.
  return std::string(data, static_cast<std::size_t>(size));
}

// Reads a required column of small codes (0 to 255) and checks its length against `n`, the length
// of `kinds`. An empty result means an exception is set, whether the key was absent, an element
// was refused or the length differed.
std::optional<std::vector<std::uint8_t>> plan_dict_aligned_list(PyObject* dict, const char* key, std::size_t n) {
  PyObject* value = plan_dict_required(dict, key);
  if (value == nullptr) return std::nullopt;
  auto column = sequence_of<std::uint8_t>(value, key, py_to_u8);
  if (!column || !check_aligned_with_kinds(key, column->size(), n)) return std::nullopt;
  return column;
}

// The floating-point counterpart of `plan_dict_aligned_list`, with the same failures. NaN elements
// are kept; `planned_from_dict` decides what they mean for each column.
std::optional<std::vector<double>> plan_dict_aligned_f64_list(PyObject* dict, const char* key, std::size_t n) {
  PyObject* value = plan_dict_required(dict, key);
  if (value == nullptr) return std::nullopt;
  auto column = sequence_of<double>(value, key, py_to_f64);
  if (!column || !check_aligned_with_kinds(key, column->size(), n)) return std::nullopt;
  return column;
}

// The cast relies on the enumerators of `RadarStation` having the values 0, 1 and 2 in the order
// the message lists them. `role` and `i` serve the message alone: code 3 as receiver in the first
// row gives "planned observation 0: unknown radar receive station 3".
std::optional<RadarStation> radar_station_from_code(std::uint8_t code, const char* role, std::size_t i) {
  if (code <= 2) return static_cast<RadarStation>(code);
  PyErr_Format(PyExc_ValueError,
               "planned observation %zu: unknown radar %s station %u (0=Goldstone DSS-14, 1=Green Bank, 2=Arecibo)",
               i, role, static_cast<unsigned>(code));
  return std::nullopt;
}

// Only NaN stands for "no value"; 0.0 and infinities are kept as given.
std::optional<double> present(double value) {
  return std::isnan(value) ? std::nullopt : std::optional<double>(value);
}

// Turns the columns into one observation per row. Every column is required and converted even when
// all rows are optical, but a row's values are judged only if its kind uses them: a station code
// of 9 on an optical row is ignored, while on a radar row it is an error.
std::optional<std::vector<tarsel::PlannedObservation>> planned_from_dict(PyObject* planned) {
  // Every column is read whole, in this order, before any row is looked at.
  auto kinds = [&]() -> std::optional<std::vector<std::uint8_t>> {
    // `kinds` has no alignment check because its own length defines the number of rows that the
    // other columns must match.
    PyObject* value = plan_dict_required(planned, "kinds");
    if (value == nullptr) return std::nullopt;
    return sequence_of<std::uint8_t>(value, "kinds", py_to_u8);
  }();
  if (!kinds) return std::nullopt;
  const std::size_t n = kinds->size();
  auto epochs = plan_dict_aligned_f64_list(planned, "epochs", n);
  if (!epochs) return std::nullopt;
  auto codes = [&]() -> std::optional<std::vector<std::string>> {
    PyObject* value = plan_dict_required(planned, "optical_codes");
    if (value == nullptr) return std::nullopt;
    auto column = sequence_of<std::string>(value, "optical_codes", py_to_text);
    if (!column || !check_aligned_with_kinds("optical_codes", column->size(), n)) return std::nullopt;
    return column;
  }();
  if (!codes) return std::nullopt;
  auto sigma_ra = plan_dict_aligned_f64_list(planned, "optical_sigma_ra_arcsec", n);
  if (!sigma_ra) return std::nullopt;
  auto sigma_dec = plan_dict_aligned_f64_list(planned, "optical_sigma_dec_arcsec", n);
  if (!sigma_dec) return std::nullopt;
  auto transmit = plan_dict_aligned_list(planned, "radar_transmit_stations", n);
  if (!transmit) return std::nullopt;
  auto receive = plan_dict_aligned_list(planned, "radar_receive_stations", n);
  if (!receive) return std::nullopt;
  auto modes = plan_dict_aligned_list(planned, "radar_modes", n);
  if (!modes) return std::nullopt;
  // The order here is tied to the structured binding below, which names the columns by position.
  // Swapping two keys without swapping the names would compile and silently exchange their values.
  static constexpr const char* float_keys[] = {
      "radar_bandwidth_hz",         "radar_freq_resolution_hz",   "radar_snr",
      "radar_target_h_mag",         "radar_target_visual_albedo", "radar_target_radar_albedo",
      "radar_target_diameter_km",   "radar_target_spin_period_hours", "radar_integration_s"};
  std::vector<double> radar[std::size(float_keys)];
  for (std::size_t k = 0; k < std::size(float_keys); ++k) {
    auto column = plan_dict_aligned_f64_list(planned, float_keys[k], n);
    if (!column) return std::nullopt;
    radar[k] = std::move(*column);
  }
  // Binds references to the nine vectors, so nothing is copied. Adding a key without adding a name
  // here fails to compile.
  const auto& [bandwidth, resolution, snr, h_mag, visual_albedo, radar_albedo, diameter, spin, integration] = radar;

  std::vector<tarsel::PlannedObservation> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An optical row takes only its epoch, observatory code and two sigmas. The epoch is tagged
    // TDB as it stands, with no conversion.
    if ((*kinds)[i] == 0) {
      out.push_back(tarsel::PlannedObservation{tarsel::Epoch{(*epochs)[i], tarsel::TimeScale::Tdb},
                                               tarsel::PlannedOptical{(*codes)[i], (*sigma_ra)[i], (*sigma_dec)[i]}});
      continue;
    }
    if ((*kinds)[i] != 1) {
      PyErr_Format(PyExc_ValueError, "planned observation %zu: unknown kind %u (0=optical, 1=radar)", i,
                   static_cast<unsigned>((*kinds)[i]));
      return std::nullopt;
    }
    const std::uint8_t mode = (*modes)[i];
    // Has to come before the cast to `PlannedRadarMode` further down, which does no checking of
    // its own.
    if (mode >= 3) {
      PyErr_Format(PyExc_ValueError, "planned observation %zu: unknown radar mode %u (0=delay, 1=doppler, 2=both)",
                   i, static_cast<unsigned>(mode));
      return std::nullopt;
    }
    auto tx = radar_station_from_code((*transmit)[i], "transmit", i);
    if (!tx) return std::nullopt;
    auto rx = radar_station_from_code((*receive)[i], "receive", i);
    if (!rx) return std::nullopt;
    tarsel::PlannedRadarTarget target;
    // A given SNR takes precedence over the description of the target. With an SNR of 25 and an H
    // magnitude of 18 in the same row, the target gets the SNR and a zero integration time, and
    // the magnitude is not passed on. With NaN, the physical columns and the integration time are
    // used instead.
    if (!std::isnan(snr[i])) {
      target.snr = snr[i];
      target.integration_s = 0.0;
    } else {
      // Each of these five may be absent on its own, so NaN becomes an empty optional. The
      // integration time below is copied as it is, NaN included.
      target.h_mag = present(h_mag[i]);
      target.visual_albedo = present(visual_albedo[i]);
      target.radar_albedo = present(radar_albedo[i]);
      target.diameter_km = present(diameter[i]);
      target.spin_period_hours = present(spin[i]);
      target.integration_s = integration[i];
    }
    // Bandwidth, resolution, stations and mode apply whichever way the signal was described.
    // Bandwidth and resolution are not passed through `present`, so a NaN in them reaches `make`
    // unchanged.
    target.bandwidth_hz = bandwidth[i];
    target.freq_resolution_hz = resolution[i];
    target.transmit_station = *tx;
    target.receive_station = *rx;
    target.mode = static_cast<PlannedRadarMode>(mode);
    out.push_back(tarsel::PlannedRadarTarget::make(std::move(target), (*epochs)[i]));
  }
  return out;
}

// For keys an observatory must have. `out` is written only on success. An explicit None does not
// count as absent: it fails the conversion with a TypeError instead of the "is missing"
// ValueError.
bool observatory_float_field(PyObject* entry, std::size_t i, const char* key, double& out) {
  PyObject* value = nullptr;
  if (!dict_lookup(entry, key, value)) return false;
  if (value == nullptr) {
    PyErr_Format(PyExc_ValueError, "observatories[%zu] is missing %s", i, key);
    return false;
  }
  auto number = py_to_f64(value);
  if (!number) return false;
  out = *number;
  return true;
}

// Builds one observatory, stopping at the first problem in the order the keys are read below. `i`
// is the entry's position and appears only in the messages.
std::optional<tarsel::PlanningObservatory> observatory_from_dict(PyObject* entry, std::size_t i) {
  if (!PyDict_Check(entry)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(entry)->tp_name);
    return std::nullopt;
  }
  tarsel::PlanningObservatory o;
  PyObject* code = nullptr;
  if (!dict_lookup(entry, "obs_code", code)) return std::nullopt;
  if (code == nullptr) {
    PyErr_Format(PyExc_ValueError, "observatories[%zu] is missing obs_code", i);
    return std::nullopt;
  }
  auto text = extract_text(code, "obs_code");
  if (!text) return std::nullopt;
  o.obs_code = std::move(*text);
  if (!observatory_float_field(entry, i, "sigma_ra_arcsec", o.sigma_ra_arcsec) ||
      !observatory_float_field(entry, i, "sigma_dec_arcsec", o.sigma_dec_arcsec) ||
      !observatory_float_field(entry, i, "max_apparent_mag", o.max_apparent_mag) ||
      !observatory_float_field(entry, i, "min_elongation_deg", o.min_elongation_deg)) {
    return std::nullopt;
  }
  // The two remaining limits are optional: an absent key leaves the value a new
  // `PlanningObservatory` starts with. A key that is present must hold a number, so None is
  // refused here too.
  PyObject* value = nullptr;
  if (!dict_lookup(entry, "min_elevation_deg", value)) return std::nullopt;
  if (value != nullptr) {
    auto number = py_to_f64(value);
    if (!number) return std::nullopt;
    o.min_elevation_deg = *number;
  }
  if (!dict_lookup(entry, "max_sun_altitude_deg", value)) return std::nullopt;
  if (value != nullptr) {
    auto number = py_to_f64(value);
    if (!number) return std::nullopt;
    o.max_sun_altitude_deg = *number;
  }
  return o;
}

// Each key is optional and overrides a default. Unknown keys are not looked for and so pass
// without an error.
std::optional<tarsel::PlanningConfig> planning_config_from_dict(PyObject* dict) {
  tarsel::PlanningConfig config;
  // 2 is the code that "standard" maps to below, so leaving out `force_model` is the same as
  // asking for "standard".
  config.force_model = 2;
  config.epsilon = 1e-9;
  PyObject* value = nullptr;
  if (!dict_lookup(dict, "force_model", value)) return std::nullopt;
  if (value != nullptr) {
    auto text = extract_text(value, "force_model");
    if (!text) return std::nullopt;
    // Lowercases ASCII letters only, independent of locale, so "Standard" and "STANDARD" both
    // match. Other bytes are untouched, which keeps UTF-8 sequences intact. The text is changed in
    // place, so an unknown name such as "Foo" is reported as "foo".
    for (char& c : *text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (*text == "approximate") {
      config.force_model = 0;
    } else if (*text == "basic") {
      config.force_model = 1;
    } else if (*text == "standard") {
      config.force_model = 2;
    } else {
      // `%U` needs a Python str rather than a C string, and `shown` has to live until the message
      // has been formatted.
      Ref shown = str_lossy(*text);
      if (!shown) return std::nullopt;
      PyErr_Format(PyExc_ValueError, "unknown force_model: %U", shown.get());
      return std::nullopt;
    }
  }
  if (!dict_lookup(dict, "epsilon", value)) return std::nullopt;
  if (value != nullptr) {
    auto number = extract_double(value, "epsilon");
    if (!number) return std::nullopt;
    config.epsilon = *number;
  }
  if (!dict_lookup(dict, "num_threads", value)) return std::nullopt;
  if (value != nullptr) {
    // Read as signed so that -1 is accepted. The sign must be tested before the cast to unsigned,
    // where -1 would become 18446744073709551615 threads.
    auto count = extract_i32(value, "num_threads");
    if (!count) return std::nullopt;
    // A negative count means "not given".
    if (*count >= 0) config.num_threads = static_cast<std::uint64_t>(*count);
  }
  if (!dict_lookup(dict, "observatories", value)) return std::nullopt;
  if (value != nullptr) {
    // Counts the calls of the lambda. `sequence_of` converts the entries in order and stops at the
    // first failure, so the count equals the position of the entry being read.
    std::size_t i = 0;
    auto entries = sequence_of<tarsel::PlanningObservatory>(
        value, "observatories", [&](PyObject* entry) { return observatory_from_dict(entry, i++); });
    if (!entries) return std::nullopt;
    config.observatories = std::move(*entries);
  }
  return config;
}

// `T` must be the C++ type of the NumPy `type` code, since the fill writes elements of `T`
// straight into the array's memory. A failed allocation gives an empty Ref, which callers must
// test before using the array.
template <class T>
Ref filled_array(int type, std::size_t n, T fill) {
  Ref array = new_array(type, {static_cast<npy_intp>(n)});
  if (array) std::fill_n(array_data<T>(array), n, fill);
  return array;
}

}  // namespace

// Adds five floats under prefixed keys: "prior_" with "log_det" gives "prior_log_det". On failure
// the fields already added stay in `dict`, so the caller has to discard it, as
// `plan_result_to_dict` does.
bool uncertainty_summary_to_dict(PyObject* dict, const tarsel::UncertaintySummary& summary, const char* prefix) {
  const std::pair<const char*, double> fields[] = {
      {"position_sigma_km", summary.position_sigma_km}, {"velocity_sigma_m_s", summary.velocity_sigma_m_s},
      {"semi_major_km", summary.semi_major_km},         {"semi_minor_km", summary.semi_minor_km},
      {"log_det", summary.log_det}};
  for (const auto& [name, value] : fields) {
    Ref key = Ref::steal(PyUnicode_FromFormat("%s%s", prefix, name));
    // `PyDict_SetItem` takes its own references, so both Refs still release theirs at the end of
    // each pass.
    Ref number = Ref::steal(PyFloat_FromDouble(value));
    if (!key || !number || PyDict_SetItem(dict, key.get(), number.get()) != 0) return false;
  }
  return true;
}

// Works in three stages: allocate every candidate column with its default, overwrite the cells
// each candidate has values for, then hand the columns to the dictionary. A return before the end
// frees whatever was built, as each object is held by a Ref.
PyObject* plan_result_to_dict(tarsel::PlanResult result) {
  const std::size_t n = result.candidates.size();
  const std::size_t m = result.ephemeris.size();
  Ref index = filled_array<std::uint64_t>(NPY_UINT64, n, 0);
  // 0 means optical, so only radar rows write to this column. These are the same codes as in the
  // `kinds` input.
  Ref kind = filled_array<std::uint8_t>(NPY_UINT8, n, 0);
  // A new list of size `n` has null slots. Neither list may reach Python code until the loop has
  // filled each slot, which is why they enter the dictionary only at the end.
  Ref codes = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  Ref observable = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  // The optical-only columns, in key order: along, cross, ra, dec, angle,
  // then the two after-observation sigmas.
  Ref optical[7];
  for (Ref& column : optical) column = filled_array<double>(NPY_FLOAT64, n, kNaN);
  Ref volume = filled_array<double>(NPY_FLOAT64, n, 0.0);
  Ref improvement = filled_array<double>(NPY_FLOAT64, n, 0.0);
  Ref cumulative[5];
  for (Ref& column : cumulative) column = filled_array<double>(NPY_FLOAT64, n, 0.0);
  Ref width = filled_array<std::uint64_t>(NPY_UINT64, n, 0);
  Ref snr = filled_array<double>(NPY_FLOAT64, n, kNaN);
  Ref range = filled_array<double>(NPY_FLOAT64, n, kNaN);
  // -1 marks an optical row, since 0 is already a radar mode (delay).
  Ref mode = filled_array<std::int32_t>(NPY_INT32, n, -1);
  // The allocations are tested here and in the two loops below, before the first write through
  // `array_data`.
  if (!index || !kind || !codes || !observable || !volume || !improvement || !width || !snr || !range || !mode) {
    return nullptr;
  }
  for (const Ref& column : optical) {
    if (!column) return nullptr;
  }
  for (const Ref& column : cumulative) {
    if (!column) return nullptr;
  }
  // One list of strings per candidate; optical rows keep theirs empty, so the column still has `n`
  // entries.
  std::vector<std::vector<std::string>> provenance(n);
  for (std::size_t k = 0; k < n; ++k) {
    const tarsel::PlanCandidate& c = result.candidates[k];
    array_data<std::uint64_t>(index)[k] = c.index;
    Ref code = str_lossy(c.obs_code);
    if (!code) return nullptr;
    // `PyList_SET_ITEM` takes over a reference. `code` therefore gives up its own, and the shared
    // True or False below needs a new one.
    PyList_SET_ITEM(codes.get(), static_cast<Py_ssize_t>(k), code.release());
    PyList_SET_ITEM(observable.get(), static_cast<Py_ssize_t>(k), Py_NewRef(c.observable ? Py_True : Py_False));
    if (const auto* o = std::get_if<tarsel::PlanOpticalValues>(&c.kind)) {
      // The positions must agree with the `optical` indices used when the dictionary is filled.
      // The two after-observation sigmas are 5 and 6, although their keys come after the marginal
      // columns there.
      const double values[7] = {o->along_track_sigma_arcsec,      o->cross_track_sigma_arcsec, o->ra_sigma_arcsec,
                                o->dec_sigma_arcsec,              o->position_angle_deg,
                                o->post_along_track_sigma_arcsec, o->post_cross_track_sigma_arcsec};
      for (std::size_t j = 0; j < 7; ++j) array_data<double>(optical[j])[k] = values[j];
    } else {
      const auto& r = std::get<tarsel::PlanRadarValues>(c.kind);
      array_data<std::uint8_t>(kind)[k] = 1;
      array_data<double>(snr)[k] = r.radar_snr;
      array_data<double>(range)[k] = r.radar_range_km;
      array_data<std::int32_t>(mode)[k] = static_cast<std::int32_t>(r.radar_mode);
      provenance[k] = r.radar_provenance;
    }
    array_data<double>(volume)[k] = c.marginal_volume_reduction;
    array_data<double>(improvement)[k] = c.marginal_position_improvement;
    // The same pairing by position: entry 0 goes out as the cumulative position sigma and entry 4
    // as the cumulative log determinant.
    const double sums[5] = {c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s,
                            c.cumulative_semi_major_km, c.cumulative_semi_minor_km, c.cumulative_log_det};
    for (std::size_t j = 0; j < 5; ++j) array_data<double>(cumulative[j])[k] = sums[j];
    array_data<std::uint64_t>(width)[k] = c.active_width;
  }
  Ref epoch = filled_array<double>(NPY_FLOAT64, m, 0.0);
  Ref ra = filled_array<double>(NPY_FLOAT64, m, 0.0);
  Ref dec = filled_array<double>(NPY_FLOAT64, m, 0.0);
  if (!epoch || !ra || !dec) return nullptr;
  for (std::size_t j = 0; j < m; ++j) {
    const tarsel::PlanEphemerisRow& row = result.ephemeris[j];
    // Rows carry their own time scale while the output column is in TDB, so each epoch is
    // converted. One failed conversion abandons the whole answer with that error.
    auto tdb = tarsel::to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
    if (!tdb) return to_py_err(tdb.error());
    array_data<double>(epoch)[j] = *tdb;
    array_data<double>(ra)[j] = row.ra_deg;
    array_data<double>(dec)[j] = row.dec_deg;
  }

  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The `||` chain stops at the first failure, and the partly filled dictionary is then released.
  // A dict keeps insertion order, so the order of these calls is the key order Python sees.
  if (!set_item(d, "orbit_id", str_lossy(result.orbit_id)) ||
      !set_item(d, "active_width", Ref::steal(PyLong_FromUnsignedLongLong(result.active_width))) ||
      !uncertainty_summary_to_dict(d, result.prior, "prior_") ||
      !uncertainty_summary_to_dict(d, result.posterior, "posterior_") ||
      !set_item(d, "candidate_index", std::move(index)) || !set_item(d, "candidate_obs_code", std::move(codes)) ||
      !set_item(d, "candidate_kind", std::move(kind)) ||
      !set_item(d, "candidate_observable", std::move(observable)) ||
      !set_item(d, "candidate_along_track_sigma_arcsec", std::move(optical[0])) ||
      !set_item(d, "candidate_cross_track_sigma_arcsec", std::move(optical[1])) ||
      !set_item(d, "candidate_ra_sigma_arcsec", std::move(optical[2])) ||
      !set_item(d, "candidate_dec_sigma_arcsec", std::move(optical[3])) ||
      !set_item(d, "candidate_position_angle_deg", std::move(optical[4])) ||
      !set_item(d, "candidate_marginal_volume_reduction", std::move(volume)) ||
      !set_item(d, "candidate_marginal_position_improvement", std::move(improvement)) ||
      !set_item(d, "candidate_post_along_track_sigma_arcsec", std::move(optical[5])) ||
      !set_item(d, "candidate_post_cross_track_sigma_arcsec", std::move(optical[6])) ||
      !set_item(d, "candidate_cumulative_position_sigma_km", std::move(cumulative[0])) ||
      !set_item(d, "candidate_cumulative_velocity_sigma_m_s", std::move(cumulative[1])) ||
      !set_item(d, "candidate_cumulative_semi_major_km", std::move(cumulative[2])) ||
      !set_item(d, "candidate_cumulative_semi_minor_km", std::move(cumulative[3])) ||
      !set_item(d, "candidate_cumulative_log_det", std::move(cumulative[4])) ||
      !set_item(d, "candidate_active_width", std::move(width)) ||
      !set_item(d, "candidate_radar_snr", std::move(snr)) ||
      !set_item(d, "candidate_radar_range_km", std::move(range)) ||
      !set_item(d, "candidate_radar_mode", std::move(mode)) ||
      !set_item_candidate_radar_provenance(d, provenance) ||
      !set_item(d, "ephemeris_epoch_mjd_tdb", std::move(epoch)) || !set_item(d, "ephemeris_ra_deg", std::move(ra)) ||
      !set_item(d, "ephemeris_dec_deg", std::move(dec))) {
    return nullptr;
  }
  return dict.release();
}

// Python's entry point: checks the arguments, converts them to C++ values, runs the valuation
// unlocked and turns the answer into a dictionary. The first step to fail decides the exception,
// so an argument that is not a dict is reported before any problem inside the dictionaries.
PyObject* evaluate_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"orbit_dict", "planned_dict", "config_dict", "orbit_id"};
  Arguments a("_evaluate_plan", names, 3);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  if (!require_dict_argument(a[0], "orbit_dict") || !require_dict_argument(a[1], "planned_dict") ||
      !require_dict_argument(a[2], "config_dict")) {
    return nullptr;
  }
  // Stays empty when the argument is not given, and is passed to the engine that way.
  std::optional<std::string> orbit_id;
  if (a.given(3)) {
    auto text = extract_text(a[3], "orbit_id");
    if (!text) return nullptr;
    orbit_id = std::move(*text);
  }

  const TarselContext* context = global_context();
  if (context == nullptr) return require_context_error();
  auto orbit = orbits_from_dict(a[0]);
  if (!orbit) return nullptr;
  // The planned observations and the settings are copied into C++ vectors, strings and numbers
  // while the lock is held, so the unlocked call does not read these Python objects.
  auto planned = planned_from_dict(a[1]);
  if (!planned) return nullptr;
  auto config = planning_config_from_dict(a[2]);
  if (!config) return nullptr;

  // The context is set once and never freed, so it outlives the unlocked call.
  CallResult<tarsel::PlanResult> result = tarsel::PlanResult{};
  {
    // The inner scope ends the unlocked stretch. The lock must be held again before the error or
    // the answer is turned into Python objects, and `result` is declared outside the scope so that
    // it survives it.
    WithoutGil unlocked;
    result = tarsel::Context::evaluate_plan(const_cast<TarselContext*>(context), *orbit, orbit_id, *planned, *config);
  }
  if (!result) return to_py_err(result.error());
  return plan_result_to_dict(std::move(*result));
}

}  // namespace tarsel_py
