/*
 * Turns a finished pipeline run into a consistent orbit record. finish_orbit_record drives the
 * rest: it settles warnings and the stop event, cuts the parallel lists, then assigns one resolved
 * kind to each surviving row. Cutting comes before assigning, so the kinds match the rows in
 * number. For the Auto method the kinds come from the event list, which is sorted, paired into
 * encounter windows, scored against the possible impacts and extended with regime changes. The
 * helpers hold no state of their own; they work on the lists passed in, and a broken lockstep is
 * thrown as a FatalError.
 */
#include "trelline/propagation/assembly.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// How far an output epoch may lie past the stop epoch and still count as
// reached at it, days: the rounding of an epoch computed twice.
constexpr double kStopTolerance = 1e-9;

// Event lists up to this length are sorted by insertion.
constexpr std::size_t kInsertionSortLimit = 20;

// Throws with both sizes in the message when they differ. The truncation uses it for counts that
// must agree between parallel lists.
void check_equal(std::size_t left, std::size_t right, const char* what) {
  if (left == right) return;
  throw FatalError(text::format("assertion failed: {} (left: {}, right: {})", what, static_cast<std::uint64_t>(left),
                                static_cast<std::uint64_t>(right)));
}

template <class T>
void retain(std::vector<T>& list, const std::vector<std::uint8_t>& mask) {
  // Compacts in place: kept is the next free slot and never runs ahead of cursor, so no unread
  // entry is overwritten. With mask 1,0,1 entry 2 moves to slot 1 and the tail from slot 2 is
  // erased.
  std::size_t kept = 0;
  for (std::size_t cursor = 0; cursor < list.size(); ++cursor) {
    if (mask[cursor] == 0) continue;
    // While nothing has been dropped yet the slots coincide, and skipping the move avoids moving
    // an element onto itself.
    if (kept != cursor) list[kept] = std::move(list[cursor]);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// Escalation order of the kinds; the two sampling kinds rank alike.
int rank(ResolvedKind k) {
  // escalate_auto_kinds compares these numbers to pick the stronger of two kinds, so only their
  // order matters, not their values.
  switch (k.tag) {
    case ResolvedKind::Tag::Linear:
      return 0;
    case ResolvedKind::Tag::SecondOrder:
      return 1;
    case ResolvedKind::Tag::ThirdOrder:
      return 2;
    case ResolvedKind::Tag::Mixture:
      return 3;
    case ResolvedKind::Tag::MonteCarlo:
    case ResolvedKind::Tag::SigmaPoint:
      return 4;
  }
  return 0;
}

ResolvedKind of_tag(ResolvedKind::Tag tag) { return ResolvedKind{tag, 0}; }

// The kind a window's estimate asks for. A NaN estimate reaches no
// threshold, so it asks for Linear.
ResolvedKind::Tag candidate_for(double kappa, const UncertaintyMethod::Auto& t) {
  // The negated test is what sends NaN to Linear; written as kappa < threshold_first it would let
  // NaN fall through to Mixture. With thresholds 0.1 and 1.0, an estimate of 0.05 gives Linear,
  // 0.1 gives SecondOrder and 1.0 gives Mixture.
  if (!(kappa >= t.threshold_first)) return ResolvedKind::Tag::Linear;
  return kappa < t.threshold_mixture ? ResolvedKind::Tag::SecondOrder : ResolvedKind::Tag::Mixture;
}

// The nonlinearity estimate of one window over the possible impacts of its
// body inside it: the mixture evaluation's own figure when there is one,
// else the mean nonlinearity weighted by probability.
double window_estimate(const CloseApproachWindow& w, const std::vector<ImpactProbabilityRecord>& records) {
  double weighted = 0.0;
  double weights = 0.0;
  bool counted = false;
  for (const ImpactProbabilityRecord& r : records) {
    if (r.body != w.body) continue;
    const double t = r.epoch.mjd_tdb();
    if (!(w.start <= t && t <= w.end)) continue;
    // The first matching record with a mixture figure decides alone, and whatever was accumulated
    // before it is discarded.
    if (r.ip_agm) return r.nonlinearity.value_or(0.0);
    counted = true;
    // The floor keeps the mean defined when every probability is zero.
    const double q = std::max(r.ip_second_order.value_or(r.ip_linear), 1e-30);
    // For example, nonlinearities 0.5 and 0.1 with probabilities 0.001 and 0.003 give 0.0008 /
    // 0.004 = 0.2. A missing nonlinearity counts as zero but still adds its weight.
    weighted += r.nonlinearity.value_or(0.0) * q;
    weights += q;
  }
  // A window without a matching record scores zero; the flag also keeps this from dividing zero by
  // zero.
  return counted ? weighted / weights : 0.0;
}

EventRecord regime_change(const std::string& orbit_id, const std::optional<std::string>& object_id, double epoch,
                          ResolvedKind previous, ResolvedKind resolved, double kappa, double below, double above) {
  // The bounds below and above delimit the range of estimates that selects the escalated regime,
  // and both events of a window carry the same pair.
  return EventRecord::make<EventKind::CovarianceRegimeChange>(
      orbit_id, object_id, std::string(), Epoch::from_mjd_tdb(epoch), std::nullopt,
      event_payload::CovarianceRegimeChange{previous, resolved, kappa, below, above});
}

// Stable sort of (key, index) pairs by key alone; a NaN key compares less
// than nothing and nothing compares less than it.
using Keyed = std::pair<double, std::size_t>;

void insertion_sort(Keyed* first, Keyed* last) {
  for (Keyed* i = first + 1; i < last; ++i) {
    Keyed v = *i;
    Keyed* j = i;
    // The strict comparison keeps equal keys in their original order. The j > first test alone
    // bounds the walk, so a NaN key cannot carry it out of the range.
    while (j > first && v.first < (j - 1)->first) {
      *j = *(j - 1);
      --j;
    }
    *j = v;
  }
}

// Top-down merge sort; only the left half is copied out, so the scratch
// buffer holds half the range.
void merge_sort(Keyed* first, Keyed* last, Keyed* scratch) {
  // Both halves must be sorted before they are merged, and they can share one scratch buffer
  // because each recursive call has finished with it before the next use. A range of 21 splits
  // into 10 and 11, which both go to insertion sort.
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n <= kInsertionSortLimit) {
    insertion_sort(first, last);
    return;
  }
  Keyed* mid = first + n / 2;
  merge_sort(first, mid, scratch);
  merge_sort(mid, last, scratch);
  const std::size_t left_n = static_cast<std::size_t>(mid - first);
  std::copy(first, mid, scratch);
  Keyed* a = scratch;
  Keyed* a_end = scratch + left_n;
  Keyed* b = mid;
  // Writing from the front cannot overtake b: the gap between out and b equals the number of left
  // entries still waiting in scratch. Once those run out, the remaining right entries are already
  // in place, so only the left remainder needs copying.
  Keyed* out = first;
  // Take from the right only when strictly less: equal keys keep their order.
  while (a < a_end && b < last) *out++ = (b->first < a->first) ? *b++ : *a++;
  while (a < a_end) *out++ = *a++;
}

}  // namespace

