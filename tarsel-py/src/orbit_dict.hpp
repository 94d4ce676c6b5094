// The orbit dictionary: 29 parallel columns, the Python form of an orbit
// batch that the orbit readers return and the orbit writers take.
#pragma once

#include <optional>

#include "binding.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel_py {

// A new dictionary of the batch's orbits, or null with the exception set.
PyObject* orbits_to_dict(const tarsel::OrbitBatch& batch);
// The orbits of a dictionary (the caller has checked it is a dict), or none
// with the exception set.
std::optional<tarsel::OrbitBatch> orbit_batch_from_dict(PyObject* dict);

}  // namespace tarsel_py
