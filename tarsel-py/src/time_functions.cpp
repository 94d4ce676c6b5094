// Time conversion, the coordinate transform and the Gaussian split.
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine_rows.hpp"
#include "functions.hpp"
#include "readers.hpp"
#include "tarsel/body.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel_py {

namespace {

using tarsel::Body;
using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel::Frame;
using tarsel::Representation;
using tarsel_sys::EngineApi;

// "utc" or "tdb" in any letter case, nothing else (no trimming).
std::optional<std::int32_t> parse_time_scale(const std::string& text) {
  std::string lower = text;
  // Only ASCII letters are folded, independent of the locale: "UTC" becomes "utc" and gives 0,
  // while " utc" keeps its space and is refused.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "utc") return 0;
  if (lower == "tdb") return 1;
  // The message quotes the lowered text, so an argument "TAI" is reported as "tai".
  value_error_fmt(CallError::local("unknown time scale: " + lower + " (expected \"utc\" or \"tdb\")"));
  return std::nullopt;
}

// An empty result stands for either failure, a non-text argument or an unknown scale, and the
// callers answer it by returning nullptr.
std::optional<std::int32_t> scale_argument(PyObject* object, const char* name) {
  auto text = extract_text(object, name);
  if (!text) return std::nullopt;
  return parse_time_scale(*text);
}

// Returns nullptr so that a caller can raise and leave in one statement. The actual count comes
// first here, but the needed count comes first in columns_error and blocks_error; all are
// std::size_t, so a swap would compile silently.
PyObject* rows_error(const char* key, std::size_t rows, std::size_t needed) {
  PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", key, rows, needed);
  return nullptr;
}

PyObject* columns_error(const char* key, std::size_t needed, std::size_t got) {
  PyErr_Format(PyExc_ValueError, "'%s' needs at least %zu columns, got %zu", key, needed, got);
  return nullptr;
}

PyObject* blocks_error(const char* key, std::size_t needed, std::size_t a, std::size_t b) {
  PyErr_Format(PyExc_ValueError, "'%s' blocks must be at least %zux%zu, got %zux%zu", key, needed, needed, a, b);
  return nullptr;
}

}  // namespace

using StateRows = EngineRows<TarselState>;

// The transform on rows the caller owns, with the interpreter lock released;
// the inputs are already copied out of the caller's arrays.
std::optional<CallError> transform_detached(const TarselContext* context, const TarselState* input, std::size_t n,
                                            std::int32_t target_rep, std::int32_t target_frame, Body target_origin,
                                            TarselState* output) {
  // The lock stays released until this function returns, so nothing in the body may touch a Python
  // object. Failures travel back as a CallError value, which the caller turns into an exception
  // once the lock is held again.
  WithoutGil unlocked;
  // Zero rows succeed without loading or calling the engine, and output is left untouched.
  if (n == 0) return std::nullopt;
  const auto origin = static_cast<std::int32_t>(target_origin.naif_id());
  const EngineApi& api = EngineApi::ensure_loaded();
  const std::int32_t status =
      api.tarsel_transform_coordinates(context, input, n, target_rep, target_frame, origin, output);
  // The return value is built before the destructor of unlocked runs, so the error is fetched
  // before the lock is taken back.
  if (status != 0) return CallError::from_last_error(status);
  return std::nullopt;
}

// Converts each string in turn with the lock held and collects the numbers in a vector. The array
// is made only after the last string has converted, so one bad string fails the whole call with no
// partial result.
PyObject* iso_to_mjd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"iso", "scale"};
  Arguments a("_iso_to_mjd", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto iso = extract_text_sequence(a[0], "iso");
  if (!iso) return nullptr;
  auto scale = scale_argument(a[1], "scale");
  if (!scale) return nullptr;
  std::vector<double> values;
  values.reserve(iso->size());
  for (const std::string& text : *iso) {
    // The text comes first and the scale second, the reverse of tarsel::mjd_to_iso, which takes
    // the scale first.
    auto mjd = tarsel::iso_to_mjd(text, *scale);
    if (!mjd) return to_py_err(mjd.error());
    values.push_back(*mjd);
  }
  Ref out = new_array(NPY_FLOAT64, {static_cast<npy_intp>(values.size())});
  if (!out) return nullptr;
  std::copy(values.begin(), values.end(), array_data<double>(out));
  return out.release();
}

