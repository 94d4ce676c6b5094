/*
 * Turns one orbit and a list of observers into optical rows plus a cache of per-observation
 * quantities. The BuiltSystem and EphemerisData overloads check or build a system, then hand over
 * to the overload that takes a DynamicalSystem. That one converts the orbit to Cartesian,
 * propagates it once and reads the observations through an ObservableSequence, which hides whether
 * they are computed on demand or by the pool. One loop then fills cache and rows in observation
 * order. The run, the observable context and the sequence build on one another, so each must
 * outlive the next.
 */
#include "trelline/ephemeris_cache.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "trelline/ephemeris_generation.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

using Error = EphemerisGenerationError;

constexpr const char* kNoFiniteEpoch =
    "generate_optical_with_cache requires at least one observation with a finite epoch";

// The state and partials the run started from, read back at the orbit's
// epoch; nothing when the trajectory does not reach it.
std::optional<InitialJetState> initial_jet_state(const OrbitTrajectory& trajectory, const SPKSet& spk,
                                                 Frame integration, double epoch) {
  const ObservableTrajectory* h = trajectory.observable.get();
  if (h == nullptr) return std::nullopt;
  auto partials = h->wide_jacobian_at(epoch, integration, Origin::ssb());
  auto state = barycentric_state_at(trajectory.plain, spk, integration, epoch);
  // A kernel error ends up here as well: it costs the cache this one optional field, while the
  // call itself goes on.
  if (!partials || !state.ok() || !state->has_value()) return std::nullopt;
  return InitialJetState{epoch, **state, *partials};
}

}  // namespace

// Copies the per-orbit fields once and gathers the four columns entry by entry, so {2, 0, 2} gives
// light times t2, t0, t2. An empty list gives empty columns under the same orbit fields.
EphemerisCache EphemerisCache::select(std::span<const std::size_t> indices) const {
  EphemerisCache out;
  out.orbit_id = orbit_id;
  out.object_id = object_id;
  out.initial_jet_state = initial_jet_state;
  out.orbit_frame = orbit_frame;
  out.frame = frame;
  out.aberrated_states.reserve(indices.size());
  out.stms.reserve(indices.size());
  out.parameter_partials.reserve(indices.size());
  out.light_times.reserve(indices.size());
  for (const std::size_t i : indices) {
    // size() counts light_times alone, so this check covers the unchecked reads below only while
    // the four columns have equal length.
    if (i >= size()) {
      throw FatalError(text::format("index out of bounds: the len is {} but the index is {}", size(), i));
    }
    out.aberrated_states.push_back(aberrated_states[i]);
    out.stms.push_back(stms[i]);
    out.parameter_partials.push_back(parameter_partials[i]);
    out.light_times.push_back(light_times[i]);
  }
  return out;
}

// Stores a pointer to the context, not a copy, so the context must stay alive as long as the
// sequence is read.
ObservableSequence ObservableSequence::lazy(const ObservableContext& context, std::size_t first, std::size_t end) {
  ObservableSequence s;
  s.context_ = &context;
  s.next_ = first;
  s.end_ = end;
  return s;
}

// `block` must be the size the work was split by, since next() uses it to find the task behind an
// empty entry. context_ stays null, which marks the sequence as not lazy.
ObservableSequence ObservableSequence::precomputed(std::vector<std::optional<Item>> items,
                                                  std::vector<TaskOutcome<bool>> blocks, std::size_t block) {
  ObservableSequence s;
  s.end_ = items.size();
  s.items_ = std::move(items);
  s.blocks_ = std::move(blocks);
  s.block_ = block;
  return s;
}

std::optional<ObservableSequence::Item> ObservableSequence::next() {
  if (next_ >= end_) return std::nullopt;
  // The position moves on before the evaluation, so an entry that throws is not tried again by a
  // later call.
  const std::size_t k = next_++;
  if (context_ != nullptr) return optical_observable_at_epoch(*context_, k);
  std::optional<Item>& slot = items_[k];
  if (!slot) {
    // With blocks of 8, observation 77 maps to task 9, which covers 72 to 79. If 77 threw, 72 to
    // 76 were still served from their slots and the exception surfaces here.
    TaskOutcome<bool>& task = blocks_.at(k / block_);
    if (!task.ok()) task.error().rethrow();
    throw FatalError(text::format("observation {} was not evaluated", k));
  }
  return std::move(*slot);
}

std::pair<std::size_t, std::size_t> ObservableSequence::size_hint() const {
  // The comparison keeps the unsigned difference from wrapping when lazy() was given a first
  // beyond its end.
  const std::size_t left = next_ < end_ ? end_ - next_ : 0;
  return {left, left};
}

// Runs next() for each skipped entry, so a lazy sequence still evaluates what it skips and an
// exception still surfaces. A result holding an error counts as skipped. With 3 left and n = 5 it
// returns 2.
std::size_t ObservableSequence::advance_by(std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (!next()) return n - k;
  }
  return 0;
}

