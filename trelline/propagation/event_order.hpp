// The batch-wide lists of a propagation put in time order: close approaches
// and possible impacts sorted with their near duplicates merged and turned
// into events, the event list sorted, everything an orbit would report after
// its impact cut away, and periapses inside a temporary capture suppressed.
//
// Every list element carries the index of the input orbit that produced it,
// so that later steps (dense sampling, output blocks) can go back to that
// orbit's own trajectory even when two orbits share an orbit id. The index
// never takes part in an ordering decision.
//
// All time comparisons use MJD TDB, so UTC and TDB epochs mix freely. Every
// sort is stable.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "trelline/events/close_approach.hpp"
#include "trelline/events/collection.hpp"

namespace trelline {

// A record of the merged lists with the input orbit that produced it.
template <class T>
struct OrbitTagged {
  T record;
  std::size_t orbit = 0;  // index into the input batch
  bool operator==(const OrbitTagged&) const = default;
};

using TaggedApproach = OrbitTagged<CloseApproachRecord>;
using TaggedImpactRecord = OrbitTagged<ImpactProbabilityRecord>;
using TaggedEvent = OrbitTagged<EventRecord>;

// One impact event: the orbit that impacted and when.
struct ImpactEntry {
  std::string orbit_id;
  double t = 0.0;  // MJD TDB
  std::size_t orbit = 0;
  bool operator==(const ImpactEntry&) const = default;
};

// Largest finite double; the open side of a capture window.
inline constexpr double kOpenWindowSide = 1.7976931348623157e308;

// Sorts by epoch (stable) and collapses runs of records of one orbit id and
// one body closer than 1e-6 day to the one with the smallest distance (the
// earlier on equal distances). A NaN epoch is an internal error
// (FatalError).
void order_close_approaches(std::vector<TaggedApproach>& approaches);
// The same on the close-approach distance of possible impacts.
void order_possible_impacts(std::vector<TaggedImpactRecord>& impacts);

// Appends a periapsis event per close approach (none when the body's
// effective radius is present and larger than the distance in km: the
// object passed inside the body), then a possible_impact event per record.
void append_record_events(std::vector<TaggedEvent>& events, const std::vector<TaggedApproach>& approaches,
                          const std::vector<TaggedImpactRecord>& impacts);

// Stable sort by each event's own TDB epoch with a strict a < b; a NaN epoch
// never compares less and does not stop the sort.
void order_events(std::vector<TaggedEvent>& events);

// Every impact event of the (ordered) list, in list order.
std::vector<ImpactEntry> impact_list(const std::vector<TaggedEvent>& events);

// Whether an element of `orbit_id` at epoch t (MJD TDB) lies after an impact
// of that orbit id: some entry with that id and an epoch strictly earlier.
bool after_impact(const std::vector<ImpactEntry>& impacts, const std::string& orbit_id, double t);

// Removes, in place and keeping the order, every event other than a
// possible_impact that lies after its orbit's impact. Events at the impact
// epoch (the impact itself included) stay.
void before_impact_cut(std::vector<TaggedEvent>& events, const std::vector<ImpactEntry>& impacts);

// The rows (index, orbit id) that lie strictly after their orbit's impact.
// `orbit_ids` and `epochs` (MJD TDB) are the output rows' columns; the
// shorter decides.
std::vector<std::pair<std::size_t, std::string>> rows_after_impact(const std::vector<std::string>& orbit_ids,
                                                                   const std::vector<double>& epochs,
                                                                   const std::vector<ImpactEntry>& impacts);

// A temporary capture of one orbit by one body as the suppression sees it;
// an unmatched side is open (+-kOpenWindowSide).
struct CaptureWindow {
  std::string orbit_id;
  Origin body;
  double start = 0.0;  // MJD TDB
  double end = 0.0;
  bool operator==(const CaptureWindow&) const = default;
};

// The capture windows of an event list: capture_start and capture_end marks
// grouped by orbit id and body, paired by nesting depth.
std::vector<CaptureWindow> capture_windows(const std::vector<TaggedEvent>& events);

// Drops, in place and keeping the order, every periapsis and possible_impact
// event inside a capture window of its orbit id and body (with 1e-9 day of
// slack on both sides). Every other kind stays.
void outside_capture_windows(std::vector<TaggedEvent>& events);

}  // namespace trelline
