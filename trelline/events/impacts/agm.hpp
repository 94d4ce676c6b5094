// The adaptive Gaussian mixture estimate of an impact probability. When the
// miss distance of an encounter is too curved for the second-order
// description, the initial Gaussian N(x0, C) is replaced by n equally
// weighted components spread along the direction u in which the encounter is
// most nonlinear (the dominant eigenvector of H C, H the Hessian of the miss
// distance over the initial state). Each component is propagated anew with
// second-order jets, its encounter evaluated by gaussian_impact_probability,
// and split again while it stays nonlinear; the estimate is the weighted sum
// of the leaf probabilities.
//
// The split. With s^2 = u^T C u the variance along u, d = C u / s, the
// offsets o_i below and c = sqrt((n - 1) / sum o_i^2), component i has
//   mean       x0 + o_i c d
//   weight     1/n
//   covariance C - ((n - 1)/n) d d^T.
// The offsets sum to zero and their spread, c^2 sum o_i^2 / n = (n - 1)/n,
// restores what each component lost, so the mixture keeps the mean and
// covariance of the Gaussian it replaces. When u is an eigenvector of C,
// d = s u and the means sit at x0 + o_i c s u with C - ((n - 1)/n) s^2 u u^T.
//
// NOTE: moving along d = C u / s rather than along u itself keeps every
// component positive semi-definite for any u: C - C u u^T C / (u^T C u) is
// the covariance of x given u^T x, and (n - 1)/n < 1 of that rank-one term
// is removed. Along u alone a component can turn indefinite (C = diag(1,
// 100), u = (1, 1)/sqrt2, n = 3 leaves a negative variance).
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

// x^T M x, the full double sum over the 36 entries in row order.
double eval_quadratic_expansion(const Vector6& x, const Matrix6& m);

// The n offsets o_i = i - (n - 1)/2, i = 0 .. n - 1, symmetric about zero
// (n = 3: -1, 0, 1; n = 2: -0.5, 0.5); empty for n = 0.
std::vector<double> split_offsets(std::size_t n);

// One Gaussian of a mixture: mean (au, au/day), weight, covariance.
struct GaussianComponent {
  Vector6 mean{};
  double weight = 0.0;
  Matrix6 covariance{};
};

// The n components of N(mean, c) split along the unit vector `direction`
// (see the top of this file); n = 1 gives the Gaussian itself. Nothing for
// n = 0 or a negative variance along the direction.
std::optional<std::vector<GaussianComponent>> split_gaussian(const Vector6& mean, const Matrix6& c,
                                                             const Vector6& direction, std::size_t n);

// How deep the mixture splits and into how many components: GaussianMixture
// and Auto carry their own; every other method splits 3 ways to depth 3.
struct SplitParameters {
  std::uint64_t max_depth = 3;
  std::uint64_t components_per_split = 3;
};
SplitParameters split_parameters(const PropagationConfig& config);

// The mixture estimate of one close approach's impact probability and the
// number of components it used.
struct AgmEstimate {
  double probability = 0.0;
  std::uint32_t components = 0;
};

// The adaptive-mixture impact probability of the close approach of
// `record`, for the initial state `initial` (Cartesian, about its origin in
// the integration frame, at the start epoch) with its 6x6 covariance `p0`.
// Each component is propagated with `context` from the start to one day past
// the record's epoch (before it, for an encounter before the start) under
// `config`'s integrator and detectors; the context's solved-parameter columns
// are cleared for the run and the context is put back after each component.
// At depth 0, `components` receives each top-level component that reached
// the encounter (its state and covariance there, about the initial state's
// origin). `threshold` is the nonlinearity above which a record is split.
//
// Nothing when the record does not call for a split (nonlinearity, 0 when
// absent, not above the threshold, where a NaN on either side counts as
// above; depth at the limit; no distance Hessian), when the inputs or
// the split direction are not finite, when a split has no components or a
// negative variance, or when the integration of a component fails. A
// component that does not reach the body, or a body without a radius,
// contributes 0 as one component.
std::optional<AgmEstimate> agm_impact_probability(const ImpactProbabilityRecord& record,
                                                  const CartesianCoordinates& initial, const Matrix6& p0,
                                                  PropagationContext& context, const PropagationConfig& config,
                                                  double threshold, std::uint32_t depth,
                                                  std::vector<MixtureComponent>& components);

}  // namespace trelline
