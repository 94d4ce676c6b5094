// Dense sampling of encounters and the output blocks built from the samples.
//
// With dense output on, every orbit is sampled through each interval in
// which it is temporarily captured by a body or crosses a body's
// close-approach zone (adaptively, relative to that body), and on a fixed
// grid around each close approach no such interval covers. Each sample keeps
// the state transition matrix and tensor of its epoch, so that a block of
// samples gets covariances and a second-order sensitivity chain without
// integrating again.
//
// Every orbit is sampled on its own trajectory, and marks and samples are
// matched by input orbit index as well as by orbit id, so two orbits that
// share an id never pair or mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/propagation/event_order.hpp"
#include "trelline/propagation/result.hpp"

namespace trelline {

// One dense sample of one encounter.
struct EncounterSample {
  // TDB epoch; origin the segment's central body (the barycentre when it
  // has none) for close-approach samples, the window's body for window
  // samples; the propagation frame.
  CartesianCoordinates coordinates;
  std::string orbit_id;
  std::uint32_t encounter_index = 0;
  // From the start of the integration to the sample epoch; absent without a
  // second-order trajectory covering the epoch.
  std::optional<std::pair<Matrix6, Stt>> transition;
  std::size_t orbit = 0;  // input orbit index
};

// A capture or zone interval of one orbit with one body.
struct EncounterWindow {
  std::string orbit_id;
  std::size_t orbit = 0;
  Origin body;
  double start = 0.0;  // MJD TDB
  double end = 0.0;
};

// The grid step of dense output: a cadence that is not a positive finite
// number of days would never end a grid, and takes five minutes (1/288 day).
double dense_cadence(double cadence_days);
// No grid or window yields more samples than this.
inline constexpr std::size_t kMaxSamplesPerEncounter = 50000;

struct DenseSamplingInputs {
  // The ordered, impact-cut event list and the ordered close approaches.
  const std::vector<TaggedEvent>& events;
  const std::vector<TaggedApproach>& approaches;
  // Per input orbit: its trajectory (nullptr when it kept none) and the
  // smallest TDB epoch of its output rows (+inf when it has none).
  const std::vector<const OrbitTrajectory*>& trajectories;
  const std::vector<double>& earliest_row;
  const DynamicalSystem& system;  // body states for the window samples
  Frame frame;                    // the propagation frame
  double cadence_days;            // as configured; dense_cadence applies
};

// The windows of the event list: capture windows first, then the zone
// windows not covered by a capture window of the same orbit and body. Mark
// groups go in order of their first mark in the event list.
std::vector<EncounterWindow> encounter_windows(const DenseSamplingInputs& in);

// The samples of every grid-sampled close approach (numbered first), then of
// every window, with encounter indices counting from 1. A body state the
// ephemeris cannot place stops the request (FatalError).
std::vector<EncounterSample> sample_encounters(const DenseSamplingInputs& in);

// Removes, in place and keeping the order, the samples that lie strictly
// after an impact of their orbit id.
void drop_samples_after_impact(std::vector<EncounterSample>& samples, const std::vector<ImpactEntry>& impacts);

struct BlockContext {
  // Per input orbit.
  const std::vector<std::optional<std::string>>& object_ids;
  const std::vector<std::optional<Matrix6>>& initial_covariances;
  // The ordered, impact-cut event list (before capture suppression).
  const std::vector<TaggedEvent>& events;
  const DynamicalSystem& system;
  Frame frame;
  bool encounters_barycentric;
};

// One block per uninterrupted run of samples sharing orbit, origin and
// encounter index, in sample order. Consumes the samples.
std::vector<OutputBlock> output_blocks(std::vector<EncounterSample>&& samples, const BlockContext& context);

}  // namespace trelline
