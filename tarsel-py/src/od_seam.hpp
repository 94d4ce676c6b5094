// The seam functions of the orbit-determination dictionaries (test-only
// extension).
#pragma once

#include "binding.hpp"

namespace tarsel_py {

// od_config(config): the record read from a configuration dictionary, as a
// dict of plain values.
PyObject* seam_od_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// observations_roundtrip(obs_dict): the observation input read into engine
// records and written back as the 33 columns, with the radar record count.
PyObject* seam_observations_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// orbit_from_dict(orbit_dict): the starting orbit read from row 0, as a
// dict of plain values.
PyObject* seam_orbit_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// radar_rows(radar_dict): the radar rows a determination would send.
PyObject* seam_radar_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// failed_outcome(code): the dictionary of a failed object with that code.
PyObject* seam_failed_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// sample_fit(full, trust, codes): the fit dictionary of a scripted result.
PyObject* seam_sample_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// od_config_record(config): the engine's configuration record of a
// dictionary as bytes; what it points into lives until the next call.
PyObject* seam_od_config_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tarsel_py
