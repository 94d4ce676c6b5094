// Close-approach and impact records of the second- and third-order runs.
//
// Each detection carries its relative position as jets over the N initial
// parameters (state first), so the miss distance d comes with its gradient
// g_j = rhat . dr/dp_j (rhat = r/d) over all N and its Hessian over the six
// state components (encounter_geometry). With P the N x N joint:
//   sigma     = sqrt(max(g^T P g, 0))
//   ip_linear = Phi((R - d)/sigma) - Phi((-R - d)/sigma)   (sigma > 1e-30)
//             = [d < R]                                   (otherwise)
// and the second-order statistics (gaussian_component_probability) from the
// first six entries of g, H and the state block of P. A detection closer
// than 1e-30 au gets ip_linear 1, sigma 0, a zero gradient and no
// second-order fields.
//
// Escalation. Under GaussianMixture (its threshold) or Auto (its
// threshold_mixture), a record whose nonlinearity exceeds the threshold
// strictly (taken as 0 without second-order fields) goes to the adaptive
// mixture on a copy of the context, which is put back afterwards so the run
// continues as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quennic/linalg/generic.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/impacts/agm.hpp"
#include "trelline/events/system.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/higher_order_jets.hpp"

namespace trelline {

class PropagationContext;

// The mixture estimate an escalated record goes to.
using MixtureEstimator = std::optional<AgmEstimate> (*)(const ImpactProbabilityRecord&, const CartesianCoordinates&,
                                                        const Matrix6&, PropagationContext&,
                                                        const PropagationConfig&, double, std::uint32_t,
                                                        std::vector<MixtureComponent>&);

// The per-orbit inputs that stay fixed over a run.
template <int N>
struct HigherOrderImpactInputs {
  CloseApproachRequest request;  // body filter and identifiers
  quennic::Matrix<N> joint{};    // covariance of the N initial parameters
  CartesianCoordinates initial;  // the mixture's start state
  Matrix6 state_covariance{};    // the mixture's start covariance
  // agm_impact_probability; a test may watch the escalations through its
  // own.
  MixtureEstimator estimator = &agm_impact_probability;
};

// The escalation threshold of `method`: nothing for methods that never
// escalate.
std::optional<double> mixture_threshold(const UncertaintyMethod& method);

// For each detection passing the filter, in order: its CloseApproachRecord,
// and when the body has a radius its ImpactProbabilityRecord (with the
// mixture estimate when escalated; a non-empty mixture goes to `mixtures`).
// `approaches` is consumed.
template <class J>
void record_close_approaches(std::vector<events::DetectedCloseApproach<J>>&& approaches,
                             const HigherOrderImpactInputs<quennic::JetTraits<J>::n>& inputs,
                             PropagationContext& context, const PropagationConfig& config,
                             std::vector<CloseApproachRecord>& close_approaches,
                             std::vector<ImpactProbabilityRecord>& impacts,
                             std::vector<CloseApproachMixture>& mixtures);


#define TRELLINE_DECLARE_HIGHER_APPROACHES(T)                                                                \
  extern template void record_close_approaches<T>(                                                          \
      std::vector<events::DetectedCloseApproach<T>>&&, const HigherOrderImpactInputs<T::n>&,                 \
      PropagationContext&, const PropagationConfig&, std::vector<CloseApproachRecord>&,                     \
      std::vector<ImpactProbabilityRecord>&, std::vector<CloseApproachMixture>&);
TRELLINE_HIGHER_PIPELINE_JETS(TRELLINE_DECLARE_HIGHER_APPROACHES)
#undef TRELLINE_DECLARE_HIGHER_APPROACHES

}  // namespace trelline
