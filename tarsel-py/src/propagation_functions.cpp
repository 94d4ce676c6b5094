// The module functions of the propagation family: their argument layers
// convert everything first, then hand the values to the bodies.
#include "arg_layers.hpp"
#include "encounter_functions.hpp"
#include "ephemeris_functions.hpp"
#include "functions.hpp"
#include "propagate_function.hpp"

namespace tarsel_py {

TARSEL_PY_FASTCALL(propagate) { return propagate_wrapper(args, nargs, kwnames, propagate_body); }

TARSEL_PY_FASTCALL(generate_ephemeris) {
  return generate_ephemeris_wrapper(args, nargs, kwnames, generate_ephemeris_body);
}

TARSEL_PY_FASTCALL(compute_impact_probabilities) {
  return compute_impact_probabilities_wrapper(args, nargs, kwnames, impact_probabilities_body);
}

TARSEL_PY_FASTCALL(compute_b_planes) {
  return compute_b_planes_wrapper(args, nargs, kwnames, b_planes_body);
}

}  // namespace tarsel_py
