/*
 * Turns a finished propagation result into covariances. A lookup by orbit and epoch index yields a
 * handle holding the resolved kind, the chain and, for Mixture epochs, the matched components; the
 * single-epoch query and the series both build on it. The series also pairs chain epoch k with the
 * orbit's state row k and insists that their times agree, because sigma-point covariances and
 * parameter blocks are read from that row. The handle points into the result, which must outlive
 * it.
 */
#include "trelline/propagation/uncertainty.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "trelline/fatal.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// Half the median gap of the chain epochs (the upper one of an even count),
// at least half a day: mixture epochs are kept at encounters, chain epochs
// at the requested output, and the two need not coincide.
double mixture_tolerance(const std::vector<double>& epochs) {
  // With no gap to measure, the half-day floor applies; returning early also keeps f - 1 from
  // wrapping when there are no epochs.
  const std::size_t f = epochs.size();
  if (f <= 1) return 0.5;
  std::vector<double> gaps;
  gaps.reserve(f - 1);
  // Absolute differences, so a chain running backwards in time gets the same tolerance.
  for (std::size_t i = 0; i + 1 < f; ++i) gaps.push_back(std::fabs(epochs[i + 1] - epochs[i]));
  std::sort(gaps.begin(), gaps.end());
  // Epochs 0, 1, 2, 10 give sorted gaps 1, 1, 8; index 1 picks 1, so the tolerance is 0.5. One
  // long gap therefore does not widen it.
  return std::max(0.5 * gaps[(f - 1) / 2], 0.5);
}

// State rows lie orbit after orbit, so the row counts of the earlier orbits add up to the start:
// counts 3, 2, 4 put orbit 2 at row 5.
std::size_t first_row_of(const PropagationResult& result, std::size_t orbit) {
  std::size_t r = 0;
  for (std::size_t k = 0; k < orbit && k < result.rows_per_orbit.size(); ++k) {
    r += static_cast<std::size_t>(result.rows_per_orbit[k]);
  }
  return r;
}

}  // namespace

std::optional<Uncertainty> Uncertainty::at(const PropagationResult& result, std::size_t orbit, std::size_t epoch) {
  if (orbit >= result.chains.size()) return std::nullopt;
  const SensitivityChain& chain = result.chains[orbit];
  if (epoch >= chain.resolved_kinds.size()) return std::nullopt;
  Uncertainty u{chain.resolved_kinds[epoch], &chain, epoch, nullptr};
  if (u.kind.tag != ResolvedKind::Tag::Mixture) return u;
  if (epoch >= chain.epochs.size()) return std::nullopt;

  const double t = chain.epochs[epoch];
  const double tolerance = mixture_tolerance(chain.epochs);
  // A Mixture epoch without a match is still in range: the handle comes back with null components,
  // and the covariance query turns that into an error.
  if (orbit >= result.mixtures.size() || !result.mixtures[orbit]) return u;
  const MixtureChain& mixtures = *result.mixtures[orbit];
  std::optional<std::size_t> nearest;
  double best = 0.0;
  for (std::size_t i = 0; i < mixtures.epochs.size(); ++i) {
    const double d = std::fabs(mixtures.epochs[i] - t);
    // Strictly nearer replaces: ties keep the earlier, NaN never replaces.
    if (!nearest || d < best) {
      // A NaN distance must not become the first candidate, since no later distance would compare
      // below it.
      if (!nearest && std::isnan(d)) continue;
      nearest = i;
      best = d;
    }
  }
  // Written as a negated <= so that a NaN tolerance counts as no match. Only the nearest epoch is
  // considered; if it has no components entry, the next nearest is not tried.
  if (!nearest || !(best <= tolerance) || *nearest >= mixtures.components.size()) return u;
  u.components = &mixtures.components[*nearest];
  return u;
}

std::optional<Result<TaggedCovariance, ChainQueryError>> covariance_at_epoch(const PropagationResult& result,
                                                                             std::size_t orbit, std::size_t epoch) {
  const auto u = Uncertainty::at(result, orbit, epoch);
  if (!u) return std::nullopt;
  auto r = covariance_by_resolved_kind(EpochCovarianceLookup{u->kind, u->chain, u->index, u->components});
  if (r.ok()) r->epoch = u->chain->epochs.at(u->index);
  return r;
}

