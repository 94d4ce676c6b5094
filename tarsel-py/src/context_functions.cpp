// The global context and its initialisation, data download and versions.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "functions.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel_sys/utf8.hpp"

namespace tarsel_py {

namespace {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

// Only the exact one-character value counts.
bool offline_requested() {
  // An unset variable counts as online, and so does "true", "01" or "1" with a space after it.
  const char* value = std::getenv("TARSEL_OFFLINE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// None comes back both for an argument not given and for one that could not be read; only `failed`
// tells them apart, so callers test it after each call. It is set but not cleared here, which lets
// one flag serve several reads.
std::optional<std::string> optional_path(const Arguments& a, std::size_t i, const char* name, bool& failed) {
  if (!a.given(i)) return std::nullopt;
  auto text = extract_path(a[i], name);
  if (!text) failed = true;
  return text;
}

// Both explicit kernels: exactly those files, never the network.
CallResult<TarselContext*> context_from_paths(const std::string& de440, const std::string& gm) {
  // Both paths are converted before the engine is loaded, so a bad path is reported without an
  // engine call. The converted strings stay in locals because the constructor receives pointers
  // into them.
  auto de440_c = tarsel::path_to_c_string(de440);
  if (!de440_c) return Err{std::move(de440_c).error()};
  auto gm_c = tarsel::path_to_c_string(gm);
  if (!gm_c) return Err{std::move(gm_c).error()};
  const EngineApi& api = EngineApi::ensure_loaded();
  TarselContext* context = api.tarsel_context_new_minimal(de440_c->c_str(), gm_c->c_str());
  if (context == nullptr) {
    // The constructor reports failure by a null pointer alone, with no status to pass on, so -1
    // stands in as the code.
    CallError error = CallError::from_last_error(-1);
    error.message = tarsel::collapse_error_prefixes(error.message);
    return Err{std::move(error)};
  }
  return context;
}

CallResult<TarselContext*> context_from_data_dir(const std::optional<std::string>& data_dir, bool refresh) {
  // Stays empty when no directory was given, and the engine then receives a null pointer in place
  // of a path.
  std::optional<std::string> dir_c;
  if (data_dir) {
    auto converted = tarsel::path_to_c_string(*data_dir);
    if (!converted) return Err{std::move(converted).error()};
    dir_c = std::move(*converted);
  }
  // An explicit refresh=False settles the code at once, with no look at the environment and no
  // notice. With refresh on, TARSEL_OFFLINE=1 turns it off and says so.
  std::uint8_t refresh_code = TARSEL_DATA_REFRESH_ON;
  if (!refresh) {
    refresh_code = TARSEL_DATA_REFRESH_OFF;
  } else if (offline_requested()) {
    // Plain C output, since `initialize` calls this with the interpreter lock released and
    // Python's own streams cannot be used there.
    std::fputs(
        "tarsel: TARSEL_OFFLINE=1 \xe2\x80\x94 building the context in strict-offline mode (no downloads). "
        "Kernels must already be present in the data directory; the constructor will fail naming any that "
        "are not.\n",
        stderr);
    std::fflush(stderr);
    refresh_code = TARSEL_DATA_REFRESH_OFF;
  }
  const EngineApi& api = EngineApi::ensure_loaded();
  const TarselDataDirOptions options{refresh_code, TARSEL_DATA_TIER_STANDARD};
  TarselContext* context = api.tarsel_context_from_data_dir_with(dir_c ? dir_c->c_str() : nullptr, &options);
  if (context == nullptr) {
    CallError error = CallError::from_last_error(-1);
    error.message = tarsel::collapse_error_prefixes(error.message);
    // A non-empty list decides the kind of failure: the code becomes -2 and `initialize` raises
    // FileNotFoundError. With an empty list the error goes through the data-directory annotation
    // instead.
    error.missing_files = tarsel::missing_data_files();
    if (!error.missing_files.empty()) {
      error.code = -2;
    } else {
      error = tarsel::annotate_data_dir_error(std::move(error), data_dir);
    }
    return Err{std::move(error)};
  }
  return context;
}

// FileNotFoundError with the missing files as an attribute.
PyObject* missing_files_error(const CallError& error) {
  Ref message = str_lossy(error.fmt());
  if (!message) return nullptr;
  Ref exception = Ref::steal(PyObject_CallOneArg(PyExc_FileNotFoundError, message.get()));
  if (!exception) return nullptr;
  Ref files = Ref::steal(PyList_New(0));
  // `ok` carries the first failure past the remaining steps, so a failed list, item, append or
  // attribute all end in the one block below.
  bool ok = static_cast<bool>(files);
  for (const std::string& file : error.missing_files) {
    if (!ok) break;
    Ref item = str_lossy(file);
    ok = item && PyList_Append(files.get(), item.get()) == 0;
  }
  if (ok) ok = PyObject_SetAttrString(exception.get(), "missing_data_files", files.get()) == 0;
  if (!ok) {
    // The failure to attach the list is raised, caused by the original.
    ensure_error_set();
    // The pending exception must be fetched and normalised first, because a cause can only be set
    // on an exception instance. PyException_SetCause takes over the reference, hence release(),
    // and PyErr_Restore takes the other three.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyException_SetCause(value, exception.release());
    PyErr_Restore(type, value, traceback);
    return nullptr;
  }
  // Raising the finished instance, not a new message, keeps the attribute set above. The call
  // takes its own reference, so `exception` still drops its own.
  PyErr_SetObject(PyExc_FileNotFoundError, exception.get());
  return nullptr;
}

// Goes from null to one context at most once. Only the functions of this file can reach it, and
// none clears or replaces it, so a pointer read from it stays the current one.
std::atomic<TarselContext*> context_slot{nullptr};

}  // namespace

// The acquire load pairs with the release side of the exchange in `store_global_context`, so a
// thread that sees the pointer also sees the context fully built.
const TarselContext* global_context() { return context_slot.load(std::memory_order_acquire); }

// The exchange succeeds only while the slot is null. On false the caller still owns `context` and
// has to free it.
bool store_global_context(TarselContext* context) {
  TarselContext* expected = nullptr;
  return context_slot.compare_exchange_strong(expected, context, std::memory_order_acq_rel);
}

PyObject* require_context_error() {
  PyErr_SetString(PyExc_RuntimeError, "tarsel not initialized. Call tarsel.initialize() first.");
  return nullptr;
}

// Arguments are read and checked even when a context exists, so a bad one raises on a repeated
// call too. Such a call otherwise changes nothing and returns None.
PyObject* initialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data_dir", "de440_path", "gm_path", "refresh"};
  Arguments a("_initialize", names, 0);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  bool failed = false;
  auto data_dir = optional_path(a, 0, "data_dir", failed);
  if (failed) return nullptr;
  auto de440 = optional_path(a, 1, "de440_path", failed);
  if (failed) return nullptr;
  auto gm = optional_path(a, 2, "gm_path", failed);
  if (failed) return nullptr;
  bool refresh = true;
  if (a[3] != nullptr) {
    auto value = extract_bool(a[3], "refresh");
    if (!value) return nullptr;
    refresh = *value;
  }
  // Spares a second build in the usual case. Two threads can both get past this test; the exchange
  // in `store_global_context` then decides between them.
  if (global_context() != nullptr) Py_RETURN_NONE;

  // The error is carried out of the block below because a Python exception may only be set once
  // the interpreter lock is held again.
  std::optional<CallError> error;
  {
    WithoutGil unlocked;
    // Explicit kernels win when both paths are given, and `data_dir` and `refresh` then play no
    // part.
    auto context = de440 && gm ? context_from_paths(*de440, *gm) : context_from_data_dir(data_dir, refresh);
    if (!context) {
      error = std::move(context).error();
    } else if (!store_global_context(*context)) {
      // Another thread stored its context first; exactly one survives.
      EngineApi::ensure_loaded().tarsel_context_free(*context);
    }
  }
  if (!error) Py_RETURN_NONE;
  if (!error->missing_files.empty()) return missing_files_error(*error);
  return to_py_err(*error);
}

PyObject* download_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"data_dir"};
  Arguments a("_download_data", names, 0);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  bool failed = false;
  auto data_dir = optional_path(a, 0, "data_dir", failed);
  if (failed) return nullptr;

