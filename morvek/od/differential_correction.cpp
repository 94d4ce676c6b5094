/*
 * Validates the inputs of an orbit fit, maps the run-time solved width to a compile-time fit
 * instance, and runs the photometric fit on the orbit that comes back. The width comes from the
 * parameter layout built from the configuration, and a width without an instance ends in an error.
 * The other functions are helpers the per-width fit calls along the way: index filtering,
 * reshaping of thrust increments, the burn window test and the frame rotation before an ICRF
 * propagation. Nothing is kept between calls.
 */
#include "morvek/od/differential_correction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "morvek/od/fit_photometry.hpp"
#include "morvek/od/fit_problem.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

namespace dc_detail {
// These extern declarations keep this unit from instantiating the fits. Each width in
// MORVEK_FIT_WIDTHS therefore needs one unit that expands MORVEK_INSTANTIATE_FIT_LAYOUT, or
// linking fails.
#define MORVEK_DECLARE_FIT_LAYOUT(N) extern template trelline::Result<ODResult, OdError> fit_layout<N>(const FitEntry&);
MORVEK_FIT_WIDTHS(MORVEK_DECLARE_FIT_LAYOUT)
#undef MORVEK_DECLARE_FIT_LAYOUT
}  // namespace dc_detail

std::vector<std::size_t> filter_indices_by_mask(std::span<const std::size_t> list, std::span<const std::uint8_t> mask) {
  std::vector<std::size_t> out;
  // An index past the end of the mask is dropped silently. List {4, 0, 2} with mask {1, 0, 1}
  // gives {0, 2}.
  for (std::size_t i : list)
    if (i < mask.size() && mask[i] == 1) out.push_back(i);
  return out;
}

std::vector<std::array<double, 3>> thrust_groups_to_vec(const std::array<double, 9>& thrust, std::size_t groups) {
  std::vector<std::array<double, 3>> out;
  // The clamp to three keeps the reads inside the nine values; group 1 takes elements 3, 4 and 5.
  for (std::size_t g = 0; g < std::min<std::size_t>(groups, 3); ++g)
    out.push_back({thrust[3 * g], thrust[3 * g + 1], thrust[3 * g + 2]});
  return out;
}

trelline::Result<trelline::Unit, OdError> check_maneuver_bracketing(ParamLayout& layout, const trelline::Orbits& orbit,
                                                                   std::span<const double> observation_epochs,
                                                                   bool allow_unbracketed) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (layout.thrust_groups == 0) return trelline::Unit{};
  const auto& thrust = orbit.thrust_params(0);
  if (!thrust) return trelline::err(OdError::thrust_params_missing());
  const double t0 = orbit.coordinates(0).t.mjd_tdb();
  if (!std::isfinite(t0)) return trelline::err(OdError::not_single_orbit());
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
  bool any = false;
  for (double t : observation_epochs) {
    if (std::isnan(t)) continue;
    any = true;
    first = std::min(first, t);
    last = std::max(last, t);
  }
  const auto flag = [&](std::size_t g) {
    // The flags cover only the slots after the six state slots, so slot 6 sets flag 0.
    for (std::size_t c : layout.thrust_slots[g]) layout.unbracketed[c - 6] = true;
  };
  // Without a usable epoch there is no path to test against: either all solved groups are flagged,
  // or the error names arc 0, with NaN bounds when the orbit has no arcs.
  if (!any) {
    if (allow_unbracketed) {
      for (std::size_t g = 0; g < layout.thrust_groups; ++g) flag(g);
      return trelline::Unit{};
    }
    const bool has = !thrust->arcs.empty();
    return trelline::err(OdError::maneuver_not_bracketed(0, has ? thrust->arcs[0].start_mjd_tdb : kNaN,
                                                         has ? thrust->arcs[0].end_mjd_tdb : kNaN));
  }
  // The orbit epoch counts as part of the path. With epoch 60000 and observations from 60010 to
  // 60050, a burn at 60005 is still bracketed.
  const double lo = std::min(t0, first);
  const double hi = std::max(t0, last);
  for (std::size_t g = 0; g < layout.thrust_groups; ++g) {
    // The solved group's declared correction names the burn it spreads over.
    const std::size_t segment = layout.thrust_group_index[g];
    if (segment >= thrust->arcs.size())
      throw trelline::FatalError("check_maneuver_bracketing: a solved thrust group lies beyond the orbit's arcs");
    const double start = thrust->arcs[segment].start_mjd_tdb;
    const double end = thrust->arcs[segment].end_mjd_tdb;
    // Both ends are inclusive, so a window that only touches the path passes.
    if (hi >= start && end >= lo) continue;
    if (!allow_unbracketed) return trelline::err(OdError::maneuver_not_bracketed(segment, start, end));
    flag(g);
  }
  return trelline::Unit{};
}

trelline::ThrustParams thrust_ecliptic_to_icrf(const trelline::ThrustParams& thrust) {
  // cos and sin of the J2000 obliquity.
  constexpr double c = 0.9174820620691818;
  constexpr double s = 0.39777715593191365;
  trelline::ThrustParams out = thrust;
  for (auto& v : out.dv_corrections) {
    // Both components are copied first because v[1] is overwritten before v[2] is computed. The
    // vector (0, 1, 0) becomes about (0, 0.917, 0.398).
    const double y = v[1];
    const double z = v[2];
    v[1] = c * y - s * z;
    v[2] = s * y + c * z;
  }
  return out;
}

trelline::Result<ODResult, OdError> differential_correction(const trelline::Orbits& orbits,
                                                            std::span<const FitObservation> observations,
                                                            std::span<const trelline::Observer> observers,
                                                            const trelline::Context& context, const ODConfig& config,
                                                            const std::optional<OppositionGroups>& groups,
                                                            const RadarInputs& radar) {
  if (orbits.size() != 1) return trelline::err(OdError::not_single_orbit());
  if (orbits.representation() != trelline::Representation::Cartesian) return trelline::err(OdError::not_cartesian());
  if (!orbits.coordinates(0).covariance) return trelline::err(OdError::no_covariance_on_orbit());
  if (observers.size() != observations.size())
    throw trelline::FatalError("differential_correction: one observer per observation is required");
  auto layout = ParamLayout::for_solve(config.solve_for, orbits);
  if (!layout.ok()) return trelline::err(std::move(layout).error());
  const dc_detail::FitEntry entry{orbits, observations, observers, context, config,
                                  config.weighting_or_default(), groups, radar, layout.value()};
  // This preset error is what the default case returns; a matching width replaces it.
  trelline::Result<ODResult, OdError> fitted = trelline::err(OdError::unsupported_solved_width(layout.value().width));
  switch (layout.value().width) {
#define MORVEK_DISPATCH_FIT_LAYOUT(N)          \
  case N:                                      \
    fitted = dc_detail::fit_layout<N>(entry);  \
    break;
    MORVEK_FIT_WIDTHS(MORVEK_DISPATCH_FIT_LAYOUT)
#undef MORVEK_DISPATCH_FIT_LAYOUT
    default:
      break;
  }
  if (!fitted.ok()) return fitted;
  ODResult result = std::move(fitted).value();
  std::vector<std::optional<trelline::PhotometricParams>> photometry{orbits.photometry(0)};
  auto phot = fit_photometry(result, photometry, observations, observers, context.ephemeris(), config);
  // A failed photometric fit discards the finished orbit fit as well.
  if (!phot.ok()) return trelline::err(std::move(phot).error());
  return result;
}

}  // namespace morvek
