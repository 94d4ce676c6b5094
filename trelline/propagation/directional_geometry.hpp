// Observable geometry along one direction of the fit's state: every quantity
// is the one-parameter second-order jet (value, first and second derivative
// with respect to the step length t along the direction), so that the fit
// can add the geodesic-acceleration correction to its step.
//
// The radar legs use the generic leg_range_and_rate and shapiro_delay_leg on
// this jet. The optical light-time term is written here: with the object's
// relative position X(σ) = ρ n + P + (w + Q) σ + a σ²/2 at the nominal
// emission epoch shifted by σ, the light-time equation c (τ₀ - σ) = |X(σ)|
// expanded to second order in the perturbation (P, Q) gives
//   σ = s + σ₂,  s = -(n·P)/D,  D = c + n·w,
//   σ₂ = -(1/D) [ (0.5/ρ)(E·E - (n·E)²) + s (n·Q) + 0.5 (n·a) s² ],  E = P + s w,
// the first term being the curvature of the distance across the line of
// sight.
#pragma once

#include <array>

#include "quennic/quennic.hpp"
#include "trelline/observers/light_time_geometry.hpp"

namespace trelline {

using DirectionalJet = quennic::Jet2<1>;

// The second-order shift of the emission epoch (days) caused by the
// perturbation P (au) of the object's relative position and Q (au/day) of
// its velocity. n is the unit line of sight, w (au/day) and a (au/day²) the
// object's velocity and acceleration, rho (au) the geometric distance, D
// (au/day) the light-time denominator c + n·w and s (days) the first-order
// shift -(n·P)/D. P, Q and s all zero give zero.
inline DirectionalJet directional_light_time_geometry(const std::array<double, 3>& n,
                                                      const JetPosition<DirectionalJet>& p,
                                                      const JetPosition<DirectionalJet>& q,
                                                      const std::array<double, 3>& w,
                                                      const std::array<double, 3>& a, double rho, double d,
                                                      const DirectionalJet& s) {
  const DirectionalJet e0 = p[0] + s * w[0];
  const DirectionalJet e1 = p[1] + s * w[1];
  const DirectionalJet e2 = p[2] + s * w[2];
  const DirectionalJet ee = e0 * e0 + e1 * e1 + e2 * e2;
  const DirectionalJet ne = n[0] * e0 + n[1] * e1 + n[2] * e2;
  const DirectionalJet nq = n[0] * q[0] + n[1] * q[1] + n[2] * q[2];
  const double na = n[0] * a[0] + n[1] * a[1] + n[2] * a[2];
  const DirectionalJet bracket = (0.5 / rho) * (ee - ne * ne) + s * nq + 0.5 * na * (s * s);
  return -(1.0 / d) * bracket;
}

}  // namespace trelline
