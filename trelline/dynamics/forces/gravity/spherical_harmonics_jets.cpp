// Jet instances of the harmonic acceleration, kept apart so that the double
// instances compile quickly.
#include "trelline/dynamics/forces/gravity/spherical_harmonics_impl.hpp"

namespace trelline {

#define TRELLINE_INSTANTIATE_HARMONICS(T)                                                                        \
  template std::array<T, 3> body_fixed_harmonic_acceleration<T>(const GravityField&, std::size_t, std::size_t,    \
                                                                const std::array<T, 3>&);                         \
  template std::array<T, 3> harmonic_acceleration<T>(const HarmonicBodyView&, const BodyPositionTable&,           \
                                                     const std::array<T, 3>&, const std::array<double, 3>&,       \
                                                     RotationCache&, double);
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<6>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<7>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<9>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<10>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<11>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<12>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<13>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<14>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<15>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<16>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet1<17>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet2<1>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet2<6>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet2<9>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet3<6>)
TRELLINE_INSTANTIATE_HARMONICS(quennic::Jet3<9>)
#undef TRELLINE_INSTANTIATE_HARMONICS

}  // namespace trelline
