// What a pipeline does around the driver for one run: set the run up
// (barycentre as origin, the detectors, the origin-switch detectors), the
// first-order jet entry, and the conversion of a driver call's events into
// the propagation's event records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelline/events/close_approach.hpp"
#include "trelline/events/detectors/origin_switch_zone.hpp"
#include "trelline/integrators/driver.hpp"

namespace trelline {

// The settings of the propagation configuration the set-up reads.
struct RunSetupConfig {
  std::uint8_t capture_radius_mode = 0;  // 0 from every interface
  bool origin_switching = true;
  double hysteresis = 0.2;  // fraction
  // Bodies that get no origin-switch detector (compared as Origin values:
  // asteroids by number, observatories by code, the rest by kind).
  std::vector<Origin> excluded_perturbers;
};

// The barycentre as origin; CentralPeriapse and the body detectors unless
// attached already; then, with origin switching on, one OriginSwitchZone
// per body of the force model (each body followed by its satellites) that
// is not excluded, is not the Sun and has a finite positive GM, with the
// barycentre as parent. They come after every other detector, so they are
// evaluated last in each step.
template <class T>
template <class F>
void IntegrationRun<T>::setup(F& model, const RunSetupConfig& config) {
  model.set_origin(Origin::ssb());
  if (!central_periapse_attached) {
    registry.attach_central_periapse(model, config.capture_radius_mode, events::integration_frame(model));
    central_periapse_attached = true;
  }
  if (!config.origin_switching) return;
  for (BodyDescriptor& d : model.body_descriptors()) {
    bool excluded = false;
    for (const Origin& o : config.excluded_perturbers) excluded = excluded || o == d.origin;
    if (excluded || d.origin == Origin::sun() || !std::isfinite(d.gm) || !(d.gm > 0.0)) continue;
    registry.add(std::make_unique<events::detectors::origin_switch_zone::OriginSwitchZone<T>>(
        std::move(d), Origin::ssb(), config.hysteresis));
  }
}

// The first-order jet pipelines' entry: the driver on a run whose
// CentralPeriapse set is attached first (capture radius mode 0) when it was
// not, with the given labels.
template <class T>
template <class F>
Result<IntegrationOutput<T>, IntegrationError> IntegrationRun<T>::integrate_to(
    const std::string& orbit, const std::optional<std::string>& object, const IntegrationState<T>& state, F& model,
    const DriverOptions& options, double t_target) {
  static_assert(ForceModel<F, T>, "integrate_to needs a force model of the run's number type");
  if (!central_periapse_attached) {
    registry.attach_central_periapse(model, 0, events::integration_frame(model));
    central_periapse_attached = true;
  }
  orbit_id = orbit;
  object_id = object;
  return integrate_adaptive(*this, state, model, options, t_target);
}

// One event of a propagation's result. Which optional fields a kind
// carries: distance_km for close-approach and capture boundaries and the
// central periapsis; relative position and velocity for atmospheric entry
// and impact; the fractions and illumination for shadow crossings;
// n_periapses for a capture end.
struct EventRecord {
  events::EventKind kind = events::EventKind::CentralPeriapse;
  std::string orbit_id;
  std::optional<std::string> object_id;
  double t = 0.0;  // MJD TDB
  std::string body_name;
  std::optional<Origin> body;  // for "central_periapse" the origin at the time
  std::optional<double> distance_au;
  std::optional<double> distance_km;
  std::optional<std::array<double, 3>> relative_position;  // au
  std::optional<std::array<double, 3>> relative_velocity;  // au/day
  std::optional<double> flight_path_angle;                 // radians
  std::optional<double> two_body_energy;                   // au^2/day^2
  std::optional<double> relative_speed;                    // au/day
  std::optional<std::array<double, 3>> jacobi;             // C, C(L1), C(L2)
  std::optional<std::uint32_t> n_periapses;
  std::optional<double> shadow_fraction;
  std::optional<double> illuminated_fraction;  // 1 - shadow fraction
  std::optional<std::uint8_t> illumination;
};

// Appends the records of one driver call's events in list order;
// close-approach records ("periapsis") travel separately and are skipped.
template <class T>
void step_records_to_output(const std::vector<events::DetectedEvent<T>>& detected,
                            std::vector<EventRecord>& destination) {
  using events::EventKind;
  for (const events::DetectedEvent<T>& e : detected) {
    if (e.kind == EventKind::Periapsis) continue;
    EventRecord r;
    r.kind = e.kind;
    r.orbit_id = e.orbit_id;
    r.object_id = e.object_id;
    r.t = e.t;
    r.body_name = e.body_name;
    r.body = e.body;
    r.distance_au = e.distance_au;
    switch (e.kind) {
      case EventKind::CloseApproachStart:
      case EventKind::CloseApproachEnd:
        r.distance_km = e.distance_au * kAuKilometres;
        break;
      case EventKind::AtmosphericEntry:
      case EventKind::Impact:
        r.relative_position = e.relative_position;
        r.relative_velocity = e.relative_velocity;
        r.flight_path_angle = e.flight_path_angle;
        break;
      case EventKind::AtmosphericExit:
        break;
      case EventKind::CaptureStart:
      case EventKind::CaptureEnd:
        r.distance_km = e.distance_au * kAuKilometres;
        r.two_body_energy = e.two_body_energy;
        r.relative_speed = e.relative_speed;
        r.jacobi = e.jacobi;
        if (e.kind == EventKind::CaptureEnd) r.n_periapses = e.n_periapses;
        break;
      case EventKind::ShadowEntry:
      case EventKind::ShadowExit:
        r.distance_au.reset();  // a shadow crossing measures no distance
        r.shadow_fraction = e.shadow_fraction;
        r.illuminated_fraction = 1.0 - e.shadow_fraction;
        r.illumination = e.illumination;
        break;
      case EventKind::CentralPeriapse:
        r.distance_km = e.distance_au * kAuKilometres;
        break;
      case EventKind::Periapsis:
        break;
    }
    destination.push_back(std::move(r));
  }
}

}  // namespace trelline
