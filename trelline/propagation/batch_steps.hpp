// The steps of batch propagation after the per-orbit runs, each over the
// whole batch and on the calling thread: the merge of the per-orbit records
// in input order, the post-impact rows, and the split of the merged
// sensitivity rows into one chain per orbit. The driver runs them in a fixed
// order (batch.cpp); they are separate so that each can be checked on
// hand-made records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/event_order.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Orbits per worker in one block of the pool. The driver runs a block,
// merges it in index order and frees its records before the next block
// starts, so only one block's records wait for their merge at a time; a
// block's tail (workers idle while its last orbits finish) is a small part
// of a block this long.
inline constexpr std::size_t kBatchBlockPerWorker = 16;

// Everything the merge collects, orbit-major in input order.
struct MergedBatch {
  // Row columns, one entry per row.
  std::vector<std::string> orbit_ids;
  std::vector<CartesianCoordinates> states;
  std::vector<std::optional<Matrix6>> covariances;
  std::vector<std::optional<ExtendedCovariance>> extended;
  std::vector<std::optional<Boxed<WideCrossCovariance>>> wide;
  std::vector<double> row_epochs;  // MJD TDB
  std::vector<std::uint64_t> rows_per_orbit;
  SensitivityRows chain;

  // Keyed by orbit id; a later orbit appends (mixtures, kinds) or replaces
  // (initial covariance).
  std::map<std::string, std::vector<CloseApproachMixture>> mixtures;
  std::map<std::string, std::vector<ResolvedKind>> resolved_kinds;
  std::map<std::string, Matrix6> initial_covariance_by_id;

  std::vector<TaggedApproach> approaches;
  std::vector<TaggedImpactRecord> possible_impacts;
  std::vector<TaggedEvent> events;
  std::vector<KeyholeRecord> keyholes;
  std::vector<BifurcationRecord> bifurcations;
  std::vector<PropagationWarning> warnings;
  std::vector<std::optional<std::vector<DiagnosticSample>>> series;
  std::vector<RetainedSamples> retained;
  bool any_retained = false;

  // Per input orbit: kept until the encounters are sampled; the result
  // keeps the first one present.
  std::vector<std::optional<OrbitTrajectory>> trajectories;
  std::vector<std::optional<Matrix6>> initial_covariances;
  std::optional<EventRecord> stop_event;

  // Room for `rows` rows in the columns and the chain.
  void reserve(std::size_t orbits, std::size_t rows);
};

// Whether the Auto method's first-order pass found a linear impact
// probability strictly above threshold_ip_skip / 100 (NaN never is).
bool above_skip_threshold(const OrbitPropagation& first_pass, double threshold_ip_skip);

// Appends orbit k's record: its rows in TDB epoch order (stable, IEEE total
// order) with its sensitivity rows, resolved kinds and wide borders moved in
// lockstep. A list whose length cannot follow the rows fails with the
// output-assembly error of the orbit.
Result<Unit, PropagationError> merge_orbit(MergedBatch& batch, OrbitPropagation&& record, std::size_t k);

// The sorting permutation of the merge: stable, ascending by IEEE 754 total
// order, so that no value stops it.
std::vector<std::size_t> total_order_permutation(const std::vector<double>& epochs);

// Rewrites the rows that lie after their orbit's impact with the impact
// point carried along with the impacted body (or the state at impact), the
// covariance of the orbit's last row at or before the impact and that row's
// sensitivity entry. Fails only when the ephemeris cannot place the body.
Result<Unit, PropagationError> freeze_post_impact_rows(MergedBatch& batch, const std::vector<ImpactEntry>& impacts,
                                                       const DynamicalSystem& system);

struct PerOrbitChains {
  std::vector<SensitivityChain> chains;             // one per orbit, or empty
  std::vector<std::optional<MixtureChain>> mixtures;  // likewise
};

// One chain per input orbit cut out of the merged rows, with the orbit's
// initial covariance and resolved kinds, and its mixtures; both lists empty
// when no orbit has sensitivity data. Refuses orbits that share an id while
// data keyed by that id exists. Kind-length warnings go to batch.warnings.
Result<PerOrbitChains, PropagationError> split_chains(MergedBatch& batch, const Orbits& orbits,
                                                      const std::vector<ImpactEntry>& impacts, Frame frame);

}  // namespace trelline
