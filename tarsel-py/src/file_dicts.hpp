// The dictionaries of parallel columns the file functions exchange with
// Python: orbit batches both ways, and ephemeris, event and residual rows in.
// All run with the interpreter lock held; each returns none with the Python
// exception set.
#pragma once

#include <optional>
#include <vector>

#include "binding.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel/od_result.hpp"
#include "tarsel/orbit.hpp"
#include "tarsel/writer_inputs.hpp"

namespace tarsel_py {

// A new orbit dictionary of the batch; UTC epochs become MJD TDB.
PyObject* orbits_to_dict(const tarsel::OrbitBatch& batch);
std::optional<tarsel::OrbitBatch> orbit_batch_from_dict(PyObject* dict);

std::optional<std::vector<tarsel::EphemerisRow>> ephemeris_rows_from_dict(PyObject* dict);
std::optional<std::vector<tarsel::EventRow>> events_from_dict(PyObject* dict);
std::optional<std::vector<tarsel::ResidualRow>> residual_rows_from_dict(PyObject* dict);

}  // namespace tarsel_py