// Counts from the current position, so nth(0) is next(); a request past the end uses up what was
// left.
std::optional<ObservableSequence::Item> ObservableSequence::nth(std::size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

std::optional<PropagationWindow> propagation_window(const Coordinates& orbit, std::span<const Epoch> epochs) {
  std::vector<double> tdb;
  tdb.reserve(epochs.size());
  for (const Epoch& e : epochs) tdb.push_back(e.mjd_tdb());
  return ephemeris_propagation_window(tdb, orbit);
}

// Four workers give max(64, 64) = 64, five give 80 and eight give 128.
bool parallel_observables(std::size_t observations, std::size_t threads) {
  return threads > 1 && observations >= std::max<std::size_t>(16 * threads, 64);
}

Result<CachedEphemeris, EphemerisGenerationError> generate_optical_with_cache(
    const Orbits& orbits, std::span<const Observer> observers,
    const std::shared_ptr<const DynamicalSystem>& system, const EphemerisConfig& config) {
  if (orbits.size() != 1) {
    throw FatalError(text::format(
        "generate_optical_with_cache requires exactly one input orbit (got {}); use generate_optical for batch calls",
        orbits.size()));
  }
  const DynamicalSystem& sys = *system;
  // The light times rotate the trajectory's states to ICRF by a constant
  // rotation, which only these two frames have.
  if (auto refused = unrotatable_frame(sys.frame, "ephemeris generation")) {
    return err(Error::propagation(std::move(*refused)));
  }
  const std::string& id = orbits.orbit_id(0);
  const Coordinates& input = orbits.coordinates(0);

  auto converted = orbit_to_cartesian(input, id, *sys.spk, *sys.gm);
  if (!converted.ok()) return err(Error::propagation(std::move(converted).error()));
  const Coordinates cartesian = std::move(converted).value();
  // The rebuilt Orbits starts from the coordinates alone, so the force parameters are copied
  // across one by one; without these lines the run would not see them.
  auto built = Orbits::from_coordinates({id}, {cartesian});
  if (!built.ok()) return err(Error::propagation(PropagationError::orbits(built.error())));
  Orbits one = std::move(built).value();
  one.set_non_grav_params(0, orbits.non_grav_params(0));
  one.set_thrust_params(0, orbits.thrust_params(0));
  one.set_srp_params(0, orbits.srp_params(0));
  if (const auto& carrier = orbits.wide_cross(0); carrier && !carrier->empty()) {
    // The conversion above transforms the coordinates but not this carrier, so a carrier tied to
    // other elements would no longer match the state. An empty one has nothing to lose and is
    // skipped.
    if (input.representation != Representation::Cartesian) {
      return err(Error::propagation(PropagationError::wide_inline_conversion(id, input.representation)));
    }
    one.set_wide_cross(0, carrier);
  }

  const std::size_t n = observers.size();
  EphemerisCache cache;
  cache.aberrated_states.reserve(n);
  cache.stms.reserve(n);
  cache.parameter_partials.reserve(n);
  cache.light_times.reserve(n);

  std::vector<double> epochs;
  epochs.reserve(n);
  for (const Observer& o : observers) epochs.push_back(o.coordinates.t.mjd_tdb());
  // The converted orbit is passed, not the input, so that a Keplerian record gets a lead from its
  // own size instead of the 50 au fallback.
  const std::optional<PropagationWindow> window = ephemeris_propagation_window(epochs, cartesian);
  // Without a finite epoch the run would have to reach +infinity.
  if (!window) return err(Error::light_time_text(kNoFiniteEpoch));

  const PropagationConfig settings = config.propagation_config();
  // Only the two ends of the window are output epochs; the observations are evaluated later on the
  // dense trajectory.
  auto run = propagate_batch(one, {Epoch::from_mjd_tdb(window->start), Epoch::from_mjd_tdb(window->end)}, system,
                             settings);
  if (!run.ok()) return err(Error::propagation(std::move(run).error()));
  PropagationResult& result = *run;

  EphemerisColumns out;
  append_propagation_warnings(out.warnings, result.diagnostics.warnings);
  // Tested before the row count, so that a run without a trajectory is explained by its events and
  // not by the general early-stop text.
  if (!result.trajectory) {
    return err(Error::aberration(dense_trajectory_error("ephemeris propagation", result.events)));
  }
  cache.initial_jet_state = initial_jet_state(*result.trajectory, *sys.spk, sys.frame, cartesian.t.mjd_tdb());
  const std::uint64_t rows = result.rows_per_orbit.empty() ? 0 : result.rows_per_orbit[0];
  if (rows < 2) {
    return err(Error::propagation(PropagationError::not_implemented(
        text::format("propagation returned {} states but {} epochs were requested (propagation may have terminated "
                     "early due to a stop event or epoch limit)",
                     rows, 2))));
  }

  const bool want_hessians = !result.chains.empty() &&
                             (result.chains[0].stts.any_present() || result.chains[0].stts_wide.any_present());
  const ObservableContext context = ObservableContext::make(observers, *result.trajectory, *sys.spk, sys.frame,
                                                            config, input.frame, cartesian.covariance, want_hessians);

  const std::size_t threads = config.num_threads != 0 ? config.num_threads : global_pool().workers();
  std::optional<ObservableSequence> sequence;
  if (parallel_observables(n, threads)) {
    auto lease = pool_for(config.num_threads);
    if (!lease.ok()) return err(Error::thread_pool(lease.error().text));
    // Blocks of observations per task, each result written in place: one
    // task per observation and a second copy of every result would cost
    // more than the evaluations themselves.
    std::vector<std::optional<ObservableSequence::Item>> results(n);
    const std::size_t block = 8;
    // Rounds up: 128 observations make 16 blocks, 130 make 17 with two in the last.
    const std::size_t blocks = (n + block - 1) / block;
    auto done = (*lease)->map(blocks, [&](std::size_t b) {
      for (std::size_t k = b * block; k < std::min(n, (b + 1) * block); ++k) {
        // Each k belongs to one block and the vector already has its full size, so tasks write
        // separate elements without a lock. A failed observation is stored as an error and the
        // block goes on; an exception leaves the rest of the block empty.
        results[k].emplace(optical_observable_at_epoch(context, k));
      }
      return true;
    });
    sequence = ObservableSequence::precomputed(std::move(results), std::move(done), block);
  } else {
    sequence = ObservableSequence::lazy(context, 0, n);
  }

  const std::optional<PhotometricParams>& photometry = orbits.photometry(0);
  const std::optional<std::string>& object_id = orbits.object_id(0);
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::optional<ObservableSequence::Item> item = sequence->next();
    // The first failure in observation order ends the call and discards the rows and cache entries
    // gathered so far.
    if (!item->ok()) return err(std::move(*item).error());
    EpochObservable& e = **item;
    const Observer& o = observers[k];
    cache.aberrated_states.push_back(e.aberrated_state);
    cache.stms.push_back(e.stm);
    cache.parameter_partials.push_back(e.parameter_partials);
    cache.light_times.push_back(e.light_time);

    RowSensitivity sensitivity;
    sensitivity.jacobian = e.observable_jacobian;
    sensitivity.jacobian_wide = e.observable_partials;
    sensitivity.hessian = e.hessians;
    // Appends the row that the back() writes below complete, so it must come first.
    out.push_row(id, e.topocentric, e.observable_covariance, o, e.light_time, std::move(sensitivity));
    out.rows.object_id.back() = object_id;
    out.rows.aberrated_state.back() = e.aberrated_state;
    if (config.compute_diagnostics) {
      auto geometry = ephemeris_detail::fill_row_geometry(*sys.spk, photometry, e.state_covariance, o,
                                                          o.coordinates.t.mjd_tdb(), out);
      if (!geometry.ok()) return err(std::move(geometry).error());
    }
  }
  sequence.reset();

  cache.orbit_id = id;
  cache.object_id = object_id;
  cache.orbit_frame = input.frame;
  cache.frame = config.frame;
  return CachedEphemeris{EphemerisResult::assemble(std::move(out), orbits), std::move(cache)};
}

