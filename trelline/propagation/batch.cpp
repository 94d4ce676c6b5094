#include "trelline/propagation/batch.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "trelline/propagation/batch_steps.hpp"
#include "trelline/propagation/encounters.hpp"
#include "trelline/propagation/event_order.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/pool.hpp"
#include "trelline/propagation/run_context.hpp"

namespace trelline {

namespace {

using OrbitOutcome = Result<OrbitPropagation, PropagationError>;

// Frees a member's storage, not only its elements: a cleared list keeps its
// room.
template <class T>
void free_storage(T& member) {
  member = T();
}

// Room in the event list for every entry it will hold: the events merged so
// far, then one per approach and possible impact once they are ordered.
// Reserved whole, the list never holds a doubled capacity.
void reserve_all_events(MergedBatch& batch, std::size_t merged_events) {
  batch.events.reserve(merged_events + batch.approaches.size() + batch.possible_impacts.size());
}

// Runs the orbits through the pool one block at a time and merges each block
// in index order before the next one starts; each record is freed once
// merged. The outcome is the one of running every orbit first and merging
// after: a failure that stops the request inside a task (a violated
// contract, no memory) stays in that task's slot and is thrown again here,
// unless a lower orbit has already failed. A merge that fails stops the
// merging but not the runs: a later task that throws, with no orbit failed
// between the two, still wins over it.
//
// Each block's events are merged into a list of their own, and the lists
// are joined once the last block is in: the whole list, reserved at its
// final length, is then allocated once, where a list grown block by block
// would take fresh memory at every step past what the freed ones can hold.
Result<Unit, PropagationError> run_and_merge(const BatchEnvironment& env, WorkerPool& pool, MergedBatch& batch) {
  const std::size_t n = env.orbits.size();
  const std::size_t block = kBatchBlockPerWorker * std::max<std::size_t>(1, pool.workers());
  std::vector<std::vector<TaggedEvent>> block_events;
  block_events.reserve((n + block - 1) / block);
  std::size_t merged_events = 0;
  std::optional<PropagationError> merge_failure;
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t count = std::min(block, n - first);
    auto slots = pool.map(count, [&](std::size_t i) { return propagate_orbit_at(env, first + i); });
    if (!merge_failure) {
      std::size_t events = 0;
      for (const auto& slot : slots) {
        if (slot.ok() && slot->ok()) events += (*slot)->events.size();
      }
      batch.events.reserve(events);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!slots[i].ok()) slots[i].error().rethrow();
      OrbitOutcome outcome = std::move(slots[i]).value();
      if (!outcome.ok()) return err(merge_failure ? std::move(*merge_failure) : std::move(outcome).error());
      if (merge_failure) continue;
      auto merged = merge_orbit(batch, std::move(outcome).value(), first + i);
      if (!merged.ok()) merge_failure = std::move(merged).error();
    }
    merged_events += batch.events.size();
    block_events.push_back(std::move(batch.events));
    free_storage(batch.events);
  }
  if (merge_failure) return err(std::move(*merge_failure));

  reserve_all_events(batch, merged_events);
  for (std::vector<TaggedEvent>& events : block_events) {
    for (TaggedEvent& e : events) batch.events.push_back(std::move(e));
    free_storage(events);
  }
  return Unit{};
}

// Events per piece when the event list is handed to the result.
constexpr std::size_t kEventsPerPiece = 32;

// The records of the event list without their orbit tags. They leave the
// list in small pieces, the list is freed, and only then is the result's
// list allocated: the two whole lists are never held together, and the
// result's list can take the place the batch's list leaves.
std::vector<EventRecord> untagged_events(std::vector<TaggedEvent>&& events) {
  std::vector<std::vector<EventRecord>> pieces;
  pieces.reserve((events.size() + kEventsPerPiece - 1) / kEventsPerPiece);
  for (std::size_t first = 0; first < events.size(); first += kEventsPerPiece) {
    const std::size_t last = std::min(events.size(), first + kEventsPerPiece);
    std::vector<EventRecord>& piece = pieces.emplace_back();
    piece.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) piece.push_back(std::move(events[i].record));
  }
  const std::size_t total = events.size();
  free_storage(events);
  std::vector<EventRecord> out;
  out.reserve(total);
  for (std::vector<EventRecord>& piece : pieces) {
    for (EventRecord& e : piece) out.push_back(std::move(e));
    free_storage(piece);
  }
  return out;
}

