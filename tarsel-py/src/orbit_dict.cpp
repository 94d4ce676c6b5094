// The orbit dictionary of parallel columns and its two converters, the
// orbit CSV reader and the small-body database query that return it.
#include "orbit_dict.hpp"

#include <cmath>
#include <limits>

#include "functions.hpp"
#include "readers.hpp"
#include "tarsel/conversions.hpp"

namespace tarsel_py {

namespace {

using tarsel::Body;
using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel::Frame;
using tarsel::Orbit;
using tarsel::OrbitBatch;
using tarsel::Representation;
using tarsel_sys::EngineApi;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* representation_name(Representation r) {
  switch (r.value) {
    case Representation::Cartesian:
      return "cartesian";
    case Representation::Keplerian:
      return "keplerian";
    case Representation::Cometary:
      return "cometary";
    case Representation::Spherical:
      return "spherical";
  }
  return "cartesian";
}

const char* frame_name(Frame f) {
  switch (f.value) {
    case Frame::Icrf:
      return "icrf";
    case Frame::EclipticJ2000:
      return "ecliptic_j2000";
    case Frame::Itrf93:
      return "itrf93";
  }
  return "icrf";
}

const char* system_name(tarsel::PhotometricSystem s) {
  switch (s) {
    case tarsel::PhotometricSystem::HG:
      return "HG";
    case tarsel::PhotometricSystem::HG1G2:
      return "HG1G2";
    case tarsel::PhotometricSystem::HG12:
      return "HG12";
  }
  return "HG";
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

Ref str_or_none(const std::optional<std::string>& text) {
  if (!text) return Ref::borrow(Py_None);
  return str_lossy(*text);
}

template <class T>
Ref filled_array(int type, std::initializer_list<npy_intp> dims, T value) {
  Ref array = new_array(type, dims);
  if (!array) return array;
  const npy_intp size = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get()));
  T* data = array_data<T>(array);
  for (npy_intp i = 0; i < size; ++i) data[i] = value;
  return array;
}

// A sequence whose items are str or None.
std::optional<std::vector<std::optional<std::string>>> optional_texts(PyObject* object, const char* name) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(object)->tp_name);
    name_argument_error(name);
    return std::nullopt;
  }
  Ref fast = Ref::steal(PySequence_Fast(object, name));
  if (!fast) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (item == Py_None) {
      out.emplace_back();
      continue;
    }
    auto text = extract_text(item, name);
    if (!text) return std::nullopt;
    out.emplace_back(std::move(*text));
  }
  return out;
}

// The value under a key; null and no error when absent.
PyObject* lookup(PyObject* dict, const char* key, bool& failed) {
  Ref text = Ref::steal(PyUnicode_FromString(key));
  if (!text) {
    failed = true;
    return nullptr;
  }
  PyObject* value = PyDict_GetItemWithError(dict, text.get());
  failed = value == nullptr && PyErr_Occurred() != nullptr;
  return value;
}

PyObject* required(PyObject* dict, const char* key, bool& failed) {
  PyObject* value = lookup(dict, key, failed);
  if (value == nullptr && !failed) {
    PyErr_Format(PyExc_ValueError, "missing '%s' key", key);
    failed = true;
  }
  return value;
}

bool rows_at_least(const char* key, std::size_t rows, std::size_t n) {
  if (rows >= n) return true;
  PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", key, rows, n);
  return false;
}

}  // namespace

