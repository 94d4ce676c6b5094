#include "morvek/iod/two_body_jet.hpp"

#include <cmath>

// NOTE: the Stumpff functions are instantiated in the engine for every jet
// width only when all widths are built; including their definitions here
// lets this width be instantiated locally otherwise (the engine's explicit
// instantiation declarations suppress the local copy when it exists).
#include "trelline/coordinates/kepler.hpp"
#include "trelline/coordinates/kepler_impl.hpp"

namespace morvek {

trelline::Result<SeedJetState, trelline::KeplerError> two_body_jet_propagation(const SeedJetState& state,
                                                                               const SeedJet& span) {
  using J = SeedJet;
  using quennic::value;

  // 1. The anomaly from the values alone.
  const double xv = value(state.x), yv = value(state.y), zv = value(state.z);
  const double vxv = value(state.vx), vyv = value(state.vy), vzv = value(state.vz);
  const double r0_hat = std::sqrt(xv * xv + yv * yv + zv * zv);
  const double v0_hat = std::sqrt(vxv * vxv + vyv * vyv + vzv * vzv);
  const double sigma_hat = xv * vxv + yv * vyv + zv * vzv;
  const auto solved = trelline::solve_universal_kepler(r0_hat, v0_hat, sigma_hat, value(span), kSunMu);
  if (!solved.ok()) return trelline::err(solved.error());
  const double chi_hat = solved->chi;
  const double d_hat = solved->r;  // dF/dchi at the root: the radius there

  // 2. The initial geometry with its partials.
  const J r0 = sqrt(state.x * state.x + state.y * state.y + state.z * state.z);
  const J v2 = state.vx * state.vx + state.vy * state.vy + state.vz * state.vz;
  const J alpha = 2.0 / r0 - v2 * kInvSunMu;  // 1/a, 1/au
  const J s = (state.x * state.vx + state.y * state.vy + state.z * state.vz) * kInvGaussK;
  const J w = 1.0 - alpha * r0;

  // 3. The time equation at the fixed anomaly: its value is the solver's
  // residual, its partials those of F at constant chi.
  const double chi_hat2 = chi_hat * chi_hat;
  const auto c_fixed = trelline::stumpff_functions_jet(alpha * chi_hat2);
  const J residual = s * chi_hat2 * c_fixed.c2 + w * (chi_hat2 * chi_hat) * c_fixed.c3 + r0 * chi_hat -
                     kGaussK * span;

  // 4. One Newton step on jets: dchi/dp = -(dF/dp)/F'.
  const J chi = chi_hat - residual / d_hat;

  // 5-6. Lagrange coefficients at the polished anomaly.
  const J chi2 = chi * chi;
  const J chi3 = chi2 * chi;
  const J z = alpha * chi2;
  const auto c = trelline::stumpff_functions_jet(z);
  const J f = 1.0 - (chi2 / r0) * c.c2;
  const J g = span - chi3 * c.c3 * kInvGaussK;
  const J x = f * state.x + g * state.vx;
  const J y = f * state.y + g * state.vy;
  const J zz = f * state.z + g * state.vz;
  const J r = sqrt(x * x + y * y + zz * zz);
  const J f_dot = kGaussK * chi * (z * c.c3 - 1.0) / (r * r0);
  const J g_dot = 1.0 - (chi2 / r) * c.c2;

  // 7. The invariant f gdot - fdot g = 1 on the values; a NaN product is
  // passed over by the scale, and a NaN residual always fails.
  if (const auto violation = trelline::lagrange_invariant_violation(value(f), value(g), value(f_dot), value(g_dot))) {
    return trelline::err(trelline::KeplerError::lagrange_invariant_violated(*violation, solved->iterations));
  }

  // 8.
  SeedJetState out;
  out.x = x;
  out.y = y;
  out.z = zz;
  out.vx = f_dot * state.x + g_dot * state.vx;
  out.vy = f_dot * state.y + g_dot * state.vy;
  out.vz = f_dot * state.z + g_dot * state.vz;
  out.t = trelline::Epoch::from_mjd_tdb(state.t.mjd_tdb() + value(span));
  out.frame = state.frame;
  out.origin = state.origin;
  return out;
}

}  // namespace morvek