std::vector<std::uint8_t> stop_keep_mask(const std::vector<StateRow>& rows, double t_stop, double t0) {
  const bool forward = t_stop >= t0;
  std::vector<std::uint8_t> mask(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double t = rows[i].mjd_tdb();
    // For a stop at 100 reached from 90, a row at 100.0000000005 is kept and one at 100.00000001
    // is dropped. A row with a NaN epoch fails either comparison and is dropped.
    mask[i] = forward ? t <= t_stop + kStopTolerance : t >= t_stop - kStopTolerance;
  }
  return mask;
}

void retain_by_mask(std::vector<StateRow>& list, const std::vector<std::uint8_t>& mask) { retain(list, mask); }
void retain_by_mask(WideBorders& list, const std::vector<std::uint8_t>& mask) { retain(list, mask); }

void truncate_at_stop_event(std::vector<StateRow>& results, WideBorders& wide_borders, SensitivityRows& sensitivity,
                            const std::optional<EventRecord>& stop_event, double t0) {
  if (!stop_event) return;
  const double t_stop = stop_event->epoch().mjd_tdb();
  // The mask is computed once, before any list shrinks, because its flags are indexed by the
  // original row positions.
  const std::vector<std::uint8_t> mask = stop_keep_mask(results, t_stop, t0);
  if (!wide_borders.empty()) {
    // Checked before the cut, since retain reads one flag per border and would run past a shorter
    // mask.
    check_equal(wide_borders.size(), mask.size(),
                "stop-condition truncation found results/wide_borders out of lockstep");
    retain_by_mask(wide_borders, mask);
  }
  retain_by_mask(results, mask);
  // The sensitivity rows are cut by epoch rather than by the mask, so the count check that follows
  // confirms that both cuts kept equally many rows.
  sensitivity.truncate_at(t_stop, t0);
  check_equal(results.size(), sensitivity.size(), "stop-condition truncation broke results/sensitivity lockstep");
  if (!wide_borders.empty() && wide_borders.size() != results.size()) {
    throw FatalError("stop-condition truncation broke results/wide_borders lockstep");
  }
}

