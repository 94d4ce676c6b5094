// One fitted orbit with everything its fit learned, and the per-observation
// residual rows, read out of the engine's records into owned values. The
// coded values are checked: those that cannot be represented are refused,
// naming the value, the rest are mapped. Nothing here calls the engine or
// frees its records; the caller does both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarsel/call_error.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel {

// How a model parameter took part in a fit.
enum class Disposition : std::uint8_t { Fixed = 0, Solved = 1, Considered = 2 };

struct SolveForFlags {
  Disposition marsden = Disposition::Fixed;
  Disposition dt = Disposition::Fixed;
  Disposition amrat = Disposition::Fixed;
  std::array<Disposition, 3> thrust_dispositions{Disposition::Fixed, Disposition::Fixed, Disposition::Fixed};
  friend bool operator==(const SolveForFlags&, const SolveForFlags&) = default;
};

struct SolveForStateOnly {
  friend bool operator==(SolveForStateOnly, SolveForStateOnly) = default;
};
struct SolveForStateAndNonGrav {
  friend bool operator==(SolveForStateAndNonGrav, SolveForStateAndNonGrav) = default;
};
struct SolveForAuto {
  friend bool operator==(SolveForAuto, SolveForAuto) = default;
};
// The alternatives in the engine's code order 0 to 3.
using SolveFor = std::variant<SolveForStateOnly, SolveForStateAndNonGrav, SolveForAuto, SolveForFlags>;

// Why the solver stopped, in the engine's code order 1 to 9.
enum class StopReason : std::uint8_t {
  GradientTolerance,
  StepTolerance,
  CostTolerance,
  MaxIterations,
  DampingExhausted,
  InnerTrialsExhausted,
  StalledDelivered,
  SchurStepTolerance,
  Unrecognized,
};

// The engine's sixteen residual status codes, and no status at all. The
// codes past 11 stay distinct: an observation the fit never absorbed is not
// one it did not evaluate.
enum class ResidualStatus : std::int32_t {
  NotEvaluated = -1,
  Accepted = 0,
  ChiSquared = 1,
  SigmaClip = 2,
  CooksDistance = 3,
  Adaptive = 4,
  UnsupportedObservatory = 5,
  Cmc2003 = 6,
  RadarObservationsUnsupported = 7,
  OccultationObservationsUnsupported = 8,
  OutsideArc = 9,
  NonFiniteChi2 = 10,
  MissingJacobian = 11,
  SpacecraftKernelMissing = 12,
  ObserverConstructionFailed = 13,
  NeverAbsorbed = 14,
  PerObservationSiteRequired = 15,
};

struct RadarResidual {
  enum class Kind : std::uint8_t { Delay = 0, Doppler = 1 };
  double radar_residual = 0.0;
  double radar_chi2 = 0.0;
  double radar_probability = 0.0;
  std::optional<double> radar_variance;  // only when finite
  std::int32_t radar_dof = 0;
  Kind radar_kind = Kind::Delay;
};

struct ResidualRow {
  std::string obs_id;
  std::optional<std::string> object_id;
  std::string obs_code;  // at most 4 characters
  std::optional<std::string> ast_cat;
  double obs_epoch = 0.0;     // MJD TDB
  double ra_residual = 0.0;   // arcsec
  double dec_residual = 0.0;  // arcsec
  double chi2 = 0.0;
  std::int32_t dof = 0;
  double probability = 0.0;
  bool selected = false;
  double residual_cov_ra = 0.0;
  double residual_cov_dec = 0.0;
  double residual_cov_corr = 0.0;
  ResidualStatus rejection_reason = ResidualStatus::NotEvaluated;
  double rejection_criterion = 0.0;
  double rejection_threshold = 0.0;
  double rejection_effective_threshold = 0.0;
  double rejection_information_loss = 0.0;
  double cooks_distance = 0.0;
  double leverage = 0.0;
  double fractional_information = 0.0;
  double along_track = 0.0;
  double cross_track = 0.0;
  double along_track_error = 0.0;
  double cross_track_error = 0.0;
  double track_position_angle = 0.0;
  double influence_information_loss = 0.0;
  double along_cross_covariance = 0.0;
  std::optional<RadarResidual> radar;

