// How well one fixed orbit matches its optical observations: the
// per-observation residual entry (radians), the published residual rows
// (arcseconds and degrees), the fit statistics summed over the selected rows
// and the three residual tests of an evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/influence.hpp"
#include "morvek/od/observables.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "morvek/rejection.hpp"
#include "morvek/results/residual.hpp"
#include "morvek/results/tables.hpp"
#include "morvek/weighting.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/ephemeris_result.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

inline constexpr double kArcsecPerRadian = 206264.80624709636;
inline constexpr double kArcsec2PerRadian2 = 42545170296.15221;
inline constexpr double kDegreesPerRadian = 57.29577951308232;

// The residual entry of one optical observation: observed (ra, dec) against
// the predicted (ra', dec') with its rates d(ra')/dt, d(dec')/dt (rad/day),
// weighted by W (1/rad^2, row-major, of the pair ra cos(dec), dec). The RA
// difference is wrapped into (-pi, pi] and scaled by the cosine of the
// observed declination; the direction of motion uses the cosine of the
// predicted one. Never fails: a singular W leaves the covariance absent, a
// motion below 1e-20 rad/day leaves the track undecomposed.
OpticalResidualEntry optical_residual_entry(double observed_ra, double observed_dec, double predicted_ra,
                                            double predicted_dec, double ra_rate, double dec_rate,
                                            const Matrix2& weight);

// Row i from observation i, entry i and the i-th element of each further
// list that is long enough; a shorter list leaves that part absent (a
// missing selected flag reads as the entry's flag). Observations fewer than
// entries are a fault of the caller and throw trelline::FatalError.
std::vector<ObservationResidual> build_residual_records(std::span<const FitObservation> observations,
                                                        std::span<const OpticalResidualEntry> entries,
                                                        std::span<const RejectionDecision> decisions,
                                                        std::span<const ObservationInfluence> influences,
                                                        std::span<const bool> selected,
                                                        std::span<const WeightProvenance> weighting);

// rms, mean, sample std and weighted rms of one coordinate (arcsec).
struct CoordinateStatistics {
  double rms = 0.0;
  double mean = 0.0;
  double std = 0.0;
  double weighted_rms = 0.0;
};

// Over the finite residuals of `coordinate` (0 RA, 1 Dec) of the given rows,
// which the caller has already restricted to the selected ones. All NaN
// without a finite residual; std NaN with one; the weighted rms counts only
// rows whose residual covariance has a positive variance for the coordinate.
CoordinateStatistics coordinate_statistics(std::span<const ObservationResidual* const> selected, int coordinate);

struct FitStatistics {
  std::uint64_t num_obs = 0;
  std::uint64_t num_selected = 0;
  std::uint64_t num_rejected = 0;
  double chi2 = -0.0;
  std::uint64_t dof = 0;
  double reduced_chi2 = 0.0;
  double rms_ra = 0.0;
  double rms_dec = 0.0;
  double rms_combined = 0.0;
  double weighted_rms_ra = 0.0;
  double weighted_rms_dec = 0.0;
  double weighted_rms_combined = 0.0;
  double mean_ra = 0.0;
  double mean_dec = 0.0;
  double std_ra = 0.0;
  double std_dec = 0.0;
  double rms_along_track = 0.0;
  double rms_cross_track = 0.0;

  // Sums over the selected rows; a non-finite chi2 adds neither its value
  // nor its dof. dof saturates at 0; reduced_chi2 is NaN unless dof > 0.
  static FitStatistics from_residuals(std::span<const ObservationResidual> records, std::uint64_t n_solved);
};

// The three residual tests of an evaluation, each value beside its
// threshold.
struct ResidualAcceptability {
  double reduced_chi2_value = 0.0;
  double reduced_chi2_threshold = 0.0;
  double rms_value_arcsec = 0.0;
  double rms_threshold_arcsec = 0.0;
  double at_ct_ratio_value = 0.0;
  double at_ct_ratio_threshold = 0.0;
  bool reduced_chi2_ok = false;
  bool rms_ok = false;
  bool residual_isotropy_ok = false;

  // The reduced chi-square and the larger per-coordinate rms must be finite
  // and within their thresholds; an along/cross ratio that cannot be formed
  // passes.
  static ResidualAcceptability assess(const FitStatistics& statistics, const AcceptabilityThresholds& thresholds);
};

// Everything an evaluation of one fixed orbit reports.
struct ResidualEvaluation {
  // The evaluated orbit rebuilt as a one-row batch with all its records.
  trelline::Orbits orbit;
  // One row per observation, in observation order.
  std::vector<ObservationResidual> residuals;
  WeightingSummary tables;
  ResidualAcceptability acceptability;
  // Over the rows with no solved parameters.
  FitStatistics statistics;
};

// The rows of `observations` (all optical) against the predicted rows of
// their ephemeris, one each in the same order, weighted by `weights`: every
// row is selected when its chi2 is finite; one that is not carries the
// non_finite_chi2 decision instead. Counts that differ are a fault of the
// caller (trelline::FatalError).
std::vector<ObservationResidual> residual_records_from_ephemeris(std::span<const FitObservation> observations,
                                                                 const trelline::EphemerisRows& predicted,
                                                                 const ObservationWeights& weights);

// The residuals, statistics and residual tests of the one Cartesian orbit of
// `orbits` against its optical observations, seen by `observers` (one per
// observation). The configuration's prebuilt system is used when it was
// built from the context's data with the fit's tier, frame and divisor; the
// context's data otherwise. Refuses a batch of any other size
// (NotSingleOrbit) and non-Cartesian coordinates (NotCartesian); a failed
// ephemeris or orbit rebuild is classified from its message. Observations
// and observers of different counts, or a radar observation, are faults of
// the caller (trelline::FatalError).
trelline::Result<ResidualEvaluation, OdError> compute_residuals(const trelline::Orbits& orbits,
                                                                std::span<const FitObservation> observations,
                                                                std::span<const trelline::Observer> observers,
                                                                const trelline::Context& context,
                                                                const ODConfig& config);

}  // namespace morvek
