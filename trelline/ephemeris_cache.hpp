// The optical ephemeris of one orbit at one observer per observation, with
// the per-observation quantities an orbit fit needs again (the aberrated
// states, transition matrices, parameter partials and light times) kept in
// a cache the caller owns. Every call computes afresh: one propagation over
// the window of the observations, one observable per observation, one row
// per observation. Short lists are evaluated lazily on the calling thread,
// long ones in parallel on the worker pool first; the rows are the same bit
// for bit either way.
//
// Angles radians, positions au, epochs MJD TDB.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/ephemeris_result.hpp"
#include "trelline/epoch_observable.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/pool.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The propagation's initial state with its partials by the solved columns
// (17 lanes, zero from `partials.width` on): barycentric, integration frame,
// at the orbit's epoch.
struct InitialJetState {
  double epoch = 0.0;  // MJD TDB
  std::array<double, 6> state{};
  WideJacobian partials;
};

// One entry per observation, in observation order.
struct EphemerisCache {
  std::string orbit_id;
  std::optional<std::string> object_id;
  std::vector<CartesianCoordinates> aberrated_states;
  std::vector<std::optional<Matrix6>> stms;
  std::vector<std::optional<WideJacobian>> parameter_partials;
  std::vector<double> light_times;  // days
  // Present when the propagation kept a differentiable trajectory.
  std::optional<InitialJetState> initial_jet_state;
  Frame orbit_frame = Frame::ICRF;  // the orbit's coordinates
  Frame frame = Frame::ICRF;        // the configuration's

  std::size_t size() const { return light_times.size(); }
  // The entries at `indices`, in list order (an index may repeat); an index
  // at or past size() is a violated contract (FatalError).
  EphemerisCache select(std::span<const std::size_t> indices) const;
};

// The producer of per-observation results, consumed once in order: either
// computed on demand (lazy) or moved out of a list computed beforehand
// (precomputed). Discarding it discards what is left.
class ObservableSequence {
 public:
  using Item = Result<EpochObservable, EphemerisGenerationError>;

  static ObservableSequence lazy(const ObservableContext& context, std::size_t first, std::size_t end);
  // Results computed beforehand by blocks of `block` observations, one pool
  // task per block: an empty entry is one its block's task did not reach
  // because it threw, and what it threw is rethrown when the entry is
  // reached.
  static ObservableSequence precomputed(std::vector<std::optional<Item>> items,
                                        std::vector<TaskOutcome<bool>> blocks, std::size_t block);

  std::optional<Item> next();
  // The exact number left, as (lower, upper).
  std::pair<std::size_t, std::size_t> size_hint() const;
  // Skips up to n results; returns how many it fell short by.
  std::size_t advance_by(std::size_t n);
  std::optional<Item> nth(std::size_t n);
  bool is_lazy() const { return context_ != nullptr; }

 private:
  ObservableSequence() = default;
  const ObservableContext* context_ = nullptr;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  std::vector<std::optional<Item>> items_;
  std::vector<TaskOutcome<bool>> blocks_;
  std::size_t block_ = 1;
};

// [first epoch - lead, last epoch] (TDB) over the epochs' TDB dates, NaN
// ignored, with the light-time lead of `orbit`; nothing when the first or
// last is not finite (no epoch, or an infinite one).
std::optional<PropagationWindow> propagation_window(const Coordinates& orbit, std::span<const Epoch> epochs);

// Whether `observations` results at `threads` workers are evaluated in
// parallel first: from max(16 threads, 64) on, never at one thread.
bool parallel_observables(std::size_t observations, std::size_t threads);

using CachedEphemeris = std::pair<EphemerisResult, EphemerisCache>;

// The ephemeris of the one orbit of `orbits` (any other count is a violated
// contract, FatalError) at every observer, with its cache. The system's
// frame must be ICRF or EclipticJ2000. A list without a finite epoch is
// refused before anything is propagated.
Result<CachedEphemeris, EphemerisGenerationError> generate_optical_with_cache(
    const Orbits& orbits, std::span<const Observer> observers,
    const std::shared_ptr<const DynamicalSystem>& system, const EphemerisConfig& config);

// The same on a prebuilt system: stale data, then a frame, tier or divisor
// other than the configuration's are refused before any work.
Result<CachedEphemeris, EphemerisGenerationError> generate_optical_with_cache(const BuiltSystem& system,
                                                                              const Orbits& orbits,
                                                                              std::span<const Observer> observers,
                                                                              const EphemerisConfig& config);

// The same with a system built from the shared ephemeris data for the
// configuration's tier, frame and divisor, released at the end of the call.
Result<CachedEphemeris, EphemerisGenerationError> generate_optical_from_context(const Orbits& orbits,
                                                                                std::span<const Observer> observers,
                                                                                const EphemerisData& data,
                                                                                const EphemerisConfig& config);

}  // namespace trelline
