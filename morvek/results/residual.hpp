// The per-observation rows of a fit result: one ObservationResidual for every
// observation of a determination, fitted or left out, sorted by epoch. The
// fit statistics, the result tables, the residual files and the C and Python
// residual columns all read these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvek/exclusion_reason.hpp"
#include "morvek/fit_observation.hpp"
#include "morvek/influence.hpp"
#include "morvek/rejection.hpp"
#include "morvek/weighting.hpp"

namespace morvek {

// The codes are part of the interface; the residual files print "delay" and
// "doppler".
enum class RadarKind : std::uint8_t { Delay = 0, Doppler = 1 };

// The residual of one radar measurement, in the measurement's unit (seconds
// of delay or hertz of Doppler shift).
struct RadarResidual {
  RadarKind radar_kind = RadarKind::Delay;
  std::optional<double> radar_variance;  // sigma^2 of the measurement
  double radar_residual = 0.0;           // observed minus computed
  double radar_chi2 = 0.0;               // radar_residual^2 / radar_variance
  std::uint64_t radar_dof = 0;           // 1 when the residual is finite, else 0
  double radar_probability = 0.0;        // chi-square upper tail of radar_chi2
};

// An optical residual resolved along and across the apparent motion.
struct TrackResidual {
  enum class Covariance : std::uint8_t { Without = 0, With = 1 };
  Covariance covariance = Covariance::Without;
  // Row-major along/cross covariance, arcsec^2; meaningful only With.
  Mat2 along_cross_covariance_arcsec2{};
  double along_track_arcsec = 0.0;
  double cross_track_arcsec = 0.0;
  double along_track_error_arcsec = 0.0;
  double cross_track_error_arcsec = 0.0;
  double track_position_angle_deg = 0.0;  // of the apparent motion, north through east
};

// How the fit weighted and debiased one optical observation it fitted, kept
// for the result tables: the weighting record as compute_weights made it (a
// sigma assignment names a base-sigma source, the rule scaling holds the
// observatory rules' sigma factor, the nightly factor the night's size and
// its sigma factor) and the catalogue bias that was subtracted (arcseconds,
// the right-ascension part along RA cos Dec). Everything absent on a row the
// fit did not weight.
struct FitDetail {
  WeightProvenance weighting;
  std::optional<CatalogueBias> debiasing;
};

// One observation's row. Angles in arcseconds, the epoch in MJD TDB.
struct ObservationResidual {
  // Row-major covariance of the (RA, Dec) residual pair, arcsec^2.
  std::optional<Mat2> residual_cov;
  double ra_residual_arcsec = 0.0;  // along RA cos Dec
  double dec_residual_arcsec = 0.0;
  double chi2 = 0.0;  // of the optical residual pair
  std::uint64_t dof = 0;
  double probability = 0.0;  // chi-square upper tail of chi2 with dof
  std::optional<ObservationInfluence> influence;
  std::optional<RadarResidual> radar;  // radar rows only
  // The rejection step's outcome, or why the observation was left out.
  std::optional<RejectionDecision> rejection;
  std::optional<TrackResidual> track;
  FitDetail fit_detail;
  std::string obs_id;
  std::string obs_code;  // the optical station, or a radar measurement's receiver
  std::optional<std::string> ast_cat;
  double obs_epoch = 0.0;  // MJD TDB, finite
  bool selected = false;   // counts in the fit statistics

  // The row of an observation left out of the fit: no residual (NaN values,
  // 2 degrees of freedom even for radar, whose block stays absent), a
  // rejection decision that refuses it for `reason` with nothing tested, and
  // the observation's identifier, station and catalogue. Not selected.
  static ObservationResidual unevaluated(const FitObservation& observation, ExclusionReason reason);

  // An independent copy: every text, list and optional is duplicated.
  ObservationResidual clone() const { return *this; }
};

// Ascending by obs_epoch; rows of one epoch keep their relative order, so
// the fit's own rows stay ahead of the rows appended after them.
void sort_residuals_by_epoch(std::vector<ObservationResidual>& residuals);

// The residual covariance as the C interface exports it: the RA-RA and
// Dec-Dec variances (arcsec^2) and the correlation c01 / sqrt(c00 c11).
struct ResidualCovarianceNumbers {
  double ra_ra = 0.0;
  double dec_dec = 0.0;
  double correlation = 0.0;
};

// All three NaN without a covariance; the correlation NaN unless c00 c11 is
// positive with a finite square root.
ResidualCovarianceNumbers residual_covariance_numbers(const std::optional<Mat2>& residual_cov) noexcept;

}  // namespace morvek