PyObject* orbits_to_dict(const OrbitBatch& batch) {
  const std::size_t n = batch.orbits.size();
  const auto rows = static_cast<npy_intp>(n);
  Ref epoch = new_array(NPY_FLOAT64, {rows});
  Ref elements = new_array(NPY_FLOAT64, {rows, 6});
  Ref covariance = new_array(NPY_FLOAT64, {rows, 6, 6});
  Ref has_covariance = new_array(NPY_UINT8, {rows});
  Ref origin = new_array(NPY_INT32, {rows});
  static constexpr const char* marsden_keys[8] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
  Ref marsden[8];
  for (Ref& column : marsden) column = new_array(NPY_FLOAT64, {rows});
  Ref dt = filled_array(NPY_FLOAT64, {rows}, kNaN);
  Ref dt_variance = filled_array(NPY_FLOAT64, {rows}, kNaN);
  Ref has_srp = new_array(NPY_UINT8, {rows});
  Ref srp_amrat = filled_array(NPY_FLOAT64, {rows}, kNaN);
  Ref srp_cr = filled_array(NPY_FLOAT64, {rows}, kNaN);
  Ref srp_variance = filled_array(NPY_FLOAT64, {rows}, kNaN);
  Ref phot_h = filled_array(NPY_FLOAT64, {rows}, kNaN);
  Ref phot_slope1 = new_array(NPY_FLOAT64, {rows});
  Ref phot_slope2 = new_array(NPY_FLOAT64, {rows});
  Ref has_phot_covariance = new_array(NPY_BOOL, {rows});
  Ref phot_covariance = new_array(NPY_FLOAT64, {rows, 3, 3});
  Ref representation = Ref::steal(PyList_New(rows));
  Ref frame = Ref::steal(PyList_New(rows));
  Ref phot_system = Ref::steal(PyList_New(rows));
  Ref orbit_ids = Ref::steal(PyList_New(rows));
  Ref object_ids = Ref::steal(PyList_New(rows));
  for (const Ref* r : {&epoch, &elements, &covariance, &has_covariance, &origin, &dt, &dt_variance, &has_srp,
                       &srp_amrat, &srp_cr, &srp_variance, &phot_h, &phot_slope1, &phot_slope2,
                       &has_phot_covariance, &phot_covariance, &representation, &frame, &phot_system, &orbit_ids,
                       &object_ids}) {
    if (!*r) return nullptr;
  }
  for (const Ref& column : marsden) {
    if (!column) return nullptr;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Orbit& orbit = batch.orbits[i];
    const auto& state = orbit.state;
    auto tdb = tarsel::to_mjd_tdb(state.epoch.scale, state.epoch.mjd);
    if (!tdb) return to_py_err(tdb.error());
    array_data<double>(epoch)[i] = *tdb;
    std::copy(state.elements.begin(), state.elements.end(), array_data<double>(elements) + 6 * i);
    if (state.covariance) {
      std::copy(state.covariance->begin(), state.covariance->end(), array_data<double>(covariance) + 36 * i);
      array_data<std::uint8_t>(has_covariance)[i] = 1;
    }
    const auto index = static_cast<Py_ssize_t>(i);
    Ref rep_text = Ref::borrow(literal_str(representation_name(state.representation)));
    Ref frame_text = Ref::borrow(literal_str(frame_name(state.frame)));
    if (!rep_text || !frame_text) return nullptr;
    PyList_SET_ITEM(representation.get(), index, rep_text.release());
    PyList_SET_ITEM(frame.get(), index, frame_text.release());
    array_data<std::int32_t>(origin)[i] = static_cast<std::int32_t>(state.origin.naif_id());
    const auto& ng = orbit.non_grav;
    const double marsden_values[8] = {ng.a1, ng.a2, ng.a3, ng.ng_alpha, ng.ng_r0, ng.ng_m, ng.ng_n, ng.ng_k};
    for (int k = 0; k < 8; ++k) array_data<double>(marsden[k])[i] = marsden_values[k];
    if (ng.non_grav_dt) array_data<double>(dt)[i] = *ng.non_grav_dt;
    if (ng.non_grav_dt_variance) array_data<double>(dt_variance)[i] = *ng.non_grav_dt_variance;
    if (orbit.srp) {
      array_data<std::uint8_t>(has_srp)[i] = 1;
      array_data<double>(srp_amrat)[i] = orbit.srp->srp_amrat;
      array_data<double>(srp_cr)[i] = orbit.srp->srp_cr;
      if (orbit.srp->srp_amrat_variance) array_data<double>(srp_variance)[i] = *orbit.srp->srp_amrat_variance;
    }
    Ref system = Ref::borrow(orbit.photometry ? literal_str(system_name(orbit.photometry->system)) : Py_None);
    if (!system) return nullptr;
    PyList_SET_ITEM(phot_system.get(), index, system.release());
    if (orbit.photometry) {
      array_data<double>(phot_h)[i] = orbit.photometry->h;
      array_data<double>(phot_slope1)[i] = orbit.photometry->slope1;
      array_data<double>(phot_slope2)[i] = orbit.photometry->slope2;
    }
    if (orbit.phot_covariance) {
      std::copy(orbit.phot_covariance->begin(), orbit.phot_covariance->end(),
                array_data<double>(phot_covariance) + 9 * i);
      array_data<npy_bool>(has_phot_covariance)[i] = 1;
    }
    Ref id = str_lossy(i < batch.orbit_ids.size() ? batch.orbit_ids[i] : std::string());
    if (!id) return nullptr;
    PyList_SET_ITEM(orbit_ids.get(), index, id.release());
    Ref object_id = str_or_none(i < batch.object_ids.size() ? batch.object_ids[i] : std::nullopt);
    if (!object_id) return nullptr;
    PyList_SET_ITEM(object_ids.get(), index, object_id.release());
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_item(d, "orbit_ids", std::move(orbit_ids)) || !set_item(d, "object_ids", std::move(object_ids)) ||
      !set_item(d, "epoch_mjd_tdb", std::move(epoch)) || !set_item(d, "elements", std::move(elements)) ||
      !set_item(d, "covariance", std::move(covariance)) ||
      !set_item(d, "has_covariance", std::move(has_covariance)) ||
      !set_item(d, "representation", std::move(representation)) || !set_item(d, "frame", std::move(frame)) ||
      !set_item(d, "origin", std::move(origin))) {
    return nullptr;
  }
  for (int k = 0; k < 8; ++k) {
    if (!set_item(d, marsden_keys[k], std::move(marsden[k]))) return nullptr;
  }
  if (!set_item(d, "non_grav_dt", std::move(dt)) || !set_item(d, "non_grav_dt_variance", std::move(dt_variance)) ||
      !set_item(d, "has_srp", std::move(has_srp)) || !set_item(d, "srp_amrat", std::move(srp_amrat)) ||
      !set_item(d, "srp_cr", std::move(srp_cr)) || !set_item(d, "srp_amrat_variance", std::move(srp_variance)) ||
      !set_item(d, "phot_h", std::move(phot_h)) || !set_item(d, "phot_slope1", std::move(phot_slope1)) ||
      !set_item(d, "phot_slope2", std::move(phot_slope2)) || !set_item(d, "phot_system", std::move(phot_system)) ||
      !set_item(d, "has_phot_covariance", std::move(has_phot_covariance)) ||
      !set_item(d, "phot_covariance", std::move(phot_covariance))) {
    return nullptr;
  }
  return dict.release();
}

