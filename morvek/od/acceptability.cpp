#include "morvek/od/acceptability.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trelline/coordinates/transforms.hpp"

namespace morvek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// sqrt(|C_aa|) / max(|a|, 1 au): below 1 au the absolute uncertainty is
// what matters, so small orbits are not penalised for being small.
double fractional_sigma_a(const trelline::Matrix6& covariance, const trelline::CartesianCoordinates& s,
                          const trelline::GmTable& gm) {
  const trelline::Coordinates cartesian{trelline::Representation::Cartesian,
                                        s.t,
                                        s.origin,
                                        {s.x, s.y, s.z, s.vx, s.vy, s.vz},
                                        s.frame,
                                        covariance,
                                        std::nullopt};
  auto k = trelline::transform_orbit_coordinates(cartesian, trelline::Representation::Keplerian, s.frame, s.origin,
                                                 gm);
  if (!k.ok() || !k.value().covariance) return kNaN;
  const double a = k.value().elements[0];
  return std::sqrt(std::abs((*k.value().covariance)[0][0])) / std::max(std::abs(a), 1.0);
}

bool finite_at_most(double v, double threshold) { return std::isfinite(v) && !(v > threshold); }
bool finite_at_least(double v, double threshold) { return std::isfinite(v) && !(v < threshold); }

}  // namespace

FitAcceptability assess_fit_acceptability(bool converged, const FitStatistics& statistics,
                                          const trelline::Matrix6& covariance,
                                          const trelline::CartesianCoordinates& state, const ODConfig& config,
                                          double arc_days, double selected_arc_days, double trailing_gap_days,
                                          const trelline::GmTable& gm) {
  const AcceptabilityThresholds& th = config.acceptability;
  const ResidualAcceptability residual = ResidualAcceptability::assess(statistics, th);

  FitAcceptability f;
  f.reduced_chi2_value = residual.reduced_chi2_value;
  f.reduced_chi2_threshold = residual.reduced_chi2_threshold;
  f.rms_value_arcsec = residual.rms_value_arcsec;
  f.rms_threshold_arcsec = residual.rms_threshold_arcsec;
  f.at_ct_ratio_value = residual.at_ct_ratio_value;
  f.at_ct_ratio_threshold = residual.at_ct_ratio_threshold;
  f.reduced_chi2_ok = residual.reduced_chi2_ok;
  f.rms_ok = residual.rms_ok;
  f.residual_isotropy_ok = residual.residual_isotropy_ok;

  f.arc_days_value = arc_days;
  f.arc_days_threshold = th.min_arc_days;
  f.fractional_sigma_a_value = fractional_sigma_a(covariance, state, gm);
  f.fractional_sigma_a_threshold = th.fractional_sigma_a;
  f.selection_fraction_value = statistics.num_obs == 0 ? 1.0
                                                       : static_cast<double>(statistics.num_selected) /
                                                             static_cast<double>(statistics.num_obs);
  f.selection_fraction_threshold = th.min_selection_fraction;
  f.selected_arc_days_value = selected_arc_days;
  if (std::isfinite(arc_days) && arc_days > 0.0) {
    f.selected_arc_fraction_value = selected_arc_days / arc_days;
  } else {
    f.selected_arc_fraction_value = std::isfinite(selected_arc_days) ? 1.0 : kNaN;
  }
  f.selected_arc_fraction_threshold = th.min_selected_arc_fraction;
  f.trailing_gap_days_value = trailing_gap_days;
  f.trailing_gap_threshold = th.max_trailing_gap_days;

  f.converged_ok = converged;
  f.covariance_ok = true;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) f.covariance_ok = f.covariance_ok && std::isfinite(covariance[i][k]);
    f.covariance_ok = f.covariance_ok && covariance[i][i] > 0.0;
  }
  f.arc_coverage_ok = finite_at_least(arc_days, th.min_arc_days);
  f.fractional_sigma_a_ok = finite_at_most(f.fractional_sigma_a_value, th.fractional_sigma_a);
  f.selection_fraction_ok = !(f.selection_fraction_value < th.min_selection_fraction);
  f.selected_arc_coverage_ok = finite_at_least(selected_arc_days, th.min_arc_days) &&
                               finite_at_least(f.selected_arc_fraction_value, th.min_selected_arc_fraction);
  f.trailing_gap_ok = finite_at_most(trailing_gap_days, th.max_trailing_gap_days);

  f.fit_acceptable = f.converged_ok && f.reduced_chi2_ok && f.residual_isotropy_ok && f.rms_ok && f.covariance_ok;
  f.extrapolation_acceptable = f.fit_acceptable && f.fractional_sigma_a_ok && f.trailing_gap_ok &&
                               f.selected_arc_coverage_ok && f.selection_fraction_ok;
  return f;
}

ArcSpans arc_spans(std::span<const double> epochs, std::span<const ObservationResidual> rows) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  double all_lo = std::numeric_limits<double>::infinity(), all_hi = -all_lo;
  double sel_lo = all_lo, sel_hi = -all_lo;
  for (std::size_t i = 0; i < epochs.size() && i < rows.size(); ++i) {
    const double t = epochs[i];
    if (std::isnan(t)) continue;
    all_lo = std::min(all_lo, t);
    all_hi = std::max(all_hi, t);
    if (rows[i].selected) {
      sel_lo = std::min(sel_lo, t);
      sel_hi = std::max(sel_hi, t);
    }
  }
  const bool any_selected = std::isfinite(sel_hi);
  return ArcSpans{all_hi - all_lo, any_selected ? sel_hi - sel_lo : kNaN,
                  (std::isfinite(all_hi) && any_selected) ? all_hi - sel_hi : kNaN};
}

}  // namespace morvek
