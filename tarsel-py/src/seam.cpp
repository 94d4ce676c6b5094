// A test-only extension, _tarsel_seam: the module's internal conversions
// whose callers come later or that no module function reaches with every
// input, exposed as functions so the Python tests can drive them directly.
// It shares the module's sources and is never installed.
#define TARSEL_PY_IMPORTS_ARRAY
#include <cstdint>
#include <string>

#include "binding.hpp"

namespace tarsel_py {

namespace {

// A CallError from (message, code), raised through to_py_err or
// to_py_err_guarded.
template <PyObject* (*Map)(const tarsel::CallError&)>
PyObject* raise_call_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"message", "code"};
  Arguments a("raise_call_error", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto message = extract_text(a[0], "message");
  if (!message) return nullptr;
  auto code = extract_i32(a[1], "code");
  if (!code) return nullptr;
  tarsel::CallError error{*message, {"unused.bsp"}, *code};
  return Map(error);
}

// Raises the panic exception, or a C++ exception through the guarded entry:
// "panic", "bad_alloc", "runtime_error" or "unknown".
PyObject* fault(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"kind"};
  Arguments a("fault", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto kind = extract_text(a[0], "kind");
  if (!kind) return nullptr;
  if (*kind == "bad_alloc") throw std::bad_alloc();
  if (*kind == "runtime_error") throw std::runtime_error("a fault inside the body");
  if (*kind == "unknown") throw 42;
  PyErr_SetString(PyExc_ValueError, "kind must be bad_alloc, runtime_error or unknown");
  return nullptr;
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return F(self, args, nargs, kwnames); });
}

#define SEAM(name, fn, sig) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<fn>)), METH_FASTCALL | METH_KEYWORDS, sig}

PyMethodDef functions[] = {
    SEAM("to_py_err", raise_call_error<to_py_err>, "to_py_err(message, code)\n--\n\n"),
    SEAM("to_py_err_guarded", raise_call_error<to_py_err_guarded>, "to_py_err_guarded(message, code)\n--\n\n"),
    SEAM("fault", fault, "fault(kind)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef seam_def = {PyModuleDef_HEAD_INIT, "_tarsel_seam", "", 0, functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace tarsel_py

PyMODINIT_FUNC PyInit__tarsel_seam() {
  return tarsel_py::guarded([]() -> PyObject* {
    if (_import_array() < 0) return nullptr;
    return PyModule_Create(&tarsel_py::seam_def);
  });
}
