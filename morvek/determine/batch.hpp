// The determination of many objects in one call: the mixed observation set
// is split by object, every object is determined on a worker of a pool, and
// the outcomes come back in ascending object-id order whatever the pool's
// schedule, so a batch's result never depends on its thread count.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/determine/determine.hpp"

namespace morvek {

// The object of a record: its permanent designation, else its provisional
// one, else its tracklet id; absent when it has none of them.
std::optional<std::string_view> object_id_of(const Observation& observation);
std::optional<std::string_view> object_id_of(const RadarRecord& record);

// One object's records, each list in input order.
struct ObjectGroup {
  std::string object_id;
  std::vector<Observation> observations;
  std::vector<RadarRecord> radar;
};

// The groups of a mixed set, ascending by object id (bytes compared as
// unsigned, a proper prefix first). Records without an object id are
// dropped; an object with radar records only still has a group.
std::vector<ObjectGroup> group_by_object(std::span<const Observation> observations,
                                         std::span<const RadarRecord> radar);

// Seeds supplied by the caller, by object id.
using InitialOrbits = std::map<std::string, trelline::Orbits>;

struct BatchDetermination {
  std::vector<std::string> object_ids;      // ascending
  std::vector<DetermineOutcome> outcomes;   // one per object id, same position
  std::vector<std::string> unmatched_orbit_ids;  // initial-orbit keys of no object, in map order
};

// Determines every object of the set with one configuration; the force
// model is obtained once for the whole batch. Runs on the process-wide pool
// when `config.num_threads` is 0 or that pool's size, else on a pool of its
// own for the call. An object's failure is its outcome; the only failure of
// the call is a pool that cannot be built (trelline::FatalError "failed to
// build thread pool: ...").
BatchDetermination determine_batch(const trelline::Context& context, std::span<const Observation> observations,
                                   std::span<const RadarRecord> radar, const InitialOrbits* initial_orbits,
                                   const ODConfig& config);

}  // namespace morvek
