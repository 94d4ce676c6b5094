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

HarmonicJacobian harmonic_acceleration_jacobian(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                                const std::array<double, 3>& r, const std::array<double, 3>& origin,
                                                RotationCache& cache, double mjd_tdb) {
  using J = quennic::Jet1<3>;
  const std::array<J, 3> x{J::variable(r[0], 0), J::variable(r[1], 1), J::variable(r[2], 2)};
  const std::array<J, 3> a = harmonic_acceleration<J>(body, bodies, x, origin, cache, mjd_tdb);
  HarmonicJacobian out;
  for (int k = 0; k < 3; ++k) {
    out.a[k] = a[k].c[0];
    for (int j = 0; j < 3; ++j) out.jac[k][j] = a[k].c[J::grad_offset + j];
  }
  return out;
}

}  // namespace trelline
