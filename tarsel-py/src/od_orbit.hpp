// The starting orbit of the determination functions: row 0 of an orbit
// dictionary of NumPy columns, with its per-orbit wide cross-covariance
// lists. Run with the interpreter lock held; no engine call.
#pragma once

#include <optional>

#include "binding.hpp"
#include "force_inputs.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel_py {

// The orbit of row 0, or none with the exception set.
std::optional<tarsel::Orbit> orbits_from_dict(PyObject* dict);
// The six optional per-orbit lists; a missing key leaves its list absent.
std::optional<WideLists> wide_lists_from_dict(PyObject* dict);

}  // namespace tarsel_py
