// The evaluation of one fixed orbit against its optical observations: the
// predicted ephemeris at every observation, one residual row each, the
// statistics over them and the three residual tests.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "morvek/od/residuals.hpp"
#include "trelline/ephemeris_cache.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An evaluation reports residuals, it does not build Jacobians from them:
// a light time settled to 1e-10 day (about 9 us, under a milliarcsecond of
// motion for any object the fit handles) is enough, and the configured
// iteration count is taken as given.
constexpr double kEvaluationLightTimeToleranceDays = 1e-10;

trelline::EphemerisConfig evaluation_settings(const ODConfig& config) {
  trelline::EphemerisConfig settings = config.propagation_config();
  settings.light_time_tolerance_days = kEvaluationLightTimeToleranceDays;
  settings.max_light_time_iterations = config.max_light_time_iterations;
  return settings;
}

// The configuration's shared system, when its key is this context's data
// with these settings. A system from the same data that has since become
// stale still matches: the generator then refuses it, naming both
// generations, rather than silently evaluating on another model.
const trelline::BuiltSystem* matching_prebuilt(const ODConfig& config, const trelline::Context& context,
                                               const trelline::EphemerisConfig& settings) {
  const trelline::BuiltSystem* pre = config.prebuilt_system.get();
  if (pre != nullptr && pre->built_from(context.ephemeris()) && pre->tier() == settings.force_model &&
      pre->frame() == settings.frame &&
      pre->encounter_timescale_divisor() == settings.encounter_timescale_divisor()) {
    return pre;
  }
  return nullptr;
}

// The input orbit as a fresh one-row batch carrying every record it had.
trelline::Result<trelline::Orbits, OdError> reassemble(const trelline::Orbits& orbits) {
  auto batch = trelline::Orbits::from_cartesian_states({orbits.orbit_id(0)}, {std::nullopt}, {orbits.coordinates(0)});
  if (!batch.ok()) return trelline::err(OdError::from_propagation_message(batch.error().to_string()));
  trelline::Orbits out = std::move(batch).value();
  if (orbits.object_id(0)) out.set_object_id(0, orbits.object_id(0));
  if (orbits.non_grav_params(0)) out.set_non_grav_params(0, orbits.non_grav_params(0));
  if (orbits.srp_params(0)) out.set_srp_params(0, orbits.srp_params(0));
  if (orbits.photometry(0)) out.set_photometry(0, orbits.photometry(0));
  if (orbits.thrust_params(0)) out.set_thrust_params(0, orbits.thrust_params(0));
  if (orbits.wide_cross(0)) out.set_wide_cross(0, orbits.wide_cross(0));
  return out;
}

}  // namespace

std::vector<ObservationResidual> residual_records_from_ephemeris(std::span<const FitObservation> observations,
                                                                 const trelline::EphemerisRows& predicted,
                                                                 const ObservationWeights& weights) {
  const std::size_t n = observations.size();
  if (predicted.size() != n || weights.weights.size() != n) {
    throw trelline::FatalError("residual rows need one predicted row and one weight per observation: " +
                               std::to_string(n) + " observations, " + std::to_string(predicted.size()) +
                               " predicted rows, " + std::to_string(weights.weights.size()) + " weights");
  }
  std::vector<OpticalResidualEntry> entries;
  entries.reserve(n);
  // Owned flags: std::vector<bool> has no contiguous storage to span.
  std::unique_ptr<bool[]> selected(new bool[n]);
  for (std::size_t i = 0; i < n; ++i) {
    const FitObservation& obs = observations[i];
    const trelline::SphericalCoordinates& p = predicted.observables[i];
    entries.push_back(
        optical_residual_entry(obs.ra(), obs.dec(), p.lon, p.lat, p.lon_dot, p.lat_dot, weights.weights[i]));
    selected[i] = std::isfinite(entries.back().chi2);
  }
  std::vector<ObservationResidual> rows = build_residual_records(
      observations, entries, {}, {}, std::span<const bool>(selected.get(), n), weights.provenance);
  for (ObservationResidual& row : rows) {
    if (std::isfinite(row.chi2)) continue;
    RejectionDecision d;
    d.reason = ExclusionReason::Kind::non_finite_chi2;
    d.criterion = kNaN;
    d.threshold = kNaN;
    d.accepted = false;
    row.rejection = d;
  }
  return rows;
}

trelline::Result<ResidualEvaluation, OdError> compute_residuals(const trelline::Orbits& orbits,
                                                                std::span<const FitObservation> observations,
                                                                std::span<const trelline::Observer> observers,
                                                                const trelline::Context& context,
                                                                const ODConfig& config) {
  if (observations.size() != observers.size()) {
    throw trelline::FatalError("compute_residuals needs one observer per observation: " +
                               std::to_string(observations.size()) + " observations, " +
                               std::to_string(observers.size()) + " observers");
  }
  // Only optical observations reach here; asking a radar record for its
  // right ascension names the fault before any work is done.
  for (const FitObservation& obs : observations) static_cast<void>(obs.ra());

  if (orbits.size() != 1) return trelline::err(OdError::not_single_orbit());
  if (orbits.coordinates(0).representation != trelline::Representation::Cartesian) {
    return trelline::err(OdError::not_cartesian());
  }

  const WeightingConfig& weighting = config.weighting_or_default();
  const ObservationWeights weights = compute_weights(weighting, observations);

  const trelline::EphemerisConfig settings = evaluation_settings(config);
  auto generated = [&] {
    if (const trelline::BuiltSystem* pre = matching_prebuilt(config, context, settings)) {
      return trelline::generate_optical_with_cache(*pre, orbits, observers, settings);
    }
    return trelline::generate_optical_from_context(orbits, observers, context.ephemeris(), settings);
  }();
  if (!generated.ok()) return trelline::err(OdError::from_propagation_message(generated.error().to_string()));
  const trelline::EphemerisRows& predicted = generated.value().first.rows;

  std::vector<ObservationResidual> rows = residual_records_from_ephemeris(observations, predicted, weights);
  const FitStatistics statistics = FitStatistics::from_residuals(rows, 0);
  WeightingSummary tables = assemble_result_tables(rows, weighting, config.debiasing_table.get());

  auto orbit = reassemble(orbits);
  if (!orbit.ok()) return trelline::err(std::move(orbit).error());

  return ResidualEvaluation{std::move(orbit).value(), std::move(rows), std::move(tables),
                            ResidualAcceptability::assess(statistics, config.acceptability), statistics};
}

}  // namespace morvek
