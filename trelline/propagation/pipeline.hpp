// What every per-orbit pipeline shares: the inputs the entry hands it, the
// lists it fills, the split of the requested epochs into a forward and a
// backward leg, and the re-expression of an output state at the
// solar-system barycentre.
//
// A pipeline integrates forward through the ascending forward epochs, then,
// in a fresh run from the start epoch, backward through the descending
// backward ones, producing one row and one sensitivity row per epoch.
// Epochs are MJD TDB throughout.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/propagation/stop_condition.hpp"

namespace trelline {

struct RunSetupConfig;
struct DriverOptions;

// Two epochs closer than this (days) are one: a target at the current
// epoch of a run (the start epoch in particular) produces its row without a
// step.
inline constexpr double kTargetCoincidence = 1e-15;

struct PipelineInputs {
  std::string orbit_id;
  std::optional<std::string> object_id;
  // The orbit at the barycentre in the integration frame, at its own epoch.
  CartesianCoordinates start;
  double t0 = 0.0;               // MJD TDB of the start
  std::vector<double> forward;   // ascending, each >= t0
  std::vector<double> backward;  // descending, each < t0
  // Any of the sensitivity, nonlinearity or Lyapunov series was asked for.
  bool diagnostic_series = false;
};

// The lists a pipeline appends to, and the stop condition it drives (absent
// when none is configured).
struct OrbitAccumulators {
  OrbitPropagation record;
  std::optional<StopCondition> stop;
};

// Seeds the solved columns of a layout into the context for one call and
// puts the previous columns back on every way out, so the context can carry
// the next orbit or a plain run.
class SolvedColumnsScope {
 public:
  SolvedColumnsScope(PropagationContext& context, const WideLayout& layout)
      : context_(context),
        marsden_(context.marsden_columns),
        amrat_(context.amrat_column),
        dt_(context.dt_column),
        thrust_(std::move(context.thrust_columns)) {
    context.marsden_columns = {};
    if (layout.marsden_slot) {
      for (int k = 0; k < 3; ++k) context.marsden_columns[k] = (*layout.marsden_slot)[k];
    }
    context.dt_column = layout.dt_slot;
    context.amrat_column = layout.amrat_slot;
    context.thrust_columns.assign(layout.thrust_slots.begin(), layout.thrust_slots.end());
  }
  SolvedColumnsScope(const SolvedColumnsScope&) = delete;
  SolvedColumnsScope& operator=(const SolvedColumnsScope&) = delete;
  ~SolvedColumnsScope() {
    context_.marsden_columns = marsden_;
    context_.amrat_column = amrat_;
    context_.dt_column = dt_;
    context_.thrust_columns = std::move(thrust_);
  }

 private:
  PropagationContext& context_;
  std::array<std::optional<std::size_t>, 3> marsden_;
  std::optional<std::size_t> amrat_;
  std::optional<std::size_t> dt_;
  std::vector<DvColumns> thrust_;
};

// The forward epochs (t >= t0) ascending and the backward ones (t < t0)
// descending, each sort stable; an epoch that is not a number is dropped,
// duplicates stay.
std::pair<std::vector<double>, std::vector<double>> split_targets(const std::vector<double>& targets, double t0);

// The state (in the configured frame, about the context's current
// integration origin) made barycentric: the origin's barycentric state at
// the state's TDB epoch is added and the origin becomes the barycentre. A
// barycentric state is returned unchanged. An observatory origin, or an
// ephemeris that cannot place the origin at the epoch, is a defect of the
// run that produced the state (FatalError): the run has just used that very
// state.
CartesianCoordinates recenter_output_state(const CartesianCoordinates& state, const PropagationContext& context);

// A run's state at its epoch as Cartesian coordinates in `frame`, labelled
// with the context's current integration origin: the values are relative
// to that origin, and recenter_output_state keys on the same origin, so a
// row inside an encounter is never labelled barycentric while it still
// holds body-centred values.
template <class T>
CartesianCoordinatesT<T> labelled_state(const IntegrationState<T>& state, Frame frame,
                                        const PropagationContext& context) {
  CartesianCoordinatesT<T> c;
  c.t = Epoch::from_mjd_tdb(state.t);
  c.x = state.position[0], c.y = state.position[1], c.z = state.position[2];
  c.vx = state.velocity[0], c.vy = state.velocity[1], c.vz = state.velocity[2];
  c.frame = frame;
  c.origin = context.origin();
  return c;
}

// The detector and origin-switching settings of every run under `config`
// (`integration` its integrator settings, replacements applied).
RunSetupConfig run_setup_config(const PropagationConfig& config, const IntegratorConfig& integration);

// The driver's run limits from `integration`; no recorded states, no kept
// segments (the pipelines that keep them switch them on).
DriverOptions run_limits(const IntegratorConfig& integration);

// The forward leg (when it has epochs), then the backward one unless the
// stop condition has fired on a side that rules it out, then the backward
// leg's events turned into forward-time events. A failing leg ends it.
// The backward leg runs even after a stop on the forward side: its rows
// lie before the start and stay valid (the condition fires on the side of
// its trigger only).
template <class RunLeg>
Result<Unit, PropagationError> run_both_legs(const PipelineInputs& in, OrbitAccumulators& out, RunLeg&& run_leg) {
  if (!in.forward.empty()) {
    if (auto r = run_leg(in.forward, false); !r.ok()) return r;
  }
  const std::size_t backward_events = out.record.events.size();
  if (!in.backward.empty() && !(out.stop && out.stop->fires_backward())) {
    if (auto r = run_leg(in.backward, true); !r.ok()) return r;
  }
  reverse_backward_events(std::span<EventRecord>(out.record.events).subspan(backward_events));
  return Unit{};
}

// Shows the stop condition the events and close approaches the record
// gained since the last check (from the two scan positions, which then move
// to the lists' ends) and answers whether the current leg ends now.
bool observe_and_check_stop(StopCondition& stop, const OrbitPropagation& record, std::size_t& seen_events,
                            std::size_t& seen_approaches, bool backward);

}  // namespace trelline
