/*
 * Tests how degenerate the encounter distance is in the initial position at each close approach.
 * The distance gradient is built from the jet partials, encounter_geometry uses it to form a 6x6
 * matrix, and the upper-left 3x3 block is classified by its eigenvalues and determinant. Results
 * are appended to the caller's vectors, so successive spans accumulate in call order. The sample
 * collector at the end shares no state with this.
 */
#include "trelline/propagation/bifurcation.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "trelline/events/impacts/second_order.hpp"
#include "trelline/propagation/sym3.hpp"

namespace trelline {

BifurcationRecord classify_position_block(const std::array<std::array<double, 3>, 3>& m) {
  std::array<double, 3> lambda = sym3_eigenvalues(m);
  // Sorting by magnitude keeps the signs: 0.5, -3, -1 becomes -3, -1, 0.5, and the ratio below is
  // 3 / 0.5 = 6.
  std::stable_sort(lambda.begin(), lambda.end(),
                   [](double a, double b) { return std::fabs(a) > std::fabs(b); });
  const double largest = std::fabs(lambda[0]);
  const double smallest = std::fabs(lambda[2]);

  BifurcationRecord rec;
  rec.eigenvalues = lambda;
  // NOTE: a NaN eigenvalue would fail the 1e-30 test and read as an infinite
  // ratio, a cusp; it stays NaN so that no flag is raised on it.
  if (std::isnan(largest) || std::isnan(smallest)) {
    rec.eigenvalue_ratio = std::numeric_limits<double>::quiet_NaN();
  } else if (smallest > 1e-30) {
    rec.eigenvalue_ratio = largest / smallest;
  } else {
    rec.eigenvalue_ratio = std::numeric_limits<double>::infinity();
  }
  rec.determinant = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                    m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                    m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // The determinant is measured against the cube of the largest eigenvalue
  // so that the test does not depend on the units of the block.
  const double scale = std::max(largest * largest * largest, 1e-30) * kFoldDeterminantFactor;
  // A largest eigenvalue of 2 puts the limit at 8e-10, so a determinant of 1e-9 is no fold. The
  // comparison is false for NaN.
  rec.fold = scale > std::fabs(rec.determinant);
  rec.cusp = rec.eigenvalue_ratio > kCuspEigenvalueRatio;
  return rec;
}

template <class J>
void bifurcation_diagnostics(const std::vector<events::DetectedCloseApproach<J>>& approaches,
                             const std::optional<std::vector<Origin>>& body_filter, const std::string& orbit_id,
                             const std::optional<std::string>& object_id, bool enabled,
                             std::vector<BifurcationRecord>& records, EventList& events) {
  if (!enabled || approaches.empty()) return;
  if (body_filter && body_filter->empty()) return;
  for (const events::DetectedCloseApproach<J>& ca : approaches) {
    if (body_filter && std::find(body_filter->begin(), body_filter->end(), ca.body) == body_filter->end()) continue;
    const double d = ca.distance_au;
    // The gradient below divides by d. A NaN distance is not skipped, since the comparison is
    // false for it.
    if (d < 1e-30) continue;

    const std::array<J, 3>& r = ca.nearest_state.position;
    Vector6 g{};
    for (int j = 0; j < 6; ++j) {
      // Chain rule for a vector's length: the unit miss vector dotted with the partials of r. For
      // a relative position (0.1, 0, 0) and d = 0.1, g is just the partials of r[0].
      for (int k = 0; k < 3; ++k) g[j] += ca.relative_position[k] / d * quennic::gradient(r[k], j);
    }
    const Matrix6 h = encounter_geometry(r, ca.relative_position, g, d);
    const std::array<std::array<double, 3>, 3> block = {{{h[0][0], h[0][1], h[0][2]},
                                                         {h[1][0], h[1][1], h[1][2]},
                                                         {h[2][0], h[2][1], h[2][2]}}};
    BifurcationRecord rec = classify_position_block(block);
    rec.orbit_id = orbit_id;
    rec.body = ca.body;
    rec.epoch = ca.t_ca;
    if (rec.fold || rec.cusp) {
      const char* label = rec.fold && rec.cusp ? "fold+cusp" : rec.fold ? "fold" : "cusp";
      events.push_back(EventRecord::make<events::EventKind::Bifurcation>(
          orbit_id, object_id, ca.body_name, Epoch::from_mjd_tdb(ca.t_ca), ca.body,
          event_payload::Bifurcation{label, rec.determinant, rec.eigenvalue_ratio}));
    }
    // Unflagged approaches are recorded too, so records can outnumber events. The move comes last
    // because the event above reads rec.
    records.push_back(std::move(rec));
  }
}

void TrajectorySamples::append(std::vector<TrajectorySample>& span) {
  // The span must not be the samples vector itself, as insert may not take a range from its own
  // container.
  samples.insert(samples.end(), std::make_move_iterator(span.begin()), std::make_move_iterator(span.end()));
  span.clear();
}

#define TRELLINE_DEFINE_BIFURCATION(T)                                                                    \
  template void bifurcation_diagnostics<T>(const std::vector<events::DetectedCloseApproach<T>>&,         \
                                           const std::optional<std::vector<Origin>>&, const std::string&, \
                                           const std::optional<std::string>&, bool,                       \
                                           std::vector<BifurcationRecord>&, EventList&);
// Pairs with the extern template declarations in the header: a jet type outside this list has no
// definition to link against.
TRELLINE_HIGHER_PIPELINE_JETS(TRELLINE_DEFINE_BIFURCATION)
#undef TRELLINE_DEFINE_BIFURCATION

}  // namespace trelline