Result<CachedEphemeris, EphemerisGenerationError> generate_optical_with_cache(const BuiltSystem& system,
                                                                              const Orbits& orbits,
                                                                              std::span<const Observer> observers,
                                                                              const EphemerisConfig& config) {
  if (auto checked = system.check_request(config.frame, config.force_model, config.encounter_timescale_divisor());
      !checked.ok()) {
    return err(Error::propagation(std::move(checked).error()));
  }
  return generate_optical_with_cache(orbits, observers, system.system_share(), config);
}

Result<CachedEphemeris, EphemerisGenerationError> generate_optical_from_context(const Orbits& orbits,
                                                                                std::span<const Observer> observers,
                                                                                const EphemerisData& data,
                                                                                const EphemerisConfig& config) {
  // Refused before any build: a frame the sky cannot be rotated from is of
  // no use to the rows, whatever the store could build in it.
  if (auto refused = unrotatable_frame(config.frame, "ephemeris generation")) {
    return err(Error::propagation(std::move(*refused)));
  }
  auto built = BuiltSystem::from_ephemeris(data, config.force_model, config.frame);
  if (!built.ok()) return err(Error::propagation(std::move(built).error()));
  BuiltSystem& system = built.value();
  // from_ephemeris takes no divisor, so the request's is set here, before the system is shared.
  system.set_encounter_timescale_divisor(config.encounter_timescale_divisor());
  return generate_optical_with_cache(orbits, observers, system.system_share(), config);
}

}  // namespace trelline
