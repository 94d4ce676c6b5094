// Where the observation readers put their rows. A reader hands each row over
// as soon as it is read, to a sink given as a template parameter (no call
// through a pointer per row), so a caller that converts rows into another
// form needs no list of records in between. A sink has these members:
//   Observation& next_optical();  a new, empty record for the reader to fill;
//                                 it stays valid until optical_done()
//   void optical_done();          the record handed out last is complete
//   void radar(RadarRecord&& r);  one complete radar record
// After a failed read the sink may hold the rows before the failure and one
// incomplete record; callers discard them.
#pragma once

#include <vector>

#include "morvek/observations/observation.hpp"

namespace morvek {

// The sink of the engine's own lists: rows are filled in place at the end
// of the lists (a moved record would still cost its 300 bytes).
struct ObservationListSink {
  std::vector<Observation>& optical;
  std::vector<RadarRecord>& radar_records;

  Observation& next_optical() { return optical.emplace_back(); }
  void optical_done() noexcept {}
  void radar(RadarRecord&& r) { radar_records.push_back(std::move(r)); }
};

}  // namespace morvek
