// Ordering, merging and filtering of the batch lists. Every ordering works
// on precomputed TDB keys (a UTC epoch converts once, not once per
// comparison) and moves the records once into their new places.
#include "trelline/propagation/event_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "trelline/fatal.hpp"

namespace trelline {
namespace {

// Near-duplicate records of one orbit id and one body lie closer than this
// (days): the same closest approach seen by two detections.
constexpr double kDuplicateSpan = 1e-6;
// Slack on both sides of a capture window (days), so that an event found at
// the capture's own boundary by a separate root search still counts inside.
constexpr double kCaptureSlack = 1e-9;

// v reordered so that element j is the former v[order[j]] (a permutation).
// In place, cycle by cycle: a batch's events run to megabytes, and a
// reordered copy would hold them twice.
template <class T>
void apply_order(std::vector<T>& v, const std::vector<std::size_t>& order) {
  std::vector<bool> placed(v.size(), false);
  for (std::size_t start = 0; start < v.size(); ++start) {
    if (placed[start]) continue;
    T first = std::move(v[start]);
    std::size_t j = start;
    for (;;) {
      placed[j] = true;
      const std::size_t from = order[j];
      if (from == start) {
        v[j] = std::move(first);
        break;
      }
      v[j] = std::move(v[from]);
      j = from;
    }
  }
}

// The stable ascending order of finite keys; a NaN key cannot be placed and
// is a violated contract of the records' producer.
std::vector<std::size_t> stable_key_order(const std::vector<double>& keys, const char* what) {
  for (double k : keys) {
    if (std::isnan(k)) throw FatalError(std::string("internal error: ") + what + " epoch is not a number");
  }
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

// Sorts by epoch, then collapses each run of duplicates onto its closest
// record in one pass: `w` holds the record kept so far, and every further
// comparison uses its epoch.
template <class T, class EpochOf, class DistanceOf>
void order_and_merge(std::vector<OrbitTagged<T>>& records, EpochOf epoch_of, DistanceOf distance_of,
                     const char* what) {
  std::vector<double> keys;
  keys.reserve(records.size());
  for (const auto& r : records) keys.push_back(epoch_of(r.record));
  const std::vector<std::size_t> order = stable_key_order(keys, what);
  apply_order(records, order);
  apply_order(keys, order);
  if (records.size() < 2) return;
  std::size_t w = 0;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const T& kept = records[w].record;
    const T& next = records[r].record;
    const bool duplicate =
        kept.body == next.body && kept.orbit_id == next.orbit_id && std::fabs(keys[w] - keys[r]) < kDuplicateSpan;
    if (duplicate) {
      if (distance_of(kept) > distance_of(next)) {
        records[w] = std::move(records[r]);
        keys[w] = keys[r];
      }
    } else {
      ++w;
      if (w != r) {
        records[w] = std::move(records[r]);
        keys[w] = keys[r];
      }
    }
  }
  records.resize(w + 1);
}

// A stable merge sort on `a < b` alone. A NaN key never compares less, so it
// breaks the strict weak order std::stable_sort requires; a merge that only
// ever asks "is the right one strictly smaller" stays in bounds and finishes
// whatever the keys are.
std::vector<std::size_t> stable_merge_order(const std::vector<double>& keys) {
  const std::size_t n = keys.size();
  std::vector<std::size_t> a(n), b(n);
  std::iota(a.begin(), a.end(), std::size_t{0});
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) b[k++] = keys[a[j]] < keys[a[i]] ? a[j++] : a[i++];
      while (i < mid) b[k++] = a[i++];
      while (j < hi) b[k++] = a[j++];
    }
    a.swap(b);
  }
  return a;
}

// The grouping key of a capture mark.
std::int32_t capture_body_id(const EventRecord& e) {
  const std::optional<Origin> body = e.body();
  if (!body) throw FatalError("internal error: a capture event carries no body");
  return body->naif_id();
}

struct CaptureMark {
  double t = 0.0;
  bool start = false;
};

struct CaptureGroup {
  std::string orbit_id;
  std::int32_t body_id = 0;
  Origin body;
  std::vector<CaptureMark> marks;
};

// The body an event is suppressed by, for the two kinds a capture hides.
const Origin* suppressible_body(const EventRecord& e) {
  if (const auto* p = e.get_if<EventKind::Periapsis>()) return &p->body;
  if (const auto* p = e.get_if<EventKind::PossibleImpact>()) return &p->record->body;
  return nullptr;
}

}  // namespace

void order_close_approaches(std::vector<TaggedApproach>& approaches) {
  order_and_merge(
      approaches, [](const CloseApproachRecord& r) { return r.t_ca.mjd_tdb(); },
      [](const CloseApproachRecord& r) { return r.distance_au; }, "a close-approach");
}

void order_possible_impacts(std::vector<TaggedImpactRecord>& impacts) {
  order_and_merge(
      impacts, [](const ImpactProbabilityRecord& r) { return r.epoch.mjd_tdb(); },
      [](const ImpactProbabilityRecord& r) { return r.miss_distance_au; }, "a possible-impact");
}

