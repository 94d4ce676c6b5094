// The bodies of the encounter functions, called by their argument layers.
#pragma once

#include "arg_layers.hpp"

namespace tarsel_py {

PyObject* impact_probabilities_body(ConvertedArguments&& arguments);
PyObject* b_planes_body(ConvertedArguments&& arguments);

}  // namespace tarsel_py
