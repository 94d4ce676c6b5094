// The covariance served for one epoch of one orbit, chosen by the model that
// resolved the epoch: the chain's linear, second- or third-order map, or the
// moment-matched Gaussian mixture kept at a split encounter. Monte Carlo and
// sigma-point epochs are answered from the propagated samples and states, so
// they are refused here.
//
// Also the check of an orbit's thrust parameters before a fit.
//
// Pure functions of their inputs: nothing is cached and the inputs are left
// unchanged; a refusal returns nothing partial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/integrators/system/thrust.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/result.hpp"

namespace trelline {

// How trustworthy a served covariance is. Ok and Indefinite carry the
// smallest eigenvalue of the symmetrised matrix, Nonlinear the ratio kappa of
// the higher-order excess over the linear covariance. Code 2 belongs to
// producers elsewhere and also carries a smallest eigenvalue.
struct CovarianceQuality {
  enum class Tag : std::uint8_t { Ok = 0, Indefinite = 1, Nonlinear = 3 };
  Tag tag = Tag::Ok;
  double value = 0.0;  // smallest eigenvalue, or kappa for Nonlinear

  static constexpr CovarianceQuality ok(double min_eigenvalue) { return {Tag::Ok, min_eigenvalue}; }
  static constexpr CovarianceQuality indefinite(double min_eigenvalue) { return {Tag::Indefinite, min_eigenvalue}; }
  static constexpr CovarianceQuality nonlinear(double kappa) { return {Tag::Nonlinear, kappa}; }
  bool operator==(const CovarianceQuality&) const = default;
};

// A 6x6 Cartesian covariance served for one epoch, tagged with the model that
// produced it. The matrix is exactly as computed (not symmetrised); the mean
// shift of the propagated state is present for second and third order only.
// The basis and the solved-parameter summary are the chain's (all zero/false
// when the chain has none).
struct TaggedCovariance {
  double epoch = 0.0;  // MJD TDB; the chain epoch the covariance belongs to
  Matrix6 matrix{};    // row-major
  ResolvedKind kind;
  CovarianceQuality quality;
  std::optional<Vector6> mean_shift_prop;
  std::optional<Vector6> mean_shift_input;
  SolvedShape solved;
  Origin origin = Origin::ssb();
  Frame frame = Frame::ICRF;
  std::uint32_t target_functional = 0;
  // The state-Marsden cross covariance and the carrier of further cross
  // terms, where the epoch's row carries them.
  std::optional<ExtendedCovariance> extended;
  std::optional<WideCrossCovariance> carrier;
};

// The chain's covariance_at, graded and tagged: kind = the order's code,
// quality from the eigenvalue test, and for a semi-definite second- or
// third-order result Nonlinear when kappa against the linear covariance of
// the same epoch is at least 10. Refusals are covariance_at's.
Result<TaggedCovariance, ChainQueryError> tagged_covariance_at(const SensitivityChain& chain, std::size_t index,
                                                               CovarianceOrder order);

// One epoch of one orbit, as the caller located it.
struct EpochCovarianceLookup {
  ResolvedKind kind;
  const SensitivityChain* chain = nullptr;  // never null
  std::size_t index = 0;                    // the epoch's position in the chain
  // The mixture components retained for this epoch, or null.
  const std::vector<MixtureComponent>* components = nullptr;
};

// The weighted moments of the components, in the chain's basis: mean
// sum(w m) / W and covariance sum (w / W)(C + d d^T), d = m - mean, summed in
// component order; W = sum w. Refused when there are no components, when a
// component's frame or origin differs from the chain's (the first such one
// is named) or when W is not finite and positive. Quality Ok or Indefinite
// with the smallest eigenvalue; no mean shift.
Result<TaggedCovariance, ChainQueryError> moment_matched_mixture(const std::vector<MixtureComponent>* components,
                                                                 const SensitivityChain& chain);

// Linear, SecondOrder and ThirdOrder epochs: the chain's tagged covariance at
// that order; Mixture epochs: moment_matched_mixture; MonteCarlo and
// SigmaPoint epochs are refused whatever the chain holds.
Result<TaggedCovariance, ChainQueryError> covariance_by_resolved_kind(const EpochCovarianceLookup& lookup);

// Nothing for absent or valid thrust parameters, else NotImplemented with
// "invalid ThrustParams: <reason>".
std::optional<PropagationError> thrust_params_error(const std::optional<ThrustParams>& thrust);

}  // namespace trelline
