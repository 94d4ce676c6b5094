// The BuiltSystem class: a frozen engine force model made from the global
// context, immutable and shared by reference between threads.
#pragma once

#include <cstdint>

#include "binding.hpp"
#include "tarsel.h"

namespace tarsel_py {

struct BuiltSystemObject {
  PyObject_HEAD
  TarselBuiltSystem* handle;  // owned; released when the instance goes
  double encounter_timescale_divisor;
  std::int32_t force_model;
  std::int32_t frame;
};

// The class's type object, made on the first request and kept for the
// process; null with the exception set when it cannot be made.
PyObject* BuiltSystem_type_object();

// The functions that take `builtsystem=` read the instance through this:
// null (with a TypeError naming BuiltSystem) for any other object.
const BuiltSystemObject* as_builtsystem(PyObject* object);

}  // namespace tarsel_py
