/*
 * Turns an epoch's resolved model into a graded covariance. covariance_by_resolved_kind is the
 * dispatcher: it sends chain orders to tagged_covariance_at and split epochs to
 * moment_matched_mixture, and refuses sampled epochs itself. Both producers fill a matrix first,
 * grade it with the same eigenvalue test, then stamp it with the chain's basis and solved shape.
 * thrust_params_error stands apart and shares no data with them.
 */
#include "trelline/propagation/covariance_query.hpp"

#include <cmath>
#include <utility>

#include "trelline/coordinates/transforms.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// The ratio kappa at and above which a higher-order covariance is reported as
// Nonlinear rather than Ok.
constexpr double kNonlinearKappa = 10.0;

}  // namespace

Result<TaggedCovariance, ChainQueryError> tagged_covariance_at(const SensitivityChain& chain, std::size_t index,
                                                               CovarianceOrder order) {
  auto got = chain.covariance_at(index, order);
  if (!got.ok()) return err(std::move(got).error());
  TaggedCovariance out;
  out.matrix = got->covariance;
  // The cast needs the Linear, SecondOrder and ThirdOrder codes to be numerically equal in both
  // enums; renumbering either one would mislabel results without a compile error.
  out.kind = ResolvedKind{static_cast<ResolvedKind::Tag>(order), 0};
  const PsdVerdict psd = covariance_psd_check_6x6(out.matrix);
  // Indefiniteness outranks nonlinearity: a negative verdict is reported with its eigenvalue and
  // kappa is never computed.
  if (order == CovarianceOrder::Linear || psd.negative) {
    out.quality = psd.negative ? CovarianceQuality::indefinite(psd.min_eigenvalue)
                               : CovarianceQuality::ok(psd.min_eigenvalue);
  } else {
    // Neither the index nor initial_covariance is checked here, so this line must stay after the
    // successful covariance_at call.
    const Matrix6 linear = transform_covariance_6x6(chain.stms[index], *chain.initial_covariance);
    const double kappa = nonlinearity_kappa(out.matrix, linear, got->mean_shift);
    out.quality = kappa >= kNonlinearKappa ? CovarianceQuality::nonlinear(kappa)
                                           : CovarianceQuality::ok(psd.min_eigenvalue);
  }
  if (order != CovarianceOrder::Linear) out.mean_shift_prop = got->mean_shift;
  out.solved = chain.solved_shape.value_or(SolvedShape{});
  out.origin = chain.origin;
  out.frame = chain.frame;
  return out;
}

Result<TaggedCovariance, ChainQueryError> moment_matched_mixture(const std::vector<MixtureComponent>* components,
                                                                 const SensitivityChain& chain) {
  if (components == nullptr || components->empty()) return err(ChainQueryError::mixture_without_components());
  // Every component is checked before any summing, because means and covariances in different
  // bases cannot be added.
  for (const MixtureComponent& c : *components) {
    if (c.frame != chain.frame || !(c.origin == chain.origin)) {
      return err(ChainQueryError::basis_mismatch(c.frame, c.origin, chain.frame, chain.origin));
    }
  }
  double total = 0.0;
  for (const MixtureComponent& c : *components) total += c.weight;
  // Weights that cancel or overflow leave no distribution to match.
  if (!std::isfinite(total) || !(total > 0.0)) return err(ChainQueryError::mixture_without_components());

  Vector6 mean{};
  for (const MixtureComponent& c : *components) {
    for (int i = 0; i < 6; ++i) mean[i] += c.weight * c.mean[i];
  }
  // Dividing by the total means the weights need not sum to one. Weights 1 and 3 with means 0 and
  // 4 on one axis give 12 / 4 = 3.
  for (int i = 0; i < 6; ++i) mean[i] /= total;

  TaggedCovariance out;
  for (const MixtureComponent& c : *components) {
    const double w = c.weight / total;
    Vector6 d;
    for (int i = 0; i < 6; ++i) d[i] = c.mean[i] - mean[i];
    for (int i = 0; i < 6; ++i) {
      // The d d^T term adds the spread between component means. In that example d is -3 and 1, so
      // it contributes 0.25 * 9 + 0.75 * 1 = 3 to the variance, even if both components have zero
      // covariance. The source is a flat row-major array, hence 6 * i + j.
      for (int j = 0; j < 6; ++j) out.matrix[i][j] += w * (c.covariance[6 * i + j] + d[i] * d[j]);
    }
  }
  const PsdVerdict psd = covariance_psd_check_6x6(out.matrix);
  out.kind = ResolvedKind{ResolvedKind::Tag::Mixture, 0};
  out.quality =
      psd.negative ? CovarianceQuality::indefinite(psd.min_eigenvalue) : CovarianceQuality::ok(psd.min_eigenvalue);
  out.solved = chain.solved_shape.value_or(SolvedShape{});
  out.origin = chain.origin;
  out.frame = chain.frame;
  return out;
}

Result<TaggedCovariance, ChainQueryError> covariance_by_resolved_kind(const EpochCovarianceLookup& lookup) {
  using Tag = ResolvedKind::Tag;
  switch (lookup.kind.tag) {
    case Tag::Linear: return tagged_covariance_at(*lookup.chain, lookup.index, CovarianceOrder::Linear);
    case Tag::SecondOrder: return tagged_covariance_at(*lookup.chain, lookup.index, CovarianceOrder::SecondOrder);
    case Tag::ThirdOrder: return tagged_covariance_at(*lookup.chain, lookup.index, CovarianceOrder::ThirdOrder);
    case Tag::Mixture: return moment_matched_mixture(lookup.components, *lookup.chain);
    // The sampled kinds return before the chain pointer is dereferenced.
    case Tag::MonteCarlo: return err(ChainQueryError::monte_carlo_epoch());
    case Tag::SigmaPoint: return err(ChainQueryError::sigma_point_epoch());
  }
  return err(ChainQueryError::sigma_point_epoch());  // unreachable: every tag is handled above
}

std::optional<PropagationError> thrust_params_error(const std::optional<ThrustParams>& thrust) {
  if (!thrust) return std::nullopt;
  // validate returns a reason only on failure, so an engaged optional means invalid.
  if (const std::optional<std::string> why = thrust->validate()) {
    return PropagationError::not_implemented(text::format("invalid ThrustParams: {}", *why));
  }
  return std::nullopt;
}

}  // namespace trelline
