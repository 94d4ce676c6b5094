// Second derivatives of the fit's observables along one direction of the
// six-component start state, for the geodesic acceleration of the
// state-only fit.
//
// The trial state s(h) = (start + x) + h v is propagated once, on
// one-parameter second-order jets (value, d/dh, d2/dh2), to the epochs where
// the last committed exact evaluation found the object: the emission epoch
// of each optical observation, the bounce epoch of each radar echo. The
// light time is not solved afresh: its change along v follows from the
// propagated position, velocity and acceleration by a few Newton steps of
// the light-time equation in jet arithmetic, which fixes the change to
// second order.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "morvek/od/fit_problem.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/ephemeris.hpp"
#include "trelline/fit_trajectory.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// Per observation: (alpha, alpha', alpha'', delta, delta', delta'') in
// radians for an optical one, (delay, delay', delay'', Doppler, Doppler',
// Doppler'') in seconds and the transmitter frequency's unit for a radar one;
// the derivatives are along the direction.
using DirectionalObservable = std::array<double, 6>;

struct DirectionalPropagationInputs {
  const trelline::BuiltSystem* system = nullptr;
  const trelline::EphemerisConfig* settings = nullptr;  // epsilon and the integration frame
  const trelline::Orbits* orbit = nullptr;             // orbit 0: its force-model parameters
  // The trial state (au, au/day) and its direction, both barycentric in
  // the system's integration frame, at t0 (MJD TDB).
  std::array<double, 6> state{};
  std::array<double, 6> direction{};
  double t0 = 0.0;
  // Optical records first, then radar ones; their epochs are the targets.
  std::span<const trelline::ObserverStateRecord> records;
};

// One record per input record, in input order; nothing when the equations of
// motion or the integration fail anywhere, or when the integration frame has
// no constant rotation to ICRF.
std::optional<std::vector<DirectionalObservable>> evaluate_observables_from_one_propagation_params(
    const DirectionalPropagationInputs& in);

// d2/dh2 at h = 0 of every whitened residual row of the fit at x + h v,
// optical pairs (right ascension row, declination row) first, then one value
// per radar observation: 2 n_opt + n_radar values. Nothing unless at least
// two exactly evaluated trials were discarded since the last accepted step
// and the committed observer records cover every observation; nothing on
// any failure (stale or mismatched system, a start state that cannot be
// moved into the integration frame, invalid thrust, a failed propagation).
std::optional<std::vector<double>> directional_residual_curvature(const FitProblem<6>& problem,
                                                                  const quennic::Vector<6>& x,
                                                                  const quennic::Vector<6>& v);

}  // namespace morvek
