#include "morvek/determine/retry_ladder.hpp"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace morvek {

bool heliocentric_fit_stands(const ODResult& fit, bool earth_bound) {
  if (earth_bound) return false;
  for (const ObservationResidual& row : fit.residuals) {
    if (row.rejection && row.rejection->reason.kind == ExclusionReason::Kind::outside_arc) return false;
  }
  // Written so that a NaN RMS passes.
  return !(fit.acceptability.rms_value_arcsec > kLadderRmsCeilingArcsec);
}

bool second_rows_better(std::span<const ObservationResidual> a, std::span<const ObservationResidual> b) {
  std::unordered_map<std::string_view, double> chi2_a;
  for (const ObservationResidual& row : a) chi2_a[row.obs_id] = row.chi2;
  double sum_a = 0.0, sum_b = 0.0;
  std::size_t bad_a = 0, bad_b = 0;
  for (const ObservationResidual& row : b) {
    const auto it = chi2_a.find(row.obs_id);
    if (it == chi2_a.end()) continue;
    if (std::isfinite(it->second)) {
      sum_a += it->second;
    } else {
      ++bad_a;
    }
    if (std::isfinite(row.chi2)) {
      sum_b += row.chi2;
    } else {
      ++bad_b;
    }
  }
  return bad_b < bad_a || (bad_b == bad_a && sum_b < sum_a);
}

LadderChoice choose_ladder_outcome(const ODResult* a, bool a_earth_bound, const ODResult* b, bool b_earth_bound) {
  if (a == nullptr) {
    return b != nullptr && b_earth_bound ? LadderChoice::Geocentric : LadderChoice::Heliocentric;
  }
  if (b == nullptr) return LadderChoice::Heliocentric;
  // A bound heliocentric orbit yields to an acceptable geocentric fit.
  if (a_earth_bound && b->acceptability.fit_acceptable) return LadderChoice::Geocentric;
  return second_rows_better(a->residuals, b->residuals) ? LadderChoice::Geocentric : LadderChoice::Heliocentric;
}

}  // namespace morvek
