#include "morvek/determine/verdict.hpp"

#include "morvek/od/output.hpp"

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

}  // namespace morvek
