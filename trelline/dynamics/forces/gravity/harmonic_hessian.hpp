// A body's acceleration with its first and second derivatives in the
// object's position, for the second-order jets of the equations of motion.
#pragma once

#include <array>

#include "trelline/dynamics/forces/gravity/spherical_harmonics.hpp"

namespace trelline {

// harmonic_acceleration_jacobian with the second derivatives
// hess[i][j][k] = d2 a_i / d r_j d r_k (1/(au day^2)), symmetric in j and k.
// The value and the Jacobian are those of harmonic_acceleration_jacobian.
struct HarmonicHessian {
  std::array<double, 3> a{};
  std::array<std::array<double, 3>, 3> jac{};
  std::array<std::array<std::array<double, 3>, 3>, 3> hess{};
};
HarmonicHessian harmonic_acceleration_hessian(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                              const std::array<double, 3>& r, const std::array<double, 3>& origin,
                                              RotationCache& cache, double mjd_tdb);

}  // namespace trelline
