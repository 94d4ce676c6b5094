// Range, right ascension, declination and their rates from a Cartesian state
// whose six components carry partials with respect to six parameters: seeded
// with identity partials it gives the observables with their Jacobian with
// respect to the state.
//
// It is the element conversion's Cartesian-to-spherical map over jets, so
// that the values an ephemeris reports and the ones a fit differentiates
// are the same function. Zero range and the polar axis are not guarded: the
// range and right-ascension partials divide by zero there and come out
// non-finite, while the declination, the rates and their partials are set
// to zero.
#pragma once

#include "quennic/quennic.hpp"
#include "trelline/coordinates/spherical_jet.hpp"

namespace trelline {

using ObservableJet = quennic::Jet1<6>;

template <int N>
SphericalCoordinatesT<quennic::Jet1<N>> cartesian_to_spherical_jet(const CartesianCoordinatesT<quennic::Jet1<N>>& c) {
  return elements_detail::spherical_with_partials(c);
}

}  // namespace trelline
