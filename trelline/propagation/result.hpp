// What a propagation returns: one record per orbit from the per-orbit
// pipelines, and the batch result the driver merges them into. Every
// record owns everything it holds; nothing is shared between two results or
// between a result and its inputs, so a caller may keep a result for later
// covariance queries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quennic/jets.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/messages.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/states/state_batch.hpp"

namespace trelline {

using PropagationWarning = StructuredWarning;
using KeyholeRecord = KeyholeSample;

// One point of the trajectory diagnostics.
struct DiagnosticSample {
  Epoch epoch;  // TDB
  std::optional<double> sensitivity;
  std::optional<double> nonlinearity;
  std::optional<double> lyapunov;
  bool operator==(const DiagnosticSample&) const = default;
};

// The fold and cusp examination of one close approach of a second-order
// run.
struct BifurcationRecord {
  std::string orbit_id;
  Origin body;
  double epoch = 0.0;  // MJD TDB
  double determinant = 0.0;
  std::array<double, 3> eigenvalues{};  // decreasing absolute value
  double eigenvalue_ratio = 0.0;        // +inf when the smallest is below 1e-30
  bool fold = false;
  bool cusp = false;
  bool operator==(const BifurcationRecord&) const = default;
};

// The observer handle of a run's first-order dense output
// (trelline/propagation/trajectory.hpp); the result only holds it. It is
// immutable, so copies of a result may share it; it keeps the run's system
// alive until the last of them is released.
class ObservableTrajectory;
class PropagationContext;

// A run's dense output as observers and encounter sampling read it.
struct OrbitTrajectory {
  DenseTrajectory<double> plain;
  // Filled by the six-variable second-order pipeline only.
  std::optional<DenseTrajectory<quennic::Jet2<6>>> second_order;
  std::shared_ptr<const ObservableTrajectory> observable;

  // The trajectory of a second- or third-order run from its retained
  // first-order segments over N = 6 (state) or 9 (state, A1..A3) variables,
  // which it takes: the plain trajectory of their values, the optional
  // second-order trajectory as given, and the observer handle holding the
  // segments, the context's frame and current origin, a new reference to
  // the context's system and a copy of `covariance` (the N x N covariance of
  // the jet variables). Defined in trajectory.cpp for N = 6, and for N = 9
  // in the builds that keep every jet width.
  template <int N>
  static OrbitTrajectory from_first_order_segments(DenseSegmentStore<quennic::Jet1<N>>&& segments,
                                                   const quennic::Matrix<N>& covariance,
                                                   std::optional<DenseTrajectory<quennic::Jet2<6>>> second_order,
                                                   const PropagationContext& context);
};

// One encounter of one retained sample.
struct SampleEncounter {
  Origin body;
  double t_ca = 0.0;  // MJD TDB
  double distance_au = 0.0;
  bool impacted = false;
  bool operator==(const SampleEncounter&) const = default;
};

// The kept trajectory of one sample of a sampling method.
struct RetainedSample {
  std::string name;                                // "{orbit_id}__mc_{index}"
  std::vector<double> epochs;                      // MJD TDB, ascending
  std::vector<std::array<double, 3>> positions;    // au, about the row origin
  std::vector<SampleEncounter> encounters;
  bool operator==(const RetainedSample&) const = default;
};

// The retained samples of one orbit.
struct RetainedSamples {
  std::optional<std::uint64_t> seed;
  std::string orbit_id;
  std::vector<RetainedSample> samples;
  std::uint64_t drawn = 0;
  bool flag = false;
  bool operator==(const RetainedSamples&) const = default;
};

// The outcome of one orbit that did not fail. After record assembly,
// results and the sensitivity epochs have one entry per row, and
// resolved_kinds and wide_borders are each empty or of that length.
struct OrbitPropagation {
  std::vector<StateRow> results;
  std::vector<std::optional<Boxed<WideCrossCovariance>>> wide_borders;
  SensitivityRows sensitivity;
  std::vector<CloseApproachRecord> close_approaches;
  std::vector<ImpactProbabilityRecord> possible_impacts;
  EventList events;
  std::optional<OrbitTrajectory> trajectory;
  std::optional<std::vector<DiagnosticSample>> diagnostics;
  std::vector<KeyholeRecord> keyholes;
  std::vector<BifurcationRecord> bifurcations;
  std::vector<PropagationWarning> warnings;
  std::optional<EventRecord> stop_event;
  std::vector<CloseApproachMixture> mixtures;
  std::vector<ResolvedKind> resolved_kinds;
  std::optional<RetainedSamples> retained_samples;
  std::optional<Matrix6> initial_covariance;  // Cartesian, at the start of integration
};

// The diagnostics of a batch, released as a unit.
struct ResultDiagnostics {
  std::vector<std::optional<std::vector<DiagnosticSample>>> series;  // one per input orbit
  std::vector<KeyholeRecord> keyholes;
  std::vector<BifurcationRecord> bifurcations;
  // Each orbit's warnings in input order, then the driver's own.
  std::vector<PropagationWarning> warnings;
};

// One densely sampled encounter of one orbit.
struct OutputBlock {
  std::string orbit_id;
  std::optional<std::string> object_id;
  StateBatch states;
  EventList events;  // copies of the result's events inside the block's span
  std::optional<SensitivityChain> chain;
  Origin origin;
  double start = 0.0;  // MJD TDB of the first sample
  double end = 0.0;    // and of the last
};

// The mixture splits of one orbit: one entry of components per split epoch.
struct MixtureChain {
  std::vector<double> epochs;  // MJD TDB
  std::vector<std::vector<MixtureComponent>> components;
  bool operator==(const MixtureChain&) const = default;
};

struct PropagationResult {
  // Orbit-major: orbit 0's rows in TDB epoch order, then orbit 1's, ...
  StateBatch states;
  std::vector<std::uint64_t> rows_per_orbit;  // one per input orbit
  std::vector<OutputBlock> output_blocks;
  // One per input orbit, or empty when no orbit produced sensitivity data.
  std::vector<SensitivityChain> chains;
  // One per input orbit, or empty when chains is.
  std::vector<std::optional<MixtureChain>> mixtures;
  // All orbits' events with close approaches and possible impacts as
  // events, in TDB epoch order.
  EventList events;
  ResultDiagnostics diagnostics;
  std::optional<OrbitTrajectory> trajectory;  // the first orbit's that has one
  std::optional<EventRecord> stop_event;      // the first orbit's, in input order
  // Absent (not empty) when no orbit retained samples.
  std::optional<std::vector<RetainedSamples>> retained_samples;
};

}  // namespace trelline