std::vector<ResolvedKind> fill_resolved_kinds(ResolvedKind kind, std::size_t n) {
  return std::vector<ResolvedKind>(n, kind);
}

ResolvedKind resolved_kind_of(const UncertaintyMethod& method) {
  using M = UncertaintyMethod;
  if (method.is<M::SecondOrder>()) return of_tag(ResolvedKind::Tag::SecondOrder);
  if (method.is<M::GaussianMixture>()) return of_tag(ResolvedKind::Tag::Mixture);
  if (method.is<M::ThirdOrder>()) return of_tag(ResolvedKind::Tag::ThirdOrder);
  // finish_orbit_record handles Auto before calling this, so reaching the throw means a caller
  // skipped that test.
  if (method.is<M::Auto>()) throw FatalError("resolved_kind_of: the Auto method resolves per row");
  return ResolvedKind::linear();
}

void sort_events_by_epoch(EventList& events) {
  const std::size_t n = events.size();
  if (n < 2) return;
  std::vector<Keyed> keys(n);
  // Sorting small pairs of epoch and index leaves the events untouched until the final order is
  // known; each is then moved into the new list just once.
  for (std::size_t i = 0; i < n; ++i) keys[i] = {events[i].epoch().mjd_tdb(), i};
  if (n <= kInsertionSortLimit) {
    insertion_sort(keys.data(), keys.data() + n);
  } else {
    // The largest left half is n / 2 entries, at the top level, so this size also serves every
    // deeper merge.
    std::vector<Keyed> scratch(n / 2 + 1);
    merge_sort(keys.data(), keys.data() + n, scratch.data());
  }
  bool moved = false;
  // An index out of place means the order changed; otherwise the list is left as it is, without a
  // rebuild.
  for (std::size_t i = 0; i < n; ++i) moved = moved || keys[i].second != i;
  if (!moved) return;
  EventList sorted;
  sorted.reserve(n);
  for (const Keyed& k : keys) sorted.push_back(std::move(events[k.second]));
  events = std::move(sorted);
}

std::vector<CloseApproachWindow> close_approach_windows(const EventList& events) {
  std::vector<CloseApproachWindow> windows;
  // Pending starts, one per body; few bodies, so a list.
  std::vector<std::pair<Origin, double>> pending;
  auto find = [&pending](const Origin& body) {
    return std::find_if(pending.begin(), pending.end(), [&body](const auto& p) { return p.first == body; });
  };
  // Relies on the events being in epoch order. Starts of one body at 1 and 2 followed by its end
  // at 5 give the single window from 2 to 5.
  for (const EventRecord& e : events) {
    const EventKind k = e.kind();
    if (k != EventKind::CloseApproachStart && k != EventKind::CloseApproachEnd) continue;
    const std::optional<Origin> body = e.body();
    if (!body) continue;
    const double t = e.epoch().mjd_tdb();
    auto it = find(*body);
    if (k == EventKind::CloseApproachStart) {
      if (it != pending.end()) {
        it->second = t;
      } else {
        pending.emplace_back(*body, t);
      }
    } else if (it != pending.end()) {
      windows.push_back(CloseApproachWindow{*body, it->second, t});
      // Erasing the matched start makes a second end of the same body find nothing, and it must
      // follow the push because the window reads its start through the iterator.
      pending.erase(it);
    }
  }
  return windows;
}