PyObject* mjd_to_iso(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"mjd", "scale"};
  Arguments a("_mjd_to_iso", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto mjd = extract_array<double, 1>(a[0], "mjd");
  if (!mjd) return nullptr;
  auto scale = scale_argument(a[1], "scale");
  if (!scale) return nullptr;
  // The list starts with NULL slots that the loop fills in index order. An error return inside the
  // loop drops the list through its Ref, along with the items already stored.
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(mjd->size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < mjd->size(); ++i) {
    auto text = tarsel::mjd_to_iso(*scale, mjd->at(i));
    if (!text) return to_py_err(text.error());
    Ref item = str_lossy(*text);
    if (!item) return nullptr;
    // The list takes over the item's reference, so release() is needed to keep the Ref from
    // dropping it a second time.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return out.release();
}

// Changes scale by way of ISO text: each epoch is written out under the source scale and read back
// under the target scale. The result can therefore be no finer than the digits that text carries.
// The first epoch that fails either step ends the call.
PyObject* convert_epochs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"mjd", "from_scale", "to_scale"};
  Arguments a("_convert_epochs", names, 3);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto mjd = extract_array<double, 1>(a[0], "mjd");
  if (!mjd) return nullptr;
  auto from_text = extract_text(a[1], "from_scale");
  if (!from_text) return nullptr;
  auto to_text = extract_text(a[2], "to_scale");
  if (!to_text) return nullptr;
  // Both arguments are known to be text before either is parsed, so a non-text to_scale is
  // reported ahead of an unknown from_scale. Both scales are checked even when mjd is empty.
  auto from = parse_time_scale(*from_text);
  if (!from) return nullptr;
  auto to = parse_time_scale(*to_text);
  if (!to) return nullptr;
  const std::size_t n = mjd->size();
  Ref out = new_array(NPY_FLOAT64, {static_cast<npy_intp>(n)});
  if (!out) return nullptr;
  double* values = array_data<double>(out);
  for (std::size_t i = 0; i < n; ++i) {
    // The parsed codes are compared, not the texts, so "UTC" to "utc" counts as the same scale.
    // Without this branch such values would take the trip through text and could lose digits.
    if (*from == *to) {
      // Same scale: a plain copy, NaN included, without the engine.
      values[i] = mjd->at(i);
      continue;
    }
    auto text = tarsel::mjd_to_iso(*from, mjd->at(i));
    if (!text) return to_py_err(text.error());
    auto converted = tarsel::iso_to_mjd(*text, *to);
    if (!converted) return to_py_err(converted.error());
    values[i] = *converted;
  }
  return out.release();
}

