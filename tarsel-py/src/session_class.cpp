// The Session class's type, instance record, allocation, thread confinement,
// borrows and deallocation. Its constructors and methods come with the
// determination dictionaries they read and return.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "functions.hpp"
#include "session.hpp"
#include "tarsel_sys/engine_api.hpp"

namespace tarsel_py {

using tarsel_sys::EngineApi;

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(PyThread_get_thread_ident()); }

void check_session_thread(std::uint64_t owner_thread) {
  if (current_thread_id() == owner_thread) return;
  throw std::logic_error(
      "a Session belongs to the thread that created it and was used from another thread; share sessions "
      "between processes, not threads");
}

PyObject* alloc_session_instance(TarselSession* handle, PyTypeObject* subtype) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(subtype, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* object = alloc(subtype, 0);
  if (object == nullptr) {
    ensure_error_set();
    if (handle != nullptr) EngineApi::ensure_loaded().tarsel_session_free(handle);
    return nullptr;
  }
  auto* self = reinterpret_cast<SessionObject*>(object);
  self->handle = handle;
  self->borrows = 0;
  self->owner_thread = current_thread_id();
  return object;
}

SessionBorrow::SessionBorrow(SessionObject* self, bool exclusive) : exclusive_(exclusive) {
  if (exclusive) {
    if (self->borrows != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Session is already borrowed");
      return;
    }
    self->borrows = kSessionExclusive;
  } else {
    if (self->borrows == kSessionExclusive) {
      PyErr_SetString(PyExc_RuntimeError, "Session is already mutably borrowed");
      return;
    }
    ++self->borrows;
  }
  self_ = self;
}

SessionBorrow::~SessionBorrow() {
  if (self_ == nullptr) return;
  if (exclusive_) {
    self_->borrows = 0;
  } else {
    --self_->borrows;
  }
}

namespace {

// No fault may leave a deallocation: the interpreter has no way to report
// it, so the process ends with the fault's message.
void session_dealloc(PyObject* self) noexcept {
  try {
    auto* s = reinterpret_cast<SessionObject*>(self);
    TarselSession* handle = std::exchange(s->handle, nullptr);
    if (current_thread_id() != s->owner_thread) {
      // The last reference went on another thread. No method can run on the
      // instance any more, so releasing the engine session here is safe; the
      // misuse is still reported.
      PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_SetString(PyExc_RuntimeError,
                      "a Session belongs to the thread that created it and was dropped on another thread");
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(type, value, traceback);
    }
    if (handle != nullptr) EngineApi::ensure_loaded().tarsel_session_free(handle);
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    if (free == nullptr) free = PyObject_Free;
    free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
  } catch (const std::exception& fault) {
    const std::string message = std::string("_tarsel_rs: fault while releasing a Session: ") + fault.what();
    Py_FatalError(message.c_str());
  } catch (...) {
    Py_FatalError("_tarsel_rs: unknown fault while releasing a Session");
  }
}

PyObject* new_entry(PyTypeObject*, PyObject*, PyObject*) {
  return guarded([&] { return raise_not_implemented("Session"); });
}
PyObject* from_observations_dict_entry(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return guarded([&] { return raise_not_implemented("Session.from_observations_dict"); });
}

PyMethodDef methods[] = {
    {"from_observations_dict",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&from_observations_dict_entry)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_observations_dict(obs_dict, config_dict)\n--\n\n"
     "Constructs a session from an already parsed flat observations dictionary of the shape _determine "
     "consumes, so that a table of ADES observations held in memory needs no round trip through ADES text."},
    {nullptr, nullptr, 0, nullptr},
};

const char class_doc[] =
    "Session(ades_path_or_content, config_dict)\n--\n\n"
    "A stateful orbit-determination session. It owns its observation set (consumed at construction from a "
    "Python dict previously read with _read_ades), the mask state and the fit history. It is not thread-safe: "
    "share sessions between processes, not threads.";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Not part of cyclic garbage collection: an instance refers to no Python
// object.
PyType_Spec spec = {
    "_tarsel_rs.Session",
    static_cast<int>(sizeof(SessionObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    slots,
};

}  // namespace

PyObject* Session_type_object() {
  // Made once under the interpreter lock and kept for the process.
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&spec);
  return type;
}

}  // namespace tarsel_py
