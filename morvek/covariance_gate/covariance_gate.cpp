#include "morvek/covariance_gate/covariance_gate.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "trelline/propagation/propagate.hpp"

namespace morvek {

bool is_gating_kind(trelline::EventKind kind) {
  using trelline::EventKind;
  return kind == EventKind::CloseApproachStart || kind == EventKind::CloseApproachEnd ||
         kind == EventKind::Periapsis || kind == EventKind::NonlinearityExceeded;
}

std::optional<double> next_gating_event_epoch(std::span<const trelline::EventRecord> events, std::size_t* cursor,
                                              std::string_view orbit_id, double t_min, double t_max) {
  while (*cursor < events.size()) {
    const trelline::EventRecord& e = events[(*cursor)++];
    if (std::string_view(e.orbit_id) != orbit_id) continue;
    if (!is_gating_kind(e.kind())) continue;
    // Gating events are stamped in TDB, so the conversion cannot refuse.
    const double t = e.epoch().mjd_tdb();
    // A NaN fails both comparisons; an event exactly at an end of the arc
    // does not split it.
    if (t > t_min && t < t_max) return t;
  }
  return std::nullopt;
}

std::optional<double> covariance_gate_epoch(std::span<const trelline::EventRecord> events, std::string_view orbit_id,
                                            std::span<const double> epochs) {
  if (epochs.empty()) return std::nullopt;
  double t_min = std::numeric_limits<double>::infinity();
  double t_max = -std::numeric_limits<double>::infinity();
  for (double v : epochs) {
    if (v < t_min) t_min = v;
    if (v > t_max) t_max = v;
  }

  std::vector<double> bounds;
  bounds.push_back(t_min);
  std::size_t cursor = 0;
  while (auto t = next_gating_event_epoch(events, &cursor, orbit_id, t_min, t_max)) bounds.push_back(*t);
  std::stable_sort(bounds.begin() + 1, bounds.end());
  bounds.push_back(t_max);

  std::size_t best_count = 0;
  double best_lo = 0.0;
  double best_hi = 0.0;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const double lo = bounds[k];
    const double hi = bounds[k + 1];
    std::size_t count = 0;
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    // Closed at both ends: an observation on an inner boundary counts on
    // both sides of it.
    for (double v : epochs) {
      if (!(v >= lo && v <= hi)) continue;
      ++count;
      first = std::min(first, v);
      last = std::max(last, v);
    }
    // Strictly more observations replace the choice, so the earliest piece
    // wins a tie.
    if (count > best_count) {
      best_count = count;
      best_lo = first;
      best_hi = last;
    }
  }
  if (best_count == 0) return std::nullopt;
  return 0.5 * (best_lo + best_hi);
}

trelline::Result<std::shared_ptr<const trelline::BuiltSystem>, std::string> shared_system_for(
    const ODConfig& config, const trelline::EphemerisData& data) {
  const trelline::EphemerisConfig settings = config.propagation_config();
  const double divisor = settings.encounter_timescale_divisor();
  const auto& pre = config.prebuilt_system;
  if (pre && pre->built_from(data) && pre->check_request(settings.frame, settings.force_model, divisor).ok()) {
    return pre;
  }
  auto built = trelline::BuiltSystem::from_ephemeris(data, settings.force_model, settings.frame);
  if (!built.ok()) return trelline::err(built.error().message());
  built.value().set_encounter_timescale_divisor(divisor);
  return std::shared_ptr<const trelline::BuiltSystem>(
      std::make_shared<const trelline::BuiltSystem>(std::move(built).value()));
}

trelline::Result<GatePropagation, std::string> propagate_for_gate(const trelline::Orbits& seed,
                                                                  const trelline::BuiltSystem& system,
                                                                  const ODConfig& config, double t_first,
                                                                  double t_last) {
  trelline::PropagationConfig settings = config.propagation_config().propagation_config();
  // The gate reads events and the two end rows, never a trajectory.
  settings.internal_trajectory = false;
  settings.events.close_approaches = true;
  settings.diagnostics.nonlinearity = true;
  // The nonlinearity index needs second-order derivatives; a first-order
  // run would refuse the diagnostic outright.
  settings.uncertainty_method.value = trelline::UncertaintyMethod::SecondOrder{};
  const std::vector<trelline::Epoch> epochs{trelline::Epoch::from_mjd_tdb(t_first),
                                            trelline::Epoch::from_mjd_tdb(t_last)};
  auto run = trelline::propagate(system, seed, epochs, settings);
  if (!run.ok()) return trelline::err(run.error().message());
  trelline::PropagationResult& r = run.value();
  return GatePropagation{std::move(r.events), std::move(r.states)};
}

}  // namespace morvek