void append_record_events(std::vector<TaggedEvent>& events, const std::vector<TaggedApproach>& approaches,
                          const std::vector<TaggedImpactRecord>& impacts) {
  for (const TaggedApproach& a : approaches) {
    // The object passed inside the body: an impact or an entry reports it.
    if (a.record.body_radius_km && *a.record.body_radius_km > a.record.distance_km) continue;
    events.push_back(TaggedEvent{EventRecord::periapsis(a.record), a.orbit});
  }
  for (const TaggedImpactRecord& p : impacts) events.push_back(TaggedEvent{EventRecord::possible_impact(p.record), p.orbit});
}

void order_events(std::vector<TaggedEvent>& events) {
  std::vector<double> keys;
  keys.reserve(events.size());
  for (const TaggedEvent& e : events) keys.push_back(e.record.epoch().mjd_tdb());
  apply_order(events, stable_merge_order(keys));
}

std::vector<ImpactEntry> impact_list(const std::vector<TaggedEvent>& events) {
  std::vector<ImpactEntry> out;
  for (const TaggedEvent& e : events) {
    if (e.record.kind() == EventKind::Impact) out.push_back({e.record.orbit_id, e.record.epoch().mjd_tdb(), e.orbit});
  }
  return out;
}

bool after_impact(const std::vector<ImpactEntry>& impacts, const std::string& orbit_id, double t) {
  return std::any_of(impacts.begin(), impacts.end(),
                     [&](const ImpactEntry& i) { return i.orbit_id == orbit_id && i.t < t; });
}

void before_impact_cut(std::vector<TaggedEvent>& events, const std::vector<ImpactEntry>& impacts) {
  if (impacts.empty()) return;
  std::erase_if(events, [&](const TaggedEvent& e) {
    return e.record.kind() != EventKind::PossibleImpact &&
           after_impact(impacts, e.record.orbit_id, e.record.epoch().mjd_tdb());
  });
}

std::vector<std::pair<std::size_t, std::string>> rows_after_impact(const std::vector<std::string>& orbit_ids,
                                                                   const std::vector<double>& epochs,
                                                                   const std::vector<ImpactEntry>& impacts) {
  std::vector<std::pair<std::size_t, std::string>> out;
  if (impacts.empty()) return out;
  const std::size_t n = std::min(orbit_ids.size(), epochs.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (after_impact(impacts, orbit_ids[k], epochs[k])) out.emplace_back(k, orbit_ids[k]);
  }
  return out;
}

std::vector<CaptureWindow> capture_windows(const std::vector<TaggedEvent>& events) {
  std::vector<CaptureGroup> groups;
  for (const TaggedEvent& e : events) {
    const EventKind k = e.record.kind();
    if (k != EventKind::CaptureStart && k != EventKind::CaptureEnd) continue;
    const std::int32_t id = capture_body_id(e.record);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const CaptureGroup& c) {
      return c.body_id == id && c.orbit_id == e.record.orbit_id;
    });
    if (g == groups.end()) {
      groups.push_back(CaptureGroup{e.record.orbit_id, id, *e.record.body(), {}});
      g = groups.end() - 1;
    }
    g->marks.push_back({e.record.epoch().mjd_tdb(), k == EventKind::CaptureStart});
  }

  std::vector<CaptureWindow> out;
  for (CaptureGroup& g : groups) {
    for (const CaptureMark& m : g.marks) {
      if (std::isnan(m.t)) throw FatalError("internal error: a capture mark epoch is not a number");
    }
    // A start before an end at one epoch: a capture that begins where
    // another ends continues it.
    std::stable_sort(g.marks.begin(), g.marks.end(), [](const CaptureMark& a, const CaptureMark& b) {
      return a.t < b.t || (a.t == b.t && a.start && !b.start);
    });
    // Nesting depth pairing; an end without a start opens on the far past.
    int depth = 0;
    double open = -kOpenWindowSide;
    for (const CaptureMark& m : g.marks) {
      if (m.start) {
        if (depth == 0) open = m.t;
        ++depth;
        continue;
      }
      --depth;
      if (depth < 1) {
        out.push_back({g.orbit_id, g.body, open, m.t});
        depth = 0;
        open = -kOpenWindowSide;
      }
    }
    if (depth > 0) out.push_back({g.orbit_id, g.body, open, kOpenWindowSide});
  }
  return out;
}

void outside_capture_windows(std::vector<TaggedEvent>& events) {
  const std::vector<CaptureWindow> windows = capture_windows(events);
  if (windows.empty()) return;
  std::erase_if(events, [&](const TaggedEvent& e) {
    const Origin* body = suppressible_body(e.record);
    if (!body) return false;
    const double t = e.record.epoch().mjd_tdb();
    return std::any_of(windows.begin(), windows.end(), [&](const CaptureWindow& w) {
      return w.orbit_id == e.record.orbit_id && w.body == *body && w.start - kCaptureSlack <= t &&
             t <= w.end + kCaptureSlack;
    });
  });
}

}  // namespace trelline
