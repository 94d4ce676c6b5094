// The one error of an orbit fit. Every failure the fit detects, and every
// propagation, ephemeris, observation, prior or configuration failure that
// reaches it, leaves the fit as an OdError value with a fixed message text
// (to_string) and a structural diagnostic form (debug).
//
// Numbers in the messages: counts and indices as plain integers; doubles in
// one of three forms, fixed per message: shortest positional (100, 2.5,
// 0.0000001), fixed decimals (60123.50), or exponent with k decimals
// (1.50e-3, 2.000e2, 0.00e0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvek/photometry/solver.hpp"
#include "morvek/stop_reason.hpp"
#include "morvek/weighting.hpp"
#include "trelline/boxed.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/errors.hpp"

namespace morvek {

class SolverError;

class OdError {
 public:
  // In declared order; the values are part of the interface.
  enum class Kind : std::uint8_t {
    NotCartesian = 0,
    NoCovarianceOnOrbit = 1,
    NotSingleOrbit = 2,
    EphemerisGeneration = 3,
    SingularNormalMatrix = 4,
    NoValidObservations = 5,
    NoObservationsForOrbit = 6,
    NotConverged = 7,
    RetryLadderExhausted = 8,
    NonFiniteTrialCosts = 9,
    NonFiniteEvaluation = 10,
    PerihelionEpochRequiresHeliocentric = 11,
    PerihelionEpochNonFinite = 12,
    SolverContractViolation = 13,
    InvalidSolverConfig = 14,
    RetiredSolverKnob = 15,
    PriorConstruction = 16,
    ThrustParamsMissing = 17,
    ThrustPriorMismatch = 18,
    ConsiderPriorUnavailable = 19,
    ManeuverNotBracketed = 20,
    NonGravDTMissing = 21,
    DTPriorMissing = 22,
    UnsupportedSolvedWidth = 23,
    SRPParamsMissing = 24,
    AMRATPriorMissing = 25,
    AMRATNotPhysical = 26,
    ArcTruncationDisabled = 27,
    InvalidObservationUncertainty = 28,
    ObservationConversion = 29,
    ObserverConstruction = 30,
    EarthOrientationCoverageIncomplete = 31,
    PathologicalIOD = 32,
    PropagationOutOfCoverage = 33,
    UnsupportedOutputRepresentation = 34,
    DegenerateRepresentation = 35,
    PhotometricFit = 36,
  };

  // One failed rung of a retry ladder: its name and its error.
  using Rung = std::pair<std::string, OdError>;

  // The two reasons of pathological_iod(), eccentricity tested first.
  static constexpr std::string_view kEccentricityReason = "eccentricity > 100 — IOD converged to an unphysical orbit";
  static constexpr std::string_view kSemiMajorAxisReason = "|a| > 1000 AU — IOD converged to an unphysical orbit";

  static OdError not_cartesian();
  static OdError no_covariance_on_orbit();
  static OdError not_single_orbit();
  static OdError ephemeris_generation(std::string message);
  static OdError singular_normal_matrix();
  static OdError no_valid_observations();
  static OdError no_observations_for_orbit(std::string orbit_id);
  static OdError not_converged(std::uint64_t iterations, double last_update_norm, StopReason stop,
                               std::optional<double> gn_step_qnorm, std::optional<StalledFit> stalled);
  static OdError retry_ladder_exhausted(std::string_view ladder, std::vector<Rung> rungs);
  static OdError non_finite_trial_costs(std::uint64_t consecutive);
  static OdError non_finite_evaluation(std::string detail);
  static OdError perihelion_epoch_requires_heliocentric(trelline::Origin origin);
  static OdError perihelion_epoch_non_finite(double eccentricity);
  static OdError solver_contract_violation(std::string detail);
  static OdError invalid_solver_config(std::string detail);
  // `knob`: the configuration field name; `detail`: why it is retired.
  static OdError retired_solver_knob(std::string_view knob, std::string detail);
  static OdError prior_construction(std::string detail);
  // PriorConstruction carrying the engine's refusal of a declared joint
  // covariance (defined with the refine prior).
  static OdError joint_covariance_refused(const trelline::PropagationError& error);
  static OdError thrust_params_missing();
  static OdError thrust_prior_mismatch(std::uint64_t requested, std::uint64_t declared);
  static OdError consider_prior_unavailable(std::string axes);
  // The burn window in MJD TDB.
  static OdError maneuver_not_bracketed(std::uint64_t segment, double arc_start_mjd_tdb, double arc_end_mjd_tdb);
  static OdError non_grav_dt_missing();
  static OdError dt_prior_missing();
  static OdError unsupported_solved_width(std::uint64_t width);
  static OdError srp_params_missing();
  static OdError amrat_prior_missing();
  // `amrat` in m²/kg.
  static OdError amrat_not_physical(double amrat);
  static OdError arc_truncation_disabled(std::uint64_t group_index, std::optional<OdError> source);
  static OdError invalid_observation_uncertainty(ReportedSigmaError error);
  static OdError observation_conversion(std::string message);
  static OdError observer_construction(std::string message);
  static OdError earth_orientation_coverage_incomplete(std::string loaded, std::string required);
  // `a` in au; `reason` one of kEccentricityReason, kSemiMajorAxisReason.
  static OdError pathological_iod(double a, double e, std::string_view reason);
  static OdError propagation_out_of_coverage(double epoch_mjd_tdb, std::string detail);
  static OdError unsupported_output_representation(trelline::Representation representation);
  static OdError degenerate_representation(trelline::Representation target, trelline::CoordinateError source);
  static OdError photometric_fit(PhotometryError error);

