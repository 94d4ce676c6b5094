/*
 * Refines one orbit from raw observation records, joining solver widths fixed at compile time to a
 * width known only at run time. The records are prepared first, the orbit is checked, and the
 * layout's width picks the refine_fit instance. Its result passes through the photometric fit, and
 * the rows set aside in preparation are merged in last. A failure at one step returns at once, so
 * the later steps only see successful input.
 */
#include "morvek/od/refine_fit.hpp"

#include <string>
#include <utility>

#include "morvek/od/fit_photometry.hpp"
#include "morvek/od/fit_system.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

trelline::Result<ODResult, OdError> refine_orbit(const trelline::Orbits& orbits,
                                                 std::span<const Observation> observations,
                                                 const trelline::Context& context, const ODConfig& given) {
  const ODConfig config = cached_fit_system(given, context);
  auto prepared = prepare_fit_inputs(observations, context.ephemeris(), config.debiasing_table.get());
  if (!prepared.ok()) return trelline::err(std::move(prepared).error());
  const PreparedFitInputs& inputs = prepared.value();
  // refine_fit throws a FatalError for these same conditions, so they are turned into ordinary
  // errors here. The count is tested first because the covariance test reads orbit 0.
  if (orbits.size() != 1) return trelline::err(OdError::not_single_orbit());
  if (orbits.representation() != trelline::Representation::Cartesian) return trelline::err(OdError::not_cartesian());
  if (!orbits.coordinates(0).covariance) return trelline::err(OdError::no_covariance_on_orbit());
  auto layout = ParamLayout::for_solve(config.solve_for, orbits);
  if (!layout.ok()) return trelline::err(std::move(layout).error());
  const std::size_t width = layout.value().width;
  const RadarInputs radar;
  // Starts as the error for a width that has no case below; the default branch leaves it
  // untouched.
  trelline::Result<ODResult, OdError> fitted = trelline::err(OdError::unsupported_solved_width(width));
  switch (width) {
#define MORVEK_DISPATCH_REFINE_FIT(N)                                                                       \
  case N:                                                                                                   \
    fitted = refine_fit<N>(orbits, inputs.fit_observations, inputs.observers, context, config,              \
                           config.weighting_or_default(), radar);                                           \
    break;
    MORVEK_FIT_WIDTHS(MORVEK_DISPATCH_REFINE_FIT)
#undef MORVEK_DISPATCH_REFINE_FIT
    default:
      break;
  }
  if (!fitted.ok()) return fitted;
  ODResult result = std::move(fitted).value();
  std::vector<std::optional<trelline::PhotometricParams>> photometry{orbits.photometry(0)};
  auto phot = fit_photometry(result, photometry, inputs.fit_observations, inputs.observers, context.ephemeris(),
                             config);
  if (!phot.ok()) return trelline::err(std::move(phot).error());
  result.warnings.insert(result.warnings.end(), inputs.warnings.begin(), inputs.warnings.end());
  if (!inputs.unevaluated.empty()) {
    // The rows set aside are never selected: they count as rejected.
    result.residuals = extend_residuals_cloned(std::move(result.residuals), inputs.unevaluated);
    // Counts must follow the longer list: three rows set aside raise num_obs by 3. The
    // acceptability verdict is not redone and still speaks for the fitted rows alone.
    result.statistics = FitStatistics::from_residuals(result.residuals, width);
  }
  return result;
}

}  // namespace morvek
