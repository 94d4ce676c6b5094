// The per-observation record of a determination: what the fit, the
// weighting, the debiasing, the photometric fit and the initial orbit work
// on, built from each optical Observation or RadarRecord in input order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "trelline/time/mod.hpp"

namespace morvek {

// The reported magnitude of an observation that has one.
struct FitPhotometry {
  std::optional<double> rms_mag;
  std::string band;  // empty when the observation named none
  std::optional<std::string> phot_cat;
  double mag = 0.0;
  bool operator==(const FitPhotometry&) const = default;
};

// An optical position. Angles in radians (ICRF); the reported sigmas in
// arcseconds as the observer gave them, present only when both were.
struct OpticalPayload {
  std::optional<std::pair<double, double>> reported_sigmas;
  std::optional<double> rms_corr;
  // A space-based or roving observer's position as reported, with its
  // coordinate system and centre body; all absent for a fixed station.
  std::optional<std::array<double, 3>> site;
  std::optional<std::string> sys;
  std::optional<std::int32_t> ctr;
  std::string station;
  std::optional<std::string> ast_cat;
  double ra = 0.0;
  double dec = 0.0;
  bool operator==(const OpticalPayload&) const = default;
};

// A radar measurement: the value in seconds (delay) or hertz (Doppler), its
// sigma in the same unit, and the transmitter frequency in hertz.
struct RadarPayload {
  std::string transmitter;
  std::string receiver;
  bool center_of_mass = true;
  double value = 0.0;
  double sigma = 0.0;
  double frequency_hz = 0.0;
  bool operator==(const RadarPayload&) const = default;
};

struct RadarDelayPayload : RadarPayload {
  bool operator==(const RadarDelayPayload&) const = default;
};
struct RadarDopplerPayload : RadarPayload {
  bool operator==(const RadarDopplerPayload&) const = default;
};

using FitObservationKind = std::variant<OpticalPayload, RadarDelayPayload, RadarDopplerPayload>;

enum class ObservationKind : std::uint8_t { Optical = 0, RadarDelay = 1, RadarDoppler = 2 };

// The star-catalogue correction applied to an optical observation, in
// arcseconds; absent until the debiasing sets it.
struct CatalogueBias {
  std::string catalogue;
  double ra_bias = 0.0;
  double dec_bias = 0.0;
  bool operator==(const CatalogueBias&) const = default;
};

struct FitObservation {
  std::optional<FitPhotometry> photometry;
  FitObservationKind kind;
  std::string obs_id;
  std::optional<CatalogueBias> catalogue_bias;
  trelline::Epoch epoch;

  ObservationKind observation_kind() const noexcept { return static_cast<ObservationKind>(kind.index()); }
  bool is_optical() const noexcept { return kind.index() == 0; }
  // "optical", "radar delay" or "radar Doppler".
  std::string_view kind_name() const noexcept;
  // The optical station, or a radar measurement's receiver.
  const std::string& station() const noexcept;

  // The optical quantities. Asking a radar record for them is a fault of the
  // caller (the fit's lists hold optical records only) and throws
  // trelline::FatalError naming the kind.
  const OpticalPayload& optical() const;
  double ra() const;
  double dec() const;
  // The reported (rmsRA, rmsDec) in arcseconds, when both were reported.
  std::optional<std::pair<double, double>> sigma() const;
  std::optional<double> sigma_corr() const;
  // The reported 2x2 covariance of (ra, dec) in arcseconds squared, row
  // major, with the correlation when one was reported; absent without
  // reported sigmas.
  std::optional<std::array<double, 4>> covariance() const;

  bool operator==(const FitObservation&) const = default;
};

}  // namespace morvek