  static ResidualRow from_c(const TarselResidualRow& row);
  // The engine's rows in order; a null array gives none.
  static std::vector<ResidualRow> list_from_c(const TarselResidualRow* rows, std::uint64_t count);
};

struct FitSummary {
  std::uint64_t num_obs = 0;
  std::uint64_t num_selected = 0;
  std::uint64_t num_rejected = 0;
  double chi2 = 0.0;
  std::uint64_t dof = 0;
  double reduced_chi2 = 0.0;
  double rms_ra = 0.0, rms_dec = 0.0, rms_combined = 0.0;
  double weighted_rms_ra = 0.0, weighted_rms_dec = 0.0, weighted_rms_combined = 0.0;
  double mean_ra = 0.0, mean_dec = 0.0, std_ra = 0.0, std_dec = 0.0;
  double rms_along_track = 0.0, rms_cross_track = 0.0;

  // The statistics block of a result or an evaluation record (the same
  // fields under the same names in both).
  template <class Record>
  static FitSummary from_c(const Record& r) {
    return FitSummary{r.num_obs,         r.num_selected,     r.num_rejected,          r.chi2,
                      r.dof,             r.reduced_chi2,     r.rms_ra,                r.rms_dec,
                      r.rms_combined,    r.weighted_rms_ra,  r.weighted_rms_dec,      r.weighted_rms_combined,
                      r.mean_ra,         r.mean_dec,         r.std_ra,                r.std_dec,
                      r.rms_along_track, r.rms_cross_track};
  }
};

struct Acceptability {
  double reduced_chi2_value = 0.0, reduced_chi2_threshold = 0.0;
  double rms_value_arcsec = 0.0, rms_threshold_arcsec = 0.0;
  double at_ct_ratio_value = 0.0, at_ct_ratio_threshold = 0.0;
  double arc_days_value = 0.0, arc_days_threshold = 0.0;
  double fractional_sigma_a_value = 0.0, fractional_sigma_a_threshold = 0.0;
  double selection_fraction_value = 0.0, selection_fraction_threshold = 0.0;
  double selected_arc_days_value = 0.0;
  double selected_arc_fraction_value = 0.0, selected_arc_fraction_threshold = 0.0;
  double trailing_gap_days_value = 0.0, trailing_gap_threshold = 0.0;
  std::optional<bool> radar_fit_ok;  // none: not applicable
  bool fit_acceptable = false;
  bool extrapolation_acceptable = false;
  bool converged_ok = false;
  bool reduced_chi2_ok = false;
  bool rms_ok = false;
  bool residual_isotropy_ok = false;
  bool covariance_ok = false;
  bool arc_coverage_ok = false;
  bool fractional_sigma_a_ok = false;
  bool selection_fraction_ok = false;
  bool selected_arc_coverage_ok = false;
  bool trailing_gap_ok = false;
};

enum class PhotometryModel : std::int32_t { Auto = 0, HOnly = 1, Hg = 2, Hg12 = 3, Hg1g2 = 4 };

struct PhotometryBand {
  std::string band;
  std::uint64_t band_n = 0;
  double band_offset_applied = 0.0;
  double band_mean_residual = 0.0;
  double band_rms = 0.0;
};

struct PhotometryGate {
  PhotometryModel gate_model = PhotometryModel::Auto;
  bool gate_passed = false;
  std::string gate_reason;
};

struct PhotometryFit {
  double h = 0.0, slope1 = 0.0, slope2 = 0.0;
  std::optional<std::array<double, 9>> covariance;  // 3x3 over (h, slope1, slope2)
  PhotometryModel model_used = PhotometryModel::Auto;
  double reduced_chi2 = 0.0;
  bool constraint_active = false;
  std::uint64_t n_mags_used = 0;
  std::uint64_t n_mags_rejected_photometric = 0;
  std::uint64_t n_obs_without_mags = 0;
  std::uint64_t n_mags_from_astrometric_selected = 0;
  std::uint64_t n_mags_from_astrometric_rejected = 0;
  std::uint64_t n_mags_dropped_unconvertible = 0;
  double alpha_min_deg = 0.0, alpha_max_deg = 0.0, alpha_span_deg = 0.0;
  std::vector<std::string> dropped_bands;
  std::vector<PhotometryBand> bands;
  std::vector<PhotometryGate> gates;
};

