// The Monte Carlo pipeline: impact probabilities by brute force.
//
// The nominal orbit is propagated through the requested epochs as by the
// plain pipeline (no dense output, no trajectory, no stop condition), then
// n samples are drawn from the state-parameter joint, all before any
// integration, and each is integrated once from the start epoch to one day
// beyond the farthest requested epoch. Each sample's close approaches are
// tallied per body: the fraction of completed sample runs that passed inside
// the body's radius is the probability, with a normal-approximation 95 %
// half-width. On request, a bounded selection of samples (every hitting
// one, then evenly spaced others) is integrated again through a thinned set
// of the requested epochs and returned with its positions and encounters.
//
// The tallies, summaries, selection and epoch thinning are pure functions
// over sample lists so they can be fed directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/messages.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/pipeline.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"

namespace trelline {

// What a sample's encounter run keeps of one close approach.
struct SampleCloseApproach {
  std::optional<double> radius_au;
  Origin body;
  std::string body_name;
  double distance_au = 0.0;
  double t_ca = 0.0;  // MJD TDB
  // The run crossed the body's surface (an impact event): a hit whatever the
  // point-mass trajectory does inside the body, where the closest approach
  // may be lost or meaningless. distance_au is then the crossing's.
  bool entered = false;
  bool operator==(const SampleCloseApproach&) const = default;
};

// The encounter runs of all drawn samples: one list per sample in draw
// order (empty for a failed run), and what failed.
struct SampleRuns {
  std::vector<std::vector<SampleCloseApproach>> approaches;
  std::uint64_t failed = 0;
  std::optional<std::string> first_failure;  // the first failed run's text
};

// The impact count of one body.
struct ImpactTally {
  std::optional<double> radius_au;
  std::string body_name;
  Epoch epoch;  // TDB; the nominal encounter's, else the earliest hit's
  Origin body;
  double nominal_distance_au = 0.0;     // NaN when only samples came near
  double nominal_speed_au_day = 0.0;    // NaN when only samples came near
  bool nominal = false;                 // the nominal orbit approached the body
  std::vector<double> distances;        // one closest distance per near sample
  std::uint64_t impacts = 0;
};

// The impact-probability records of the encounter runs, in the order the
// tallies were created (the nominal rows' bodies first, then bodies only
// samples approached, in draw order), and the warning of failed runs. The
// probability is impacts over the completed runs; the distance statistics
// are over the samples that came near. A body only samples approached gets
// a record when at least one of them hit it.
struct ImpactStatistics {
  std::vector<ImpactProbabilityRecord> records;
  std::optional<StructuredWarning> failed_runs;
};
ImpactStatistics monte_carlo_impact_statistics(const std::vector<CloseApproachRecord>& nominal,
                                               const SampleRuns& runs, const std::string& orbit_id,
                                               const std::optional<std::string>& object_id);

// One sample's encounters, one per body (its closest approach), sorted by
// epoch; the epoch of its impact nearest in time to t0 (the earlier one on
// a tie), NaN without an impact.
struct SampleSummary {
  std::vector<SampleEncounter> encounters;
  double first_impact_epoch = 0.0;
  bool impacted = false;
  bool operator==(const SampleSummary&) const = default;
};
SampleSummary summarize_sample(const std::vector<SampleCloseApproach>& approaches, double t0);

// Every impacting sample, then up to max_samples minus their number of the
// others, evenly spaced; indices into `summaries`.
std::vector<std::size_t> select_retained_samples(const std::vector<SampleSummary>& summaries,
                                                 std::uint64_t max_samples);

// The requested epochs thinned to every stride-th distinct one (ascending):
// those >= t0 ascending, and those < t0 descending.
std::pair<std::vector<double>, std::vector<double>> retained_epochs(const std::vector<double>& forward,
                                                                    const std::vector<double>& backward, double t0,
                                                                    std::uint64_t stride);

// The points of a retained sample (ascending epochs) cut after its first
// impact: points on the impact's side of t0 and farther from t0 go.
void cut_at_first_impact(std::vector<double>& epochs, std::vector<std::array<double, 3>>& positions,
                         const SampleSummary& summary, double t0);

// The pipeline; writes the whole record. `c` is the state covariance,
// `joint` the state-parameter joint (its 6x6 block is `c` for width 6).
Result<OrbitPropagation, PropagationError> monte_carlo_propagate(const PipelineInputs& in,
                                                                 PropagationContext& context,
                                                                 const PropagationConfig& config, const Matrix6& c,
                                                                 const Matrix17& joint, const WideLayout& layout,
                                                                 std::uint64_t n_samples,
                                                                 const std::optional<std::uint64_t>& seed);

}  // namespace trelline
