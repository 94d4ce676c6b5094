// Small module functions: the default data directory, the dominant
// eigenpair of a 6x6 matrix and one barycentric state from the state-vector
// service; and the stand-in body of functions whose bodies come later.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "functions.hpp"
#include "tarsel/conversions.hpp"

namespace tarsel_py {

namespace {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

// The engine's text when no directory can be determined at all. The C
// interface reports that case as a fault of the export ("panic in ...");
// for the caller it is an environment to fix, so the text is given alone.
constexpr const char* kNoDataDir = "platform data directory unavailable; set TARSEL_DATA_DIR";

Ref vector_array(const double* values, npy_intp n) {
  Ref array = new_array(NPY_FLOAT64, {n});
  if (array) std::copy(values, values + n, array_data<double>(array));
  return array;
}

}  // namespace

PyObject* default_data_dir(PyObject*, PyObject*) {
  CallResult<std::string> dir = tarsel::default_data_dir();
  if (!dir) {
    CallError error = dir.error();
    if (error.message.empty() || error.message.find(kNoDataDir) != std::string::npos) error.message = kNoDataDir;
    return to_py_err(error);
  }
  return PyUnicode_FromStringAndSize(dir->data(), static_cast<Py_ssize_t>(dir->size()));
}

PyObject* eigenvector_max_6x6(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"matrix"};
  Arguments a("_eigenvector_max_6x6", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto matrix = extract_array<double, 2>(a[0], "matrix");
  if (!matrix) return nullptr;
  if (matrix->dim(0) != 6 || matrix->dim(1) != 6) {
    PyErr_SetString(PyExc_ValueError, "matrix must be 6x6");
    return nullptr;
  }
  // Row-major whatever the view's strides: transposed and sliced views give
  // the elements they show.
  std::array<double, 36> buffer{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) buffer[6 * i + j] = matrix->at(i, j);
  }
  double eigenvalue = 0.0;
  std::array<double, 6> vector{};
  const EngineApi& api = EngineApi::ensure_loaded();
  const std::int32_t status = api.tarsel_eigenvector_max_6x6(buffer.data(), &eigenvalue, vector.data());
  if (status != 0) return to_py_err(CallError::from_last_error(status));
  Ref value = Ref::steal(PyFloat_FromDouble(eigenvalue));
  if (!value) return nullptr;
  Ref array = vector_array(vector.data(), 6);
  if (!array) return nullptr;
  return PyTuple_Pack(2, value.get(), array.get());
}

PyObject* query_horizons_vectors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"command", "epoch_mjd_tdb", "cache_dir"};
  Arguments a("_query_horizons_vectors", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto command = extract_text(a[0], "command");
  if (!command) return nullptr;
  auto epoch = extract_double(a[1], "epoch_mjd_tdb");
  if (!epoch) return nullptr;
  std::optional<std::string> cache_dir;
  if (a.given(2)) {
    auto text = extract_text(a[2], "cache_dir");
    if (!text) return nullptr;
    cache_dir = std::move(*text);
  }

  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
  CallResult<tarsel::Unit> result = tarsel::Unit{};
  {
    WithoutGil unlocked;
    result = [&]() -> CallResult<tarsel::Unit> {
      if (command->find('\0') != std::string::npos) {
        return Err{CallError::local("command contains a NUL byte: " + *command)};
      }
      auto cache = tarsel::cache_dir_to_c_string(cache_dir);
      if (!cache) return Err{std::move(cache).error()};
      const EngineApi& api = EngineApi::ensure_loaded();
      const std::int32_t status = api.tarsel_query_horizons_vectors(
          command->c_str(), *cache ? (*cache)->c_str() : nullptr, position.data(), velocity.data(), *epoch);
      if (status != 0) return Err{CallError::from_last_error(status)};
      return tarsel::Unit{};
    }();
  }
  if (!result) return to_py_err(result.error());
  Ref r = vector_array(position.data(), 3);
  if (!r) return nullptr;
  Ref v = vector_array(velocity.data(), 3);
  if (!v) return nullptr;
  return PyTuple_Pack(2, r.get(), v.get());
}

}  // namespace tarsel_py