// The covariance of the solved columns (reported as `solved_covariance`).
struct SolveForLayout {
  std::uint32_t width = 0;     // at most 20
  std::vector<double> matrix;  // width x width, row-major
  std::optional<std::uint32_t> marsden_slot;
  std::optional<std::uint32_t> dt_slot;
  std::optional<std::uint32_t> amrat_slot;
  std::vector<std::array<std::uint32_t, 3>> thrust_slots;  // per solved thrust group, one column per axis
};

struct StationTiming {
  double timing_sec = 0.0;
  double sigma_timing_sec = 0.0;
};

struct StationBias {
  std::string station;
  std::uint64_t n_obs = 0;
  double ra_arcsec = 0.0, sigma_ra_arcsec = 0.0;
  double dec_arcsec = 0.0, sigma_dec_arcsec = 0.0;
  std::optional<StationTiming> timing;
  double significance = 0.0;
};

struct StallDelivery {
  StopReason underlying_stop = StopReason::Unrecognized;
  double gn_qnorm = 0.0;
  double convergence_tol = 0.0;
  double optical_reduced_chi2 = 0.0;
};

// The nested kinds carry no default member initialisers: the enclosing
// variant must see them default-constructible inside this class.
struct CovarianceTrust {
  struct Trusted {};
  struct WeaklyDeterminedHighN {
    std::uint32_t solved_width;
  };
  struct CloseApproach {
    std::string event;
    double distance_au;
  };
  struct HighNonlinearity {
    double nonlinearity;
    double threshold;
  };
  struct EncounterIntervenes {
    std::uint32_t solved_width;
    bool second_order_recoverable;
    double epoch_mjd_tdb;  // TDB
    std::variant<CloseApproach, HighNonlinearity> kind;
  };
  std::variant<Trusted, WeaklyDeterminedHighN, EncounterIntervenes> verdict;
};

struct OdResult {
  // Epoch (TDB), origin, frame, Cartesian state and what the fit carried
  // with it; no orbit or object identifier.
  Orbit orbit;
  // In the output representation, angles in radians; the orbit's state
  // carries it (and its non-gravitational cross block) only when that
  // representation is Cartesian.
  std::array<double, 36> covariance{};
  Representation covariance_representation{Representation::Cartesian};
  std::optional<std::array<double, 81>> covariance_9x9;
  std::optional<std::array<double, 3>> non_grav_delta;
  std::int32_t iterations = 0;
  double update_norm = 0.0;
  bool converged = false;
  std::optional<StopReason> termination;
  std::optional<double> gn_step_qnorm;
  std::optional<double> mu_final;
  std::int32_t accepted_steps = 0;
  std::optional<std::int32_t> final_solve_iterations;
  std::uint32_t rejection_passes = 0;
  std::uint32_t num_oppositions_fit = 0;
  std::int32_t force_model_used = 2;  // tier code: 0 approximate, 1 basic, 2 standard
  SolveFor solve_for_used = SolveForStateOnly{};
  std::optional<double> dt_delta;
  std::optional<double> amrat_delta;
  std::vector<std::optional<std::array<double, 3>>> thrust_delta_m_per_s;  // per thrust segment
  std::vector<std::optional<std::array<double, 9>>> thrust_correction_covariances;
  SolveForFlags dispositions;
  std::optional<SolveForLayout> solved_covariance;
  std::vector<std::string> warnings;
  std::optional<Frame> dv_frame;
  std::optional<PhotometryFit> photometry;
  std::optional<StallDelivery> stall_delivery;
  std::optional<CovarianceTrust> covariance_trust;
  std::vector<ResidualRow> residuals;
  FitSummary summary;
  Acceptability acceptability;
  std::vector<StationBias> station_biases;

  // The record is only read; the caller frees it whatever the outcome.
  static CallResult<OdResult> from_c(const TarselOdResult& record);
};

}  // namespace tarsel
