// The body of _generate_ephemeris and the dictionary of its result.
#pragma once

#include <string>
#include <vector>

#include "arg_layers.hpp"
#include "tarsel/ephemeris.hpp"

namespace tarsel_py {

PyObject* generate_ephemeris_body(ConvertedArguments&& arguments);

// The result as the function returns it, each row's engine label mapped back
// to the caller's identifiers; consumes the result.
PyObject* ephemeris_result_to_dict(tarsel::EphemerisResult result, const std::vector<std::string>& orbit_ids,
                                   const std::vector<std::string>& object_ids);

}  // namespace tarsel_py