  // A placeholder that the lambda's result replaces before it is read; it lets the result outlive
  // the unlocked block.
  CallResult<std::string> result = Err{CallError::local("")};
  {
    WithoutGil unlocked;
    result = [&]() -> CallResult<std::string> {
      // Checked before the path is converted or the engine loaded. Unlike `initialize`, which
      // carries on without downloads, this call has nothing left to do offline.
      if (offline_requested()) {
        return Err{CallError::local(
            "TARSEL_OFFLINE=1 is set \xe2\x80\x94 refusing to provision kernels, because downloading them is the "
            "entire operation and there is no offline form of it. Build the context against an "
            "already-provisioned directory with `refresh: false` (Python `refresh=False`, CLI `--no-refresh`), "
            "or unset TARSEL_OFFLINE for the process that must provision.")};
      }
      std::optional<std::string> dir_c;
      if (data_dir) {
        auto converted = tarsel::path_to_c_string(*data_dir);
        if (!converted) return Err{std::move(converted).error()};
        dir_c = std::move(*converted);
      }
      const EngineApi& api = EngineApi::ensure_loaded();
      const std::int32_t status = api.tarsel_download_data(dir_c ? dir_c->c_str() : nullptr);
      if (status != 0) {
        CallError error = CallError::from_last_error(status);
        error.message = tarsel::collapse_error_prefixes(error.message);
        error.missing_files = tarsel::missing_data_files();
        return Err{tarsel::annotate_data_dir_error(std::move(error), data_dir)};
      }
      // The caller's directory is returned as it was given; without one, the default is looked up,
      // and a failure of that lookup becomes the error of the whole call.
      if (data_dir) return *data_dir;
      return tarsel::default_data_dir();
    }();
  }
  if (!result) return to_py_err(result.error());
  return str_lossy(*result).release();
}

