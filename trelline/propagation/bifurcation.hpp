// Fold and cusp diagnostics of close approaches, and the collector of the
// second-order trajectory samples.
//
// Near a fold or cusp of the map from the initial state to the encounter,
// the miss distance is no longer close to a quadratic in the initial
// deviation and the second-order statistics stop describing it. With d the
// miss distance, g its gradient and H its Hessian over the six initial state
// components (encounter_geometry), M the position block H[0..2][0..2] and
// lambda_1..3 its eigenvalues by decreasing absolute value:
//   ratio = |lambda_1| / |lambda_3|        (+inf when |lambda_3| <= 1e-30)
//   fold  = |det M| < 1e-10 max(|lambda_1|^3, 1e-30)
//   cusp  = ratio > 1e6
// A NaN determinant or ratio sets neither flag.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quennic/number_types.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/events/system.hpp"
#include "trelline/propagation/diagnostics_scan.hpp"
#include "trelline/propagation/higher_order_jets.hpp"
#include "trelline/propagation/result.hpp"

namespace trelline {

// Thresholds of the flags above.
inline constexpr double kFoldDeterminantFactor = 1e-10;
inline constexpr double kCuspEigenvalueRatio = 1e6;

// The record of one position block M (row-major 3x3) at a close approach;
// orbit_id, body and epoch are left to the caller.
BifurcationRecord classify_position_block(const std::array<std::array<double, 3>, 3>& m);

// Appends one BifurcationRecord per examined close approach of a span to
// `records`, and a "Bifurcation" event (label "fold", "cusp" or
// "fold+cusp") to `events` for each that has a flag set. Nothing happens
// unless `enabled`. A given filter keeps the bodies it lists (an empty one
// keeps none); a close approach closer than 1e-30 au is skipped. Only the
// first and second partials over the six state variables are read, so a
// nine-variable run is examined over its state alone.
template <class J>
void bifurcation_diagnostics(const std::vector<events::DetectedCloseApproach<J>>& approaches,
                             const std::optional<std::vector<Origin>>& body_filter, const std::string& orbit_id,
                             const std::optional<std::string>& object_id, bool enabled,
                             std::vector<BifurcationRecord>& records, EventList& events);

// The second-order samples of one orbit, in time order, for the
// sensitivity, nonlinearity and Lyapunov series.
struct TrajectorySamples {
  std::vector<TrajectorySample> samples;

  // Moves every sample of a span to the end, in order, and empties `span`.
  void append(std::vector<TrajectorySample>& span);
};

#define TRELLINE_DECLARE_BIFURCATION(T)                                                                        \
  extern template void bifurcation_diagnostics<T>(const std::vector<events::DetectedCloseApproach<T>>&,       \
                                                  const std::optional<std::vector<Origin>>&, const std::string&, \
                                                  const std::optional<std::string>&, bool,                     \
                                                  std::vector<BifurcationRecord>&, EventList&);
TRELLINE_HIGHER_PIPELINE_JETS(TRELLINE_DECLARE_BIFURCATION)
#undef TRELLINE_DECLARE_BIFURCATION

}  // namespace trelline
