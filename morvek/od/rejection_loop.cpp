/*
 * Scores a candidate orbit by how well it fits chosen observations. score_subset has chi2_at build
 * the orbit, gather the listed observations with their observers and run the residual computation,
 * then passes the chi-squares to subset_score_from_chi2. A failed residual computation comes back
 * as an error result, while an index out of range throws. Nothing is kept between calls.
 */
#include "morvek/od/rejection_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "morvek/od/residuals.hpp"

namespace morvek {

// For {1, NaN, 5, 3} and width 6, three values remain: the median is finite[1] = 3, the divisor is
// max(6 - 6, 1) = 1, so the reduced value is 9, and non_finite is 1.
SubsetScore subset_score_from_chi2(std::span<const double> chi2, std::size_t width) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> finite;
  finite.reserve(chi2.size());
  for (double c : chi2)
    if (std::isfinite(c)) finite.push_back(c);
  // Must come before finite[m / 2], which would read past the end of an empty vector.
  if (finite.empty()) return SubsetScore{kInf, kInf, chi2.size()};
  // Only finite values are sorted, so every comparison is defined.
  std::stable_sort(finite.begin(), finite.end());
  const std::size_t m = finite.size();
  double sum = 0.0;
  for (double c : finite) sum += c;  // ascending, so small terms are not lost
  // Signed arithmetic matters: with m = 4 and width 17 the difference is -9 and is raised to 1,
  // whereas unsigned subtraction would wrap to a huge divisor.
  const auto dof = std::max<std::int64_t>(2 * static_cast<std::int64_t>(m) - static_cast<std::int64_t>(width), 1);
  return SubsetScore{finite[m / 2], sum / static_cast<double>(dof), chi2.size() - m};
}

FittedIncrements fitted_increments(const ParameterIncrements& p) {
  FittedIncrements f;
  f.marsden = p.marsden;
  f.dt = p.dt;
  f.amrat = p.amrat;
  f.thrust = p.thrust;
  return f;
}

trelline::Result<std::vector<double>, OdError> chi2_at(const ResidualScope& scope,
                                                       const trelline::CartesianCoordinates& state,
                                                       const trelline::Matrix6& covariance,
                                                       const FittedIncrements& increments,
                                                       std::span<const std::size_t> indices) {
  const trelline::Orbits orbit =
      fitted_orbit(scope.initial, scope.orbit_id, state, covariance, increments, scope.thrust_groups);
  std::vector<FitObservation> observations;
  std::vector<trelline::Observer> observers;
  observations.reserve(indices.size());
  observers.reserve(indices.size());
  for (std::size_t i : indices) {
    // Both spans are checked because operator[] on a span does not report a bad index.
    if (i >= scope.observations.size() || i >= scope.observers.size())
      throw trelline::FatalError("chi2_at: an observation index lies beyond the fit's observations");
    observations.push_back(scope.observations[i]);
    observers.push_back(scope.observers[i]);
  }
  // The two vectors were filled from the same index in each step, so entry k of one belongs to
  // entry k of the other.
  auto evaluated = compute_residuals(orbit, observations, observers, scope.context, scope.config);
  if (!evaluated.ok()) return trelline::err(std::move(evaluated).error());
  std::vector<double> chi2;
  chi2.reserve(evaluated.value().residuals.size());
  for (const ObservationResidual& r : evaluated.value().residuals) chi2.push_back(r.chi2);
  return chi2;
}

trelline::Result<SubsetScore, OdError> score_subset(const trelline::CartesianCoordinates& state,
                                                    const trelline::Matrix6& covariance,
                                                    const FittedIncrements& increments, const ResidualScope& scope,
                                                    std::span<const std::size_t> subset, std::size_t width) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (subset.empty()) return SubsetScore{kInf, kInf, 0};
  auto chi2 = chi2_at(scope, state, covariance, increments, subset);
  if (!chi2.ok()) return trelline::err(std::move(chi2).error());
  // A NaN or infinite chi-square does not fail the call; it only raises non_finite.
  return subset_score_from_chi2(chi2.value(), width);
}

}  // namespace morvek
