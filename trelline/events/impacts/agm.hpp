// Pieces of the adaptive Gaussian mixture: a Gaussian is replaced by n equally
// weighted components spread along one direction u, at means
// m + o_i c s u with the offsets o_i below, c = sqrt((n - 1) / sum o_i^2) and
// s^2 the variance along u, each with covariance C - ((n - 1)/n) s^2 u u^T.
// Because the offsets sum to zero and their spread restores the variance
// removed from each component, the mixture keeps the mean and covariance of
// the Gaussian it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/events/close_approach.hpp"

namespace trelline {

class PropagationContext;
struct PropagationConfig;

// The n offsets o_i = i - (n - 1)/2, i = 0 .. n - 1, symmetric about zero
// (n = 3: -1, 0, 1; n = 2: -0.5, 0.5); empty for n = 0.
std::vector<double> split_offsets(std::size_t n);

// The mixture estimate of one close approach's impact probability and the
// number of components it used.
struct AgmEstimate {
  double probability = 0.0;
  std::uint32_t components = 0;
};

// The adaptive-mixture impact probability of the close approach of
// `record`, integrating mixture components of the initial state (`initial`,
// Cartesian in the integration frame, with its 6x6 covariance `p0`) with
// `context`, which it may change: the caller restores it. Fills
// `components` with the mixture it settled on. Recursion starts at depth 0;
// `threshold` is the nonlinearity above which a component is split again.
// Nothing when no estimate was made.
std::optional<AgmEstimate> agm_impact_probability(const ImpactProbabilityRecord& record,
                                                  const CartesianCoordinates& initial, const Matrix6& p0,
                                                  PropagationContext& context, const PropagationConfig& config,
                                                  double threshold, std::uint32_t depth,
                                                  std::vector<MixtureComponent>& components);

}  // namespace trelline
