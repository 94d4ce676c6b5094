/*
 * Turns the angle differences between observed and predicted sky positions into a pass or fail
 * verdict on an orbit. Data moves one way: optical_residual_entry scores one observation in
 * radians, build_residual_records merges those scores with the selection, rejection and weighting
 * lists into rows in arcseconds, from_residuals reduces the selected rows to statistics, and
 * assess compares these with thresholds. The functions share no mutable state, so each depends
 * only on its arguments. NaN carries "no data" from the statistics into the tests, which is why
 * comparisons there are guarded by finiteness checks.
 */
#include "morvek/od/residuals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "morvek/od/observables_impl.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

OpticalResidualEntry optical_residual_entry(double observed_ra, double observed_dec, double predicted_ra,
                                            double predicted_dec, double ra_rate, double dec_rate,
                                            const Matrix2& w) {
  using namespace observables_detail;
  OpticalResidualEntry e;
  // Without the wrap, an observed RA of 0.001 against a predicted 6.282 would count as nearly a
  // full turn instead of about 0.002 rad. The cosine turns the RA difference into an angle on the
  // sky, comparable with y.
  const double x = wrapped_ra_difference(observed_ra, predicted_ra) * std::cos(observed_dec);
  const double y = observed_dec - predicted_dec;
  e.ra_residual = x;
  e.dec_residual = y;
  // The full quadratic form r^T W r, with both off-diagonal terms read separately. For W = {4, 0,
  // 0, 1}, x = 1 and y = 2 it gives 1*4 + 2*2 = 8.
  e.chi2 = x * (w[0] * x + w[1] * y) + y * (w[2] * x + w[3] * y);
  e.dof = 2;
  e.probability = chi_square_sf(2, e.chi2);
  // Default selection: build_residual_records falls back on this flag when its selected list is
  // too short.
  e.flag = true;
  e.residual_covariance = inverse2(w);
  // The RA rate needs the same cosine scaling as the RA residual, or the direction of motion would
  // be skewed away from the equator: at declination 60 degrees, an RA rate of 0.002 rad/day is
  // only 0.001 on the sky.
  decompose_track(e, x, y, std::cos(predicted_dec) * ra_rate, dec_rate);
  return e;
}

std::vector<ObservationResidual> build_residual_records(std::span<const FitObservation> observations,
                                                        std::span<const OpticalResidualEntry> entries,
                                                        std::span<const RejectionDecision> decisions,
                                                        std::span<const ObservationInfluence> influences,
                                                        std::span<const bool> selected,
                                                        std::span<const WeightProvenance> weighting) {
  // Surplus observations are accepted and ignored, since the loop runs over entries; this check
  // keeps observations[i] in range.
  if (observations.size() < entries.size()) {
    throw trelline::FatalError("residual entries outnumber the fit observations");
  }
  std::vector<ObservationResidual> rows;
  rows.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const OpticalResidualEntry& e = entries[i];
    const FitObservation& obs = observations[i];
    ObservationResidual row;
    // Variances scale with the square of the angle factor: 1e-12 rad^2, a sigma of 1e-6 rad,
    // becomes about 0.0425 arcsec^2.
    if (e.residual_covariance) {
      const Matrix2& c = *e.residual_covariance;
      row.residual_cov = Mat2{c[0] * kArcsec2PerRadian2, c[1] * kArcsec2PerRadian2, c[2] * kArcsec2PerRadian2,
                              c[3] * kArcsec2PerRadian2};
    }
    row.ra_residual_arcsec = e.ra_residual * kArcsecPerRadian;
    row.dec_residual_arcsec = e.dec_residual * kArcsecPerRadian;
    row.chi2 = e.chi2;
    row.dof = e.dof;
    row.probability = e.probability;
    if (i < influences.size()) row.influence = influences[i];
    if (i < decisions.size()) row.rejection = decisions[i];
    // A row without motion keeps its track empty, which from_residuals takes as the sign to leave
    // it out of the along-track and cross-track rms.
    if (e.track_status != OpticalResidualEntry::TrackStatus::NoMotion) {
      TrackResidual t;
      t.along_track_arcsec = e.along_track * kArcsecPerRadian;
      t.cross_track_arcsec = e.cross_track * kArcsecPerRadian;
      t.along_track_error_arcsec = e.along_sigma * kArcsecPerRadian;
      t.cross_track_error_arcsec = e.cross_sigma * kArcsecPerRadian;
      t.track_position_angle_deg = e.position_angle * kDegreesPerRadian;
      if (e.track_status == OpticalResidualEntry::TrackStatus::WithCovariance) {
        t.covariance = TrackResidual::Covariance::With;
        const Matrix2& c = e.along_cross_covariance;
        t.along_cross_covariance_arcsec2 = {c[0] * kArcsec2PerRadian2, c[1] * kArcsec2PerRadian2,
                                            c[2] * kArcsec2PerRadian2, c[3] * kArcsec2PerRadian2};
      } else {
        t.covariance = TrackResidual::Covariance::Without;
      }
      row.track = t;
    }
    if (i < weighting.size()) row.fit_detail.weighting = weighting[i];
    row.obs_id = obs.obs_id;
    row.obs_code = obs.station();
    if (const auto* optical = std::get_if<OpticalPayload>(&obs.kind)) row.ast_cat = optical->ast_cat;
    row.obs_epoch = obs.epoch.mjd_tdb();
    // Selection is read from its own list and not derived from the rejection decision stored
    // above; from_residuals goes by this flag alone.
    row.selected = i < selected.size() ? selected[i] : e.flag;
    rows.push_back(std::move(row));
  }
  return rows;
}

