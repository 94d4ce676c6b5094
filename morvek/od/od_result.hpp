// The result of one orbit fit: the fitted orbit with every uncertainty in
// the place the orbit schema keeps it, in the requested representation, the
// residual rows and statistics, the acceptability verdict and the solver's
// report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "morvek/nuisance/models.hpp"
#include "morvek/od/covariance.hpp"
#include "morvek/od/refine_prior.hpp"
#include "morvek/od/fit_verdict.hpp"
#include "morvek/od/residuals.hpp"
#include "morvek/od/solve_for.hpp"
#include "morvek/od/structural_escalation.hpp"
#include "morvek/photometry/ladder.hpp"
#include "morvek/results/tables.hpp"
#include "morvek/stop_reason.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// Whether the fit is good enough to trust, and to extrapolate: every tested
// value beside its threshold and its pass flag.
struct FitAcceptability {
  double reduced_chi2_value = 0.0;
  double reduced_chi2_threshold = 0.0;
  double rms_value_arcsec = 0.0;
  double rms_threshold_arcsec = 0.0;
  double at_ct_ratio_value = 0.0;  // NaN when not computable
  double at_ct_ratio_threshold = 0.0;
  double arc_days_value = 0.0;
  double arc_days_threshold = 0.0;
  double fractional_sigma_a_value = 0.0;
  double fractional_sigma_a_threshold = 0.0;
  double selection_fraction_value = 0.0;
  double selection_fraction_threshold = 0.0;
  double selected_arc_days_value = 0.0;
  double selected_arc_fraction_value = 0.0;
  double selected_arc_fraction_threshold = 0.0;
  double trailing_gap_days_value = 0.0;
  double trailing_gap_threshold = 0.0;
  std::optional<bool> radar_fit_ok;  // never set by the verdict itself
  bool fit_acceptable = false;
  bool extrapolation_acceptable = false;
  bool converged_ok = false;
  bool reduced_chi2_ok = false;
  bool rms_ok = false;
  bool residual_isotropy_ok = false;
  bool covariance_ok = false;
  // Reported only; takes part in neither verdict.
  bool arc_coverage_ok = false;
  bool fractional_sigma_a_ok = false;
  bool selection_fraction_ok = false;
  bool selected_arc_coverage_ok = false;
  bool trailing_gap_ok = false;
};

// The diagnostics of the final solve.
struct SolverReport {
  StopReason stop;
  std::optional<StopReason> stalled_from;
  std::uint64_t iterations = 0;
  double last_update_norm = 0.0;
  std::optional<double> gn_step_qnorm;
};

struct ODResult {
  explicit ODResult(trelline::Orbits fitted) : orbit(std::move(fitted)) {}

  // Exactly one row, its covariances attached, in `covariance_representation`.
  trelline::Orbits orbit;
  // The state covariance of `orbit`, same representation.
  trelline::Matrix6 covariance{};
  trelline::Representation covariance_representation = trelline::Representation::Cartesian;
  // The six state elements and A1..A3.
  std::optional<quennic::Matrix<9>> covariance_9x9;
  std::optional<SolvedCovariance> solved_covariance;
  std::vector<ObservationResidual> residuals;
  FitStatistics statistics;
  FitAcceptability acceptability;
  WeightingSummary tables;
  SolveForParams solve_for_used;
  SolveForParams solve_for;  // as requested
  trelline::ForceModelTier force_model_used = trelline::ForceModelTier::Standard;
  std::optional<std::array<double, 3>> non_grav_delta;
  std::optional<double> dt_delta;
  std::optional<double> amrat_delta;
  // One (x, y, z) increment per solved thrust group.
  std::optional<std::vector<std::array<double, 3>>> thrust_delta_m_per_s;
  // One entry per declared velocity correction.
  std::optional<std::vector<std::optional<trelline::Matrix3>>> thrust_correction_covariances;
  std::optional<trelline::Frame> dv_frame;
  SolverReport solver;
  std::optional<std::vector<StationBias>> station_biases;
  std::uint64_t rejection_passes = 0;
  std::uint64_t num_oppositions_fit = 0;
  std::vector<DroppedPriorCrossTerms> notes;
  // What the preparation of the observations left out, in words (for
  // example observations dated before 1960).
  std::vector<std::string> warnings;
  std::optional<PhotometryFit> photometry;
  // Absent until the determination judges the finished fit.
  std::optional<FitVerdict> verdict;
  // The determination's final escalation step; absent when it was not tried.
  std::optional<StructuralEscalation> structural_escalation;
};

}  // namespace morvek
