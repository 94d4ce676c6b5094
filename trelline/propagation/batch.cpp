#include "trelline/propagation/batch.hpp"

#include <limits>

#include "trelline/propagation/batch_steps.hpp"
#include "trelline/propagation/encounters.hpp"
#include "trelline/propagation/event_order.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/pool.hpp"
#include "trelline/propagation/run_context.hpp"

namespace trelline {

namespace {

using OrbitOutcome = Result<OrbitPropagation, PropagationError>;

// Runs one orbit per slot. A failure that stops the request inside a task
// (a violated contract, no memory) stays in that task's slot, so the lowest
// failing index wins whatever the schedule; it is thrown again here.
std::vector<OrbitOutcome> run_tasks(const BatchEnvironment& env, WorkerPool& pool) {
  auto slots = pool.map(env.orbits.size(), [&](std::size_t k) { return propagate_orbit_at(env, k); });
  std::vector<OrbitOutcome> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot.ok()) {
      // Lower slots were all values; one of them may already hold an error
      // that wins, so look before throwing.
      for (const OrbitOutcome& earlier : out) {
        if (!earlier.ok()) return out;
      }
      slot.error().rethrow();
    }
    out.push_back(std::move(slot).value());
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
  std::vector<OrbitOutcome> outcomes;
  if (n == 1) {
    // One orbit never touches a pool, whatever num_threads says.
    outcomes.push_back(propagate_orbit_at(env, 0));
  } else if (n >= 2) {
    auto lease = pool_for(config.num_threads);
    if (!lease.ok()) return err(PropagationError::thread_pool(lease.error().text));
    outcomes = run_tasks(env, **lease);
    // A dedicated pool is released here, before the merge.
  }

  MergedBatch batch;
  batch.reserve(n, n * tdb.size());
  // The event list takes every record's events, then one per approach and
  // possible impact: reserved whole, it never holds a doubled capacity.
  std::size_t events = 0;
  for (const OrbitOutcome& o : outcomes) {
    if (o.ok()) events += o->events.size() + o->close_approaches.size() + o->possible_impacts.size();
  }
  batch.events.reserve(events);
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    if (!outcomes[k].ok()) return err(std::move(outcomes[k]).error());
    // The record leaves its slot and is freed once merged: the batch grows
    // while the records shrink, instead of both being held whole at the end.
    OrbitPropagation record = std::move(outcomes[k]).value();
    auto merged = merge_orbit(batch, std::move(record), k);
    if (!merged.ok()) return err(std::move(merged).error());
  }
  outcomes.clear();
  outcomes.shrink_to_fit();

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
  batch.approaches.clear();
  batch.possible_impacts.clear();

  // Only the first trajectory outlives the sampling.
  std::optional<OrbitTrajectory> trajectory;
  for (auto& t : batch.trajectories) {
    if (t && !trajectory) trajectory = std::move(t);
    t.reset();
  }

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

  result.states = StateBatch::with_extended(std::move(batch.orbit_ids), std::move(batch.states),
                                            std::move(batch.covariances), std::move(batch.extended));
  for (std::size_t i = 0; i < batch.wide.size(); ++i) {
    if (batch.wide[i]) result.states.set_wide_cross_at(i, std::move(**batch.wide[i]));
  }
  result.rows_per_orbit = std::move(batch.rows_per_orbit);
  result.chains = std::move(chains->chains);
  result.mixtures = std::move(chains->mixtures);
  result.events.reserve(batch.events.size());
  for (TaggedEvent& e : batch.events) result.events.push_back(std::move(e.record));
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
