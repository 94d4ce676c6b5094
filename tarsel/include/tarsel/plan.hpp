// Plan evaluation: how much a list of planned optical and radar observations
// would shrink one orbit's uncertainty. The request is checked and turned
// into the engine's rows here, the engine's plan result back into owned,
// checked values; the engine's own allocation is released on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarsel/call_error.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel {

// Radar dishes the engine knows, by their one-byte codes.
enum class RadarStation : std::uint8_t { GoldstoneDss14 = 0, GreenBank = 1, Arecibo = 2 };
enum class PlannedRadarMode : std::uint8_t { Delay = 0, Doppler = 1, Both = 2 };

struct PlannedObservation;

// A radar observation to plan. With `snr` set the engine takes it as given
// and runs no link budget; without it, the SNR comes from the target's
// properties and the integration time.
struct PlannedRadarTarget {
  std::optional<double> snr;
  std::optional<double> h_mag;
  std::optional<double> visual_albedo;
  std::optional<double> radar_albedo;
  std::optional<double> diameter_km;
  std::optional<double> spin_period_hours;
  double bandwidth_hz = 0.0;
  double freq_resolution_hz = 0.0;
  double integration_s = 0.0;
  RadarStation transmit_station = RadarStation::GoldstoneDss14;
  RadarStation receive_station = RadarStation::GoldstoneDss14;
  PlannedRadarMode mode = PlannedRadarMode::Delay;

  // The radar observation of this target at an MJD in TDB; no checks.
  static PlannedObservation make(PlannedRadarTarget target, double epoch_mjd_tdb);
};

struct PlannedOptical {
  std::string station;  // observatory code
  double sigma_ra_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
};

struct PlannedObservation {
  Epoch epoch{0.0, TimeScale::Tdb};
  std::variant<PlannedOptical, PlannedRadarTarget> kind;

  // The engine's row of the observation at position `index` of its list.
  // `station` is the prepared station text (empty for radar); the row points
  // into it, so it must outlive the row.
  CallResult<TarselPlannedObservation> to_c(std::size_t index, const std::string& station) const;
};

struct PlanningObservatory {
  std::string obs_code;
  double sigma_ra_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
  double max_apparent_mag = 0.0;
  double min_elongation_deg = 0.0;
  double min_elevation_deg = 0.0;
  std::optional<double> max_sun_altitude_deg;
};

struct PlanningConfig {
  std::vector<PlanningObservatory> observatories;
  std::optional<std::uint64_t> num_threads;
  double epsilon = 0.0;
  std::int32_t force_model = 0;  // tier code
};

struct UncertaintySummary {
  double position_sigma_km = 0.0;
  double velocity_sigma_m_s = 0.0;
  double semi_major_km = 0.0;
  double semi_minor_km = 0.0;
  double log_det = 0.0;
};

struct PlanEphemerisRow {
  Epoch epoch{0.0, TimeScale::Tdb};
  double ra_deg = 0.0;
  double dec_deg = 0.0;
};

// What only an optical candidate has.
struct PlanOpticalValues {
  double along_track_sigma_arcsec = 0.0;
  double cross_track_sigma_arcsec = 0.0;
  double ra_sigma_arcsec = 0.0;
  double dec_sigma_arcsec = 0.0;
  double position_angle_deg = 0.0;
  double post_along_track_sigma_arcsec = 0.0;
  double post_cross_track_sigma_arcsec = 0.0;
};

// What only a radar candidate has.
struct PlanRadarValues {
  double radar_snr = 0.0;
  double radar_range_km = 0.0;
  PlannedRadarMode radar_mode = PlannedRadarMode::Delay;
  std::vector<std::string> radar_provenance;
};

struct PlanCandidate {
  std::uint64_t index = 0;  // as the engine numbers its candidates
  std::string obs_code;
  bool observable = false;
  std::variant<PlanOpticalValues, PlanRadarValues> kind;
  double marginal_volume_reduction = 0.0;
  double marginal_position_improvement = 0.0;
  double cumulative_position_sigma_km = 0.0;
  double cumulative_velocity_sigma_m_s = 0.0;
  double cumulative_semi_major_km = 0.0;
  double cumulative_semi_minor_km = 0.0;
  double cumulative_log_det = 0.0;
  std::uint64_t active_width = 0;

  static CallResult<PlanCandidate> from_c(const TarselPlanCandidate& record);
};

struct PlanResult {
  std::string orbit_id;
  std::vector<PlanCandidate> candidates;
  std::vector<PlanEphemerisRow> ephemeris;
  UncertaintySummary prior;
  UncertaintySummary posterior;
  std::uint64_t active_width = 0;

  // The engine's result read into owned values; the record stays the
  // caller's, to free whether or not this succeeds.
  static CallResult<PlanResult> from_c(const TarselPlanResult& record);
};

// The operations on an engine context handle.
namespace Context {

// Checks the request, then runs the engine's plan evaluation of `orbit`
// under `orbit_id` (else the orbit's own id, else the engine's default).
CallResult<PlanResult> evaluate_plan(TarselContext* context, const Orbit& orbit,
                                     const std::optional<std::string>& orbit_id,
                                     std::span<const PlannedObservation> planned, const PlanningConfig& config);

}  // namespace Context

}  // namespace tarsel
