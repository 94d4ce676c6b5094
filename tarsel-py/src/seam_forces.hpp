// The seam's drivers of the configuration dictionaries, the per-orbit force
// inputs and the argument layers of the propagation-family functions.
#pragma once

#include "binding.hpp"

namespace tarsel_py::seam {

#define TARSEL_SEAM_FN(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
TARSEL_SEAM_FN(propagation_config);
TARSEL_SEAM_FN(ephemeris_config);
TARSEL_SEAM_FN(force_inputs);
TARSEL_SEAM_FN(wide_rows);
TARSEL_SEAM_FN(wide_rewrite);
TARSEL_SEAM_FN(generate_ephemeris_echo);
TARSEL_SEAM_FN(impact_probabilities_echo);
TARSEL_SEAM_FN(b_planes_echo);
TARSEL_SEAM_FN(set_builtsystem_type);
#undef TARSEL_SEAM_FN

}  // namespace tarsel_py::seam
