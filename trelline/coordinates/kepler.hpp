// Two-body motion in the universal-variable formulation.
//
// With r0 = |r0|, v_r = (r0 . v0)/r0, alpha = 2/r0 - V^2/mu and z = alpha x^2,
// the universal Kepler equation for the universal anomaly x is
//   F(x) = h x^2 c2(z) + k x^3 c3(z) + r0 x - sqrt(mu) dt = 0,
//   h = r0 v_r / sqrt(mu), k = 1 - alpha r0, and F'(x) is the radius at x.
// c0..c5 are the Stumpff functions. The solver runs Newton's method and, when
// that fails, expands a bracket and finishes with safeguarded Newton and
// bisection. Reference: Bate, Mueller & White (1971), ch. 4; Danby (1988).
//
// Everything here is a pure function: no state, no allocation, no messages.
#pragma once

#include <cstdint>

#include "quennic/quennic.hpp"
#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

template <class T>
struct StumpffValues {
  T c0, c1, c2, c3, c4, c5;
};

// c0..c5 at z: a 7-term series for |z| < 0.1, closed forms otherwise; a NaN z
// gives the values at zero. Written over the number type; instantiated for
// double, Jet1<6, 7, 9..17>, Jet2<1, 6, 9> and Jet3<6, 9>.
template <class T>
StumpffValues<T> stumpff(const T& z);

inline StumpffValues<double> stumpff_functions(double z) { return stumpff<double>(z); }
template <int N>
StumpffValues<quennic::Jet1<N>> stumpff_functions_jet(const quennic::Jet1<N>& z) {
  return stumpff<quennic::Jet1<N>>(z);
}
template <int N>
StumpffValues<quennic::Jet2<N>> stumpff_functions_jet(const quennic::Jet2<N>& z) {
  return stumpff<quennic::Jet2<N>>(z);
}
template <int N>
StumpffValues<quennic::Jet3<N>> stumpff_functions_jet3(const quennic::Jet3<N>& z) {
  return stumpff<quennic::Jet3<N>>(z);
}

struct KeplerSolution {
  StumpffValues<double> stumpff;  // at the last anomaly where F was evaluated
  double chi = 0.0;               // the solved universal anomaly
  double r = 0.0;                 // F' at that last anomaly: the radius there
  std::uint32_t iterations = 0;
};

struct KeplerResidual {
  StumpffValues<double> stumpff;
  double residual = 0.0;    // F(x)
  double derivative = 0.0;  // F'(x)
  double scale = 0.0;       // sum of the magnitudes of F's terms
};

// F, F' and the magnitude scale at x.
KeplerResidual universal_kepler_residual(double x, double alpha, double r0, double v_r, double sqrt_mu, double dt);

// Solves for the universal anomaly after dt from a state with |r0| = r0,
// |v0| = v, r0 . v0 = sigma. Fails only with NonConvergence.
Result<KeplerSolution, KeplerError> solve_universal_kepler(double r0, double v, double sigma, double dt, double mu);

// The test every universal-variable step passes before its state is used:
// f g' - f' g = 1 to within 1e-10 times the larger of 1, |f g'| and |f' g| (a
// NaN product is passed over by the scale). Gives |f g' - f' g - 1| when the
// test fails (always when that residual is NaN), nothing when it holds.
std::optional<double> lagrange_invariant_violation(double f, double g, double f_dot, double g_dot);

// The Lagrange coefficients f, g, f', g' after dt, in first-order jet
// arithmetic from jet position, velocity, anomaly and span.
template <int N>
struct LagrangeCoefficients {
  quennic::Jet1<N> f, g, f_dot, g_dot;
};
template <int N>
LagrangeCoefficients<N> kepler_fg_step_jet(const std::array<quennic::Jet1<N>, 3>& r0,
                                           const std::array<quennic::Jet1<N>, 3>& v0, const quennic::Jet1<N>& chi,
                                           const quennic::Jet1<N>& dt, double mu);

// Moves a Cartesian state along its two-body trajectory about its origin by
// dt days (mu in au^3/day^2). The result's epoch is the input's TDB date plus
// dt. The Lagrange invariant f g' - f' g = 1 is checked to 1e-10 relative: a
// state outside the two-body domain at double precision fails with
// LagrangeInvariantViolated rather than returning a wrong state, and a span
// through the centre of a (near-)radial orbit, which has no two-body state,
// with EnergyNotConserved (the energy checked to 1e-9 of its terms).
// Instantiated for double and Jet1<6>; the jet form's partials carry the
// derivatives of the new state with respect to whatever the input state and
// span depend on.
template <class T>
Result<CartesianCoordinatesT<T>, KeplerError> propagate_two_body_generic(const CartesianCoordinatesT<T>& state,
                                                                         const T& dt, double mu);

inline Result<CartesianCoordinates, KeplerError> propagate_two_body(const CartesianCoordinates& state, double dt,
                                                                    double mu) {
  return propagate_two_body_generic<double>(state, dt, mu);
}
inline Result<CartesianCoordinatesT<quennic::Jet1<6>>, KeplerError> propagate_two_body_jet(
    const CartesianCoordinatesT<quennic::Jet1<6>>& state, const quennic::Jet1<6>& dt, double mu) {
  return propagate_two_body_generic<quennic::Jet1<6>>(state, dt, mu);
}

#define TRELLINE_DECLARE_STUMPFF(T) extern template StumpffValues<T> stumpff<T>(const T&);
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_STUMPFF)
#undef TRELLINE_DECLARE_STUMPFF

extern template Result<CartesianCoordinatesT<double>, KeplerError> propagate_two_body_generic<double>(
    const CartesianCoordinatesT<double>&, const double&, double);
extern template Result<CartesianCoordinatesT<quennic::Jet1<6>>, KeplerError>
propagate_two_body_generic<quennic::Jet1<6>>(const CartesianCoordinatesT<quennic::Jet1<6>>&, const quennic::Jet1<6>&,
                                             double);
extern template LagrangeCoefficients<6> kepler_fg_step_jet<6>(const std::array<quennic::Jet1<6>, 3>&,
                                                              const std::array<quennic::Jet1<6>, 3>&,
                                                              const quennic::Jet1<6>&, const quennic::Jet1<6>&,
                                                              double);

}  // namespace trelline
