// Photometric phase functions and the apparent visual magnitude of a body at
// one observing geometry: V = H + 5 log10(r Delta) + P(alpha), with the
// phase term P of the H-G, H-G1-G2 or H-G12 system.
//
// H-G1-G2 uses the published basis of that system (Muinonen et al. 2010,
// Icarus 209, 542): below 7.5 degrees phi1 and phi2 are linear, from 7.5 to
// 150 degrees clamped cubic splines through tabulated nodes, and phi3 a
// clamped spline up to 30 degrees and zero beyond; past 150 degrees the
// 150-degree values hold, since the system ends there. H-G12 maps G12 to a
// (G1, G2) pair. Catalogues and other tools exchange H, G, G1, G2 and G12
// in these systems, so the basis must be the published one.
//
// Distances in au, angles in radians. Pure functions: no state, no
// allocation, no failure path (a non-finite angle gives a non-finite
// magnitude).
#pragma once

#include <array>
#include <optional>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/orbits.hpp"

namespace trelline {

using PhaseFunction = PhotometricParams::Model;

// A value with three first partials; the caller chooses the variables by
// seeding the inputs.
using PhotometricJet = quennic::Jet1<3>;

// The H-G1-G2 basis functions and their derivatives by alpha (per radian).
struct PhaseBasis {
  double phi1 = 0.0, phi2 = 0.0, phi3 = 0.0;
  double dphi1 = 0.0, dphi2 = 0.0, dphi3 = 0.0;
};
PhaseBasis hg1g2_basis(double alpha);

// The (G1, G2) pair of a G12 (the lower branch below 0.2 and for NaN).
std::array<double, 2> hg12_to_g1g2(double g12);

// The phase term P(alpha) = -2.5 log10(Phi) of a phase function; slope2 is
// read by H-G1-G2 only.
double phase_term(PhaseFunction f, double slope1, double slope2, double alpha);

// V of the params at r, Delta and alpha; the covariance is not read. An
// H-G1-G2 record without G2 has no magnitude (NaN).
double apparent_magnitude(const PhotometricParams& p, double r_au, double delta_au, double alpha);

// The same magnitude from the parameter values themselves, as the
// photometric fit holds them; slope2 is read by H-G1-G2 only. Its value is
// bit for bit the value of apparent_magnitude_jet at the same inputs, so a
// fit's cost and its normal equations see one model.
double apparent_magnitude(PhaseFunction f, double h, double slope1, double slope2, double r_au, double delta_au,
                          double alpha);

// V with the partials carried by the inputs. An input without partials
// contributes none, also where its own derivative is infinite: at
// opposition the H-G partial by alpha is, yet a fit that holds the geometry
// fixed gets finite partials there.
PhotometricJet apparent_magnitude_jet(PhaseFunction f, const PhotometricJet& h, const PhotometricJet& slope1,
                                      const PhotometricJet& slope2, const PhotometricJet& r,
                                      const PhotometricJet& delta, const PhotometricJet& alpha);

// The H-G1-G2 phase term P as a jet.
PhotometricJet hg1g2_phase_term(const PhotometricJet& alpha, const PhotometricJet& g1, const PhotometricJet& g2);

// The 1-sigma uncertainty of V at one row from the photometric covariance
// and the position block of the target's state covariance; absent when
// neither is given or the variance is not positive. The three positions
// share one frame and origin (au).
std::optional<double> apparent_magnitude_sigma(const PhotometricParams& p, const std::array<double, 3>& target,
                                               const std::array<double, 3>& sun,
                                               const std::array<double, 3>& observer,
                                               const std::optional<Matrix6>& state_covariance, double r_au,
                                               double delta_au, double alpha);

}  // namespace trelline
