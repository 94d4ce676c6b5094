// Drawing perturbed copies of one orbit from its state-parameter joint:
// the wide vector (17 slots: the six state components, then the solved
// parameters at their layout slots, 0 elsewhere), the factor that turns
// independent standard normal deviates into correlated deviations, and the
// writing of a drawn vector's parameters into a force-model context.
//
// State only (width 6): C = L L^T by Cholesky, sample = x0 + L z over six
// deviates. With solved parameters: the correlation matrix R of the active
// slots (positive variance) is diagonalised by cyclic Jacobi, R = V diag(l)
// V^T, F = V diag(sqrt(max(l, 0))) on the active rows, and slot c of a
// sample is x0[c] + sigma[c] (F z)[c] over 17 deviates; a clearly negative
// eigenvalue (below -1e-9) means the blocks imply a negative variance, and
// the joint is refused rather than sampled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/errors.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/system.hpp"
#include "trelline/integrators/system/thrust.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/sample_generator.hpp"
#include "trelline/result.hpp"

namespace trelline {

using WideVector = std::array<double, kMaxWide>;

// The force-model parameters a draw reads and writes.
struct ForceParameters {
  std::optional<NonGravParams> nongrav;
  std::optional<SRPForceParams> srp;
  std::optional<ThrustParams> thrust;
};

enum class DrawKind : std::uint8_t { SigmaPoint, MonteCarlo };

// L with L L^T = A (lower triangle of A read, zeros above the diagonal), or
// nothing when a pivot is zero, negative, infinite or NaN.
std::optional<Matrix6> cholesky_6x6(const Matrix6& a);

// The slots below `width` with positive variance, ascending; or the
// JointNotCovariance error of the first offending row (non-finite entry, negative
// variance, zero variance with a non-zero covariance).
Result<std::vector<std::size_t>, PropagationError> check_joint_finite(const Matrix17& joint, std::size_t width,
                                                                     const std::string& orbit_id);

// The nominal wide vector of an orbit: `state` in slots 0..5, its
// parameters at the layout's slots (DT 0 when the parameters hold none).
WideVector gather_wide_nominal(const std::array<double, 6>& state, const WideLayout& layout,
                               const ForceParameters& params);

// Writes a drawn vector's parameters into `params`: A1..A3, DT, AMRAT (a
// non-positive one is refused with SampleOutOfDomain explaining why), the
// thrust corrections; `label` names the draw ("Monte Carlo sample 3"), k the
// number of estimated dimensions.
Result<Unit, PropagationError> apply_wide_sample(ForceParameters& params, const WideLayout& layout,
                                                 const WideVector& sample, const std::string& orbit_id,
                                                 const std::string& label, DrawKind kind, std::size_t k);

// The close-approach rows of one sample's detections passing `bodies` (absent
// keeps all, empty keeps none), appended to `rows`; `detections` is consumed.
void append_sample_close_approaches(std::vector<events::DetectedCloseApproach<double>>&& detections,
                                    const std::optional<std::vector<Origin>>& bodies, const std::string& orbit_id,
                                    const std::optional<std::string>& object_id,
                                    std::vector<CloseApproachRecord>& rows);

// The factor of the state-only path.
struct CholeskyFactor {
  Matrix6 l{};
};
// The factor of the wide path, both indexed by slot.
struct WideFactor {
  WideVector sigma{};
  std::array<WideVector, kMaxWide> f{};
};
using SamplingFactor = std::variant<CholeskyFactor, WideFactor>;

// The wide factor of a joint, or the joint's refusal (JointNotCovariance with the
// detail of check_joint_finite, of a Jacobi sweep that did not converge, or
// of a negative correlation eigenvalue naming the slots it weighs most).
Result<WideFactor, PropagationError> wide_sampling_factor(const Matrix17& joint, std::size_t width,
                                                          const std::string& orbit_id);

// n draws around `nominal`, all before any integration: six deviates per
// draw for a Cholesky factor (slots 6..16 zero), 17 for a wide one (a slot
// with sigma 0 keeps its nominal value exactly).
std::vector<WideVector> draw_samples(const SamplingFactor& factor, const WideVector& nominal, std::uint64_t n,
                                     SampleGenerator& generator);

}  // namespace trelline