// Works in stages: read the arguments, check codes and shapes, copy the columns into engine rows,
// run the transform without the lock, then spread the output rows over fresh arrays. The copy is
// what lets the engine work while other Python threads run.
PyObject* transform_coordinates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"epochs",          "elements", "covariances", "has_covariance",
                                          "representations", "frames",   "origins",     "target_rep",
                                          "target_frame",    "target_origin"};
  Arguments a("_transform_coordinates", names, 10);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto epochs = extract_array<double, 1>(a[0], "epochs");
  if (!epochs) return nullptr;
  auto elements = extract_array<double, 2>(a[1], "elements");
  if (!elements) return nullptr;
  auto covariances = extract_array<double, 3>(a[2], "covariances");
  if (!covariances) return nullptr;
  auto has_covariance = extract_array<bool, 1>(a[3], "has_covariance");
  if (!has_covariance) return nullptr;
  auto representations = extract_array<std::int32_t, 1>(a[4], "representations");
  if (!representations) return nullptr;
  auto frames = extract_array<std::int32_t, 1>(a[5], "frames");
  if (!frames) return nullptr;
  auto origins = extract_array<std::int32_t, 1>(a[6], "origins");
  if (!origins) return nullptr;
  auto target_rep = extract_i32(a[7], "target_rep");
  if (!target_rep) return nullptr;
  auto target_frame = extract_i32(a[8], "target_frame");
  if (!target_frame) return nullptr;
  auto target_origin = extract_i32(a[9], "target_origin");
  if (!target_origin) return nullptr;

  const TarselContext* context = global_context();
  if (context == nullptr) return require_context_error();
  // These two lines only validate the codes; the raw integers are what is passed to the engine
  // later. Checking here means a bad target is refused even when there are no rows.
  if (auto rep = Representation::from_code(*target_rep); !rep) return to_py_err(rep.error());
  if (auto frame = Frame::from_code(*target_frame); !frame) return to_py_err(frame.error());
  auto origin = origin_from_naif_id(*target_origin);
  if (!origin) return nullptr;

  // Every array is checked against the row count before anything is read.
  const std::size_t n = epochs->size();
  // The length of epochs sets the row count, and the other columns need only reach it. With 3
  // epochs, 5 rows of elements pass and the last 2 are ignored, while 2 rows are refused.
  if (elements->size() < n) return rows_error("elements", elements->size(), n);
  // Width matters only when there is a row to read, so an empty table with fewer than 6 columns is
  // accepted. Columns past the sixth are ignored.
  if (n > 0 && elements->dim(1) < 6) return columns_error("elements", 6, elements->dim(1));
  if (has_covariance->size() < n) return rows_error("has_covariance", has_covariance->size(), n);
  // The covariance shape is checked only if one of the first n flags is set. Otherwise a 3-D array
  // of any size will do, since its elements are not read.
  bool any_covariance = false;
  for (std::size_t i = 0; i < n && !any_covariance; ++i) any_covariance = has_covariance->at(i);
  if (any_covariance) {
    if (covariances->size() < n) return rows_error("covariances", covariances->size(), n);
    if (covariances->dim(1) < 6 || covariances->dim(2) < 6) {
      return blocks_error("covariances", 6, covariances->dim(1), covariances->dim(2));
    }
  }
  if (representations->size() < n) return rows_error("representations", representations->size(), n);
  if (frames->size() < n) return rows_error("frames", frames->size(), n);
  if (origins->size() < n) return rows_error("origins", origins->size(), n);

  // Declared outside the inner block because the output must outlive the input rows, which are
  // freed at the end of that block.
  StateRows output(n);
  {
    // The engine's input rows straight from the columns, one allocation at
    // final size: the copy the engine reads once the lock is released.
    StateRows input(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::array<double, 6> row_elements;
      for (std::size_t j = 0; j < 6; ++j) row_elements[j] = elements->at(i, j);
      // Left uninitialized on purpose of cost: it is filled only when the row's flag is set, and
      // only then does row_covariance point to it.
      std::array<double, 36> block;
      const bool with_covariance = has_covariance->at(i);
      if (with_covariance) {
        for (std::size_t r = 0; r < 6; ++r) {
          // Row-major packing: r = 2, c = 3 lands at 6 * 2 + 3 = 15.
          for (std::size_t c = 0; c < 6; ++c) block[6 * r + c] = covariances->at(i, r, c);
        }
      }
      // Row codes are checked one at a time while filling, so an invalid code in a later row is
      // found after earlier rows are built. The engine has not been called yet, and both row
      // buffers are released on return.
      auto rep = Representation::from_code(representations->at(i));
      if (!rep) return to_py_err(rep.error());
      auto frame = Frame::from_code(frames->at(i));
      if (!frame) return to_py_err(frame.error());
      const std::int32_t origin_id = origins->at(i);
      const auto row_origin = Body::from_naif_id(origin_id);
      if (!row_origin) {
        origin_from_naif_id(origin_id);  // raises the ValueError naming the id
        return nullptr;
      }
      // A null pointer tells fill_row that the row has no covariance. The block lives for one
      // iteration only, so its address must not be kept beyond this call.
      const std::array<double, 36>* row_covariance = with_covariance ? &block : nullptr;
      tarsel::TransformInput::fill_row(input[i], epochs->at(i), row_elements, row_covariance, *rep, *frame,
                                       *row_origin);
    }

    // By the time the error is examined the lock is held again, as to_py_err needs in order to set
    // an exception. With n == 0 this yields no error and the code goes on to build empty arrays.
    if (auto error = transform_detached(context, input.get(), n, *target_rep, *target_frame, *origin, output.get())) {
      return to_py_err(*error);
    }
  }  // the input rows are given back before the result arrays are made

  // The result arrays straight from the engine's rows.
  const auto rows = static_cast<npy_intp>(n);
  Ref out_epochs = new_array(NPY_FLOAT64, {rows});
  Ref out_elements = new_array(NPY_FLOAT64, {rows, 6});
  Ref out_covariances = new_array(NPY_FLOAT64, {rows, 6, 6});
  Ref out_has = new_array(NPY_BOOL, {rows});
  Ref out_reps = new_array(NPY_INT32, {rows});
  Ref out_frames = new_array(NPY_INT32, {rows});
  Ref out_origins = new_array(NPY_INT32, {rows});
  // One test covers all the allocations; the raw data pointers below may be taken only after it
  // has passed.
  if (!out_epochs || !out_elements || !out_covariances || !out_has || !out_reps || !out_frames || !out_origins) {
    return nullptr;
  }
  double* epochs_out = array_data<double>(out_epochs);
  double* elements_out = array_data<double>(out_elements);
  double* covariances_out = array_data<double>(out_covariances);
  npy_bool* has_out = array_data<npy_bool>(out_has);
  std::int32_t* reps_out = array_data<std::int32_t>(out_reps);
  std::int32_t* frames_out = array_data<std::int32_t>(out_frames);
  std::int32_t* origins_out = array_data<std::int32_t>(out_origins);
  for (std::size_t j = 0; j < n; ++j) {
    const TarselState& row = output[j];
    // Each row is checked before its values are copied out, with j passed along to identify it. A
    // rejected row discards all the arrays, including rows already written.
    if (auto error = tarsel::TransformOutput::check_row(row, j)) return to_py_err(*error);
    // The rows' epochs are TDB already; their origins are known NAIF ids.
    epochs_out[j] = row.epoch_mjd_tdb;
    // Row j starts at element 6 * j, so row 2 starts at 12; its covariance block below starts at
    // 36 * 2 = 72.
    std::copy(std::begin(row.elements), std::end(row.elements), elements_out + 6 * j);
    // Only the true case is written. For other rows the flag and the covariance block keep
    // whatever new_array put there, so this loop depends on those initial contents.
    if (row.has_covariance != 0) {
      has_out[j] = 1;
      std::copy(std::begin(row.covariance), std::end(row.covariance), covariances_out + 36 * j);
    }
    reps_out[j] = row.representation;
    frames_out[j] = row.frame;
    origins_out[j] = row.origin;
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // Each array's reference is handed over as it is inserted, and the chain stops at the first
  // failure. The dictionary and the arrays not yet inserted are then dropped by their Refs.
  if (!set_item(dict.get(), "epochs", std::move(out_epochs)) ||
      !set_item(dict.get(), "elements", std::move(out_elements)) ||
      !set_item(dict.get(), "covariances", std::move(out_covariances)) ||
      !set_item(dict.get(), "has_covariance", std::move(out_has)) ||
      !set_item(dict.get(), "representations", std::move(out_reps)) ||
      !set_item(dict.get(), "frames", std::move(out_frames)) ||
      !set_item(dict.get(), "origins", std::move(out_origins))) {
    return nullptr;
  }
  return dict.release();
}

