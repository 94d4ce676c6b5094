// The module functions and the module-wide state they share.
#pragma once

#include "binding.hpp"
#include "tarsel.h"

namespace tarsel_py {

// The process-global engine context: empty until the first successful
// _initialize, then never replaced or freed (engine calls running without
// the interpreter lock hold the handle).
const TarselContext* global_context();
// Stores the handle when the slot is empty; false when another thread got
// there first (the caller frees its own handle).
bool store_global_context(TarselContext* context);
// The RuntimeError of a function that needs the context; null when set.
PyObject* require_context_error();

#define TARSEL_PY_FASTCALL(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
TARSEL_PY_FASTCALL(initialize);
TARSEL_PY_FASTCALL(download_data);
PyObject* version_string(PyObject*, PyObject*);
PyObject* versions(PyObject*, PyObject*);
TARSEL_PY_FASTCALL(transform_coordinates);
TARSEL_PY_FASTCALL(query_sbdb);
TARSEL_PY_FASTCALL(query_horizons);
TARSEL_PY_FASTCALL(query_radar);
TARSEL_PY_FASTCALL(get_observers);
TARSEL_PY_FASTCALL(convert_epochs);
TARSEL_PY_FASTCALL(iso_to_mjd);
TARSEL_PY_FASTCALL(mjd_to_iso);
TARSEL_PY_FASTCALL(split_gaussian);
TARSEL_PY_FASTCALL(read_orbits_csv);
TARSEL_PY_FASTCALL(propagate);
TARSEL_PY_FASTCALL(generate_ephemeris);
TARSEL_PY_FASTCALL(compute_impact_probabilities);
TARSEL_PY_FASTCALL(compute_b_planes);
PyObject* default_data_dir(PyObject*, PyObject*);
TARSEL_PY_FASTCALL(eigenvector_max_6x6);
TARSEL_PY_FASTCALL(query_horizons_vectors);
TARSEL_PY_FASTCALL(query_observations);
TARSEL_PY_FASTCALL(get_states);
TARSEL_PY_FASTCALL(evaluate_plan);
// A dict argument (subclasses too); otherwise a TypeError naming it.
bool require_dict_argument(PyObject* object, const char* name);
TARSEL_PY_FASTCALL(read_ades);
TARSEL_PY_FASTCALL(determine);
TARSEL_PY_FASTCALL(evaluate_single);
TARSEL_PY_FASTCALL(refine_single);

}  // namespace tarsel_py
