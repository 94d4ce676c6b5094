// The merge of per-orbit records and the split of the merged sensitivity
// rows back into one chain per orbit.
#include <algorithm>
#include <bit>
#include <numeric>
#include <unordered_map>

#include "trelline/propagation/batch_steps.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

using text::format;

namespace {

// IEEE 754 total order as a signed integer key: negative values have their
// magnitude bits flipped so that every double, NaNs included, has a place.
std::int64_t total_order_key(double x) {
  // For a negative value the arithmetic shift gives all ones, and the unsigned shift by one then
  // clears the top bit, so the XOR flips everything but the sign; for other values the mask is
  // zero. Thus -0.0 becomes -1 and +0.0 stays 0, which puts -0.0 just below +0.0, and -2.0 gets a
  // smaller key than -1.0.
  const auto i = std::bit_cast<std::int64_t>(x);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// An empty permutation counts as the identity, so an orbit without rows skips the reordering in
// merge_orbit.
bool is_identity(const std::vector<std::size_t>& perm) {
  for (std::size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != i) return false;
  }
  return true;
}

// Entry j becomes the former entry perm[j]; each source is moved once.
template <class T>
void apply_permutation(std::vector<T>& v, const std::vector<std::size_t>& perm) {
  // The list must have exactly as many entries as perm: a shorter one would be read past its end,
  // a longer one would lose entries. merge_orbit compares the lengths first.
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t src : perm) out.push_back(std::move(v[src]));
  v = std::move(out);
}

std::string reorder_mismatch(const char* what, std::size_t got, std::size_t rows) {
  return format("{} rows ({}) do not match state rows ({}); cannot reorder the output coherently", what, got, rows);
}

}  // namespace

// Call this before the first merge: the chain is replaced by a new one, not enlarged, so rows
// already in it would be lost.
void MergedBatch::reserve(std::size_t orbits, std::size_t rows) {
  orbit_ids.reserve(rows);
  states.reserve(rows);
  covariances.reserve(rows);
  extended.reserve(rows);
  wide.reserve(rows);
  row_epochs.reserve(rows);
  rows_per_orbit.reserve(orbits);
  chain = SensitivityRows::with_capacity(rows);
  series.reserve(orbits);
  trajectories.reserve(orbits);
  initial_covariances.reserve(orbits);
}

// Entry j of the result names the source row that moves to place j: epochs {3, 1, 2} give {1, 2,
// 0}. Rows with equal keys keep their order, because the indices start ascending and the sort is
// stable.
std::vector<std::size_t> total_order_permutation(const std::vector<double>& epochs) {
  std::vector<std::size_t> perm(epochs.size());
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) {
    // Comparing the doubles with < would break the strict weak ordering the sort requires as soon
    // as one epoch is NaN; the integer keys always compare consistently.
    return total_order_key(epochs[a]) < total_order_key(epochs[b]);
  });
  return perm;
}