// Copies the codes and epochs into C++ containers, asks the context for observer states without
// the lock, and then turns the row structures into one list and several arrays, column by column.
PyObject* get_observers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"obs_codes", "epochs_mjd_tdb", "frame", "origin"};
  Arguments a("_get_observers", names, 4);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto codes = extract_text_sequence(a[0], "obs_codes");
  if (!codes) return nullptr;
  auto epochs_view = extract_array<double, 1>(a[1], "epochs_mjd_tdb");
  if (!epochs_view) return nullptr;
  auto frame_code = extract_i32(a[2], "frame");
  if (!frame_code) return nullptr;
  auto origin_id = extract_i32(a[3], "origin");
  if (!origin_id) return nullptr;

  const TarselContext* context = global_context();
  if (context == nullptr) return require_context_error();
  std::vector<tarsel::Epoch> epochs;
  epochs.reserve(epochs_view->size());
  for (std::size_t i = 0; i < epochs_view->size(); ++i) {
    // The numbers are only labelled as TDB, not converted; the caller must supply them in that
    // scale.
    epochs.push_back(tarsel::Epoch{epochs_view->at(i), tarsel::TimeScale::Tdb});
  }
  auto frame = Frame::from_code(*frame_code);
  if (!frame) return to_py_err(frame.error());
  auto origin = origin_from_naif_id(*origin_id);
  if (!origin) return nullptr;

  // Starts as an empty success so that it can be assigned inside the unlocked block and examined
  // after the lock is back.
  CallResult<std::vector<tarsel::ObserverState>> result = std::vector<tarsel::ObserverState>{};
  {
    WithoutGil unlocked;
    // Only C++ data and the context pointer go in. An error comes back as a value, because a
    // Python exception cannot be set without the lock.
    result = tarsel::Context::get_observers(context, *codes, epochs, frame->value, *origin);
  }
  if (!result) return to_py_err(result.error());

  // The size comes from the result rather than from the arguments, so the arrays match the number
  // of states returned.
  const auto rows = static_cast<npy_intp>(result->size());
  Ref codes_out = Ref::steal(PyList_New(rows));
  Ref epoch = new_array(NPY_FLOAT64, {rows});
  // Slots 0 to 2 hold the position and 3 to 5 the velocity; coordinate_keys below relies on this
  // order.
  Ref columns[6] = {new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows}),
                    new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows}), new_array(NPY_FLOAT64, {rows})};
  Ref night = new_array(NPY_INT32, {rows});
  Ref frames = new_array(NPY_INT32, {rows});
  Ref origins = new_array(NPY_INT32, {rows});
  if (!codes_out || !epoch || !night || !frames || !origins) return nullptr;
  for (const Ref& column : columns) {
    if (!column) return nullptr;
  }
  for (std::size_t j = 0; j < result->size(); ++j) {
    const tarsel::ObserverState& row = (*result)[j];
    Ref code = str_lossy(row.obs_code);
    if (!code) return nullptr;
    // The slot is filled before the epoch conversion that can still fail; on such a failure the
    // list is freed with its remaining slots NULL.
    PyList_SET_ITEM(codes_out.get(), static_cast<Py_ssize_t>(j), code.release());
    // Each returned row carries its own scale, so it is converted here rather than assumed to
    // match the TDB label given to the inputs.
    auto tdb = tarsel::to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
    if (!tdb) return to_py_err(tdb.error());
    array_data<double>(epoch)[j] = *tdb;
    for (std::size_t c = 0; c < 3; ++c) {
      array_data<double>(columns[c])[j] = row.position[c];
      // For c = 1 the velocity goes to column 4, which is stored under "vy".
      array_data<double>(columns[3 + c])[j] = row.velocity[c];
    }
    array_data<std::int32_t>(night)[j] = row.observing_night;
    array_data<std::int32_t>(frames)[j] = row.frame;
    array_data<std::int32_t>(origins)[j] = static_cast<std::int32_t>(row.origin.naif_id());
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  static constexpr const char* coordinate_keys[6] = {"x", "y", "z", "vx", "vy", "vz"};
  if (!set_item(dict.get(), "obs_code", std::move(codes_out)) || !set_item(dict.get(), "epoch", std::move(epoch))) {
    return nullptr;
  }
  for (std::size_t c = 0; c < 6; ++c) {
    // The index pairs a key with its column, so reordering either array alone would put values
    // under the wrong name.
    if (!set_item(dict.get(), coordinate_keys[c], std::move(columns[c]))) return nullptr;
  }
  if (!set_item(dict.get(), "observing_night", std::move(night)) ||
      !set_item(dict.get(), "frame", std::move(frames)) || !set_item(dict.get(), "origin", std::move(origins))) {
    return nullptr;
  }
  return dict.release();
}