PyObject* versions(PyObject*, PyObject*) {
  const EngineApi& api = EngineApi::ensure_loaded();
  TarselVersions record{};
  const std::int32_t status = api.tarsel_versions(&record);
  if (status != 0) return to_py_err(CallError::from_last_error(status));
  std::string fields[4];
  std::optional<CallError> error;
  const char* raw[4] = {record.tarsel_core, record.trelline, record.morvek, record.ulvent};
  // Stops at the first field that cannot be converted but does not return, so that the record is
  // still freed below. The strings are copied first because `raw` points into what that call
  // releases.
  for (int i = 0; i < 4 && !error; ++i) {
    auto field = tarsel::version_field_to_string(raw[i]);
    if (!field) {
      error = std::move(field).error();
    } else {
      fields[i] = std::move(*field);
    }
  }
  api.tarsel_versions_free(&record);
  if (error) return to_py_err(*error);
  Ref tuple = Ref::steal(PyTuple_New(4));
  if (!tuple) return nullptr;
  // PyTuple_SET_ITEM takes over the reference, hence release(). If an item fails, dropping the
  // tuple also drops the items already placed.
  for (int i = 0; i < 4; ++i) {
    Ref item = str_lossy(fields[i]);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), i, item.release());
  }
  return tuple.release();
}

PyObject* version_string(PyObject*, PyObject*) {
  const EngineApi& api = EngineApi::ensure_loaded();
  char* text = api.tarsel_version_string();
  if (text == nullptr) return to_py_err(CallError::from_last_error(-1));
  // Copied so that the engine's text can be freed before the validity test, which has an early
  // return.
  const std::string copy(text);
  api.tarsel_string_free(text);
  if (!tarsel_sys::is_valid_utf8(copy)) return to_py_err(CallError::local("version string is not valid UTF-8"));
  return str_lossy(copy).release();
}

}  // namespace tarsel_py