std::optional<OrbitBatch> orbit_batch_from_dict(PyObject* dict) {
  bool failed = false;
  PyObject* ids_object = required(dict, "orbit_ids", failed);
  if (failed) return std::nullopt;
  auto orbit_ids = extract_text_sequence(ids_object, "orbit_ids");
  if (!orbit_ids) return std::nullopt;
  const std::size_t n = orbit_ids->size();
  PyObject* object_ids_object = required(dict, "object_ids", failed);
  if (failed) return std::nullopt;
  auto object_ids = optional_texts(object_ids_object, "object_ids");
  if (!object_ids) return std::nullopt;
  PyObject* epoch_object = required(dict, "epoch_mjd_tdb", failed);
  if (failed) return std::nullopt;
  auto epochs = extract_array<double, 1>(epoch_object, "epoch_mjd_tdb");
  if (!epochs) return std::nullopt;
  PyObject* elements_object = required(dict, "elements", failed);
  if (failed) return std::nullopt;
  auto elements = extract_array<double, 2>(elements_object, "elements");
  if (!elements) return std::nullopt;
  std::optional<ArrayView<double, 3>> covariance;
  std::optional<ArrayView<std::uint8_t, 1>> has_covariance;
  if (PyObject* value = lookup(dict, "covariance", failed)) {
    covariance = extract_array<double, 3>(value, "covariance");
    if (!covariance) return std::nullopt;
  } else if (failed) {
    return std::nullopt;
  }
  if (PyObject* value = lookup(dict, "has_covariance", failed)) {
    has_covariance = extract_array<std::uint8_t, 1>(value, "has_covariance");
    if (!has_covariance) return std::nullopt;
  } else if (failed) {
    return std::nullopt;
  }
  PyObject* rep_object = required(dict, "representation", failed);
  if (failed) return std::nullopt;
  auto representations = extract_text_sequence(rep_object, "representation");
  if (!representations) return std::nullopt;
  PyObject* frame_object = required(dict, "frame", failed);
  if (failed) return std::nullopt;
  auto frames = extract_text_sequence(frame_object, "frame");
  if (!frames) return std::nullopt;
  PyObject* origin_object = required(dict, "origin", failed);
  if (failed) return std::nullopt;
  auto origins = extract_array<std::int32_t, 1>(origin_object, "origin");
  if (!origins) return std::nullopt;
  if (object_ids->size() != n) {
    PyErr_SetString(PyExc_ValueError, "orbit_ids / object_ids length mismatch");
    return std::nullopt;
  }
  static constexpr const char* marsden_keys[8] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
  std::vector<double> marsden[8];
  for (int k = 0; k < 8; ++k) {
    auto column = read_orbit_column_checked(dict, marsden_keys[k], n);
    if (!column) return std::nullopt;
    marsden[k] = std::move(*column);
  }
  auto dt = read_column_checked(dict, "non_grav_dt", n);
  if (!dt) return std::nullopt;
  auto dt_variance = read_column_checked(dict, "non_grav_dt_variance", n);
  if (!dt_variance) return std::nullopt;
  auto has_srp = srp_flags_column(dict, n);
  if (!has_srp) return std::nullopt;
  auto srp_amrat = read_column_checked(dict, "srp_amrat", n);
  if (!srp_amrat) return std::nullopt;
  auto srp_cr = read_column_checked(dict, "srp_cr", n);
  if (!srp_cr) return std::nullopt;
  auto srp_variance = read_column_checked(dict, "srp_amrat_variance", n);
  if (!srp_variance) return std::nullopt;
  std::vector<std::optional<std::string>> systems(n);
  if (PyObject* value = lookup(dict, "phot_system", failed)) {
    auto read = optional_texts(value, "phot_system");
    if (!read) return std::nullopt;
    if (read->size() != n) {
      PyErr_Format(PyExc_ValueError, "'phot_system' length %zu != n %zu", read->size(), n);
      return std::nullopt;
    }
    systems = std::move(*read);
  } else if (failed) {
    return std::nullopt;
  }
  auto phot_h = read_column_checked(dict, "phot_h", n);
  if (!phot_h) return std::nullopt;
  auto slope1 = read_orbit_column_checked(dict, "phot_slope1", n);
  if (!slope1) return std::nullopt;
  auto slope2 = read_orbit_column_checked(dict, "phot_slope2", n);
  if (!slope2) return std::nullopt;
  PyObject* has_phot = lookup(dict, "has_phot_covariance", failed);
  if (failed) return std::nullopt;
  PyObject* phot_cov = lookup(dict, "phot_covariance", failed);
  if (failed) return std::nullopt;
  auto phot_covariance = PhotCovariance::check(has_phot, phot_cov, n);
  if (!phot_covariance) return std::nullopt;

  // Every column read by row is long enough before any row is read.
  if (!rows_at_least("epoch_mjd_tdb", epochs->size(), n) || !rows_at_least("elements", elements->size(), n) ||
      !rows_at_least("representation", representations->size(), n) ||
      !rows_at_least("frame", frames->size(), n) || !rows_at_least("origin", origins->size(), n)) {
    return std::nullopt;
  }
  if (n > 0 && elements->dim(1) < 6) {
    PyErr_Format(PyExc_ValueError, "'elements' needs at least 6 columns, got %zu", elements->dim(1));
    return std::nullopt;
  }
  const bool covariances_used = covariance && has_covariance;
  if (covariances_used) {
    if (!rows_at_least("has_covariance", has_covariance->size(), n)) return std::nullopt;
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) any = has_covariance->at(i) != 0;
    if (any) {
      if (!rows_at_least("covariance", covariance->size(), n)) return std::nullopt;
      if (covariance->dim(1) < 6 || covariance->dim(2) < 6) {
        PyErr_Format(PyExc_ValueError, "'covariance' blocks must be at least 6x6, got %zux%zu", covariance->dim(1),
                     covariance->dim(2));
        return std::nullopt;
      }
    }
  }

  std::vector<Orbit> orbits;
  orbits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Built in place: an orbit is about a kilobyte, and moving each one into
    // the list cost as much as filling it.
    Orbit& orbit = orbits.emplace_back();
    const std::string rep_name = ascii_lower((*representations)[i]);
    static constexpr std::pair<const char*, Representation::Value> rep_table[] = {
        {"cartesian", Representation::Cartesian},
        {"keplerian", Representation::Keplerian},
        {"cometary", Representation::Cometary},
        {"spherical", Representation::Spherical}};
    bool found = false;
    for (const auto& [name, value] : rep_table) {
      if (rep_name == name) {
        orbit.state.representation = Representation{value};
        found = true;
      }
    }
    if (!found) {
      PyErr_Format(PyExc_ValueError, "unknown representation '%s'", rep_name.c_str());
      return std::nullopt;
    }
    const std::string frame_text = ascii_lower((*frames)[i]);
    if (frame_text == "icrf") {
      orbit.state.frame = Frame{Frame::Icrf};
    } else if (frame_text == "ecliptic" || frame_text == "eclipticj2000" || frame_text == "ecliptic_j2000") {
      orbit.state.frame = Frame{Frame::EclipticJ2000};
    } else if (frame_text == "itrf93" || frame_text == "itrf_93") {
      orbit.state.frame = Frame{Frame::Itrf93};
    } else {
      PyErr_Format(PyExc_ValueError, "unknown frame '%s'", frame_text.c_str());
      return std::nullopt;
    }
    orbit.state.epoch = tarsel::Epoch{epochs->at(i), tarsel::TimeScale::Tdb};
    for (std::size_t j = 0; j < 6; ++j) orbit.state.elements[j] = elements->at(i, j);
    auto body = origin_from_naif_id(origins->at(i));
    if (!body) return std::nullopt;
    orbit.state.origin = *body;
    if (covariances_used && has_covariance->at(i) != 0) {
      std::array<double, 36> block;
      for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 6; ++c) block[6 * r + c] = covariance->at(i, r, c);
      }
      orbit.state.covariance = block;
    }
    auto& ng = orbit.non_grav;
    ng.a1 = marsden[0][i];
    ng.a2 = marsden[1][i];
    ng.a3 = marsden[2][i];
    ng.ng_alpha = marsden[3][i];
    ng.ng_r0 = marsden[4][i];
    ng.ng_m = marsden[5][i];
    ng.ng_n = marsden[6][i];
    ng.ng_k = marsden[7][i];
    if (std::isfinite((*dt)[i])) ng.non_grav_dt = (*dt)[i];
    if (std::isfinite((*dt_variance)[i]) && (*dt_variance)[i] > 0.0) ng.non_grav_dt_variance = (*dt_variance)[i];
    // Photometry only with a name and a finite H; its covariance only with it.
    if (systems[i] && std::isfinite((*phot_h)[i])) {
      const std::string name = ascii_upper(*systems[i]);
      tarsel::PhotometricSystem system;
      if (name == "HG") {
        system = tarsel::PhotometricSystem::HG;
      } else if (name == "HG1G2") {
        system = tarsel::PhotometricSystem::HG1G2;
      } else if (name == "HG12") {
        system = tarsel::PhotometricSystem::HG12;
      } else {
        PyErr_Format(PyExc_ValueError, "unknown phase function '%s' (expected HG, HG1G2 or HG12)", name.c_str());
        return std::nullopt;
      }
      orbit.photometry = tarsel::Photometry{(*phot_h)[i], (*slope1)[i], (*slope2)[i], system};
      orbit.phot_covariance = phot_covariance->at(i);
    }
    if ((*has_srp)[i] != 0) orbit.srp = orbit_dict_srp_params_at(*srp_amrat, *srp_cr, *srp_variance, i);
  }
  auto batch = OrbitBatch::make(std::move(orbits), std::move(*orbit_ids), std::move(*object_ids));
  if (!batch) {
    to_py_err(batch.error());
    return std::nullopt;
  }
  return std::move(*batch);
}