  // Classifies the message of a failed propagation or ephemeris evaluation:
  // a coverage failure ("No SPK segment covers epoch" or "out of coverage")
  // whose last "MJD TDB " marker is followed by a decimal number becomes
  // PropagationOutOfCoverage at that epoch; anything else is
  // EphemerisGeneration. Either keeps the whole message.
  static OdError from_propagation_message(std::string message);

  // The public form of a solver failure: settings and prior defects become
  // InvalidSolverConfig and PriorConstruction with the defect's debug form,
  // a failed evaluation's own OdError passes through, a non-finite evaluation
  // becomes NonFiniteEvaluation, persistent invalid trials their last source
  // or NonFiniteTrialCosts, and a broken solver contract
  // SolverContractViolation with the whole error's debug form. Defined with
  // SolverError (morvek/od/solver_error.cpp).
  static OdError from_solver_error(SolverError error);

  Kind kind() const { return kind_; }

  // The texts of the variants that carry one: EphemerisGeneration,
  // ObservationConversion and ObserverConstruction's message, the detail of
  // NonFiniteEvaluation, SolverContractViolation, InvalidSolverConfig,
  // RetiredSolverKnob, PriorConstruction and PropagationOutOfCoverage, the
  // orbit id, the axes, EarthOrientationCoverageIncomplete's `loaded`.
  const std::string& text() const { return text_; }
  // EarthOrientationCoverageIncomplete's `required`; the ladder, knob or
  // reason of RetryLadderExhausted, RetiredSolverKnob and PathologicalIOD.
  const std::string& second_text() const { return second_; }
  // iterations, consecutive, requested, segment, width, group_index.
  std::uint64_t count() const { return count_; }
  // declared.
  std::uint64_t second_count() const { return second_count_; }
  // last_update_norm, eccentricity, arc start, amrat, a, epoch_mjd_tdb.
  double value() const { return value_; }
  // arc end, e.
  double second_value() const { return second_value_; }
  const StopReason& stop() const { return stop_; }
  const std::optional<double>& gn_step_qnorm() const { return gn_step_qnorm_; }
  // NotConverged's stalled fit; null when absent.
  const StalledFit* stalled() const { return stalled_ ? &**stalled_ : nullptr; }
  const std::vector<Rung>& rungs() const { return rungs_; }
  // ArcTruncationDisabled's source; null when absent.
  const OdError* source() const { return source_ ? &**source_ : nullptr; }
  const trelline::Origin& origin() const { return origin_; }
  trelline::Representation representation() const { return representation_; }
  // DegenerateRepresentation's source; null for other variants.
  const trelline::CoordinateError* coordinate_error() const {
    return coordinate_error_ ? &**coordinate_error_ : nullptr;
  }
  // PhotometricFit's error; null for other variants.
  const PhotometryError* photometry_error() const { return photometry_error_ ? &**photometry_error_ : nullptr; }
  // InvalidObservationUncertainty's error; null for other variants.
  const ReportedSigmaError* reported_sigma_error() const {
    return reported_sigma_error_ ? &**reported_sigma_error_ : nullptr;
  }

  // The message shown to users. Never fails.
  std::string to_string() const;
  // Variant { field: value, ... }, Variant(value) or Variant; alternate: one
  // field per line, nested values indented with their enclosing level.
  std::string debug(bool alternate = false) const;

 private:
  explicit OdError(Kind k) : kind_(k) {}

  Kind kind_;
  std::string text_, second_;
  std::uint64_t count_ = 0, second_count_ = 0;
  double value_ = 0.0, second_value_ = 0.0;
  StopReason stop_;
  std::optional<double> gn_step_qnorm_;
  // The large, rarely present payloads live in their own allocation so that
  // every result that may carry an OdError stays small.
  std::optional<trelline::Boxed<StalledFit>> stalled_;
  std::vector<Rung> rungs_;
  std::optional<trelline::Boxed<OdError>> source_;
  trelline::Origin origin_;
  trelline::Representation representation_ = trelline::Representation::Cartesian;
  std::optional<trelline::Boxed<trelline::CoordinateError>> coordinate_error_;
  std::optional<trelline::Boxed<PhotometryError>> photometry_error_;
  std::optional<trelline::Boxed<ReportedSigmaError>> reported_sigma_error_;
};

inline std::string display(const OdError& e) { return e.to_string(); }

}  // namespace morvek