std::vector<std::optional<std::string>> object_ids_of(const Orbits& orbits) {
  std::vector<std::optional<std::string>> ids;
  ids.reserve(orbits.size());
  for (std::size_t k = 0; k < orbits.size(); ++k) ids.push_back(orbits.object_id(k));
  return ids;
}

}  // namespace

bool above_skip_threshold(const OrbitPropagation& first_pass, double threshold_ip_skip) {
  // The threshold is a percentage.
  const double limit = threshold_ip_skip / 100.0;
  for (const ImpactProbabilityRecord& r : first_pass.possible_impacts) {
    if (r.ip_linear > limit) return true;
  }
  return false;
}

Result<OrbitPropagation, PropagationError> propagate_orbit_at(const BatchEnvironment& env, std::size_t k) {
  const Orbits& orbits = env.orbits;
  PropagationContext context = context_for_propagation(env.system, env.config.excluded_perturbers);
  // The context owns copies: the batch is shared by every task.
  context.nongrav = orbits.non_grav_params(k);
  context.srp = orbits.srp_params(k);
  context.set_thrust(orbits.thrust_params(k));
  context.wide_cross = orbits.wide_cross(k);
  const std::optional<std::string> object_id = orbits.object_id(k);
  const GmTable& gm = *env.system->gm;

  const auto* automatic = env.config.uncertainty_method.get_if<UncertaintyMethod::Auto>();
  if (automatic == nullptr) {
    return propagate_orbit(orbits.orbit_id(k), object_id, orbits.coordinates(k), env.targets, context, gm, env.config);
  }
  PropagationConfig first_pass = env.config.clone();
  first_pass.uncertainty_method.value = UncertaintyMethod::FirstOrder{};
  auto first = propagate_orbit(orbits.orbit_id(k), object_id, orbits.coordinates(k), env.targets, context, gm,
                               first_pass);
  if (!first.ok() || !above_skip_threshold(*first, automatic->threshold_ip_skip)) return first;
  return propagate_orbit(orbits.orbit_id(k), object_id, orbits.coordinates(k), env.targets, context, gm, env.config);
}

