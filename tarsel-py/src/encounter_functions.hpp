// The bodies of the encounter functions, called by their argument layers.
#pragma once

#include "arg_layers.hpp"

namespace tarsel_py {

PyObject* b_planes_body(ConvertedArguments&& arguments);

}  // namespace tarsel_py
