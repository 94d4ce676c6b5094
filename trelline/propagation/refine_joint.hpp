// The declared joint covariance of an orbit's state and solved force-model
// parameters, as a refine fit starts from it. The pieces live in several
// places of one orbit; every entry must have exactly one home, and the
// assembled matrix must be a covariance. Each refusal names the orbit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The covariance pieces of one orbit.
struct RefineJointInputs {
  std::optional<Matrix3> marsden_covariance;  // NonGravParams covariance of A1..A3
  std::optional<double> dt_variance;          // NonGravParams
  std::optional<double> amrat_variance;       // SRPForceParams
  Matrix6 state_covariance{};
  std::vector<Matrix3> thrust_correction_covariances;  // one per thrust segment
  std::optional<ExtendedCovariance> extended;
  const WideCrossCovariance* carrier = nullptr;  // may be null
};

// The joint over the wide layout's columns (the rest of the 17 x 17 zero)
// and that layout.
struct RefineJoint {
  Matrix17 joint{};
  WideLayout layout;
};

// Checks the pieces in a fixed order (DT without the Marsden block, the
// extended covariance against the Marsden block, the width, the carrier's
// doubled and unsolved terms), assembles the joint and checks it with
// check_state_param_joint.
Result<RefineJoint, PropagationError> assemble_joint_for_refine(const std::string& orbit_id,
                                                                const RefineJointInputs& inputs);

// Finite entries, non-negative variances, zero-variance rows all zero, and a
// correlation matrix (with 1e-9 on its diagonal) that factorises.
std::optional<PropagationError> check_state_param_joint(const std::string& orbit_id, const Matrix17& joint,
                                                        const WideLayout& layout);

}  // namespace trelline