Result<PropagationResult, PropagationError> propagate_batch(const Orbits& orbits, const std::vector<Epoch>& targets,
                                                            std::shared_ptr<const DynamicalSystem> system,
                                                            const PropagationConfig& config) {
  if (targets.empty()) return err(PropagationError::empty_times());
  if (config.frame != system->frame) return err(PropagationError::frame_mismatch(system->frame, config.frame));

  std::vector<double> tdb;
  tdb.reserve(targets.size());
  for (const Epoch& e : targets) tdb.push_back(e.mjd_tdb());

  const BatchEnvironment env{orbits, config, tdb, system};
  const std::size_t n = orbits.size();
  MergedBatch batch;
  batch.reserve(n, n * tdb.size());
  if (n == 1) {
    // One orbit never touches a pool, whatever num_threads says.
    auto outcome = propagate_orbit_at(env, 0);
    if (!outcome.ok()) return err(std::move(outcome).error());
    batch.events.reserve(outcome->events.size() + outcome->close_approaches.size() + outcome->possible_impacts.size());
    auto merged = merge_orbit(batch, std::move(outcome).value(), 0);
    if (!merged.ok()) return err(std::move(merged).error());
  } else if (n >= 2) {
    auto lease = pool_for(config.num_threads);
    if (!lease.ok()) return err(PropagationError::thread_pool(lease.error().text));
    auto merged = run_and_merge(env, **lease, batch);
    if (!merged.ok()) return err(std::move(merged).error());
    // A dedicated pool is released here, before the batch-wide steps.
  }

  order_close_approaches(batch.approaches);
  order_possible_impacts(batch.possible_impacts);
  append_record_events(batch.events, batch.approaches, batch.possible_impacts);
  order_events(batch.events);
  const std::vector<ImpactEntry> impacts = impact_list(batch.events);
  if (!impacts.empty()) before_impact_cut(batch.events, impacts);

  std::vector<EncounterSample> samples;
  if (config.events.dense_output) {
    std::vector<const OrbitTrajectory*> trajectories(n, nullptr);
    std::vector<double> earliest(n, std::numeric_limits<double>::infinity());
    std::size_t r = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (batch.trajectories[k]) trajectories[k] = &*batch.trajectories[k];
      const auto c = static_cast<std::size_t>(batch.rows_per_orbit[k]);
      for (std::size_t i = r; i < r + c; ++i) earliest[k] = std::min(earliest[k], batch.row_epochs[i]);
      r += c;
    }
    const DenseSamplingInputs in{batch.events,        batch.approaches, trajectories,
                                 earliest,            *system,          config.frame,
                                 config.events.dense_output_cadence_days};
    samples = sample_encounters(in);
  }
  free_storage(batch.approaches);
  free_storage(batch.possible_impacts);

  // Only the first trajectory outlives the sampling.
  std::optional<OrbitTrajectory> trajectory;
  for (auto& t : batch.trajectories) {
    if (t && !trajectory) trajectory = std::move(t);
    t.reset();
  }
  free_storage(batch.trajectories);

  if (!impacts.empty()) {
    auto frozen = freeze_post_impact_rows(batch, impacts, *system);
    if (!frozen.ok()) return err(std::move(frozen).error());
    drop_samples_after_impact(samples, impacts);
  }

  auto chains = split_chains(batch, orbits, impacts, system->frame);
  if (!chains.ok()) return err(std::move(chains).error());

  PropagationResult result;
  if (!samples.empty()) {
    const std::vector<std::optional<std::string>> object_ids = object_ids_of(orbits);
    const BlockContext context{object_ids,    batch.initial_covariances, batch.events,
                               *system,       config.frame,              config.events.encounters_barycentric};
    result.output_blocks = output_blocks(std::move(samples), context);
  }
  outside_capture_windows(batch.events);
  // What only the steps above read goes before the event list is copied out,
  // which holds the list twice for a moment.
  free_storage(batch.chain);
  free_storage(batch.row_epochs);
  free_storage(batch.mixtures);
  free_storage(batch.resolved_kinds);
  free_storage(batch.initial_covariance_by_id);
  free_storage(batch.initial_covariances);

  result.states = StateBatch::with_extended(std::move(batch.orbit_ids), std::move(batch.states),
                                            std::move(batch.covariances), std::move(batch.extended));
  for (std::size_t i = 0; i < batch.wide.size(); ++i) {
    if (batch.wide[i]) result.states.set_wide_cross_at(i, std::move(**batch.wide[i]));
  }
  result.rows_per_orbit = std::move(batch.rows_per_orbit);
  result.chains = std::move(chains->chains);
  result.mixtures = std::move(chains->mixtures);
  result.events = untagged_events(std::move(batch.events));
  result.diagnostics.series = std::move(batch.series);
  result.diagnostics.keyholes = std::move(batch.keyholes);
  result.diagnostics.bifurcations = std::move(batch.bifurcations);
  result.diagnostics.warnings = std::move(batch.warnings);
  result.trajectory = std::move(trajectory);
  result.stop_event = std::move(batch.stop_event);
  if (batch.any_retained) result.retained_samples = std::move(batch.retained);
  return result;
}

}  // namespace trelline