// Must be called once per orbit in input order, since split_chains finds an orbit's rows by
// position. Every failure returns before the first append, so a refused record leaves the batch as
// it was, though the record itself may already be reordered.
Result<Unit, PropagationError> merge_orbit(MergedBatch& batch, OrbitPropagation&& record, std::size_t k) {
  const std::size_t m = record.results.size();
  // A copy, because the rows' own id strings are moved into the batch below while this one still
  // serves as map key.
  const std::string orbit_id = m > 0 ? record.results.front().orbit_id : std::string();

  std::vector<double> epochs;
  epochs.reserve(m);
  for (const StateRow& row : record.results) epochs.push_back(row.mjd_tdb());

  const std::vector<std::size_t> perm = total_order_permutation(epochs);
  if (!is_identity(perm)) {
    // Every list that follows the rows must move with them; one of another
    // length would leave rows paired with another epoch's derivatives.
    const std::size_t n_sens = record.sensitivity.size();
    if (n_sens != 0 && n_sens != m) {
      return err(PropagationError::output_assembly(orbit_id, reorder_mismatch("sensitivity", n_sens, m)));
    }
    const std::size_t n_kinds = record.resolved_kinds.size();
    if (n_kinds != 0 && n_kinds != m) {
      return err(PropagationError::output_assembly(orbit_id, reorder_mismatch("resolved-kind", n_kinds, m)));
    }
    const std::size_t n_wide = record.wide_borders.size();
    if (n_wide != 0 && n_wide != m) {
      return err(PropagationError::output_assembly(orbit_id, reorder_mismatch("wide border", n_wide, m)));
    }
    if (n_sens != 0) record.sensitivity.permute(perm);
    if (n_kinds != 0) apply_permutation(record.resolved_kinds, perm);
    if (n_wide != 0) apply_permutation(record.wide_borders, perm);
    apply_permutation(record.results, perm);
    // The epochs move too, since row_epochs is filled from this list and must stay paired with the
    // reordered rows.
    apply_permutation(epochs, perm);
  }
  // Also checked when the rows were already in order, because the loop below reads the borders by
  // row index.
  if (!record.wide_borders.empty() && record.wide_borders.size() != m) {
    return err(PropagationError::output_assembly(
        orbit_id, format("wide border rows ({}) do not match state rows ({}); cannot assemble the output coherently",
                         record.wide_borders.size(), m)));
  }

  // Recorded for an orbit with zero rows as well, so that entry k remains the count of input orbit
  // k.
  batch.rows_per_orbit.push_back(m);
  for (std::size_t i = 0; i < m; ++i) {
    StateRow& row = record.results[i];
    batch.orbit_ids.push_back(std::move(row.orbit_id));
    batch.states.push_back(row.coordinates);
    batch.covariances.push_back(row.covariance);
    batch.extended.push_back(std::move(row.extended_covariance));
    batch.row_epochs.push_back(epochs[i]);
    if (record.wide_borders.empty()) {
      // An empty entry keeps this column at one entry per row.
      batch.wide.emplace_back();
    } else {
      batch.wide.push_back(std::move(record.wide_borders[i]));
    }
  }

  // The id is taken from the first row, so an orbit without rows has no key under which these
  // could be stored.
  if (m > 0) {
    if (!record.mixtures.empty()) {
      auto& slot = batch.mixtures[orbit_id];
      for (CloseApproachMixture& mix : record.mixtures) slot.push_back(std::move(mix));
    }
    if (record.initial_covariance) batch.initial_covariance_by_id[orbit_id] = *record.initial_covariance;
    if (!record.resolved_kinds.empty()) {
      auto& slot = batch.resolved_kinds[orbit_id];
      slot.insert(slot.end(), record.resolved_kinds.begin(), record.resolved_kinds.end());
    }
  }
  // One entry per orbit, present or not, so this list is indexed by input position, unlike the map
  // above.
  batch.initial_covariances.push_back(record.initial_covariance);

  batch.chain.append(std::move(record.sensitivity));
  for (CloseApproachRecord& r : record.close_approaches) batch.approaches.push_back({std::move(r), k});
  for (ImpactProbabilityRecord& r : record.possible_impacts) batch.possible_impacts.push_back({std::move(r), k});
  for (EventRecord& e : record.events) batch.events.push_back({std::move(e), k});
  for (KeyholeRecord& r : record.keyholes) batch.keyholes.push_back(std::move(r));
  for (BifurcationRecord& r : record.bifurcations) batch.bifurcations.push_back(std::move(r));
  for (PropagationWarning& w : record.warnings) batch.warnings.push_back(std::move(w));
  batch.series.push_back(std::move(record.diagnostics));
  // Only orbits with samples add an entry, so a position in this list is not an orbit index.
  if (record.retained_samples) {
    batch.retained.push_back(std::move(*record.retained_samples));
    batch.any_retained = true;
  }
  batch.trajectories.push_back(std::move(record.trajectory));
  // The first stop event in merge order is kept, whatever its epoch.
  if (!batch.stop_event && record.stop_event) batch.stop_event = std::move(record.stop_event);
  return Unit{};
}

