/*
 * Holds the steps the orbit pipelines share around an integration run. Beforehand, the requested
 * epochs are divided into two legs and the configuration is turned into run settings and driver
 * limits. Afterwards, a state is shifted from its integration origin to the barycentre, and the
 * stop condition is shown the new records. Nothing is remembered between calls: the scan positions
 * belong to the caller.
 */
#include "trelline/propagation/pipeline.hpp"

#include <algorithm>
#include <span>

#include "trelline/body_states.hpp"
#include "trelline/integrators/driver.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/propagation/recentre.hpp"

namespace trelline {

std::pair<std::vector<double>, std::vector<double>> split_targets(const std::vector<double>& targets, double t0) {
  std::vector<double> forward, backward;
  for (double t : targets) {
    // With t0 = 100, the targets 105, 95, 100, 98 give forward 100, 105 and backward 98, 95: the
    // start epoch belongs to the forward leg.
    if (t >= t0) {
      forward.push_back(t);
    } else if (t < t0) {
      backward.push_back(t);
    }
  }
  std::stable_sort(forward.begin(), forward.end());
  // The comparison must stay strict: with >=, two equal epochs would each precede the other.
  std::stable_sort(backward.begin(), backward.end(), [](double a, double b) { return a > b; });
  return {std::move(forward), std::move(backward)};
}

CartesianCoordinates barycentric_from(const CartesianCoordinates& state, const Origin& origin, const SPKSet& spk) {
  const double t = state.t.mjd_tdb();
  // naif_id() refuses an observatory with its own fatal text.
  const BodyState b = body_state(spk, origin.naif_id(), 0, static_cast<std::uint8_t>(state.frame), t);
  // The copy keeps the epoch and frame; b was asked for in that same frame, so the components add
  // directly.
  CartesianCoordinates out = state;
  out.x += b[0];
  out.y += b[1];
  out.z += b[2];
  out.vx += b[3];
  out.vy += b[4];
  out.vz += b[5];
  out.origin = Origin::ssb();
  return out;
}

CartesianCoordinates recenter_output_state(const CartesianCoordinates& state, const PropagationContext& context) {
  if (context.origin() == Origin::ssb()) return state;
  return barycentric_from(state, context.origin(), *context.system().spk);
}

RunSetupConfig run_setup_config(const PropagationConfig& config, const IntegratorConfig& integration) {
  RunSetupConfig setup;
  setup.capture_radius_mode = config.capture_radius_mode;
  // A stop condition and dense encounter sampling read the detectors' events
  // even when no event is reported.
  const EventSettings& e = config.events;
  setup.event_detectors = e.close_approaches || e.impacts || e.atmospheric || e.possible_impacts ||
                          e.shadow_events || e.dense_output || config.stop_condition.has_value();
  setup.origin_switching = integration.origin_switching_enabled;
  setup.hysteresis = integration.origin_switching_hysteresis;
  setup.excluded_perturbers = config.excluded_perturbers;
  return setup;
}

DriverOptions run_limits(const IntegratorConfig& integration) {
  DriverOptions options;
  options.wall_time_limit_s = integration.wall_time_limit_s;
  options.max_collected_segments = integration.max_collected_segments;
  options.record_states = false;
  options.keep_segments = false;
  return options;
}

bool observe_and_check_stop(StopCondition& stop, const OrbitPropagation& record, std::size_t& seen_events,
                            std::size_t& seen_approaches, bool backward) {
  // With 3 events seen and 5 recorded, the condition gets entries 3 and 4, and the position
  // becomes 5. A position past its list's end would make subspan undefined.
  stop.observe_events(std::span<const EventRecord>(record.events).subspan(seen_events));
  stop.observe_close_approaches(std::span<const CloseApproachRecord>(record.close_approaches).subspan(seen_approaches));
  seen_events = record.events.size();
  seen_approaches = record.close_approaches.size();
  return stop.fires_on_leg(backward);
}

}  // namespace trelline
