// The measurement model of a planned radar observation: from the dishes, the
// receiver settings and what is known of the target to the expected
// signal-to-noise ratio (the monostatic/bistatic radar equation), the
// one-sigma delay and Doppler uncertainties that follow from it, and the
// rank-one information each measurement adds to a 6x6 information matrix.
//
// Every modelling choice the evaluation had to make (a diameter derived from
// H, an integration capped by the rotation) is recorded as a provenance note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/result.hpp"

namespace morvek {

struct StationCapability {
  enum class Kind : std::uint8_t { Active = 0, Defunct = 1, NoRadar = 2 };
  Kind kind = Kind::Active;
  std::int32_t since = 0;  // year; meaningful for Defunct only

  static StationCapability active() { return {}; }
  static StationCapability defunct(std::int32_t year) { return {Kind::Defunct, year}; }
  static StationCapability no_radar() { return {Kind::NoRadar, 0}; }
};

struct RadarStation {
  trelline::ObserverSite site;
  std::string code;  // in messages and as a plan row's station code
  StationCapability capability;
  double transmit_power_w = 0.0;      // W
  double gain = 0.0;                  // linear, not dB
  double system_temperature_k = 0.0;  // K
  double frequency_hz = 0.0;          // carrier (Hz)
  double extra = 0.0;                 // carried with the preset; not used by the model
};

enum class RadarMode : std::uint8_t { Delay = 0, Doppler = 1, Both = 2 };

struct RadarTargetSize {
  enum class Kind : std::uint8_t { FromMagnitude = 0, Diameter = 1, Snr = 2 };
  Kind kind = Kind::FromMagnitude;
  double diameter_km = 0.0;  // Diameter
  double snr = 0.0;          // Snr: the effective SNR, nothing modelled

  static RadarTargetSize from_magnitude() { return {}; }
  static RadarTargetSize diameter(double km) { return {Kind::Diameter, km, 0.0}; }
  static RadarTargetSize given_snr(double snr) { return {Kind::Snr, 0.0, snr}; }
};

// No field has a default: whatever the chosen path needs must be present.
struct PlannedRadarTarget {
  RadarTargetSize size;
  std::optional<double> h_mag;              // absolute magnitude H
  std::optional<double> visual_albedo;      // geometric albedo p_V
  std::optional<double> radar_albedo;       // OC radar albedo eta
  std::optional<double> spin_period_hours;  // h
  double integration_s = 0.0;               // requested coherent integration (s)
};

struct RadarMeasurementSpec {
  RadarStation transmit;
  RadarStation receive;
  PlannedRadarTarget target;
  double bandwidth_hz = 0.0;       // receiver bandwidth of a delay measurement
  double freq_resolution_hz = 0.0; // Doppler resolution; also the SNR bandwidth
  RadarMode mode = RadarMode::Delay;

  // Receiver settings for the mode, then the transmit station, then the
  // receive station; the first failure's message.
  trelline::Result<trelline::Unit, std::string> validate() const;
};

// Provenance notes, exactly as reported.
inline constexpr const char* kNoteDiameterFromH = "diameter derived from H + p_V";
inline constexpr const char* kNoteIntegrationCapped = "coherent integration capped by spin (speckle decorrelation)";
inline constexpr const char* kNoteSpinUnknown = "spin period unknown \u2014 coherent integration uncapped";

// Physical constants of the model.
inline constexpr double kSpeedOfLightMS = 299792458.0;   // m/s
inline constexpr double kBoltzmannJK = 1.380649e-23;     // J/K
inline constexpr double kFourPiCubed = 1984.4017075391882;  // (4 pi)^3

// The effective SNR for a one-way range R (m). Notes are appended to
// `notes` in the order the choices were made. A non-finite or zero SNR is
// returned as it is; the caller refuses it.
trelline::Result<double, std::string> radar_snr(const RadarMeasurementSpec& spec, double range_m,
                                                std::vector<std::string>& notes);

// The coherent integration time (s) allowed by speckle decorrelation of a
// rotating target of diameter D (km) at wavelength lambda (m).
double spin_limited_integration_time(std::optional<double> spin_period_hours, double integration_s,
                                     double wavelength_m, double diameter_km, std::vector<std::string>& notes);

struct RadarSigmas {
  double delay_s = 0.0;
  double doppler_hz = 0.0;
};
RadarSigmas radar_measurement_sigmas(double snr, double bandwidth_hz, double freq_resolution_hz);

// info + j j^T / sigma^2.
trelline::Matrix6 fold_scalar_information(const trelline::Matrix6& info, const std::array<double, 6>& j,
                                          double sigma);

std::string missing_radar_albedo_error();

// The three station presets of the C interface (Goldstone DSS-14, Green
// Bank, Arecibo), always named by code.
RadarStation goldstone_station();
RadarStation green_bank_station();
RadarStation arecibo_station();

}  // namespace morvek