CoordinateStatistics coordinate_statistics(std::span<const ObservationResidual* const> selected, int coordinate) {
  const bool ra = coordinate == 0;
  // Negative zero is the exact identity of floating-point addition: -0.0 + -0.0 stays -0.0, while
  // a start at 0.0 would lose the sign.
  double sum_sq = -0.0, sum = -0.0, weighted = -0.0;
  // Two divisors are needed: k counts finite residuals, m only those that also have a usable
  // variance.
  std::uint64_t k = 0, m = 0;
  for (const ObservationResidual* r : selected) {
    const double x = ra ? r->ra_residual_arcsec : r->dec_residual_arcsec;
    if (!std::isfinite(x)) continue;
    ++k;
    sum_sq += x * x;
    sum += x;
    if (r->residual_cov) {
      // Elements 0 and 3 are the diagonal of the row-major 2x2 covariance. A NaN variance fails
      // the test below just as zero or a negative one does.
      const double v = ra ? (*r->residual_cov)[0] : (*r->residual_cov)[3];
      if (v > 0.0) {
        weighted += x * x / v;
        ++m;
      }
    }
  }
  CoordinateStatistics s{kNaN, kNaN, kNaN, kNaN};
  if (k == 0) return s;
  const double kd = static_cast<double>(k);
  s.rms = std::sqrt(sum_sq / kd);
  s.mean = sum / kd;
  // The spread needs the finished mean, hence a second pass with the same finiteness filter, so
  // that dev covers exactly the k values counted above. Residuals 1 and 3 give mean 2, dev 2 and
  // std sqrt(2/1) = 1.41; a single value would divide by zero, so std stays NaN.
  if (k > 1) {
    double dev = -0.0;
    for (const ObservationResidual* r : selected) {
      const double x = ra ? r->ra_residual_arcsec : r->dec_residual_arcsec;
      if (std::isfinite(x)) dev += (x - s.mean) * (x - s.mean);
    }
    s.std = std::sqrt(dev / (kd - 1.0));
  }
  if (m > 0) s.weighted_rms = std::sqrt(weighted / static_cast<double>(m));
  return s;
}

