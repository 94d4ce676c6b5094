// The orbit dictionary: 29 parallel columns, the Python form of an orbit
// batch that the orbit readers return and the orbit writers take.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding.hpp"
#include "engine_rows.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel_py {

// A new dictionary of the batch's orbits, or null with the exception set.
PyObject* orbits_to_dict(const tarsel::OrbitBatch& batch);
// The orbits of a dictionary (the caller has checked it is a dict), or none
// with the exception set.
std::optional<tarsel::OrbitBatch> orbit_batch_from_dict(PyObject* dict);

// The engine's records of a dictionary's orbits, made while the interpreter
// lock is held so the writers need nothing of Python once it is released.
struct OrbitRecords {
  EngineRows<TarselOrbit> records;
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  // The first orbit the engine's conversion refused; the writers report it
  // after the path's own check.
  std::optional<tarsel::CallError> refused;
  std::vector<char*> orbit_id_pointers;
  std::vector<char*> object_id_pointers;

  // Points into this value; valid while it lives and is not moved.
  TarselOrbitBatch batch();
};

// The records of a dictionary's orbits, each converted as the owned orbit
// would be and with the same checks and messages in the same order, or none
// with the exception set.
std::optional<OrbitRecords> orbit_records_from_dict(PyObject* dict);
// The first engine record an owned batch would refuse, with its error.
std::optional<tarsel::CallError> check_orbit_records(const TarselOrbitBatch& batch);
// A new dictionary of records that passed check_orbit_records, or null with
// the exception set.
PyObject* orbit_records_to_dict(const TarselOrbitBatch& batch);

}  // namespace tarsel_py
