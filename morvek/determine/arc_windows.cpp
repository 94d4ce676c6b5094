/*
 * Splits a set of observations into a core around an initial orbit and further windows reaching
 * outward in time. The core's choice also fixes the time span lo to hi; what lies beyond it is
 * sorted by distance from the core on each side and cut into windows, taken from the later and
 * earlier sides in turn. Epochs are compared as TDB dates throughout, and the result holds indices
 * into the caller's observations.
 */
#include "morvek/determine/arc_windows.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace morvek {
namespace {

double tdb(const FitObservation& o) { return o.epoch.mjd_tdb(); }

// The core as every observation, in index order, with lo <= epoch <= hi.
IndexList observations_within(std::span<const FitObservation> obs, double lo, double hi) {
  IndexList core;
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const double t = tdb(obs[i]);
    if (t >= lo && t <= hi) core.push_back(i);
  }
  return core;
}

}  // namespace

std::optional<ArcWindows> arc_windows(double t_ref, const std::optional<std::vector<IndexList>>& opposition_groups,
                                      const std::optional<IndexList>& in_family,
                                      std::span<const FitObservation> observations) {
  if (observations.size() < kArcWindowMinObservations) return std::nullopt;

  const bool have_groups = opposition_groups && !opposition_groups->empty();
  // Starts inverted, so the first ordinary epoch sets both ends. If the list has only NaN epochs
  // the span stays inverted, and observations_within then selects nothing.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  // NaN epochs never move the span: both comparisons fail.
  auto span_of = [&](const IndexList& list) {
    for (std::size_t i : list) {
      const double t = tdb(observations[i]);
      if (t < lo) lo = t;
      if (t > hi) hi = t;
    }
  };
  IndexList core;
  // The in-family list counts only when groups are present and it has at least three entries. It
  // becomes the core as given, so other observations inside its span are not added.
  if (have_groups && in_family && in_family->size() >= kArcWindowMinObservations) {
    core = *in_family;
    span_of(core);
  } else if (have_groups) {
    span_of(opposition_groups->front());
    core = observations_within(observations, lo, hi);
  } else {
    lo = t_ref - kArcWindowDefaultHalfWidthDays;
    hi = t_ref + kArcWindowDefaultHalfWidthDays;
    core = observations_within(observations, lo, hi);
  }
  if (core.size() < kArcWindowMinObservations) return std::nullopt;

  const std::unordered_set<std::size_t> in_core(core.begin(), core.end());
  IndexList later;
  IndexList earlier;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (in_core.contains(i)) continue;
    const double t = tdb(observations[i]);
    // Neither test holds for a NaN epoch or for an observation inside the span but outside the
    // core, so such indices end up in no window.
    if (t > hi) later.push_back(i);
    if (t < lo) earlier.push_back(i);
  }
  // Nearest the core first; equal epochs keep ascending index order.
  std::stable_sort(later.begin(), later.end(),
                   [&](std::size_t a, std::size_t b) { return tdb(observations[a]) < tdb(observations[b]); });
  std::stable_sort(earlier.begin(), earlier.end(),
                   [&](std::size_t a, std::size_t b) { return tdb(observations[a]) > tdb(observations[b]); });

  ArcWindows windows;
  windows.push_back(std::move(core));
  std::size_t next_later = 0;
  std::size_t next_earlier = 0;
  // Each pass takes at least one index from a side that still has some, so the loop ends; once one
  // side runs out, the other continues alone.
  while (next_later < later.size() || next_earlier < earlier.size()) {
    if (next_later < later.size()) {
      // The limit is measured from the window's first member, not from the latest one added. Later
      // days 20, 45 and 60 give a limit of 50, so 20 and 45 share a window and 60 opens the next.
      const double t0 = tdb(observations[later[next_later]]);
      std::vector<std::size_t> w{later[next_later++]};
      while (next_later < later.size() && tdb(observations[later[next_later]]) <= t0 + kArcWindowLengthDays) {
        w.push_back(later[next_later++]);
      }
      windows.push_back(std::move(w));
    }
    if (next_earlier < earlier.size()) {
      // Mirrors the later side, going back in time: days -5, -30 and -40 give a limit of -35, so
      // -40 starts a new window.
      const double t0 = tdb(observations[earlier[next_earlier]]);
      std::vector<std::size_t> w{earlier[next_earlier++]};
      while (next_earlier < earlier.size() &&
             tdb(observations[earlier[next_earlier]]) >= t0 - kArcWindowLengthDays) {
        w.push_back(earlier[next_earlier++]);
      }
      windows.push_back(std::move(w));
    }
  }
  return windows;
}

std::optional<ArcWindows> arc_windows(const IodOutcome& iod, std::span<const FitObservation> observations) {
  return arc_windows(iod.state.t.mjd_tdb(), iod.apparitions, iod.window, observations);
}

}  // namespace morvek
