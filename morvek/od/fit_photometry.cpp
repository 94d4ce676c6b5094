/*
 * Picks the observations that may enter the photometric fit, regenerates their geometry from the
 * fitted orbit, and hands one point per magnitude to the model ladder. The list of collected
 * indices ties the steps together: entry j of it names the observation, the observer and the
 * residual that belong to generated row j. The result is written only after the last step that can
 * return an error.
 */
#include "morvek/od/fit_photometry.hpp"

#include <string>
#include <utility>
#include <vector>

#include "morvek/photometry/ladder.hpp"
#include "trelline/ephemeris_cache.hpp"

namespace morvek {

OdError ephemeris_row_missing_column(const std::string& obs_id, std::size_t row, const std::string& column) {
  return OdError::photometric_fit(PhotometryError::non_finite_input(
      obs_id, "ephemeris row " + std::to_string(row) + " carries no " + column));
}

trelline::Result<trelline::Unit, OdError> fit_photometry(
    ODResult& result, std::span<const std::optional<trelline::PhotometricParams>> input_photometry,
    std::span<const FitObservation> observations, std::span<const trelline::Observer> observers,
    const trelline::EphemerisData& data, const ODConfig& config) {
  if (!config.photometry) return trelline::Unit{};
  const PhotometryConfig& photometry = *config.photometry;

  // The loops below index all three arrays with the same i, so unequal lengths would read out of
  // bounds or pair a magnitude with another observation's observer.
  if (result.residuals.size() != observations.size() || observations.size() != observers.size()) {
    return trelline::err(OdError::solver_contract_violation(
        "photometric fit alignment: " + std::to_string(result.residuals.size()) + " observation results vs " +
        std::to_string(observations.size()) + " observations vs " + std::to_string(observers.size()) +
        " observers — the per-observation arrays must be parallel"));
  }

  std::vector<std::size_t> collected;
  std::size_t considered = 0, without_mags = 0;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    // A skipped reject counts neither as considered nor as lacking a magnitude, so both counts
    // describe only observations that were eligible.
    if (!photometry.include_astrometric_rejects && !result.residuals[i].selected) continue;
    ++considered;
    if (observations[i].photometry) {
      collected.push_back(i);
    } else {
      ++without_mags;
    }
  }
  if (collected.empty()) {
    return trelline::err(OdError::photometric_fit(PhotometryError::no_photometric_observations(considered)));
  }

  // Only observers with a usable magnitude are propagated to, in the order of collected; the row
  // lookups below rely on that order.
  std::vector<trelline::Observer> seen_from;
  seen_from.reserve(collected.size());
  for (std::size_t i : collected) seen_from.push_back(observers[i]);

  trelline::EphemerisConfig settings = config.propagation_config();
  settings.compute_diagnostics = true;
  auto generated = trelline::generate_optical_from_context(result.orbit, seen_from, data, settings);
  if (!generated.ok()) {
    return trelline::err(OdError::ephemeris_generation("photometric-fit geometry pass: " +
                                                       generated.error().to_string()));
  }
  const trelline::EphemerisRows& rows = generated.value().first.rows;
  if (rows.size() != seen_from.size()) {
    return trelline::err(OdError::solver_contract_violation("photometric geometry pass returned " +
                                                            std::to_string(rows.size()) + " rows for " +
                                                            std::to_string(seen_from.size()) + " observers"));
  }

  std::vector<PhotometricPoint> points;
  points.reserve(collected.size());
  for (std::size_t j = 0; j < collected.size(); ++j) {
    const FitObservation& obs = observations[collected[j]];
    // A column that is too short reads the same as an empty entry, so both end in the
    // missing-column error instead of an out-of-range access.
    const auto at = [&](const std::vector<std::optional<double>>& column) {
      return j < column.size() ? column[j] : std::nullopt;
    };
    const std::optional<double> r = at(rows.heliocentric_distance);
    if (!r) return trelline::err(ephemeris_row_missing_column(obs.obs_id, j, "heliocentric distance"));
    const std::optional<double> delta = at(rows.observer_distance);
    if (!delta) return trelline::err(ephemeris_row_missing_column(obs.obs_id, j, "topocentric distance"));
    // Generated rows carry their angles in radians, as the points want them.
    const std::optional<double> alpha = at(rows.phase_angle);
    if (!alpha) return trelline::err(ephemeris_row_missing_column(obs.obs_id, j, "phase angle"));
    const FitPhotometry& mag = *obs.photometry;
    // The selected flag travels with the point because, with include_astrometric_rejects on,
    // rejected observations are in the list too.
    points.push_back(PhotometricPoint{obs.obs_id, mag.band, mag.mag, mag.rms_mag, *r, *delta, *alpha,
                                      result.residuals[collected[j]].selected});
  }

  std::optional<trelline::PhotometricParams> current;
  // An empty input column is allowed and leaves current unset.
  if (!input_photometry.empty()) current = input_photometry.front();
  auto fit = fit_photometric_ladder(points, without_mags, current, photometry);
  if (!fit.ok()) return trelline::err(OdError::photometric_fit(std::move(fit).error()));

  PhotometryFit done = std::move(fit).value();
  // The orbit takes its copy of the parameters first, because the next line moves done away.
  if (result.orbit.size() > 0) result.orbit.set_photometry(0, done.parameters);
  result.photometry = std::move(done);
  return trelline::Unit{};
}

}  // namespace morvek
