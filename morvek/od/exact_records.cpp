/*
 * Turns one trial orbit into observable records in steps that feed each other: propagate a shared
 * trajectory, solve the observer states against its plain part, then ask its observable handle for
 * one record per state. A failure in either library call, or a state without an observable, comes
 * back as an OdError and ends the run, so a caller gets the complete set of records or none.
 */
#include "morvek/od/exact_records.hpp"

#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace {

OdError classified(const trelline::EphemerisGenerationError& e) {
  return OdError::from_propagation_message(e.to_string());
}

OdError missing_observable(double epoch) {
  return OdError::solver_contract_violation(trelline::text::format(
      "no differentiable observable at MJD TDB {}: the shared trajectory retained no jet, or the epoch is outside "
      "its dense coverage",
      epoch));
}

}  // namespace

trelline::Result<ExactRecords, OdError> exact_records(const trelline::Orbits& orbit, const ExactRecordInputs& in) {
  // Missing inputs throw, while failures of the computation are returned as errors. The check has
  // to precede the dereferences below. A null system passes, since it only selects the other
  // propagation overload.
  if (orbit.size() == 0 || in.data == nullptr || in.settings == nullptr) {
    throw trelline::FatalError("exact_records needs one orbit, the ephemeris data and the settings");
  }
  const trelline::EphemerisData& data = *in.data;
  auto shared = in.system != nullptr ? trelline::propagate_shared_trajectory(orbit, in.optical, in.radar, in.window,
                                                                             *in.system, *in.settings)
                                     : trelline::propagate_shared_trajectory(orbit, in.optical, in.radar, in.window,
                                                                             data, *in.settings);
  if (!shared.ok()) return trelline::err(classified(shared.error()));
  const trelline::OrbitTrajectory& trajectory = shared.value().trajectory;
  const trelline::Frame integration = in.settings->frame;

  auto states = trelline::observer_states_for_fit(trajectory.plain, in.optical, in.radar,
                                                  in.settings->light_time_tolerance_days,
                                                  integration == trelline::Frame::EclipticJ2000, data,
                                                  in.settings->max_light_time_iterations);
  if (!states.ok()) return trelline::err(classified(states.error()));

  ExactRecords out;
  out.window = shared.value().window;
  out.observer_states = std::move(states).value();
  out.records.reserve(out.observer_states.size());
  // Borrowed from shared, which outlives the loop. A null handle yields nullopt for the first
  // state and so ends in missing_observable; with no states the loop is skipped and empty records
  // are returned.
  const trelline::ObservableTrajectory* handle = trajectory.observable.get();
  for (const ObserverStateRecord& s : out.observer_states) {
    std::optional<trelline::DifferentiableObservable> o =
        handle ? handle->observable(integration, in.parameter_frame, trelline::Origin::ssb(), *data.spk,
                                    s.observation_geometry())
               : std::nullopt;
    if (!o) return trelline::err(missing_observable(s.epoch));
    ObservableRecord r;
    r.rates = o->rates;
    r.values = o->values;
    r.rows = o->gradients;
    r.active_width = o->width;
    r.epoch = o->epoch;
    // The geometry comes from the state, the other fields from the observable, so records[i] and
    // observer_states[i] describe the same observation.
    r.geometry = s.fit_geometry();
    out.records.push_back(std::move(r));
  }
  return out;
}

}  // namespace morvek