Result<PerOrbitChains, PropagationError> split_chains(MergedBatch& batch, const Orbits& orbits,
                                                      const std::vector<ImpactEntry>& impacts, Frame frame) {
  const std::size_t rows = batch.orbit_ids.size();
  // The blocks below are cut from the chain by row number, which is meaningful only if chain and
  // rows correspond one to one.
  if (batch.chain.size() != rows) {
    return err(PropagationError::output_assembly(
        "", format("sensitivity rows ({}) do not match delivered state rows ({}); cannot split the chains per orbit",
                   batch.chain.size(), rows)));
  }

  const std::size_t n = orbits.size();
  PerOrbitChains out;
  out.chains.reserve(n);
  out.mixtures.reserve(n);
  bool any_chain = false;
  std::size_t r = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t c = k < batch.rows_per_orbit.size() ? static_cast<std::size_t>(batch.rows_per_orbit[k]) : 0;
    const std::string& id = orbits.orbit_id(k);
    if (c == 0) {
      // The empty chain holds the orbit's place, so that chains[k] and mixtures[k] belong to input
      // orbit k.
      out.chains.push_back(SensitivityChain::empty(frame));
      out.mixtures.emplace_back();
      continue;
    }
    if (batch.orbit_ids[r] != id) {
      return err(PropagationError::output_assembly(
          id, format("row block at index {} belongs to orbit_id {}, not to input orbit {} ({}); the output rows are "
                     "not orbit-major in input order",
                     r, batch.orbit_ids[r], k, id)));
    }
    // Both ends are inclusive. Row counts {3, 0, 2} give rows 0 to 2 for orbit 0, nothing for
    // orbit 1 and rows 3 to 4 for orbit 2.
    const std::size_t first = r, last = r + c - 1;
    r += c;
    if (!batch.chain.range_has_stm(first, last)) {
      out.chains.push_back(SensitivityChain::empty(frame));
      out.mixtures.emplace_back();
      continue;
    }
    const auto sigma = batch.initial_covariance_by_id.find(id);
    SensitivityChain chain = batch.chain.slice(
        first, last,
        sigma == batch.initial_covariance_by_id.end() ? std::nullopt : std::optional<Matrix6>(sigma->second), frame);
    const std::size_t len = chain.size();

    const auto kinds = batch.resolved_kinds.find(id);
    if (kinds != batch.resolved_kinds.end()) {
      const std::vector<ResolvedKind>& all = kinds->second;
      if (all.size() == len) {
        chain.resolved_kinds = all;
      } else if (last < all.size()) {
        // The id's kinds hold several orbits' rows; this orbit's are the
        // same row block.
        if (c == len) {
          chain.resolved_kinds.assign(all.begin() + static_cast<std::ptrdiff_t>(first),
                                      all.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        } else {
          // A mismatch costs only the kinds: the chain is still delivered, with its kinds left
          // unassigned and a warning added.
          batch.warnings.push_back({StructuredWarning::ResolvedKindLengthMismatch{id, len, c}});
        }
      } else {
        batch.warnings.push_back({StructuredWarning::ResolvedKindLengthMismatch{id, len, all.size()}});
      }
    }

    std::optional<MixtureChain> mixtures;
    const auto mix = batch.mixtures.find(id);
    if (mix != batch.mixtures.end()) {
      MixtureChain mc;
      for (const CloseApproachMixture& m : mix->second) {
        mc.epochs.push_back(m.epoch.mjd_tdb());
        mc.components.push_back(m.components);
      }
      mixtures = std::move(mc);
    }
    out.chains.push_back(std::move(chain));
    out.mixtures.push_back(std::move(mixtures));
    any_chain = true;
  }

  // Data keyed by orbit id would be served to the wrong orbit when two
  // orbits share an id: the initial covariance behind a chain, or the
  // impactor's surface state behind post-impact rows.
  if (!impacts.empty() || any_chain) {
    std::unordered_map<std::string, std::size_t> first_index;
    for (std::size_t k = 0; k < n; ++k) {
      const std::string& id = orbits.orbit_id(k);
      // The first orbit with an id stays in the map, so each later holder is compared with that
      // one.
      const auto [it, inserted] = first_index.emplace(id, k);
      if (inserted) continue;
      const std::size_t f = it->second;
      const bool impacted = std::any_of(impacts.begin(), impacts.end(),
                                        [&](const ImpactEntry& e) { return e.orbit_id == id; });
      // Shared ids pass when neither orbit has a chain and the id has no impact. This indexes
      // chains by orbit, so it must run before the lists are cleared below.
      if (out.chains[f].size() > 0 || out.chains[k].size() > 0 || impacted) {
        return err(PropagationError::shared_orbit_id(f, k, id));
      }
    }
  }

  // Without any chain the lists go away whole: an empty list that kept its
  // room for one chain per orbit would hold that room as long as the result.
  if (!any_chain) out = PerOrbitChains{};
  // Both lists may be empty here, so a caller has to test for that before indexing by orbit.
  return out;
}

}  // namespace trelline
