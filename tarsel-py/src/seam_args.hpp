// Argument handling shared by the seam's functions: the matcher set-up of a
// fastcall entry and the dictionary guard of its arguments.
#pragma once

#include <iterator>

#include "binding.hpp"

// Declares `a`, the matched arguments of a fastcall entry with every name
// required (SEAM_ARGS) or only the first `required` (SEAM_ARGS_REQUIRED);
// returns null from the entry when matching fails.
#define SEAM_ARGS(fn_name, ...)                                   \
  static constexpr const char* names[] = {__VA_ARGS__};           \
  ::tarsel_py::Arguments a(fn_name, names, std::size(names));     \
  if (!a.match(args, nargs, kwnames)) return nullptr;
#define SEAM_ARGS_REQUIRED(fn_name, required, ...)                \
  static constexpr const char* names[] = {__VA_ARGS__};           \
  ::tarsel_py::Arguments a(fn_name, names, required);             \
  if (!a.match(args, nargs, kwnames)) return nullptr;

namespace tarsel_py {

// TypeError "argument '{name}': expected a dict" unless value is a dict.
inline bool dict_argument(PyObject* value, const char* name) {
  if (PyDict_Check(value)) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected a dict", name);
  return false;
}

}  // namespace tarsel_py
