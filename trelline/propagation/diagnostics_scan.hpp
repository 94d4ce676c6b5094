// Trajectory diagnostics: how strongly a run stretches and bends the cloud of
// its initial states, sample by sample, and the threshold events they raise.
//
// With Phi the 6x6 state transition matrix of a sample (row q = the gradient
// of state component q over the six initial Cartesian components), H_q the
// Hessian of component q (the state transition tensor) and P0 the initial
// 6x6 Cartesian covariance:
//   sensitivity   ||Phi[0..2][*]||_F, the Frobenius norm of the three
//                 position rows (18 entries): au per unit initial deviation;
//   Lyapunov      ln(sigma_max(Phi)) / |t - t0|, the finite-time Lyapunov
//                 exponent (1/day), absent at the start epoch itself;
//   nonlinearity  sqrt(sum_{q,i,c} (sum_k H_q[i][k] P0[k][c])^2) / ||Phi||_F,
//                 the second-order spread of the mapped covariance against
//                 the first-order map; it scales with P0, so it compares
//                 samples of one orbit, not orbits with other covariances.
// Reference for the exponent: Shadden, Lekien & Marsden, Physica D 212
// (2005) 271, with the spectral norm in place of the Cauchy-Green
// eigenvalue's square root (the same number).
//
// A threshold fires when its value is present, its threshold is set and the
// value is strictly greater: a value equal to its threshold, a NaN value or
// an absent threshold raises nothing.
//
// The first-order pipeline has no Hessians: it uses the per-sample pieces
// below (sensitivity_of, finite_time_lyapunov, record_diagnostic_sample) with
// the nonlinearity absent. Second-order runs hand their whole sample list to
// scan_trajectory_diagnostics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quennic/jets.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"

namespace trelline {

// One second-order sample of a trajectory: its epoch t (MJD TDB), position
// (au), velocity (au/day) and acceleration (au/day^2), each component a Jet2
// over the six initial Cartesian state components. The scan reads the
// epoch, position and velocity only.
using TrajectorySample = IntegrationState<quennic::Jet2<6>>;

// What a scan returns: one sample per trajectory sample used, and the
// threshold events in the order they were raised.
struct DiagnosticsScan {
  std::vector<DiagnosticSample> series;
  EventList events;
};

// Epochs closer to the start than this (days) have no Lyapunov value: the
// exponent divides by the elapsed time.
inline constexpr double kLyapunovMinElapsed = 1e-15;

// Every n-th sample is used; 0 counts as 1.
inline std::uint64_t diagnostics_stride(const DiagnosticsConfig& config) noexcept {
  return config.sample_stride == 0 ? 1 : config.sample_stride;
}

// The state transition matrix of a jet state: row q is the gradient of
// component q (x, y, z, vx, vy, vz) over its first six variables.
template <int Order, int N>
Matrix6 state_transition_matrix(const IntegrationState<quennic::Jet<Order, N>>& state) noexcept {
  static_assert(N >= 6, "the state transition matrix needs the six initial state variables");
  using J = quennic::Jet<Order, N>;
  Matrix6 phi;
  for (int q = 0; q < 3; ++q) {
    for (int j = 0; j < 6; ++j) {
      phi[q][j] = state.position[q].c[J::grad_offset + j];
      phi[q + 3][j] = state.velocity[q].c[J::grad_offset + j];
    }
  }
  return phi;
}

// The Frobenius norm of the position rows of phi (18 entries).
double sensitivity_of(const Matrix6& phi) noexcept;

// ln(sigma)/|t - start_epoch| with sigma = spectral_norm_6x6(phi) (1/day);
// 0 when sigma <= 0 or is NaN; absent when |t - start_epoch| <=
// kLyapunovMinElapsed. Epochs in MJD TDB.
std::optional<double> finite_time_lyapunov(const Matrix6& phi, double t, double start_epoch) noexcept;

// The nonlinearity index of one sample: the Frobenius norm of the tensor
// T[q][i][c] = sum_k hessians[q][i][k] p0[k][c] over the full Frobenius norm
// of phi; 0 when that norm is below 1e-30 (a collapsed map has no
// first-order spread to compare with).
double nonlinearity_index(const Matrix6& phi, const std::array<Matrix6, 6>& hessians, const Matrix6& p0) noexcept;

// The diagnostics of a sample from its state transition matrix alone, at t
// (MJD TDB): sensitivity and Lyapunov as the configuration asks, no
// nonlinearity.
DiagnosticSample first_order_diagnostic_sample(const Matrix6& phi, double t, double start_epoch,
                                               const DiagnosticsConfig& config) noexcept;

// Appends to `events` the threshold events of `sample` (sensitivity, then
// Lyapunov, then nonlinearity), each with copies of the ids, the sample's
// epoch, the value and the threshold; then appends the sample to `series`.
void record_diagnostic_sample(const DiagnosticSample& sample, const DiagnosticsConfig& config,
                              const std::string& orbit_id, const std::optional<std::string>& object_id,
                              std::vector<DiagnosticSample>& series, EventList& events);

// The diagnostics series and threshold events of a second-order trajectory
// (samples in time order; p0 the initial 6x6 Cartesian covariance in the
// integration frame; start_epoch MJD TDB): samples 0, stride, 2 stride, ...
// are used, each with the values the configuration asks for.
DiagnosticsScan scan_trajectory_diagnostics(const std::vector<TrajectorySample>& samples, const Matrix6& p0,
                                            const std::string& orbit_id, double start_epoch,
                                            const std::optional<std::string>& object_id,
                                            const DiagnosticsConfig& config);

}  // namespace trelline