FitStatistics FitStatistics::from_residuals(std::span<const ObservationResidual> records, std::uint64_t n_solved) {
  FitStatistics s;
  s.num_obs = records.size();
  // Pointers into records avoid copying rows and let every later loop work on the same selection.
  std::vector<const ObservationResidual*> chosen;
  chosen.reserve(records.size());
  for (const ObservationResidual& r : records) {
    if (r.selected) chosen.push_back(&r);
  }
  s.num_selected = chosen.size();
  s.num_rejected = s.num_obs - s.num_selected;

  double chi2 = -0.0;
  std::uint64_t dof = 0;
  // A row skipped here still counts in num_selected and can still add to the rms values, which
  // test the residuals themselves.
  for (const ObservationResidual* r : chosen) {
    if (!std::isfinite(r->chi2)) continue;
    chi2 += r->chi2;
    dof += r->dof;
  }
  s.chi2 = chi2;
  // The comparison comes first because the unsigned subtraction would wrap to a huge number. With
  // six solved parameters, four observations of dof 2 leave 8 - 6 = 2, while three leave 0 and so
  // a NaN reduced chi-square.
  s.dof = dof > n_solved ? dof - n_solved : 0;
  s.reduced_chi2 = s.dof > 0 ? s.chi2 / static_cast<double>(s.dof) : kNaN;

  const CoordinateStatistics ra = coordinate_statistics(chosen, 0);
  const CoordinateStatistics dec = coordinate_statistics(chosen, 1);
  s.rms_ra = ra.rms;
  s.mean_ra = ra.mean;
  s.std_ra = ra.std;
  s.weighted_rms_ra = ra.weighted_rms;
  s.rms_dec = dec.rms;
  s.mean_dec = dec.mean;
  s.std_dec = dec.std;
  s.weighted_rms_dec = dec.weighted_rms;

  double sum_sq = -0.0, weighted = -0.0;
  std::uint64_t l = 0, q = 0;
  for (const ObservationResidual* r : chosen) {
    // Both coordinates are pooled and l counts coordinates, not rows: one row with residuals 3 and
    // 4 gives sqrt(25/2) = 3.54, not 5.
    for (int c = 0; c < 2; ++c) {
      const double x = c == 0 ? r->ra_residual_arcsec : r->dec_residual_arcsec;
      if (!std::isfinite(x)) continue;
      ++l;
      sum_sq += x * x;
      if (r->residual_cov) {
        const double v = c == 0 ? (*r->residual_cov)[0] : (*r->residual_cov)[3];
        if (v > 0.0) {
          weighted += x * x / v;
          ++q;
        }
      }
    }
  }
  s.rms_combined = l > 0 ? std::sqrt(sum_sq / static_cast<double>(l)) : kNaN;
  s.weighted_rms_combined = q > 0 ? std::sqrt(weighted / static_cast<double>(q)) : kNaN;

  double along = -0.0, cross = -0.0;
  std::uint64_t j = 0;
  for (const ObservationResidual* r : chosen) {
    if (!r->track) continue;
    ++j;
    along += r->track->along_track_arcsec * r->track->along_track_arcsec;
    cross += r->track->cross_track_arcsec * r->track->cross_track_arcsec;
  }
  s.rms_along_track = j > 0 ? std::sqrt(along / static_cast<double>(j)) : kNaN;
  s.rms_cross_track = j > 0 ? std::sqrt(cross / static_cast<double>(j)) : kNaN;
  return s;
}

ResidualAcceptability ResidualAcceptability::assess(const FitStatistics& statistics,
                                                    const AcceptabilityThresholds& thresholds) {
  ResidualAcceptability a;
  a.reduced_chi2_threshold = thresholds.reduced_chi2;
  a.rms_threshold_arcsec = thresholds.rms_arcsec;
  a.at_ct_ratio_threshold = thresholds.at_ct_ratio;

  a.reduced_chi2_value = statistics.reduced_chi2;
  // The finiteness check is essential, since NaN > threshold is false and its negation would pass.
  // A value equal to the threshold passes.
  a.reduced_chi2_ok = std::isfinite(a.reduced_chi2_value) && !(a.reduced_chi2_value > a.reduced_chi2_threshold);

  // std::fmax ignores a NaN operand and is NaN only when both are.
  a.rms_value_arcsec = std::fmax(statistics.rms_ra, statistics.rms_dec);
  a.rms_ok = std::isfinite(a.rms_value_arcsec) && !(a.rms_value_arcsec > a.rms_threshold_arcsec);

  const double along = statistics.rms_along_track, cross = statistics.rms_cross_track;
  // Dividing the larger by the smaller makes the ratio at least 1 whichever direction dominates:
  // 0.2 along and 0.5 across give 2.5, as does the reverse. Requiring both to be positive avoids
  // dividing by zero.
  a.at_ct_ratio_value =
      is_finite_positive(along) && is_finite_positive(cross) ? std::max(along / cross, cross / along) : kNaN;
  a.residual_isotropy_ok = !std::isfinite(a.at_ct_ratio_value) || !(a.at_ct_ratio_value > a.at_ct_ratio_threshold);
  return a;
}

}  // namespace morvek