std::vector<ResolvedKind> escalate_auto_kinds(const std::vector<StateRow>& rows, EventList& events,
                                              const std::vector<ImpactProbabilityRecord>& possible_impacts,
                                              const UncertaintyMethod::Auto& thresholds, const std::string& orbit_id,
                                              const std::optional<std::string>& object_id) {
  // Window pairing needs epoch order, so this sort has to come first.
  sort_events_by_epoch(events);
  const std::vector<CloseApproachWindow> windows = close_approach_windows(events);
  std::vector<double> kappa(windows.size());
  for (std::size_t w = 0; w < windows.size(); ++w) kappa[w] = window_estimate(windows[w], possible_impacts);

  std::vector<ResolvedKind> kinds = fill_resolved_kinds(ResolvedKind::linear(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double t = rows[i].mjd_tdb();
    for (std::size_t w = 0; w < windows.size(); ++w) {
      // Both ends are inclusive, so a row at the shared boundary of two windows belongs to both.
      if (!(windows[w].start <= t && t <= windows[w].end)) continue;
      const ResolvedKind candidate = of_tag(candidate_for(kappa[w], thresholds));
      // Where windows overlap the highest-ranking kind wins, whatever the order of the windows: a
      // row inside a SecondOrder and a Mixture window ends as Mixture.
      if (rank(candidate) > rank(kinds[i])) kinds[i] = candidate;
    }
  }

  const double inf = std::numeric_limits<double>::infinity();
  // The events follow from the windows alone, so an escalated window yields its pair even when no
  // output row falls inside it.
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const ResolvedKind::Tag tag = candidate_for(kappa[w], thresholds);
    if (tag == ResolvedKind::Tag::Linear) continue;
    const bool mixture = tag == ResolvedKind::Tag::Mixture;
    const double below = mixture ? thresholds.threshold_mixture : thresholds.threshold_first;
    const double above = mixture ? inf : thresholds.threshold_mixture;
    const ResolvedKind regime = of_tag(tag);
    events.push_back(regime_change(orbit_id, object_id, windows[w].start, ResolvedKind::linear(), regime, kappa[w],
                                   below, above));
    events.push_back(regime_change(orbit_id, object_id, windows[w].end, regime, ResolvedKind::linear(), kappa[w],
                                   below, above));
  }
  // The regime changes were appended at the end and need sorting in. As the sort is stable, they
  // land after existing events of the same epoch.
  sort_events_by_epoch(events);
  return kinds;
}

void finish_orbit_record(OrbitPropagation& record, const std::optional<StopCondition>& stop,
                         const UncertaintyMethod& method, const std::string& orbit_id,
                         const std::optional<std::string>& object_id) {
  // Clears any earlier value, so the field is set only when the condition fired in this run.
  record.stop_event.reset();
  if (stop) {
    // The new list starts with the stop-condition warnings and the gathered ones are moved in
    // behind them, keeping their order.
    std::vector<PropagationWarning> warnings = backward_trigger_warnings(*stop, record.events, orbit_id);
    warnings.insert(warnings.end(), std::make_move_iterator(record.warnings.begin()),
                    std::make_move_iterator(record.warnings.end()));
    record.warnings = std::move(warnings);
    // An armed condition whose encounter never ended did not fire.
    if (stop->satisfied && stop->trigger) record.stop_event = stop->trigger->clone();
    truncate_at_stop_event(record.results, record.wide_borders, record.sensitivity, record.stop_event,
                           stop->start_epoch_tdb);
  }
  if (const auto* automatic = method.get_if<UncertaintyMethod::Auto>()) {
    record.resolved_kinds = escalate_auto_kinds(record.results, record.events, record.possible_impacts, *automatic,
                                                orbit_id, object_id);
  } else {
    record.resolved_kinds = fill_resolved_kinds(resolved_kind_of(method), record.results.size());
  }
}

}  // namespace trelline
