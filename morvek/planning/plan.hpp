// Plan evaluation: how much a list of planned optical and radar
// observations would shrink the uncertainty of one orbit.
//
// A linear information filter on the 6-component Cartesian initial state:
// the prior information is the inverse of the orbit's covariance, each
// planned measurement adds J^T W J (J the partials of its predicted
// observables by the initial state, W the inverse measurement variances),
// and the covariance after any prefix of the plan is the inverse of the
// accumulated information. No measurement value is simulated; only the
// geometry, the partials and the measurement sigmas matter. Rows are taken
// in epoch order, so each row measures its value given the earlier rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvek/planning/radar_model.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/ephemeris_result.hpp"
#include "trelline/errors.hpp"
#include "trelline/events/b_plane.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace morvek {

struct OpticalPlanSettings {
  double sigma_ra_arcsec = 1.0;   // of RA * cos(Dec)
  double sigma_dec_arcsec = 1.0;
  double max_apparent_mag = 0.0;  // observable only if the predicted magnitude is not larger
  double min_elongation_deg = 0.0;  // observable only if the solar elongation is not smaller
};

struct PlannedObservation {
  enum class Kind : std::uint32_t { OpticalCode = 0, OpticalGeodetic = 1, Radar = 2 };
  Kind kind = Kind::OpticalCode;
  std::string code;                   // optical kinds: the observatory code
  std::array<double, 3> site{};       // geodetic: longitude (deg), latitude (deg), altitude (m)
  std::optional<OpticalPlanSettings> optical;  // absent: 1 arcsec sigmas, no filters
  trelline::Epoch epoch;
  std::optional<RadarMeasurementSpec> radar;  // radar kind only
};

struct ObservatoryPlanSettings {
  std::string obs_code;
  double sigma_ra_arcsec = 1.0;
  double sigma_dec_arcsec = 1.0;
  double max_apparent_mag = 26.0;
  double min_elongation_deg = 60.0;
  double min_elevation_deg = 0.0;
  double max_sun_altitude_deg = -18.0;
};

// The encounter whose B-plane the plan is also valued against: the first
// close approach to `body` before `until`.
struct EncounterTarget {
  trelline::Epoch until;
  trelline::Origin body;
  std::optional<double> reserved;  // carried, not read
};

struct PlanningConfig {
  trelline::ForceModelTier force_model = trelline::ForceModelTier::Basic;
  double epsilon = 1e-13;  // integrator tolerance of every propagation built here
  std::optional<EncounterTarget> target;            // the B-plane step runs when present
  std::optional<unsigned> num_threads;              // not consulted
  std::vector<ObservatoryPlanSettings> observatories;  // not consulted
};

struct UncertaintySummary {
  double position_sigma_km = 0.0;
  double velocity_sigma_m_s = 0.0;
  double semi_major_km = 0.0;
  double semi_minor_km = 0.0;
  double log_det = 0.0;  // ln|det C| in au and au/day, or -infinity
  bool operator==(const UncertaintySummary&) const = default;
};

struct RadarCandidateInfo {
  double snr = 0.0;
  double range_km = 0.0;  // one-way, at the epoch
  RadarMode mode = RadarMode::Delay;
  std::vector<std::string> provenance;
};

// A B-plane's one-sigma extents along T and R (km) and its 3-sigma ellipse
// semi-axes (km, 0 when the record has none).
struct CandidateEncounter {
  double sigma_t_km = 0.0;
  double sigma_r_km = 0.0;
  double semi_major_3sig_km = 0.0;
  double semi_minor_3sig_km = 0.0;
  bool operator==(const CandidateEncounter&) const = default;
};

// The encounter's B-plane before and after the whole plan.
struct EncounterComparison {
  std::string label;  // the close approach's body name
  trelline::Epoch epoch;
  trelline::BPlaneRecord posterior_record;  // the further encounter quantities
  CandidateEncounter prior;
  CandidateEncounter posterior;
  double delta_sigma_t_km = 0.0;  // prior minus posterior
  double delta_sigma_r_km = 0.0;
};

