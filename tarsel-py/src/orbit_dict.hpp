// The orbit dictionary: 29 parallel columns, the Python form of an orbit
// batch that the orbit readers return and the orbit writers take.
#pragma once

#include <cstring>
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
// A new dictionary of the records, each checked as it is read as an owned
// batch would check it, or null with the exception set (the first refused
// record's error).
PyObject* orbit_records_to_dict(const TarselOrbitBatch& batch);

// The engine's orbit batch once filled, freed on every way out.
class EngineOrbitBatch {
 public:
  EngineOrbitBatch() { std::memset(&batch_, 0, sizeof batch_); }
  EngineOrbitBatch(const EngineOrbitBatch&) = delete;
  EngineOrbitBatch& operator=(const EngineOrbitBatch&) = delete;
  ~EngineOrbitBatch() { release(); }

  TarselOrbitBatch* out() { return &batch_; }
  const TarselOrbitBatch& get() const { return batch_; }
  void filled(void (*free)(TarselOrbitBatch*)) { free_ = free; }
  void release() {
    if (free_ != nullptr) free_(&batch_);
    free_ = nullptr;
  }

 private:
  TarselOrbitBatch batch_;
  void (*free_)(TarselOrbitBatch*) = nullptr;
};

// The dictionary of the orbits an engine call fills, or null with the
// exception set. `fill(out)` runs with the interpreter lock released and
// gives the call's error, or none once the engine filled `out`. The records
// then fill the dictionary's columns directly, each checked as an owned
// batch would check it as it is read; the lock is released again for the
// free.
template <class Fill>
PyObject* orbit_dict_from_engine(Fill&& fill) {
  EngineOrbitBatch batch;
  std::optional<tarsel::CallError> error;
  {
    WithoutGil unlocked;
    error = fill(batch.out());
    if (!error) batch.filled(tarsel_sys::EngineApi::ensure_loaded().tarsel_orbits_batch_free);
  }
  if (error) return to_py_err(*error);
  Ref dict = Ref::steal(orbit_records_to_dict(batch.get()));
  {
    WithoutGil unlocked;
    batch.release();
  }
  return dict.release();
}

}  // namespace tarsel_py
