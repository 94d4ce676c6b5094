#include "morvek/fit_observation.hpp"

#include <string>

#include "trelline/fatal.hpp"

namespace morvek {

std::string_view FitObservation::kind_name() const noexcept {
  switch (observation_kind()) {
    case ObservationKind::Optical: return "optical";
    case ObservationKind::RadarDelay: return "radar delay";
    case ObservationKind::RadarDoppler: return "radar Doppler";
  }
  return "optical";
}

const std::string& FitObservation::station() const noexcept {
  if (const auto* o = std::get_if<OpticalPayload>(&kind)) return o->station;
  if (const auto* d = std::get_if<RadarDelayPayload>(&kind)) return d->receiver;
  return std::get<RadarDopplerPayload>(kind).receiver;
}

namespace {
[[noreturn]] void not_optical(const FitObservation& o, std::string_view what) {
  throw trelline::FatalError(std::string(what) + "; called on a " + std::string(o.kind_name()) + " observation");
}
}  // namespace

const OpticalPayload& FitObservation::optical() const {
  if (const auto* o = std::get_if<OpticalPayload>(&kind)) return *o;
  not_optical(*this, "optical() is optical-only");
}

double FitObservation::ra() const {
  if (const auto* o = std::get_if<OpticalPayload>(&kind)) return o->ra;
  not_optical(*this, "ra() is optical-only");
}

double FitObservation::dec() const {
  if (const auto* o = std::get_if<OpticalPayload>(&kind)) return o->dec;
  not_optical(*this, "dec() is optical-only");
}

std::optional<std::pair<double, double>> FitObservation::sigma() const {
  if (const auto* o = std::get_if<OpticalPayload>(&kind)) return o->reported_sigmas;
  not_optical(*this, "sigma() is optical-only");
}

std::optional<double> FitObservation::sigma_corr() const {
  if (const auto* o = std::get_if<OpticalPayload>(&kind)) return o->rms_corr;
  not_optical(*this, "sigma_corr() is optical-only");
}

std::optional<std::array<double, 4>> FitObservation::covariance() const {
  const auto* o = std::get_if<OpticalPayload>(&kind);
  if (!o) not_optical(*this, "covariance() is the 2×2 optical form");
  if (!o->reported_sigmas) return std::nullopt;
  const auto [sa, sd] = *o->reported_sigmas;
  const double c = o->rms_corr.value_or(0.0) * sa * sd;
  return std::array<double, 4>{sa * sa, c, c, sd * sd};
}

}  // namespace morvek