struct PlanCandidate {
  std::uint64_t index = 0;  // running index within its kind
  std::string obs_code;
  bool observable = true;
  double along_track_sigma_arcsec = 0.0;
  double cross_track_sigma_arcsec = 0.0;
  double ra_sigma_arcsec = 0.0;
  double dec_sigma_arcsec = 0.0;
  double position_angle_deg = 0.0;
  double marginal_volume_reduction = 1.0;
  double marginal_position_improvement = 0.0;
  double post_along_track_sigma_arcsec = 0.0;
  double post_cross_track_sigma_arcsec = 0.0;
  UncertaintySummary cumulative;
  unsigned active_width = 6;
  std::optional<RadarCandidateInfo> radar;  // present exactly for radar rows
  std::optional<CandidateEncounter> encounter;  // the B-plane after this row, with a target
};

struct PlanResult {
  std::string label;
  UncertaintySummary prior;
  UncertaintySummary posterior;
  std::vector<PlanCandidate> candidates;          // epoch order
  std::optional<trelline::EphemerisResult> ephemeris;  // angles in degrees
  std::optional<EncounterComparison> encounter;
  unsigned active_width = 6;
};

class PlanError {
 public:
  enum class Kind : std::uint8_t {
    MissingCovariance,
    NoObservations,
    SingularPrior,
    SingularInformation,
    ObserverConstruction,
    EphemerisGeneration,
    ChainOriginMismatch,
    ChainFrameMismatch,
    RadarPredictionUnavailable,
    InvalidRadarSpec,
    EncounterPropagation,
    NoUsableStm,
    NonFiniteEpoch,
  };

  static PlanError missing_covariance();
  static PlanError no_observations();
  static PlanError singular_prior();
  static PlanError singular_information();
  static PlanError observer_construction(std::string_view code, std::string_view observer_error);
  static PlanError ephemeris_generation(std::string_view service_error);
  static PlanError chain_origin_mismatch(const trelline::Origin& chain, const trelline::Origin& orbit);
  static PlanError chain_frame_mismatch(trelline::Frame orbit_frame, std::string_view rotation_error);
  static PlanError chain_frame_mismatch(std::string_view chain_side, trelline::Frame orbit_frame);
  static PlanError radar_prediction_unavailable(std::string_view receive_code);
  static PlanError invalid_radar_spec(std::string_view message);
  static PlanError encounter_propagation(std::string_view propagation_error);
  static PlanError no_usable_stm(std::string_view label);
  // An epoch that cannot be ordered (non-finite, or a UTC date without a
  // TDB equivalent); `row` is the input position.
  static PlanError non_finite_epoch(std::size_t row);

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }

 private:
  PlanError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

UncertaintySummary uncertainty_summary(const trelline::Matrix6& c);

// The 6x6 rotation of a state from `frame` into EclipticJ2000: none for
// EclipticJ2000 itself, the obliquity rotation for ICRF, an error otherwise.
trelline::Result<std::optional<trelline::Matrix6>, PlanError> ecliptic_rotation_6x6(trelline::Frame frame);

trelline::EphemerisResult ephemeris_in_degrees(trelline::EphemerisResult r);

// The B-plane of the target's closest approach under each of `covariances`
// (initial-state covariances in `orbit_frame`), in order; absent when the
// orbit has no close approach to the target body before `until`. Every
// covariance is carried to the encounter by the one transition matrix of
// the nominal trajectory.
trelline::Result<std::optional<std::vector<trelline::BPlaneRecord>>, PlanError> encounter_b_planes(
    const trelline::BuiltSystem& system, const trelline::Orbits& orbits, trelline::Frame orbit_frame,
    const EncounterTarget& target, const std::vector<trelline::Matrix6>& covariances, double epsilon,
    trelline::ForceModelTier force_model);

// Evaluates the plan for the first orbit of `orbits`, which must be
// Cartesian about the solar-system barycentre. Any failure ends the
// evaluation; nothing partial is returned.
trelline::Result<PlanResult, trelline::EngineError> evaluate_plan(const trelline::EphemerisData& data,
                                                                  const trelline::Orbits& orbits,
                                                                  const std::vector<PlannedObservation>& planned,
                                                                  const PlanningConfig& config);

}  // namespace morvek
