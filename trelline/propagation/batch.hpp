// Batch propagation: every orbit of a batch carried to one common list of
// target epochs, one task per orbit on a worker pool, and the per-orbit
// records merged into one result.
//
// The result never depends on the number of workers: each orbit's outcome
// goes into its own slot, the slots are merged in input order, and every
// later step (ordering, post-impact rows, per-orbit chains, encounter
// sampling and blocks) runs on the calling thread over lists whose order is
// fixed by the input alone. When several orbits fail, the lowest failing
// index is reported, whatever the schedule was.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// What every per-orbit task of one batch reads; nothing in it is written.
struct BatchEnvironment {
  const Orbits& orbits;
  const PropagationConfig& config;
  const std::vector<double>& targets;  // MJD TDB, in the caller's order
  std::shared_ptr<const DynamicalSystem> system;
};

// Orbit k of the batch with its own force-model context. The Auto method
// runs a first-order pass and repeats with the full method only when that
// pass finds a linear impact probability above threshold_ip_skip / 100.
Result<OrbitPropagation, PropagationError> propagate_orbit_at(const BatchEnvironment& env, std::size_t k);

// Propagates every orbit to `targets`. Refused before anything runs: an
// empty epoch list ("Times array is empty", even for an empty batch), then a
// configuration frame other than the system's. A batch of one orbit runs on
// the calling thread; larger batches on the pool `num_threads` asks for.
Result<PropagationResult, PropagationError> propagate_batch(const Orbits& orbits, const std::vector<Epoch>& targets,
                                                            std::shared_ptr<const DynamicalSystem> system,
                                                            const PropagationConfig& config);

}  // namespace trelline
