// One propagated orbit seen by one observer at one epoch: the light-time
// corrected (aberrated) state, the topocentric range, right ascension and
// declination with their rates, and, when the propagation kept a
// differentiable trajectory, the transition matrix, the state and
// observable covariances, the observables' partials by the initial state and
// by every solved parameter, and on request their second partials by the
// topocentric state.
//
// Positions au, velocities au/day, times MJD TDB and days, angles radians.
// The six observables are always in the order range, RA, Dec, range rate,
// RA rate (not times cos Dec), Dec rate.
//
// NOTE: every differentiable quantity is read at the observation epoch t,
// not at the emission epoch t - tau. The light-time dependence of the
// partials is a relative effect of order tau * |v| / rho (about 1e-4), far
// below what a fit's step needs, and it keeps one handle lookup per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "trelline/coordinates/mod.hpp"
#include "trelline/ephemeris.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/result.hpp"

namespace trelline {

// What every epoch of one orbit's ephemeris shares, read-only: safe to read
// from many threads at once. The referenced objects must outlive it.
struct ObservableContext {
  std::span<const Observer> observers;
  const OrbitTrajectory* trajectory = nullptr;  // plain dense output and the optional handle
  const SPKSet* spk = nullptr;                  // places the trajectory's central bodies
  // The trajectory's states are ecliptic J2000 and are rotated to ICRF.
  bool integration_ecliptic = false;
  std::uint64_t max_light_time_iterations = 3;
  double light_time_tolerance_days = 1e-10;
  Frame orbit_frame = Frame::ICRF;  // the frame the orbit was given in
  std::optional<Matrix6> covariance;  // the orbit's initial 6x6 covariance P0, in orbit_frame
  // Block rotations: initial state in the orbit frame to the integration
  // frame (r1), integration frame to ICRF (r2).
  Matrix6 r1{};
  Matrix6 r2{};
  // Whether the run's sensitivity chain holds a second-order tensor.
  bool want_hessians = false;

  // The context of `trajectory` integrated in `integration` (ICRF or
  // EclipticJ2000), the rotations built from the two frames.
  static ObservableContext make(std::span<const Observer> observers, const OrbitTrajectory& trajectory,
                                const SPKSet& spk, Frame integration, const EphemerisConfig& config,
                                Frame orbit_frame, const std::optional<Matrix6>& covariance, bool want_hessians);
};

// The result of one epoch. An absent optional is a quantity the run cannot
// give (no handle, no covariance, outside the handle's coverage).
struct EpochObservable {
  std::optional<Matrix6> stm;  // integration frame, at t
  // d(barycentric state at t) / d(solved columns), integration frame, padded
  // to 17 columns, with its width.
  std::optional<WideJacobian> parameter_partials;
  std::optional<Matrix6> state_covariance;       // barycentric ICRF state at t
  std::optional<Matrix6> observable_covariance;  // of the six observables
  // d(observables) / d(initial state in the orbit frame).
  std::optional<Matrix6> observable_jacobian;
  // d(observables) / d(solved columns), state columns in the orbit frame;
  // columns from `width` on zero.
  std::optional<WideJacobian> observable_partials;
  unsigned width = 0;
  std::optional<Stt> hessians;  // [(observable * 6 + i) * 6 + j], by the topocentric state
  // At emission: epoch t - tau (TDB), barycentric, ICRF.
  CartesianCoordinates aberrated_state;
  // t = the observer's epoch in its own scale, origin = the observatory,
  // rho, lon = RA in [0, 2pi), lat = Dec, and their rates; ICRF.
  SphericalCoordinates topocentric;
  double light_time = 0.0;  // days
};

// The observables of observer `index` (below observers.size(): anything else
// is a violated contract, FatalError). A trajectory that does not cover t or
// the emission epoch fails with the aberration error; an unconverged or
// diverging light time takes the one-step linear solution. An observer that
// is not barycentric ICRF or whose code is not three characters is a
// violated contract. Allocates nothing on success.
Result<EpochObservable, EphemerisGenerationError> optical_observable_at_epoch(const ObservableContext& context,
                                                                              std::size_t index);

}  // namespace trelline
