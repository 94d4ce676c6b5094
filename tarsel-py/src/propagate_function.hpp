// The body of _propagate: thrust objects and orbit columns in, the engine run
// without the interpreter lock, and the result dictionary with its events,
// mixtures and, on request, tagged covariances.
#pragma once

#include "arg_layers.hpp"

namespace tarsel_py {

PyObject* propagate_body(ConvertedArguments&& arguments);

// The description that follows the text signature in the docstring.
extern const char kPropagateDescription[];

}  // namespace tarsel_py
