// Two-body propagation of a seed state whose components and time span carry
// first derivatives with respect to nine parameters.
//
// The universal Kepler equation is solved once on plain doubles; the
// derivatives come from one Newton step evaluated on jets at the converged
// anomaly (the implicit-function theorem), never from differentiating the
// iterations. With chi the universal anomaly, alpha = 2/r0 - v0^2/mu and
// z = alpha chi^2:
//   F(chi) = s chi^2 c2(z) + (1 - alpha r0) chi^3 c3(z) + r0 chi - k dt,
//   s = (r0 . v0)/k, k = sqrt(mu),
//   f = 1 - chi^2 c2 / r0,  g = dt - chi^3 c3 / k,
//   fdot = k chi (z c3 - 1) / (r r0),  gdot = 1 - chi^2 c2 / r.
// Reference: Bate, Mueller & White (1971), ch. 4.
//
// The gravitational parameter is the Sun's (k^2) whatever origin the state
// names: seeds are propagated about the Sun. Nothing is allocated.
#pragma once

#include "quennic/quennic.hpp"
#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

using SeedJet = quennic::Jet1<9>;
// Position (au) and velocity (au/day) as jets over the nine parameters; the
// epoch, frame and origin are carried through unchanged.
using SeedJetState = trelline::CartesianCoordinatesT<SeedJet>;

// The Gaussian gravitational constant (au^(3/2)/day) and its derived values,
// used exactly as written: every division by k or mu is a multiplication by
// the stored reciprocal, so results do not depend on how a compiler rounds a
// quotient.
inline constexpr double kGaussK = 0.017202098949957226;
inline constexpr double kSunMu = 0.00029591220828411956;  // k^2, au^3/day^2
inline constexpr double kInvGaussK = 58.13244086719351;
inline constexpr double kInvSunMu = 3379.3806811777495;

// Moves `state` by `span` days (may be negative) on its Keplerian orbit
// about the Sun. The result's epoch is the input's TDB date plus the span's
// value, on the TDB scale; frame and origin are copied. Fails with the value
// solve's NonConvergence unchanged, or with LagrangeInvariantViolated (the
// residual |f gdot - fdot g - 1| and the solve's iteration count) when the
// invariant misses 1e-10 relative or is not a number.
trelline::Result<SeedJetState, trelline::KeplerError> two_body_jet_propagation(const SeedJetState& state,
                                                                               const SeedJet& span);

}  // namespace morvek
