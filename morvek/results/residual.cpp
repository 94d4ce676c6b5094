#include "morvek/results/residual.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

namespace morvek {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

ObservationResidual ObservationResidual::unevaluated(const FitObservation& observation, ExclusionReason reason) {
  ObservationResidual row;
  row.ra_residual_arcsec = kNaN;
  row.dec_residual_arcsec = kNaN;
  row.chi2 = kNaN;
  row.dof = 2;
  row.probability = kNaN;
  // Nothing was tested: the decision only carries the reason.
  RejectionDecision decision;
  decision.reason = std::move(reason);
  decision.criterion = kNaN;
  decision.threshold = kNaN;
  decision.accepted = false;
  row.rejection = std::move(decision);
  row.obs_id = observation.obs_id;
  row.obs_code = observation.station();
  if (const auto* optical = std::get_if<OpticalPayload>(&observation.kind)) row.ast_cat = optical->ast_cat;
  row.obs_epoch = observation.epoch.mjd_tdb();
  row.selected = false;
  return row;
}

void sort_residuals_by_epoch(std::vector<ObservationResidual>& residuals) {
  std::stable_sort(residuals.begin(), residuals.end(), [](const ObservationResidual& a, const ObservationResidual& b) {
    return a.obs_epoch < b.obs_epoch;
  });
}

ResidualCovarianceNumbers residual_covariance_numbers(const std::optional<Mat2>& residual_cov) noexcept {
  if (!residual_cov) return {kNaN, kNaN, kNaN};
  const Mat2& c = *residual_cov;
  const double product = c[0] * c[3];
  const double scale = std::sqrt(product);
  // product > 0 is false for NaN as well.
  const double correlation = product > 0.0 && std::isfinite(scale) ? c[1] / scale : kNaN;
  return {c[0], c[3], correlation};
}

}  // namespace morvek
