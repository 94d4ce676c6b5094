// Three-vector operations the force terms share, written once over the number
// type (doubles or jets) of the object's state.
#pragma once

#include <array>
#include <cmath>

namespace trelline {

template <class T>
inline T jet_vec3_dot(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
inline std::array<T, 3> jet_vec3_cross(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class T>
inline T jet_vec3_norm_squared(const std::array<T, 3>& a) {
  return jet_vec3_dot(a, a);
}

// -mu r / |r|^3 (au/day^2 for mu in au^3/day^2 and r in au), with the factor
// formed as -mu / (|r|^2 |r|).
template <class T>
inline std::array<T, 3> point_mass_acceleration_jet(const std::array<T, 3>& r, double mu) {
  using std::sqrt;
  const T r2 = jet_vec3_norm_squared(r);
  const T f = -mu / (r2 * sqrt(r2));
  return {f * r[0], f * r[1], f * r[2]};
}

}  // namespace trelline