PyObject* read_orbits_csv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"path"};
  Arguments a("_read_orbits_csv", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto path = extract_path(a[0], "path");
  if (!path) return nullptr;
  CallResult<OrbitBatch> result = OrbitBatch{};
  {
    WithoutGil unlocked;
    result = [&]() -> CallResult<OrbitBatch> {
      auto c_path = tarsel::path_to_c_string(*path);
      if (!c_path) return Err{std::move(c_path).error()};
      const EngineApi& api = EngineApi::ensure_loaded();
      TarselOrbitBatch batch{};
      const std::int32_t status = api.tarsel_orbits_read_csv(c_path->c_str(), &batch);
      if (status != 0) return Err{CallError::from_last_error(status)};
      auto owned = tarsel::OrbitsBatch::to_orbits(batch);
      api.tarsel_orbits_batch_free(&batch);
      return owned;
    }();
  }
  if (!result) return to_py_err(result.error());
  return orbits_to_dict(*result);
}

PyObject* query_sbdb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"names", "cache_dir"};
  Arguments a("_query_sbdb", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto object_names = extract_text_sequence(a[0], "names");
  if (!object_names) return nullptr;
  std::optional<std::string> cache_dir;
  if (a.given(1)) {
    cache_dir = extract_text(a[1], "cache_dir");
    if (!cache_dir) return nullptr;
  }
  CallResult<OrbitBatch> result = OrbitBatch{};
  {
    WithoutGil unlocked;
    result = [&]() -> CallResult<OrbitBatch> {
      if (object_names->empty()) return OrbitBatch{};
      auto c_names = tarsel::ObjectIdCStrings::collect(*object_names);
      if (!c_names) return Err{std::move(c_names).error()};
      auto cache = tarsel::cache_dir_to_c_string(cache_dir);
      if (!cache) return Err{std::move(cache).error()};
      std::vector<const char*> pointers;
      for (const std::string& name : *c_names) pointers.push_back(name.c_str());
      const EngineApi& api = EngineApi::ensure_loaded();
      TarselOrbitBatch batch{};
      const std::int32_t status =
          api.tarsel_query_sbdb(pointers.data(), pointers.size(), *cache ? (*cache)->c_str() : nullptr, &batch);
      if (status != 0) return Err{CallError::from_last_error(status)};
      auto owned = tarsel::OrbitsBatch::to_orbits(batch);
      api.tarsel_orbits_batch_free(&batch);
      return owned;
    }();
  }
  if (!result) return to_py_err(result.error());
  return orbits_to_dict(*result);
}

}  // namespace tarsel_py
