#include "morvek/determine/verdict.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvek/covariance_gate/covariance_gate.hpp"
#include "morvek/od/output.hpp"
#include "trelline/body_states.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/body_geometry.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek {

void apply_extended_covariance(trelline::Orbits& orbit, const ODResult& result) {
  if (!result.covariance_9x9) return;
  if (orbit.size() == 0 || !orbit.non_grav_params(0)) return;
  SolvedCovariance carrier;
  carrier.marsden_slot = 6;
  carrier.dimension = 9;
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t j = 0; j < 9; ++j) carrier.covariance[i][j] = (*result.covariance_9x9)[i][j];
  }
  to_output_representation(orbit, carrier);
}

std::uint64_t solved_width(const ODResult& result) {
  return result.solved_covariance ? result.solved_covariance->dimension : 6;
}

std::optional<EncounterIntervenes> encounter_from_events(std::span<const trelline::EventRecord> events,
                                                         std::string_view orbit_id, double t_min, double t_max,
                                                         std::uint64_t width) {
  using trelline::EventKind;
  std::optional<CloseApproachEncounter> nearest;
  std::optional<HighNonlinearityEncounter> earliest;
  for (const trelline::EventRecord& e : events) {
    if (std::string_view(e.orbit_id) != orbit_id) continue;
    const double t = e.epoch().mjd_tdb();
    if (!(t >= t_min && t <= t_max)) continue;
    switch (e.kind()) {
      case EventKind::CloseApproachStart:
      case EventKind::CloseApproachEnd:
      case EventKind::Periapsis: {
        const double d = e.kind() == EventKind::Periapsis
                             ? e.get_if<EventKind::Periapsis>()->distance_au
                             : (e.kind() == EventKind::CloseApproachStart
                                    ? e.get_if<EventKind::CloseApproachStart>()->distance_au
                                    : e.get_if<EventKind::CloseApproachEnd>()->distance_au);
        if (!nearest || d < nearest->distance_au) nearest = CloseApproachEncounter{e.body_name, t, d};
        break;
      }
      case EventKind::NonlinearityExceeded: {
        const auto* p = e.get_if<EventKind::NonlinearityExceeded>();
        if (!earliest || t < earliest->epoch_mjd_tdb) {
          earliest = HighNonlinearityEncounter{t, p->value, p->threshold};
        }
        break;
      }
      default:
        break;
    }
  }
  if (nearest) return EncounterIntervenes{*nearest, width, width == 6};
  if (earliest) return EncounterIntervenes{*earliest, width, width == 6};
  return std::nullopt;
}

FitVerdict verdict_without_encounter(std::uint64_t width) {
  if (width <= 6) return TrustedVerdict{};
  return WeaklyDeterminedHighN{width};
}

namespace {

// The nearest body whose close-approach zone holds one of the propagated end
// states: rows in their order, bodies in force-model order, a strictly
// smaller distance replacing the one kept.
std::optional<CloseApproachEncounter> nearest_zone_body(const trelline::BuiltSystem& system,
                                                        const trelline::StateBatch& states) {
  const trelline::DynamicalSystem& dyn = system.system();
  std::vector<trelline::BodyDescriptor> bodies;
  for (const trelline::PerturberNode& p : dyn.perturbers) trelline::flatten_body_event_geometry(p, bodies);
  std::optional<CloseApproachEncounter> best;
  for (const trelline::CartesianCoordinates& row : states.coordinates()) {
    const double t = row.t.mjd_tdb();
    for (const trelline::BodyDescriptor& body : bodies) {
      const trelline::BodyState b = trelline::body_state(*dyn.spk, body.origin.naif_id(), row.origin.naif_id(),
                                                         static_cast<std::uint8_t>(row.frame), t);
      const double d = std::hypot(row.x - b[0], row.y - b[1], row.z - b[2]);
      if (d < body.zone_radius && (!best || d < best->distance_au)) best = CloseApproachEncounter{body.name, t, d};
    }
  }
  return best;
}

}  // namespace

void assess_fit_verdict(ODResult& result, std::span<const FitObservation> observations,
                        const trelline::EphemerisData& data, const ODConfig& config) {
  if (observations.empty() || result.orbit.size() == 0) return;

  // A NaN never replaces a number: it fails both comparisons.
  double t_min = result.orbit.coordinates(0).t.mjd_tdb();
  double t_max = t_min;
  for (const FitObservation& o : observations) {
    const double t = o.epoch.mjd_tdb();
    if (t < t_min || std::isnan(t_min)) t_min = t;
    if (t > t_max || std::isnan(t_max)) t_max = t;
  }
  const std::uint64_t width = solved_width(result);
  const std::string orbit_id = result.orbit.orbit_id(0);

  auto system = shared_system_for(config, data);
  if (!system.ok() || !system.value()) return;
  auto run = propagate_for_gate(result.orbit, *system.value(), config, t_min, t_max);
  if (!run.ok()) return;

  if (auto encounter = encounter_from_events(run.value().events, orbit_id, t_min, t_max, width)) {
    result.verdict = FitVerdict(std::move(*encounter));
    return;
  }
  std::optional<CloseApproachEncounter> zone;
  try {
    zone = nearest_zone_body(*system.value(), run.value().states);
  } catch (const trelline::FatalError&) {
    // A body the ephemeris cannot place at an end of the span: no verdict,
    // as for a failed propagation.
    return;
  }
  if (zone) {
    result.verdict = FitVerdict(EncounterIntervenes{std::move(*zone), width, width == 6});
    return;
  }
  result.verdict = verdict_without_encounter(width);
}

}  // namespace morvek
