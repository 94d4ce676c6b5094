// The web queries: radar astrometry and observer-table ephemerides. The
// requests, the response cache and the parsing are the engine's; here the
// arguments become C strings and the engine's records Python columns.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "functions.hpp"
#include "set_items.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel/observations.hpp"

namespace tarsel_py {

namespace {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

// Stands for "no value" in the float columns, which have no other way to mark a missing entry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The result borrows: each pointer is the c_str() of a string in texts, so texts must outlive the
// result and stay unmodified while it is in use. Both queries keep the owning strings in a local
// beside the pointers until the engine call returns.
std::vector<const char*> pointers_of(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(text.c_str());
  return out;
}

// A list of str; absent texts as "".
Ref text_list(const std::vector<std::string>& texts) {
  // The list starts with empty slots, which must be filled before Python code sees it. Returning
  // early is still fine, since destroying a list skips slots that are null.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Ref item = str_lossy(texts[i]);
    if (!item) return Ref();
    // PyList_SET_ITEM takes over the reference, hence release(): keeping it in item as well would
    // drop it twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// T must be the C++ type behind the NumPy type number, as in double with NPY_FLOAT64 or
// std::int8_t with NPY_INT8, because the values are copied straight into the array's buffer. A
// failed allocation comes back as a null Ref with nothing copied.
template <class T>
Ref number_array(int type, const std::vector<T>& values) {
  Ref array = new_array(type, {static_cast<npy_intp>(values.size())});
  if (array) std::copy(values.begin(), values.end(), array_data<T>(array));
  return array;
}

// Two layers keep failure and absence apart. An empty outer optional means the conversion failed
// and the caller must return nullptr; a filled outer with an empty inner one means no directory
// was passed. Returning std::nullopt for a missing argument would therefore turn it into a
// failure.
std::optional<std::optional<std::string>> optional_cache_dir(const Arguments& a, std::size_t i) {
  if (!a.given(i)) return std::optional<std::string>();
  auto text = extract_text(a[i], "cache_dir");
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// The radar rows as the 15 columns every radar dictionary of the module has.
PyObject* radar_observations_to_dict(const std::vector<tarsel::RadarObservationRow>& rows) {
  const std::size_t n = rows.size();
  std::vector<std::string> perm_id, prov_id, trk_sub, trx, rcv, obs_time, observable, remarks;
  std::vector<double> delay, rms_delay, doppler, rms_doppler, frq, log_snr;
  std::vector<std::int8_t> com;
  for (auto* column : {&perm_id, &prov_id, &trk_sub, &trx, &rcv, &obs_time, &observable, &remarks}) {
    column->reserve(n);
  }
  for (auto* column : {&delay, &rms_delay, &doppler, &rms_doppler, &frq, &log_snr}) column->reserve(n);
  com.reserve(n);
  for (const tarsel::RadarObservationRow& row : rows) {
    // Text columns have no null, so an absent identifier and an empty one both come out as "".
    perm_id.push_back(row.perm_id.value_or(""));
    prov_id.push_back(row.prov_id.value_or(""));
    trk_sub.push_back(row.trk_sub.value_or(""));
    trx.push_back(row.trx);
    rcv.push_back(row.rcv);
    obs_time.push_back(row.obs_time);
    // A row carries one value and one sigma, and the observable decides which pair of columns gets
    // them. A Doppler row with value 5 and sigma 0.5 gives doppler 5 and rms_doppler 0.5, with NaN
    // in delay and rms_delay. Whatever is not Doppler counts as a delay.
    const bool is_doppler = row.observable == tarsel::RadarObservable::Doppler;
    observable.push_back(is_doppler ? "doppler" : "delay");
    delay.push_back(is_doppler ? kNaN : row.value);
    rms_delay.push_back(is_doppler ? kNaN : row.sigma);
    doppler.push_back(is_doppler ? row.value : kNaN);
    rms_doppler.push_back(is_doppler ? row.sigma : kNaN);
    frq.push_back(row.frq);
    // Three states in one int8: 1 for true, 0 for false, -1 when the row does not say.
    com.push_back(row.com ? static_cast<std::int8_t>(*row.com ? 1 : 0) : static_cast<std::int8_t>(-1));
    log_snr.push_back(row.log_snr.value_or(kNaN));
    remarks.push_back(row.remarks.value_or(""));
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The chain stops at the first column that fails, and the partly filled dictionary is dropped
  // with its Ref.
  if (!set_item(d, "perm_id", text_list(perm_id)) || !set_item(d, "prov_id", text_list(prov_id)) ||
      !set_item(d, "trk_sub", text_list(trk_sub)) || !set_item(d, "trx", text_list(trx)) ||
      !set_item(d, "rcv", text_list(rcv)) || !set_item(d, "obs_time", text_list(obs_time)) ||
      !set_item(d, "observable", text_list(observable)) || !set_item(d, "delay", number_array(NPY_FLOAT64, delay)) ||
      !set_item(d, "rms_delay", number_array(NPY_FLOAT64, rms_delay)) ||
      !set_item(d, "doppler", number_array(NPY_FLOAT64, doppler)) ||
      !set_item(d, "rms_doppler", number_array(NPY_FLOAT64, rms_doppler)) ||
      !set_item(d, "frq", number_array(NPY_FLOAT64, frq)) || !set_item_com(d, number_array(NPY_INT8, com)) ||
      !set_item(d, "log_snr", number_array(NPY_FLOAT64, log_snr)) ||
      !set_item(d, "remarks", text_list(remarks))) {
    return nullptr;
  }
  return dict.release();
}

// Arguments are converted while the interpreter lock is held, the engine runs without it, and the
// dictionary is built once it is held again. Python objects must not be touched in the middle
// stage.
PyObject* query_radar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"designations", "cache_dir"};
  Arguments a("_query_radar", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto designations = extract_text_sequence(a[0], "designations");
  if (!designations) return nullptr;
  auto cache_dir = optional_cache_dir(a, 1);
  if (!cache_dir) return nullptr;

  // Declared outside the unlocked block so the outcome survives it; the empty vector is only a
  // placeholder until the lambda's result is assigned.
  CallResult<std::vector<tarsel::RadarObservationRow>> result = std::vector<tarsel::RadarObservationRow>{};
  {
    WithoutGil unlocked;
    result = [&]() -> CallResult<std::vector<tarsel::RadarObservationRow>> {
      // With no designations the engine is neither loaded nor called, and the caller gets the full
      // set of columns at length zero.
      if (designations->empty()) return std::vector<tarsel::RadarObservationRow>{};
      auto c_names = tarsel::DesignationCStrings::collect(*designations);
      if (!c_names) return Err{std::move(c_names).error()};
      auto cache = tarsel::cache_dir_to_c_string(*cache_dir);
      if (!cache) return Err{std::move(cache).error()};
      // c_names and cache own the characters the engine reads, so both have to stay alive until
      // the call below returns.
      const auto pointers = pointers_of(*c_names);
      const EngineApi& api = EngineApi::ensure_loaded();
      TarselRadarObservation* rows = nullptr;
      std::size_t count = 0;
      const std::int32_t status = api.tarsel_query_radar(pointers.data(), pointers.size(),
                                                         *cache ? (*cache)->c_str() : nullptr, &rows, &count);
      if (status != 0) return Err{CallError::from_last_error(status)};
      // The rows are converted to C++ values before the engine's buffer is freed; swapping the two
      // steps would read freed memory. The free also happens when the conversion itself yields an
      // error, as owned is returned only afterwards.
      auto owned = tarsel::RadarObservation::from_c(rows, count);
      if (rows != nullptr) api.tarsel_radar_observations_free(rows, count);
      return owned;
    }();
  }
  // Raising a Python exception needs the interpreter lock, so errors travel out of the unlocked
  // block as values and are turned into exceptions here.
  if (!result) return to_py_err(result.error());
  return radar_observations_to_dict(*result);
}

// Follows the same three stages as query_radar, with an observatory code and an array of times as
// further inputs.
PyObject* query_horizons(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"names", "obs_code", "times", "cache_dir"};
  Arguments a("_query_horizons", names, 3);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto object_names = extract_text_sequence(a[0], "names");
  if (!object_names) return nullptr;
  auto obs_code = extract_text(a[1], "obs_code");
  if (!obs_code) return nullptr;
  auto times_view = extract_array<double, 1>(a[2], "times");
  if (!times_view) return nullptr;
  auto cache_dir = optional_cache_dir(a, 3);
  if (!cache_dir) return nullptr;
  // Copied while the lock is held, so the engine reads memory that other Python threads cannot
  // change during the call.
  const std::vector<double> times = copy_1d(*times_view);

  CallResult<std::vector<tarsel::EphemerisRow>> result = std::vector<tarsel::EphemerisRow>{};
  {
    WithoutGil unlocked;
    result = [&]() -> CallResult<std::vector<tarsel::EphemerisRow>> {
      if (object_names->empty()) return std::vector<tarsel::EphemerisRow>{};
      auto c_names = tarsel::ObjectIdCStrings::collect(*object_names);
      if (!c_names) return Err{std::move(c_names).error()};
      // The code is passed as a C string, which ends at the first NUL: "500\0x" would reach the
      // engine as "500". It is rejected instead of being silently shortened.
      if (obs_code->find('\0') != std::string::npos) {
        return Err{CallError::local("obs_code contains a NUL byte")};
      }
      auto cache = tarsel::cache_dir_to_c_string(*cache_dir);
      if (!cache) return Err{std::move(cache).error()};
      const auto pointers = pointers_of(*c_names);
      const EngineApi& api = EngineApi::ensure_loaded();
      TarselEphemerisResult out{};
      const std::int32_t status =
          api.tarsel_query_horizons(pointers.data(), pointers.size(), obs_code->c_str(),
                                    times.empty() ? nullptr : times.data(), times.size(),
                                    *cache ? (*cache)->c_str() : nullptr, &out);
      if (status != 0) return Err{CallError::from_last_error(status)};
      // As with the radar rows, conversion comes before the free, because out.entries belongs to
      // the engine's result.
      auto rows = tarsel::EphemerisRow::from_c(out.entries, out.n_entries);
      api.tarsel_ephemeris_result_free(&out);
      return rows;
    }();
  }
  if (!result) return to_py_err(result.error());

  const std::vector<tarsel::EphemerisRow>& rows = *result;
  const std::size_t n = rows.size();
  // object_id is created with n empty strings and stays that way, so its column has the same
  // length as the others but holds "" throughout.
  std::vector<std::string> orbit_id, object_id(n), obs_code_column;
  // The order here must match that of row[] in the loop below, since the two are paired by
  // position: index 1 is "ra" and r.ra. A swap on one side would file numbers under the wrong key
  // without any error, and a key without a matching entry would read past the end of row.
  static constexpr const char* value_keys[] = {"epoch",       "ra",          "dec",        "rho",
                                               "vrho",        "vra",         "vdec",       "light_time",
                                               "phase_angle", "elongation",  "heliocentric_distance",
                                               "mag",         "mag_sigma"};
  // One vector per key, each already n long, so the loop turns rows into columns by plain
  // assignment: values[k][i] is quantity k of row i.
  std::vector<std::vector<double>> values(std::size(value_keys), std::vector<double>(n));
  orbit_id.reserve(n);
  obs_code_column.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const tarsel::EphemerisRow& r = rows[i];
    orbit_id.push_back(r.orbit_id);
    obs_code_column.push_back(r.obs_code);
    const double row[] = {r.epoch.mjd,   r.ra,          r.dec,        r.rho,
                          r.vrho,        r.vra,         r.vdec,       r.light_time,
                          r.phase_angle, r.elongation,  r.heliocentric_distance,
                          r.mag,         r.mag_sigma};
    for (std::size_t k = 0; k < std::size(value_keys); ++k) values[k][i] = row[k];
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "orbit_id", text_list(orbit_id)) ||
      !set_item(dict.get(), "object_id", text_list(object_id)) ||
      !set_item(dict.get(), "obs_code", text_list(obs_code_column))) {
    return nullptr;
  }
  for (std::size_t k = 0; k < std::size(value_keys); ++k) {
    if (!set_item(dict.get(), value_keys[k], number_array(NPY_FLOAT64, values[k]))) return nullptr;
  }
  return dict.release();
}

}  // namespace tarsel_py