Result<std::vector<TaggedCovariance>, std::string> covariance_series(const PropagationResult& result,
                                                                     std::size_t orbit) {
  const std::size_t n_orbits = result.rows_per_orbit.size();
  if (result.chains.size() != n_orbits) {
    return err(text::format(
        "the result carries {} sensitivity chains for {} input orbits, so an orbit index does not name the same "
        "orbit in both — covariance cannot be read back by index until they agree",
        result.chains.size(), n_orbits));
  }
  if (orbit >= n_orbits) throw FatalError("covariance_series: the orbit index is out of range");
  const SensitivityChain& chain = result.chains[orbit];
  // Checked before any epoch's kind, so a chain without an initial covariance is refused even if
  // its sigma-point rows carry covariances.
  if (!chain.initial_covariance) return err(ChainQueryError::no_initial_covariance().to_string());

  const std::size_t first = first_row_of(result, orbit);
  const StateBatch& rows = result.states;
  // Epochs whose cloud was incomplete, by exact bit pattern.
  std::set<std::uint64_t> excused;
  // An orbit with no rows must not get here: its first index would name the next orbit's row, and
  // the warnings would be matched against the wrong id.
  if (result.rows_per_orbit[orbit] > 0 && first < rows.size()) {
    const std::string& id = rows.orbit_ids()[first];
    for (const PropagationWarning& w : result.diagnostics.warnings) {
      if (const auto* c = std::get_if<StructuredWarning::SigmaPointCloudIncomplete>(&w.value)) {
        if (c->orbit_id == id) excused.insert(std::bit_cast<std::uint64_t>(c->epoch_mjd_tdb));
      }
    }
  }

  std::vector<TaggedCovariance> out;
  out.reserve(chain.size());
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const auto u = Uncertainty::at(result, orbit, k);
    if (!u) throw FatalError("uncertainty handle present for in-range (orbit, epoch)");
    const std::size_t r = first + k;
    const double t = chain.epochs[k];
    // A row index past the end yields NaN, which equals nothing, so the comparison below reports
    // it like any other mismatch.
    const double row_t = r < rows.size() ? rows.coordinates()[r].t.mjd_tdb() : std::nan("");
    if (!(row_t == t)) {
      return err(text::format(
          "the state row addressed for chain epoch {} MJD TDB is stamped {} instead — the covariance and the epoch "
          "it would be labelled with come from different rows",
          t, row_t));
    }
    TaggedCovariance record;
    // Sigma-point epochs bypass the shared query, which refuses them; the record is assembled from
    // the row and the chain instead.
    if (u->kind.tag == ResolvedKind::Tag::SigmaPoint) {
      const auto& cov = rows.covariances()[r];
      if (!cov) {
        // Skipping makes the output shorter than the chain: epochs 1, 2, 3 with 2 excused give
        // records for 1 and 3. Callers must go by the record's epoch, not its position.
        if (excused.count(std::bit_cast<std::uint64_t>(t)) > 0) continue;
        return err(text::format(
            "no sample covariance on the propagated state at MJD {} (TDB), and no SigmaPointCloudIncomplete warning "
            "accounts for it — the sigma-point path either stores one or records why it could not, so this is an "
            "internal bookkeeping error",
            t));
      }
      record.matrix = *cov;
      record.kind = u->kind;
      const PsdVerdict psd = covariance_psd_check_6x6(*cov);
      // An indefinite sample covariance is still served, labelled with its smallest eigenvalue.
      record.quality =
          psd.negative ? CovarianceQuality::indefinite(psd.min_eigenvalue) : CovarianceQuality::ok(psd.min_eigenvalue);
      record.extended = rows.extended_covariances()[r];
      if (const auto& w = rows.wide_cross(r)) record.carrier = **w;
      record.solved = chain.solved_shape.value_or(SolvedShape{});
      record.origin = chain.origin;
      record.frame = chain.frame;
    } else {
      // One epoch that cannot be served, such as a Mixture epoch without components, fails the
      // whole series.
      auto served = covariance_by_resolved_kind(EpochCovarianceLookup{u->kind, u->chain, u->index, u->components});
      if (!served.ok()) return err(text::format("uncertainty construction failed: {}", served.error().to_string()));
      record = std::move(served).value();
      const SolvedShape& s = record.solved;
      // Six state columns, three per thrust correction and one per set flag: A1..A3 with DT make
      // 10.
      const unsigned width = 6 + 3 * s.n_thrust_corr + s.has_a1 + s.has_a2 + s.has_a3 + s.has_dt + s.has_amrat;
      if (width >= 7) {
        record.extended = rows.extended_covariances()[r];
        // Cleared first, so that a row without wide cross terms does not leave the served record's
        // carrier beside the row's extended covariance.
        record.carrier.reset();
        if (const auto& w = rows.wide_cross(r)) record.carrier = **w;
      }
    }
    record.epoch = t;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace trelline
