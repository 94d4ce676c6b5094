// Element conversions: Cartesian states to Keplerian, cometary and spherical
// elements, the ICRF / ecliptic-of-J2000 rotation of a state, and the
// rotation of perifocal vectors into the reference frame.
//
// Each conversion is written once over the number type and instantiated for
// double and Jet1<6>; seeding the six input elements of the jet form yields
// the 6x6 Jacobian of the conversion in the output partials. Branch
// decisions look at values. No conversion fails: degenerate input gives the
// zero, infinite or NaN values of the formulas (a rectilinear state has
// i = NaN); only the frame rotation refuses frame pairs it cannot rotate.
// Angles in radians, lengths in au, times in days, mu in au^3/day^2.
#pragma once

#include <array>

#include "quennic/quennic.hpp"
#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The J2000 obliquity, 84381.448 arcseconds; the only constant rotation
// between frames.
inline constexpr double kCosObliquity = 0.9174820620691818;
inline constexpr double kSinObliquity = 0.39777715593191365;

// (a, e, i, node, argument of periapsis, mean anomaly). Circular orbits have
// argument of periapsis 0 and M the argument of latitude; equatorial orbits
// have node 0 and the longitude of periapsis as argument of periapsis;
// hyperbolic orbits have a < 0 and M = e sinh F - F.
template <class T>
KeplerianCoordinatesT<T> cartesian_to_keplerian(const CartesianCoordinatesT<T>& c, double mu);

// (q, e, i, node, argument of periapsis, tp): q = (1 - e) a for a > 0, else
// (e - 1)|a|; tp = t(TDB) - M/n. The epoch is returned unchanged.
template <class T>
CometaryCoordinatesT<T> keplerian_to_cometary(const KeplerianCoordinatesT<T>& k, double mu);

// Cartesian to cometary elements. Within 0.25 of e = 1 (parabolic states
// included, where a is infinite) q = h^2/(mu (1 + e)) and tp from the
// universal anomaly, where the Keplerian route loses q and tp to the
// cancellation in a and M (all of them at e = 1 - 1e-15); elsewhere the
// Keplerian route, which is exact there.
template <class T>
CometaryCoordinatesT<T> cartesian_to_cometary(const CartesianCoordinatesT<T>& c, double mu);

// (rho, lon, lat, rho', lon', lat') in the record's own frame; the origin and
// the polar axis give zero latitude and rates.
template <class T>
SphericalCoordinatesT<T> cartesian_to_spherical(const CartesianCoordinatesT<T>& c);

// The state in the target frame. Only ICRF and EclipticJ2000 rotate into
// each other; any other pair of different frames is refused.
template <class T>
Result<CartesianCoordinatesT<T>, CoordinateError> rotate_jet_state_frame(const CartesianCoordinatesT<T>& c,
                                                                         Frame target);

// R v with R = R3(-node) R1(-i) R3(-argp): from the perifocal frame (periapsis,
// 90 degrees ahead, orbit normal) to the reference frame.
template <class T>
std::array<T, 3> perifocal_to_inertial(const std::array<T, 3>& v, const T& node, const T& inc, const T& argp);

// The reverse conversions, at the record's own epoch: the periapsis state
// (q P, sqrt((1 + e) mu / q) Q) is moved by the time since periapsis with the
// two-body step (M/n for Keplerian elements, t(TDB) - tp for cometary ones).
// A failed two-body step is returned.
template <class T>
Result<CartesianCoordinatesT<T>, KeplerError> keplerian_to_cartesian(const KeplerianCoordinatesT<T>& k, double mu);
template <class T>
Result<CartesianCoordinatesT<T>, KeplerError> cometary_to_cartesian(const CometaryCoordinatesT<T>& c, double mu);
template <class T>
CartesianCoordinatesT<T> spherical_to_cartesian(const SphericalCoordinatesT<T>& s);

using J6 = quennic::Jet1<6>;

inline KeplerianCoordinatesT<J6> cartesian_to_keplerian_jet(const CartesianCoordinatesT<J6>& c, double mu) {
  return cartesian_to_keplerian<J6>(c, mu);
}
inline CometaryCoordinatesT<J6> keplerian_to_cometary_jet(const KeplerianCoordinatesT<J6>& k, double mu) {
  return keplerian_to_cometary<J6>(k, mu);
}

#define TRELLINE_DECLARE_ELEMENTS(T)                                                                              \
  extern template KeplerianCoordinatesT<T> cartesian_to_keplerian<T>(const CartesianCoordinatesT<T>&, double);    \
  extern template CometaryCoordinatesT<T> keplerian_to_cometary<T>(const KeplerianCoordinatesT<T>&, double);      \
  extern template CometaryCoordinatesT<T> cartesian_to_cometary<T>(const CartesianCoordinatesT<T>&, double);      \
  extern template SphericalCoordinatesT<T> cartesian_to_spherical<T>(const CartesianCoordinatesT<T>&);           \
  extern template Result<CartesianCoordinatesT<T>, CoordinateError> rotate_jet_state_frame<T>(                  \
      const CartesianCoordinatesT<T>&, Frame);                                                                   \
  extern template std::array<T, 3> perifocal_to_inertial<T>(const std::array<T, 3>&, const T&, const T&, const T&); \
  extern template Result<CartesianCoordinatesT<T>, KeplerError> keplerian_to_cartesian<T>(                      \
      const KeplerianCoordinatesT<T>&, double);                                                                 \
  extern template Result<CartesianCoordinatesT<T>, KeplerError> cometary_to_cartesian<T>(                       \
      const CometaryCoordinatesT<T>&, double);                                                                  \
  extern template CartesianCoordinatesT<T> spherical_to_cartesian<T>(const SphericalCoordinatesT<T>&);
TRELLINE_DECLARE_ELEMENTS(double)
TRELLINE_DECLARE_ELEMENTS(quennic::Jet1<6>)
#undef TRELLINE_DECLARE_ELEMENTS

}  // namespace trelline