// Copies the mean and covariance into packed buffers, allocates the result arrays for k components
// and lets the engine write straight into them. The lock is held throughout, the engine call
// included.
PyObject* split_gaussian(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"mean", "covariance", "k"};
  Arguments a("_split_gaussian", names, 3);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto mean = extract_array<double, 1>(a[0], "mean");
  if (!mean) return nullptr;
  auto covariance = extract_array<double, 2>(a[1], "covariance");
  if (!covariance) return nullptr;
  auto k = extract_u64(a[2], "k");
  if (!k) return nullptr;
  // The sizes must match exactly, unlike transform_coordinates, which ignores surplus rows and
  // columns.
  if (mean->size() != 6) {
    PyErr_SetString(PyExc_ValueError, "mean must have 6 elements");
    return nullptr;
  }
  if (covariance->dim(0) != 6 || covariance->dim(1) != 6) {
    PyErr_SetString(PyExc_ValueError, "covariance must be 6x6");
    return nullptr;
  }
  std::array<double, 6> m;
  std::array<double, 36> p;
  // Finiteness is gathered during the copy but judged only when k > 0. With k = 0 a NaN input
  // therefore still gives empty arrays instead of an error.
  bool finite = true;
  for (std::size_t i = 0; i < 6; ++i) {
    m[i] = mean->at(i);
    finite = finite && std::isfinite(m[i]);
    for (std::size_t j = 0; j < 6; ++j) {
      // Packed row by row whatever the strides of the view, because the engine receives a bare
      // pointer: i = 1, j = 2 goes to index 8.
      p[6 * i + j] = covariance->at(i, j);
      finite = finite && std::isfinite(p[6 * i + j]);
    }
  }
  // The result arrays hold 43 doubles per component.
  if (*k > static_cast<std::uint64_t>(PY_SSIZE_T_MAX / (43 * sizeof(double)))) return PyErr_NoMemory();
  // The limit above divides rather than multiplies, so the test itself cannot overflow. With
  // 8-byte doubles it is PY_SSIZE_T_MAX / 344, which leaves this cast in range.
  const auto count = static_cast<npy_intp>(*k);
  // Per component these take 1, 6 and 36 doubles, the 43 used in the limit; a change of shape here
  // must change that number too.
  Ref weights = new_array(NPY_FLOAT64, {count});
  Ref means = new_array(NPY_FLOAT64, {count, 6});
  Ref covariances = new_array(NPY_FLOAT64, {count, 6, 6});
  if (!weights || !means || !covariances) return nullptr;
  // Zero components skip both the finite check and the engine, and the dictionary gets arrays of
  // length 0.
  if (*k > 0) {
    // A non-finite input has no dominant axis to split along.
    if (!finite) return to_py_err(CallError::local("mean and covariance must be finite to be split"));
    const EngineApi& api = EngineApi::ensure_loaded();
    const std::int32_t status = api.tarsel_split_gaussian(m.data(), p.data(), *k, array_data<double>(weights),
                                                          array_data<double>(means), array_data<double>(covariances));
    // The arrays may be partly written at this point, but they have not been handed out; their
    // Refs drop them on return.
    if (status != 0) return to_py_err(CallError::from_last_error(status));
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "weights", std::move(weights)) || !set_item(dict.get(), "means", std::move(means)) ||
      !set_item(dict.get(), "covariances", std::move(covariances))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace tarsel_py
