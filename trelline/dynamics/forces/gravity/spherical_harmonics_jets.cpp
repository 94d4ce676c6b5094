// Jet instances of the harmonic acceleration, kept apart so that the double
// instances compile quickly.
#include "trelline/dynamics/forces/gravity/spherical_harmonics_impl.hpp"
#include "quennic/directional_jet_types.hpp"

namespace trelline {

#define TRELLINE_INSTANTIATE_HARMONICS(T)                                                                        \
  template std::array<T, 3> body_fixed_harmonic_acceleration<T>(const GravityField&, std::size_t, std::size_t,    \
                                                                const std::array<T, 3>&);                         \
  template std::array<T, 3> harmonic_acceleration<T>(const HarmonicBodyView&, const BodyPositionTable&,           \
                                                     const std::array<T, 3>&, const std::array<double, 3>&,       \
                                                     RotationCache&, double);
QUENNIC_JET_TYPES(TRELLINE_INSTANTIATE_HARMONICS)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_HARMONICS)
#undef TRELLINE_INSTANTIATE_HARMONICS

}  // namespace trelline
