// The orbit, ephemeris, event and residual file functions: one writer
// pattern over (dictionary conversion, writer input, export) and one orbit
// reader pattern. The dictionary is read with the interpreter lock held; the
// lock is then released from the path conversion to the last free, so other
// threads run while the file is written or read (an orbit read takes it back
// only to fill the new dictionary from the engine's records). Every
// engine-side value is owned by a local, so each way out releases it.
#include <optional>
#include <utility>
#include <vector>

#include "file_functions.hpp"
#include "orbit_dict.hpp"
#include "readers.hpp"
#include "tarsel/conversions.hpp"

namespace tarsel_py {

namespace {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel::Unit;
using tarsel_sys::EngineApi;

// A dict or a dict subclass; anything else is a TypeError naming the
// argument.
bool is_dict_argument(PyObject* object, const char* name) {
  if (PyDict_Check(object)) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(object)->tp_name);
  name_argument_error(name);
  return false;
}

// The export's status as a result: the engine's last error on failure.
CallResult<Unit> status_result(std::int32_t status) {
  if (status != 0) return Err{CallError::from_last_error(status)};
  return Unit{};
}

// The orbit writers hand the export one batch record, its rows made from
// the dictionary's columns before the lock is released; an orbit the
// conversion refused is reported after the path's check, as the other
// writers' conversions are.
template <auto Export>
struct OrbitWrite {
  static std::optional<OrbitRecords> convert(PyObject* dict) { return orbit_records_from_dict(dict); }
  static CallResult<Unit> write(const char* path, OrbitRecords& records) {
    if (records.refused) return Err{*records.refused};
    const TarselOrbitBatch record = records.batch();
    const EngineApi& api = EngineApi::ensure_loaded();
    return status_result((api.*Export)(path, &record));
  }
};

// The row writers hand the export a row array and its length.
template <class Row, auto Convert, class Input, auto Export>
struct RowWrite {
  static std::optional<std::vector<Row>> convert(PyObject* dict) { return Convert(dict); }
  static CallResult<Unit> write(const char* path, const std::vector<Row>& rows) {
    auto input = Input::from_rows(rows);
    if (!input) return Err{std::move(input).error()};
    const EngineApi& api = EngineApi::ensure_loaded();
    return status_result((api.*Export)(path, input->rows(), input->size()));
  }
};

template <class Kind>
PyObject* write_file(const char* function, const char* dict_name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  const char* names[] = {"path", dict_name};
  Arguments a(function, names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto path = extract_path(a[0], "path");
  if (!path) return nullptr;
  if (!is_dict_argument(a[1], dict_name)) return nullptr;
  // The dictionary first: its error wins over a NUL in the path.
  auto owned = Kind::convert(a[1]);
  if (!owned) return nullptr;
  std::optional<CallError> error;
  {
    WithoutGil unlocked;
    auto result = [&]() -> CallResult<Unit> {
      auto c_path = tarsel::path_to_c_string(*path);
      if (!c_path) return Err{std::move(c_path).error()};
      return Kind::write(c_path->c_str(), *owned);
    }();
    if (!result) error = std::move(result).error();
  }
  if (error) return to_py_err(*error);
  Py_RETURN_NONE;
}

// Reads an orbit file into a new dictionary.
template <auto Export>
PyObject* read_orbits(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"path"};
  Arguments a(function, names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto path = extract_path(a[0], "path");
  if (!path) return nullptr;
  return orbit_dict_from_engine([&](TarselOrbitBatch* out) -> std::optional<CallError> {
    auto c_path = tarsel::path_to_c_string(*path);
    if (!c_path) return std::move(c_path).error();
    const EngineApi& api = EngineApi::ensure_loaded();
    const std::int32_t status = (api.*Export)(c_path->c_str(), out);
    if (status != 0) return CallError::from_last_error(status);
    return std::nullopt;
  });
}

template <auto Export>
using Orbits = OrbitWrite<Export>;
template <auto Export>
using Ephemeris =
    RowWrite<tarsel::EphemerisRow, &ephemeris_rows_from_dict, tarsel::EphemerisWriterInput, Export>;
template <auto Export>
using Events = RowWrite<tarsel::EventRow, &events_from_dict, tarsel::EventsWriterInput, Export>;
template <auto Export>
using Residuals = RowWrite<tarsel::ResidualRow, &residual_rows_from_dict, tarsel::ResidualsWriterInput, Export>;

}  // namespace

#define TARSEL_PY_READER(fn, export_name) \
  TARSEL_PY_FASTCALL(fn) { return read_orbits<&EngineApi::export_name>("_" #fn, args, nargs, kwnames); }
#define TARSEL_PY_WRITER(fn, kind, export_name, dict_name) \
  TARSEL_PY_FASTCALL(fn) { \
    return write_file<kind<&EngineApi::export_name>>("_" #fn, dict_name, args, nargs, kwnames); \
  }

TARSEL_PY_READER(read_orbits_parquet, tarsel_orbits_read_parquet)
TARSEL_PY_READER(read_orbits_json, tarsel_orbits_read_json)
TARSEL_PY_READER(read_orbits_csv, tarsel_orbits_read_csv)
TARSEL_PY_WRITER(write_orbits_parquet, Orbits, tarsel_orbits_write_parquet, "batch")
TARSEL_PY_WRITER(write_orbits_json, Orbits, tarsel_orbits_write_json, "batch")
TARSEL_PY_WRITER(write_orbits_csv, Orbits, tarsel_orbits_write_csv, "batch")
TARSEL_PY_WRITER(write_ephemeris_parquet, Ephemeris, tarsel_ephemeris_write_parquet, "entries")
TARSEL_PY_WRITER(write_ephemeris_json, Ephemeris, tarsel_ephemeris_write_json, "entries")
TARSEL_PY_WRITER(write_ephemeris_csv, Ephemeris, tarsel_ephemeris_write_csv, "entries")
TARSEL_PY_WRITER(write_events_parquet, Events, tarsel_events_write_parquet, "events")
TARSEL_PY_WRITER(write_events_json, Events, tarsel_events_write_json, "events")
TARSEL_PY_WRITER(write_events_csv, Events, tarsel_events_write_csv, "events")
TARSEL_PY_WRITER(write_residuals_parquet, Residuals, tarsel_residuals_write_parquet, "residuals")
TARSEL_PY_WRITER(write_residuals_json, Residuals, tarsel_residuals_write_json, "residuals")
TARSEL_PY_WRITER(write_residuals_csv, Residuals, tarsel_residuals_write_csv, "residuals")

}  // namespace tarsel_py
