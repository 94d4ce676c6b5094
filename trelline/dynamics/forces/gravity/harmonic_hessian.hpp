// A body's acceleration with its first and second derivatives in the
// object's position, for the second-order jets of the equations of motion.
#pragma once

#include <array>

#include "trelline/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "trelline/dynamics/forces/vec3.hpp"

namespace trelline {

// The point mass's value, Jacobian and second derivatives: with
// s = 3 mu / |r|^5 and t = -5 s / |r|^2,
//   d2 a_i / d r_j d r_k = s (delta_ij r_k + delta_ik r_j + delta_jk r_i) + t r_i r_j r_k.
struct PointMassHessian {
  std::array<double, 3> a;
  std::array<std::array<double, 3>, 3> jac;
  std::array<std::array<std::array<double, 3>, 3>, 3> hess;
};

inline PointMassHessian point_mass_hessian(const std::array<double, 3>& r, double mu) {
  const PointMassJacobian pj = point_mass_jacobian(r, mu);
  const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  const double f = -mu / (r2 * std::sqrt(r2));
  const double s = -3.0 * f / r2;
  const double t = -5.0 * s / r2;
  PointMassHessian out{pj.a, pj.jac, {}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        out.hess[i][j][k] = s * ((i == j ? r[k] : 0.0) + (i == k ? r[j] : 0.0) + (j == k ? r[i] : 0.0)) +
                            t * r[i] * r[j] * r[k];
      }
    }
  }
  return out;
}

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
