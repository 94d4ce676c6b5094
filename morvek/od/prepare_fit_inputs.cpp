/*
 * Turns reported observations into the inputs of a fit and merges rows that were set aside back
 * into a residual list. Preparation runs as a chain in which each step works on the previous one's
 * result and the first failure is returned as an `OdError`. Observations that cannot be fitted do
 * not fail the chain; they become unevaluated rows with a reason. The merge is a separate step for
 * the caller, once residuals exist.
 */
#include "morvek/od/prepare_fit_inputs.hpp"

#include <cmath>
#include <utility>

// The determination's preparation steps; this unit stays apart from the fit
// problem's headers, which carry their own radar record of the same name.
#include "morvek/determine/observers.hpp"
#include "morvek/determine/prepare.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

trelline::Result<PreparedFitInputs, OdError> prepare_fit_inputs(std::span<const Observation> observations,
                                                                const trelline::EphemerisData& data,
                                                                const DebiasingTable* table) {
  if (auto refused = validate_reported_sigmas(observations))
    return trelline::err(OdError::invalid_observation_uncertainty(std::move(*refused)));
  auto converted = build_fit_observations(observations);
  if (!converted.ok()) return trelline::err(OdError::observation_conversion(converted.error().to_string()));
  PreparedObservations prepared = std::move(converted).value();
  // Runs before the observers are built, because the fit observations are moved out of that step's
  // result and are not touched again here.
  if (table != nullptr) apply_star_catalogue_debiasing(*table, prepared.fit);
  auto located = construct_observers(prepared.fit, data);
  if (!located.ok()) {
    const DetermineError& e = located.error();
    // Kept apart from other observer failures so that its two texts reach the caller separately
    // instead of joined in one message.
    if (e.kind() == DetermineError::Kind::EarthOrientationCoverage)
      return trelline::err(OdError::earth_orientation_coverage_incomplete(e.text(), e.second_text()));
    return trelline::err(OdError::observer_construction(e.to_string()));
  }
  // Refers into `located`; the moves below empty its vectors, while `set_aside` is left in place
  // and read afterwards.
  ObservationsWithObservers& kept = located.value();
  PreparedFitInputs out;
  out.fit_observations = std::move(kept.fit);
  out.observers = std::move(kept.observers);
  out.unevaluated.reserve(kept.set_aside.size() + prepared.radar_mode.size() + prepared.occultation.size());
  for (const auto& [observation, reason] : kept.set_aside)
    out.unevaluated.push_back(ObservationResidual::unevaluated(observation, reason));
  for (const FitObservation& o : prepared.radar_mode)
    out.unevaluated.push_back(
        ObservationResidual::unevaluated(o, ExclusionReason(ExclusionReason::Kind::radar_observations_unsupported)));
  for (const FitObservation& o : prepared.occultation)
    out.unevaluated.push_back(ObservationResidual::unevaluated(
        o, ExclusionReason(ExclusionReason::Kind::occultation_observations_unsupported)));
  for (const FitObservation& o : prepared.before_utc)
    out.unevaluated.push_back(ObservationResidual::unevaluated(o, before_utc_reason()));
  if (auto warning = before_utc_warning(prepared.before_utc)) out.warnings.push_back(std::move(*warning));
  return out;
}

std::vector<ObservationResidual> extend_residuals_cloned(std::vector<ObservationResidual> residuals,
                                                         std::span<const ObservationResidual> extra) {
  // Checked before anything is appended: a NaN epoch compares false with every value, which breaks
  // the ordering a sort relies on.
  for (const ObservationResidual& row : extra)
    if (std::isnan(row.obs_epoch)) throw trelline::FatalError("extend_residuals_cloned: a row without an epoch");
  residuals.reserve(residuals.size() + extra.size());
  for (const ObservationResidual& row : extra) residuals.push_back(row.clone());
  sort_residuals_by_epoch(residuals);
  return residuals;
}

}  // namespace morvek
