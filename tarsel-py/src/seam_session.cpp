// The Session instance shell driven from Python before its constructors
// exist: an instance holding no engine session, the thread check and the
// borrows.
#include "seam_wide.hpp"
#include "session.hpp"

namespace tarsel_py {

namespace {

SessionObject* as_session(PyObject* object) {
  PyObject* type = Session_type_object();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_SetString(PyExc_TypeError, "argument 'session': expected a Session");
    return nullptr;
  }
  return reinterpret_cast<SessionObject*>(object);
}

}  // namespace

PyObject* seam_session_shell(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments a("session_shell", std::span<const char* const>{}, 0);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  PyObject* type = Session_type_object();
  if (type == nullptr) return nullptr;
  return alloc_session_instance(nullptr, reinterpret_cast<PyTypeObject*>(type));
}

// Takes the first borrow, then tries the second while the first is held;
// returns the borrow count seen inside, after the thread check.
PyObject* seam_session_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"session", "first_exclusive", "second_exclusive"};
  Arguments a("session_borrow", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  SessionObject* self = as_session(a[0]);
  if (self == nullptr) return nullptr;
  check_session_thread(self->owner_thread);
  if (!a.given(1)) return PyLong_FromLongLong(self->borrows);
  auto first = extract_bool(a[1], "first_exclusive");
  if (!first) return nullptr;
  SessionBorrow outer(self, *first);
  if (!outer.ok()) return nullptr;
  if (!a.given(2)) return PyLong_FromLongLong(self->borrows);
  auto second = extract_bool(a[2], "second_exclusive");
  if (!second) return nullptr;
  SessionBorrow inner(self, *second);
  if (!inner.ok()) return nullptr;
  return PyLong_FromLongLong(self->borrows);
}

}  // namespace tarsel_py
