// Jet instances of the two-body routines, kept apart so that the double
// instances compile quickly.
#include "trelline/coordinates/kepler_impl.hpp"
#include "quennic/directional_jet_types.hpp"

namespace trelline {

// Emits explicit instantiation definitions of the kepler_impl.hpp templates: stumpff for the types
// the two list macros supply, the propagation and the Lagrange step for first-order jets with six
// partials.
#define TRELLINE_INSTANTIATE_STUMPFF(T) template StumpffValues<T> stumpff<T>(const T&);
// A type may come from just one of the two lists, since a program may explicitly instantiate a
// given specialization only once.
QUENNIC_JET_TYPES(TRELLINE_INSTANTIATE_STUMPFF)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_STUMPFF)
#undef TRELLINE_INSTANTIATE_STUMPFF

template Result<CartesianCoordinatesT<quennic::Jet1<6>>, KeplerError> propagate_two_body_generic<quennic::Jet1<6>>(
    const CartesianCoordinatesT<quennic::Jet1<6>>&, const quennic::Jet1<6>&, double);
// Callers that include only kepler.hpp, as the tests do, link against this definition; another N
// needs its own instantiation.
template LagrangeCoefficients<6> kepler_fg_step_jet<6>(const std::array<quennic::Jet1<6>, 3>&,
                                                       const std::array<quennic::Jet1<6>, 3>&, const quennic::Jet1<6>&,
                                                       const quennic::Jet1<6>&, double);

}  // namespace trelline
