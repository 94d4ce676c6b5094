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
#include "trelline/events/collection.hpp"
#include "trelline/events/detectors/origin_switch_zone.hpp"
#include "trelline/integrators/driver.hpp"

namespace trelline {

// The settings of the propagation configuration the set-up reads.
struct RunSetupConfig {
  std::uint8_t capture_radius_mode = 0;  // 0 from every interface
  // CentralPeriapse and the body detectors. Off when the propagation asks
  // for no event of any kind: a run that reports nothing then evaluates
  // nothing at its step ends. The origin-switch detectors follow
  // origin_switching alone, since they steer the integration itself.
  bool event_detectors = true;
  bool origin_switching = true;
  double hysteresis = 0.2;  // fraction
  // Bodies that get no origin-switch detector (compared as Origin values:
  // asteroids by number, observatories by code, the rest by kind).
  std::vector<Origin> excluded_perturbers;
};

// The barycentre as origin; CentralPeriapse and the body detectors unless
// attached already or not wanted (a run set up without them is marked as
// attached, so that the driver does not add them later); then, with origin
// switching on, one OriginSwitchZone per body of the force model (each body
// followed by its satellites) that is not excluded, is not the Sun and has a
// finite positive GM, with the barycentre as parent. They come after every other detector, so they are
// evaluated last in each step.
template <class T>
template <class F>
void IntegrationRun<T>::setup(F& model, const RunSetupConfig& config) {
  model.set_origin(Origin::ssb());
  if (!central_periapse_attached) {
    if (config.event_detectors) {
      registry.attach_central_periapse(model, config.capture_radius_mode, events::integration_frame(model));
    }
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

// Appends the records of one driver call's events in list order;
// close-approach records ("periapsis") travel separately and are skipped.
template <class T>
void step_records_to_output(const std::vector<events::DetectedEvent<T>>& detected,
                            std::vector<EventRecord>& destination) {
  namespace ep = event_payload;
  for (const events::DetectedEvent<T>& e : detected) {
    const Epoch t = Epoch::from_mjd_tdb(e.t);
    const double km = e.distance_au * kAuKilometres;
    auto add = [&]<EventKind K>(ep::PayloadOf<K> payload, std::optional<Origin> body) {
      destination.push_back(EventRecord::make<K>(e.orbit_id, e.object_id, e.body_name, t, body, std::move(payload)));
    };
    auto capture = [&] {
      ep::Capture c;
      if (e.jacobi) {
        c.jacobi_constant = (*e.jacobi)[0];
        c.jacobi_constant_l1 = (*e.jacobi)[1];
        c.jacobi_constant_l2 = (*e.jacobi)[2];
      }
      c.distance_au = e.distance_au;
      c.distance_km = km;
      c.two_body_energy = e.two_body_energy;
      c.relative_velocity_au_day = e.relative_speed;
      return c;
    };
    switch (e.kind) {
      case EventKind::CloseApproachStart:
        add.template operator()<EventKind::CloseApproachStart>(ep::ZoneCrossing{e.distance_au, km}, e.body);
        break;
      case EventKind::CloseApproachEnd:
        add.template operator()<EventKind::CloseApproachEnd>(ep::ZoneCrossing{e.distance_au, km}, e.body);
        break;
      case EventKind::AtmosphericEntry: {
        ep::AtmosphericEntry p;
        p.distance_au = e.distance_au;
        p.relative_position = e.relative_position;
        p.relative_velocity = e.relative_velocity;
        p.flight_path_angle = e.flight_path_angle;
        add.template operator()<EventKind::AtmosphericEntry>(std::move(p), e.body);
        break;
      }
      case EventKind::AtmosphericExit:
        // The relative state stays inside the engine: a backward leg's exit
        // becomes a forward entry that must carry it.
        add.template operator()<EventKind::AtmosphericExit>(
            ep::AtmosphericExit{e.distance_au, e.relative_position, e.relative_velocity, e.flight_path_angle},
            e.body);
        break;
      case EventKind::Impact:
        add.template operator()<EventKind::Impact>(
            ep::Impact{e.relative_position, e.relative_velocity, e.flight_path_angle, std::nullopt}, e.body);
        break;
      case EventKind::CaptureStart:
        add.template operator()<EventKind::CaptureStart>(capture(), e.body);
        break;
      case EventKind::CaptureEnd: {
        ep::Capture c = capture();
        c.n_periapses = static_cast<std::int32_t>(e.n_periapses);
        add.template operator()<EventKind::CaptureEnd>(std::move(c), e.body);
        break;
      }
      case EventKind::ShadowEntry:
        add.template operator()<EventKind::ShadowEntry>(
            ep::Shadow{e.shadow_fraction, 1.0 - e.shadow_fraction, e.illumination}, e.body);
        break;
      case EventKind::ShadowExit:
        add.template operator()<EventKind::ShadowExit>(
            ep::Shadow{e.shadow_fraction, 1.0 - e.shadow_fraction, e.illumination}, e.body);
        break;
      case EventKind::CentralPeriapse:
        add.template operator()<EventKind::CentralPeriapse>(ep::CentralPeriapse{e.body, e.distance_au, km},
                                                            std::nullopt);
        break;
      default:
        // Close approaches ("periapsis") travel in the driver's own list;
        // detectors raise no other kind.
        break;
    }
  }
}

}  // namespace trelline
