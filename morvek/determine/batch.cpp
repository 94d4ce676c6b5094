/*
 * Turns a mixed set of optical and radar records into one orbit determination per object. Records
 * are first gathered into groups sorted by object id, then each group is handed to a pool task
 * that looks up its optional seed and calls determine_object. A task works by group index and its
 * outcome is read back by that index, so ids and outcomes stay paired whichever task ends first.
 * The groups must stay unchanged until the map call is done, since the tasks read them by
 * reference.
 */
#include "morvek/determine/batch.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "morvek/od/fit_system.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/pool.hpp"

namespace morvek {
namespace {

std::optional<std::string_view> first_identifier(const std::optional<std::string_view>& perm,
                                                 const std::optional<std::string_view>& prov,
                                                 const std::optional<std::string_view>& trk) {
  if (perm) return perm;
  if (prov) return prov;
  return trk;
}

// The returned view borrows the string inside the record, so it may be used only while that record
// lives.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The most workers a pool of its own may have.
constexpr std::uint64_t kMaxWorkers = 65535;

}  // namespace

std::optional<std::string_view> object_id_of(const Observation& o) {
  return first_identifier(o.permID(), o.provID(), o.trkSub());
}

std::optional<std::string_view> object_id_of(const RadarRecord& r) {
  return first_identifier(view(r.permID), view(r.provID), view(r.trkSub));
}

std::vector<ObjectGroup> group_by_object(std::span<const Observation> observations,
                                         std::span<const RadarRecord> radar) {
  // std::string orders through char_traits<char>, which compares bytes as
  // unsigned char.
  std::map<std::string, ObjectGroup, std::less<>> groups;
  // The transparent comparator lets find take the view directly, so a string is built only for a
  // new id. References into a std::map stay valid across later insertions.
  auto group = [&](std::string_view id) -> ObjectGroup& {
    auto it = groups.find(id);
    if (it == groups.end()) {
      it = groups.emplace(std::string(id), ObjectGroup{}).first;
      it->second.object_id = std::string(id);
    }
    return it->second;
  };
  for (const Observation& o : observations) {
    if (const auto id = object_id_of(o)) group(*id).observations.push_back(o);
  }
  for (const RadarRecord& r : radar) {
    if (const auto id = object_id_of(r)) group(*id).radar.push_back(r);
  }
  std::vector<ObjectGroup> out;
  out.reserve(groups.size());
  // Map iteration is ascending by key, which gives the sorted order that determine_batch relies on
  // for its binary search.
  for (auto& [id, g] : groups) out.push_back(std::move(g));
  return out;
}

BatchDetermination determine_batch(const trelline::Context& context, std::span<const Observation> observations,
                                   std::span<const RadarRecord> radar, const InitialOrbits* initial_orbits,
                                   const ODConfig& config) {
  // One force model for every object, taken before any task starts.
  const ODConfig effective = cached_fit_system(config, context);
  std::vector<ObjectGroup> groups = group_by_object(observations, radar);

  BatchDetermination out;
  if (initial_orbits != nullptr) {
    for (const auto& [id, orbit] : *initial_orbits) {
      const auto at = std::lower_bound(groups.begin(), groups.end(), id,
                                       [](const ObjectGroup& g, const std::string& key) { return g.object_id < key; });
      const bool matched = at != groups.end() && at->object_id == id;
      if (!matched) out.unmatched_orbit_ids.push_back(id);
    }
  }

  // Zero passes through the cap unchanged and keeps its meaning of the process-wide pool, while
  // 70000 becomes 65535.
  const std::uint64_t requested = std::min(effective.num_threads, kMaxWorkers);
  auto lease = trelline::pool_for(static_cast<std::size_t>(requested));
  if (!lease) throw trelline::FatalError("failed to build thread pool: " + lease.error().text);

  auto outcomes = (*lease.value()).map(groups.size(), [&](std::size_t k) {
    const ObjectGroup& g = groups[k];
    const trelline::Orbits* seed = nullptr;
    if (initial_orbits != nullptr) {
      const auto it = initial_orbits->find(g.object_id);
      if (it != initial_orbits->end()) seed = &it->second;
    }
    return determine_object(g.observations, g.radar, seed, context, effective);
  });
  // A task that threw met a fault of the engine, not of its data.
  if (const auto k = trelline::first_failure(outcomes)) outcomes[*k].error().rethrow();

  out.object_ids.reserve(groups.size());
  out.outcomes.reserve(groups.size());
  for (std::size_t k = 0; k < groups.size(); ++k) {
    // Ids are moved out only now because the tasks used them as keys for the seed lookup.
    out.object_ids.push_back(std::move(groups[k].object_id));
    out.outcomes.push_back(std::move(outcomes[k]).value());
  }
  return out;
}

}  // namespace morvek
