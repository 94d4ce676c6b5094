// Seam functions over the wide cross-covariance columns, the collectors and
// the Session instance shell.
#pragma once

#include "binding.hpp"

namespace tarsel_py {

PyObject* seam_wide_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* seam_param_column_label(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* seam_collect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tarsel_py

namespace tarsel_py {

PyObject* seam_session_shell(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* seam_session_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tarsel_py
