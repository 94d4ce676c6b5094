#include "morvek/planning/radar_model.hpp"

#include <cmath>
#include <numbers>

#include "morvek/determine/radar_residuals.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

using trelline::err;
using trelline::text::format;

namespace {

const char* kDopplerResolution = "freq_resolution_hz must be > 0 for a Doppler measurement, got {}";

std::optional<std::string> capability_error(const RadarStation& s, const char* role) {
  switch (s.capability.kind) {
    case StationCapability::Kind::Active:
      return std::nullopt;
    case StationCapability::Kind::NoRadar:
      return format("{} station {} has no radar capability", role, s.code);
    case StationCapability::Kind::Defunct:
      return format("{} station {} is defunct (since {}) \u2014 cannot be scheduled", role, s.code,
                    s.capability.since);
  }
  return std::nullopt;
}

std::optional<std::string> stations_error(const RadarMeasurementSpec& spec) {
  if (auto e = capability_error(spec.transmit, "transmit")) return e;
  return capability_error(spec.receive, "receive");
}

}  // namespace

trelline::Result<trelline::Unit, std::string> RadarMeasurementSpec::validate() const {
  // `!(x > 0)` so that NaN fails too.
  if (mode == RadarMode::Doppler && !(freq_resolution_hz > 0.0))
    return err(format(kDopplerResolution, freq_resolution_hz));
  if (mode == RadarMode::Delay || mode == RadarMode::Both) {
    if (!(bandwidth_hz > 0.0))
      return err(format("bandwidth_hz must be > 0 for a delay measurement, got {}", bandwidth_hz));
    if (mode == RadarMode::Both && !(freq_resolution_hz > 0.0))
      return err(format(kDopplerResolution, freq_resolution_hz));
  }
  if (auto e = stations_error(*this)) return err(std::move(*e));
  return trelline::Unit{};
}

std::string missing_radar_albedo_error() {
  return "radar cross-section needs radar_albedo (OC, \u22480.1\u20130.2); no default";
}

trelline::Result<double, std::string> radar_snr(const RadarMeasurementSpec& spec, double range_m,
                                                std::vector<std::string>& notes) {
  const PlannedRadarTarget& t = spec.target;
  if (t.size.kind == RadarTargetSize::Kind::Snr) return t.size.snr;
  if (auto e = stations_error(spec)) return err(std::move(*e));

  double d_km = 0.0;
  if (t.size.kind == RadarTargetSize::Kind::Diameter) {
    if (!(t.size.diameter_km > 0.0)) return err(format("diameter_km must be > 0, got {}", t.size.diameter_km));
    d_km = t.size.diameter_km;
  } else {
    if (!t.h_mag)
      return err(std::string(
          "radar cross-section needs diameter_km or (h_mag + visual_albedo); none may default (a 2-mag H error is "
          "a 16x SNR error)"));
    if (!t.visual_albedo) return err(std::string("H\u2192diameter needs visual_albedo (p_V); no default"));
    if (!(*t.visual_albedo > 0.0)) return err(format("visual_albedo must be > 0, got {}", *t.visual_albedo));
    notes.emplace_back(kNoteDiameterFromH);
    // Diameter of a sphere of absolute magnitude H and geometric albedo p_V.
    d_km = 1329.0 / std::sqrt(*t.visual_albedo) * std::pow(10.0, -0.2 * *t.h_mag);
  }
  if (!t.radar_albedo) return err(missing_radar_albedo_error());
  if (!(*t.radar_albedo > 0.0)) return err(format("radar_albedo must be > 0, got {}", *t.radar_albedo));

  const double lambda_m = kSpeedOfLightMS / spec.transmit.frequency_hz;
  // Disc area pi/4 D^2 (m^2) times the radar albedo.
  const double cross_section_m2 = 0.7853981633974483 * (1000.0 * d_km) * (1000.0 * d_km) * *t.radar_albedo;
  const double t_int = spin_limited_integration_time(t.spin_period_hours, t.integration_s, lambda_m, d_km, notes);
  const double r2 = range_m * range_m;
  return std::sqrt(t_int) * spec.transmit.transmit_power_w * spec.transmit.gain * spec.receive.gain * lambda_m *
         lambda_m * cross_section_m2 /
         (std::sqrt(spec.freq_resolution_hz) * kFourPiCubed * r2 * r2 * kBoltzmannJK *
          spec.receive.system_temperature_k);
}

double spin_limited_integration_time(std::optional<double> spin_period_hours, double integration_s,
                                     double wavelength_m, double diameter_km, std::vector<std::string>& notes) {
  if (spin_period_hours && *spin_period_hours > 0.0) {
    // Time for the speckle pattern of a rotating rough sphere to decorrelate.
    const double t_c =
        wavelength_m * (3600.0 * *spin_period_hours) / (2.0 * std::numbers::pi * 1000.0 * diameter_km);
    if (integration_s > t_c) {
      notes.emplace_back(kNoteIntegrationCapped);
      return t_c;
    }
    return integration_s;
  }
  notes.emplace_back(kNoteSpinUnknown);
  return integration_s;
}

RadarSigmas radar_measurement_sigmas(double snr, double bandwidth_hz, double freq_resolution_hz) {
  const double root = std::sqrt(2.0 * snr);
  return {1.0 / (2.0 * bandwidth_hz * root), freq_resolution_hz / root};
}

trelline::Matrix6 fold_scalar_information(const trelline::Matrix6& info, const std::array<double, 6>& j,
                                          double sigma) {
  // The same scaled outer product as a radar residual's information.
  const trelline::Matrix6 add = weighted_outer_product_6(1.0 / (sigma * sigma), j);
  trelline::Matrix6 out = info;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) out[i][k] += add[i][k];
  return out;
}

namespace {
RadarStation preset(const char* code, double power, double gain, double t_sys, double freq, double extra,
                    StationCapability cap) {
  RadarStation s;
  s.site.site = trelline::ObserverSite::Code{code};
  s.code = code;
  s.capability = cap;
  s.transmit_power_w = power;
  s.gain = gain;
  s.system_temperature_k = t_sys;
  s.frequency_hz = freq;
  s.extra = extra;
  return s;
}
}  // namespace

// Gains are linear: 10^7.4, 10^7.6 and 10^7.3. Green Bank does not
// transmit (power 0), so a modelled SNR with it as transmitter is 0 and is
// refused by the caller.
RadarStation goldstone_station() {
  return preset("253", 450000.0, 25118864.315095823, 15.0, 8.56e9, 20.0, StationCapability::active());
}
RadarStation green_bank_station() {
  return preset("256", 0.0, 39810717.05534969, 18.0, 8.56e9, 5.0, StationCapability::active());
}
RadarStation arecibo_station() {
  return preset("251", 900000.0, 19952623.149688788, 25.0, 2.38e9, 70.0, StationCapability::defunct(2020));
}

}  // namespace morvek
