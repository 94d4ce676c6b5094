// The successful result of a least-squares orbit solve, the plain damped
// loop's and the station-bias (Schur-complement) fit's alike: the solution,
// its covariance, the committed evaluation and the diagnostics the callers
// turn into a result or a non-convergence error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "morvek/nuisance/models.hpp"
#include "morvek/od/covariance.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/observables.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/stop_reason.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// The figures of the stalled-delivery test; meaningful only when the stop
// reason is StalledDelivered.
struct StallStatistics {
  double reduced_chi2 = 0.0;          // all observations, plus the prior term
  double optical_reduced_chi2 = 0.0;
  double threshold = 0.0;             // what they were compared with
  bool operator==(const StallStatistics&) const = default;
};

// The start state moved by the solved state components x[0..6].
template <int N>
trelline::CartesianCoordinates state_plus_increment(trelline::CartesianCoordinates start,
                                                    const quennic::Vector<N>& x) {
  start.x += x[0];
  start.y += x[1];
  start.z += x[2];
  start.vx += x[3];
  start.vy += x[4];
  start.vz += x[5];
  return start;
}

template <int N>
struct LmOutcome {
  // h^T M h of the undamped Gauss-Newton step h at the final point; absent
  // when that system cannot be solved (and in the station-bias fit).
  std::optional<double> gn_step_qnorm;
  // The damping at the end of the solve; absent in the station-bias fit.
  std::optional<double> final_damping;
  StopReason stop;
  // The stop reason that StalledDelivered replaced.
  std::optional<StopReason> stalled_from;
  double qtol = 0.0;  // carried for the non-convergence message
  StallStatistics stall;
  std::uint64_t iterations = 0;  // index of the last iteration run
  quennic::Vector<N> x{};        // the final parameter vector
  trelline::CartesianCoordinates fitted_state;  // start state plus x[0..6]
  // Committed increments plus (x[slot] - x_ref[slot]); thrust components
  // from the final x.
  ParameterIncrements solved_parameters;
  // The solved covariance with the consider term and its cross block with
  // the considered parameters; the leading 6 x 6 block is the state's.
  ConsideredCovariance<N> covariance;
  trelline::Matrix6 state_covariance{};
  OpticalEvaluationSet<N> committed_evaluation;
  std::vector<double> chi2_values;  // per optical observation
  double cost = 0.0;
  // The final assembly's normal matrix: every whitened row (radar included)
  // plus the prior information. The fit's covariance is its inverse; the
  // committed optical evaluation's normal has no radar rows.
  quennic::Matrix<N> normal_matrix{};
  // q-norm of the last accepted step; +inf when none was taken and the
  // solve did not converge.
  double last_update_norm = 0.0;
  CarriedState carried_state;
  // The merged per-station estimates of the station-bias fit; absent
  // otherwise, and when that fit produced none.
  std::optional<std::vector<StationBias>> station_biases;
  bool converged = false;
};

}  // namespace morvek
